#pragma once

// The bundled demo of the radio service: four fake servers (radio, catalogue,
// account site, start page) on loopback hosts with a small catalogue, a demo
// user who signs in with any name and password, three pages of liked albums,
// playlists and real MP3 songs. Used by qingfeng-demo-service and by tests.
// A visitor who is not signed in is sent to the sign-in page from the radio
// home, the liked pages and the playlists that need a session.
// A session is a cookie signed with the demo's key rather than an entry in
// its memory, so a demo that reads the same key file after a restart still
// knows everyone it signed in; "退出" only drops the browser's cookie.

#include "common/settings.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace FakeService {
class Server;
}

class DemoService : public QObject
{
    Q_OBJECT
public:
    struct Song
    {
        QString title;
        QString file; // "/mp3/" + file + ".mp3" on the radio host
        QString tone; // resource name of the audio
        bool liked = false;
        bool likeAsText = false; // playlist says "True" instead of true
    };
    struct Album
    {
        QString id;
        QString title;
        QString artist;
        bool numericAid = false; // playlist gives "aid" as a JSON number
        QList<Song> songs;
        bool signInOnly = false; // its playlist is served to signed-in users only
    };

    struct Endpoint
    {
        QHostAddress address;
        quint16 port = 0; // 0 picks a free port
    };

    explicit DemoService(QObject *parent = nullptr);
    ~DemoService() override;

    // Starts the four servers, each on its own loopback host and the same port
    // (0: a free port each). False, with errorString(), when one cannot listen.
    bool start(const QHostAddress &radio, const QHostAddress &catalogue,
               const QHostAddress &accounts, const QHostAddress &startPage, quint16 port = 0);
    bool start(const Endpoint &radio, const Endpoint &catalogue, const Endpoint &accounts,
               const Endpoint &startPage);
    void stop();
    QString errorString() const;

    // Signs sessions with the key kept in keyFile, made (readable by its owner
    // only) when missing or damaged. Without it each demo has a key of its own
    // and its sessions end with it. False, with errorString(), when the file
    // can be neither read nor made; the demo then keeps its own key.
    bool keepSessionsWith(const QString &keyFile);
    // The session cookie's value for userName signed in until expires, as the
    // sign-in gives it.
    QByteArray sessionCookieFor(const QString &userName, const QDateTime &expires) const;

    // The addresses that match the running servers.
    Common::Settings settings() const;

    FakeService::Server &radioServer();
    FakeService::Server &catalogueServer();
    FakeService::Server &accountsServer();
    FakeService::Server &startPageServer();

    // Playlists of these albums answer 500 with an error page, as a service
    // under strain does; empty by default.
    void setBrokenAlbums(const QStringList &albumIds);

    // Where a visitor who is not signed in is sent from returnTo: the account
    // site's sign-in page, its address in the form the program knows as a sign-in.
    QString signInPageFor(const QString &returnTo) const;

    // What the demo holds: albums in the order of the liked list's pages.
    static const QList<Album> &albums();
    // The album of that ID, nullptr when the demo holds none.
    static const Album *album(const QString &id);
    // Album IDs shown on each of the three liked-list pages.
    static QList<QStringList> likedPages();
    static QString defaultUserName(); // "小青"

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
