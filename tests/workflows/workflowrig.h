#pragma once

// What the workflow tests share: a fake radio host serving playlists and song
// files, a fake catalogue host (only its address is used), the window and
// browser stand-ins and a Session over them, with the window stand-in showing
// what a front end shows of the session (the queue, the start button, the
// liked pass's box).

#include "common/settings.h"
#include "common/shutdown.h"
#include "fakeservice.h"
#include "service/networkmanager.h"
#include "songs/namepass.h"
#include "support/fakewindow.h"
#include "support/filesnapshot.h"
#include "support/passwait.h"
#include "workflows/albumdownload.h"
#include "workflows/context.h"
#include "workflows/likedsongs.h"
#include "workflows/session.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

// What the passes of a scheduler show of their first look at a folder: its
// pieces taken as small as they come, each one reported to onPiece.
// The rows of a test that ends a pass as the user may: a bool column "close".
inline void closeOrStopRows()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("the window closes") << true;
    QTest::newRow("the stop button") << false;
}

struct LookWatch
{
    int pieces = 0;
    bool finished = false;
    bool done = false;
    std::function<void()> onPiece;

    void watch(Workflows::PassScheduler &scheduler)
    {
        QObject::connect(&scheduler, &Workflows::PassScheduler::passStarted, &scheduler,
                         [this](Workflows::Pass *pass) {
                             QObject::connect(pass, &Workflows::Pass::folderLookStarted, pass,
                                              [this](Songs::FolderLook *look) { follow(look); });
                         });
    }

private:
    void follow(Songs::FolderLook *look)
    {
        look->setPieceMs(0);
        QObject::connect(look, &Songs::FolderLook::progressed, look, [this] {
            ++pieces;
            if (onPiece)
                onPiece();
        });
        QObject::connect(look, &Songs::FolderLook::finished, look, [this, look] {
            finished = true;
            done = look->isDone();
        });
    }
};

// A network manager that notes the playlists asked for, by album ID, in the
// order the program asks for them: the server may see those that travel on
// parallel connections in another order.
// The album ID a playlist request's decoded query asks for.
inline QString playlistIdOf(const QString &query)
{
    const QString marker = QStringLiteral("subject_id:");
    const int from = query.indexOf(marker) + marker.size();
    const int to = query.lastIndexOf(QStringLiteral("&from=mainsite"));
    return query.mid(from, to - from);
}

class PlaylistNotingManager : public Service::NetworkManager
{
public:
    QStringList *playlistsAsked = nullptr;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        const QUrl url = request.url();
        if (playlistsAsked && url.path() == QLatin1String("/j/mine/playlist"))
            *playlistsAsked << playlistIdOf(url.query(QUrl::FullyDecoded));
        return Service::NetworkManager::createRequest(op, request, data);
    }
};

struct WorkflowRig
{
    QTemporaryDir dir;
    FakeService::Server radio;
    FakeService::Server catalogue;
    PlaylistNotingManager manager;
    FakeWindow window;
    FakeBrowser browser;
    std::unique_ptr<Workflows::Session> session;
    Workflows::Context *context = nullptr;
    // Songs at once. One after the other by default: most tests check the order
    // of events. 0: as many as the session takes when told none.
    int jobs = 1;

    // Playlist answers by album ID; an unknown ID gets an empty song list.
    QMap<QString, QByteArray> playlists;
    // HTTP status of a playlist answer by album ID (200 when not set), and
    // faults on the wire.
    QMap<QString, int> playlistStatuses;
    QMap<QString, FakeService::Fault> playlistFaults;
    // Song bodies by file name under /mp3/; an unknown name gets a 404.
    QMap<QString, QByteArray> songs;
    // Called at the start of every song request, before it is answered.
    std::function<void(const QString &file)> onSong;
    // The playlists the program asked for, in its order (album IDs).
    QStringList playlistRequests;

