#pragma once

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

class QAuthenticator;
class QNetworkProxy;
class QNetworkReply;
class QUrl;

namespace Service {

// Qt opens at most this many HTTP/1.1 connections to one host for one
// network manager and queues further requests behind them.
constexpr int songsPerManager = 6;
// The first manager carries one song less to a host: its pages, playlists and
// covers, which stay on it, find a connection to that host free and never
// queue behind six songs (the demo serves songs from the radio host).
constexpr int songsOnFirstManager = songsPerManager - 1;

// The network managers song transfers go out on, so that more than six songs
// to one host really run at once. The first is the program's own; a further
// one is made when every manager made so far carries all the songs over
// HTTP/1.1 to the song's host that it may (five on the first, six on the
// others), set up as the first is then: the same cookie jar (the
// first keeps owning it), the same proxy rules, redirect policy and transfer
// time-out. What a further manager asks (a proxy's or a server's password, a
// certificate's errors) comes out of the first's signals, so whatever watches
// the first answers it; a proxy's password the first was given serves every
// manager once, as it would have served the first. A host heard to speak
// HTTP/2 keeps its songs on the first manager, as streams of its one
// connection. An https host's protocol is known after its first TLS
// handshake: until then a song that would go to a further manager waits
// (settled() tells when to ask again), so an HTTP/2 host never gets a second
// connection. Pages, playlists and covers stay on the first.
class Connections : public QObject
{
    Q_OBJECT
public:
    explicit Connections(QNetworkAccessManager *first);
    ~Connections() override;

    // One song's place on a manager, given back when the lease goes.
    class Lease
    {
    public:
        Lease() = default;
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&other) noexcept;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease();

        // Null for an empty lease and one that waits.
        QNetworkAccessManager *manager() const { return m_manager; }
        // True when the song is to wait until the host's protocol is known.
        bool waits() const { return m_waits; }

    private:
        friend class Connections;
        void giveBack();

        QPointer<Connections> m_pool;
        QNetworkAccessManager *m_manager = nullptr;
        int m_index = -1;
        QString m_origin; // empty: counted nowhere (an HTTP/2 host, a wait)
        bool m_waits = false;
    };

    // The manager for a song from url: the first that has room for one more
    // song over HTTP/1.1 to url's host, made when none has; the first for a
    // host that speaks HTTP/2; none (a lease that waits) when the first is
    // full and the https host's protocol is not known yet. Managers never go
    // before the pool does.
    Lease take(const QUrl &url);

    QNetworkAccessManager *first() const { return m_first; }
    // The managers made so far, the first included.
    int managerCount() const { return int(m_managers.size()); }
    QNetworkAccessManager *manager(int index) const;
    // Songs over HTTP/1.1 that the manager at index carries to url's host.
    int carrying(int index, const QUrl &url) const;
    // True once an answer from url's host (scheme, host, port) came over HTTP/2.
    bool speaksHttp2(const QUrl &url) const;

signals:
    // An https host's protocol became known (or a request to it ended
    // without telling): songs that wait may ask again.
    void settled();

private:
    struct Managed
    {
        QNetworkAccessManager *manager = nullptr;
        std::unique_ptr<QNetworkAccessManager> owned; // null for the first
        QHash<QString, int> carried; // songs by origin
    };
    // A proxy's answer and the managers that were given it.
    struct ProxyAnswer
    {
        QString user;
        QString password;
        QSet<const QNetworkAccessManager *> given;
    };

    void watch(QNetworkAccessManager *manager);
    int makeManager();
    void heard(const QNetworkReply *reply);
    void proxyAsked(QNetworkAccessManager *asker, const QNetworkProxy &proxy,
                    QAuthenticator *authenticator);
    void giveBack(int index, const QString &origin);

    QPointer<QNetworkAccessManager> m_first;
    std::vector<Managed> m_managers;
    QSet<QString> m_http2;
    QSet<QString> m_http1; // https hosts heard to speak HTTP/1.1 (or that said nothing)
    QHash<QString, ProxyAnswer> m_proxyAnswers;
};

} // namespace Service
