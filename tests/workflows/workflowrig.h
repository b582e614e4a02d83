#pragma once

// What the workflow tests share: a fake radio host serving playlists and song
// files, a fake catalogue host (only its address is used), the window and
// browser stand-ins and a Context over them.

#include "common/settings.h"
#include "common/shutdown.h"
#include "fakeservice.h"
#include "support/fakewindow.h"
#include "support/filesnapshot.h"
#include "workflows/context.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <functional>
#include <memory>

struct WorkflowRig
{
    QTemporaryDir dir;
    FakeService::Server radio;
    FakeService::Server catalogue;
    QNetworkAccessManager manager;
    Common::Shutdown shutdown;
    FakeWindow window;
    FakeBrowser browser;
    std::unique_ptr<Workflows::Context> context;
    // Songs at once. One after the other by default: most tests check the order of events.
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
    QStringList playlistRequests;

    bool start()
    {
        if (!dir.isValid() || !radio.listen(QHostAddress(QStringLiteral("127.0.0.2")))
            || !catalogue.listen(QHostAddress(QStringLiteral("127.0.0.3"))))
            return false;
        radio.route(QStringLiteral("/j/mine/playlist"), [this](const FakeService::Request &r) {
            const QString query = QString::fromUtf8(QByteArray::fromPercentEncoding(r.query));
            const QString marker = QStringLiteral("subject_id:");
            const int from = query.indexOf(marker) + marker.size();
            const int to = query.lastIndexOf(QStringLiteral("&from=mainsite"));
            const QString id = query.mid(from, to - from);
            playlistRequests << id;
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
        ModXmlHttp::Transport transport;
        transport.manager = &manager;
        transport.inactivityTimeoutMs = 10000;
        transport.retryDelaysMs = {10, 10};
        transport.shutdown = &shutdown;
        context.reset(new Workflows::Context{settings, transport, window, browser, dir.path()});
        context->jobs = jobs;
        return true;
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