    bool start()
    {
        manager.playlistsAsked = &playlistRequests;
        if (!dir.isValid() || !radio.listen(QHostAddress(QStringLiteral("127.0.0.2")))
            || !catalogue.listen(QHostAddress(QStringLiteral("127.0.0.3"))))
            return false;
        radio.route(QStringLiteral("/j/mine/playlist"), [this](const FakeService::Request &r) {
            const QString id
                = playlistIdOf(QString::fromUtf8(QByteArray::fromPercentEncoding(r.query)));
            return FakeService::Response::json(
                       playlists.value(id, QByteArrayLiteral(R"({"r":0,"song":[]})")),
                       playlistStatuses.value(id, 200))
                .withFault(playlistFaults.value(id));
        });
        radio.routePrefix(QStringLiteral("/mp3/"), [this](const FakeService::Request &r) {
            const QString file = r.path.mid(5);
            if (onSong)
                onSong(file);
            if (!songs.contains(file))
                return FakeService::Response::html(QByteArrayLiteral("<p>not found</p>"), 404);
            return FakeService::Response::bytes(songs.value(file));
        });
        Common::Settings settings{radio.base(), catalogue.base(), QStringLiteral("127.0.0.4:1"),
                                  radio.base() + QStringLiteral("/")};
        session.reset(
            jobs > 0 ? new Workflows::Session(settings, &manager, window, browser, dir.path(), jobs)
                     : new Workflows::Session(settings, &manager, window, browser, dir.path()));
        context = &session->context;
        context->transport.inactivityTimeoutMs = 10000;
        context->transport.retryDelaysMs = {10, 10};
        showSession();
        return true;
    }

    Common::Shutdown &shutdown() { return session->shutdown; }
    // What the user does to end a pass: closes the window, or presses stop.
    void closeOrStop(bool close)
    {
        if (close)
            shutdown().request();
        else
            session->stop();
    }

    // What a front end shows of the session, kept in the window stand-in.
    void showSession()
    {
        Workflows::Session *s = session.get();
        QObject::connect(&s->albumQueue, &QAbstractItemModel::rowsInserted, s,
                         [this, s](const QModelIndex &, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 window.albumIds.insert(row,
                                                        s->albumQueue.index(row).data().toString());
                         });
        QObject::connect(&s->albumQueue, &QAbstractItemModel::rowsRemoved, s,
                         [this](const QModelIndex &, int first, int last) {
                             window.albumIds.remove(first, last - first + 1);
                         });
        QObject::connect(&s->scheduler, &Workflows::PassScheduler::stateChanged, s, [this, s] {
            window.setDownloadEnabled(s->scheduler.running(Workflows::Pass::Kind::Album) == 0);
        });
        QObject::connect(s, &Workflows::Session::passEnded, s, [this](Workflows::Pass *pass) {
            ++passesEnded;
            if (pass->kind() == Workflows::Pass::Kind::Liked
                && pass->ending() == Workflows::Pass::Ending::Done)
                window.showInformation(static_cast<Workflows::LikedPass *>(pass)->endText());
        });
    }

    // Passes whose end the session has announced.
    int passesEnded = 0;

    // The album pass of what the album box holds, run to its end; false when
    // it never ended.
    bool downloadAlbum()
    {
        const int before = passesEnded;
        if (!session->downloadAlbum(
                Workflows::albumIdFromBox(context->settings.catalogueBase, window.albumBox)))
            return false;
        return TestSupport::spinUntil([&] { return passesEnded > before; });
    }

    // The browser finished a page; a liked pass it starts is run to its end.
    bool pageLoaded(const QString &address)
    {
        bool started = false;
        const QMetaObject::Connection watch
            = QObject::connect(&session->scheduler, &Workflows::PassScheduler::passStarted,
                               [&started](Workflows::Pass *) { started = true; });
        const int before = passesEnded;
        session->pageLoaded(address);
        QObject::disconnect(watch);
        return !started || TestSupport::spinUntil([&] { return passesEnded > before; });
    }

    // Starts the liked pass over the queue as it is and runs it to its end.
    bool drainQueue()
    {
        const int before = passesEnded;
        return session->drainQueue()
            && TestSupport::spinUntil([&] { return passesEnded > before; });
    }

    QString songUrl(const QString &file) const
    {
        return radio.base() + QStringLiteral("/mp3/") + file;
    }

    // One playlist song served by the radio host under /mp3/file.
    FakeService::PlaylistSong song(const QJsonValue &aid, const QString &albumTitle,
                                   const QString &title, const QString &file,
                                   const QJsonValue &like = false) const
    {
        return {aid, albumTitle, title, songUrl(file), like};
    }

    int songRequests(const QString &file) const
    {
        return radio.requestCount(QStringLiteral("/mp3/") + file);
    }

    // Names in a folder, sorted, without "." and "..".
    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                      QDir::Name);
    }
};
