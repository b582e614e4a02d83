// The bench service on the fake server, in a process of its own, for runs by
// hand against a driver (the runner serves the same pages through nginx).
// Prints the addresses it listens on, then "ready", and serves until its
// standard input closes.

#include "benchsite.h"
#include "fakeservice.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QUrlQuery>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

using FakeService::Request;
using FakeService::Response;

// Reads the sizes from the options, listens on three loopback addresses, sets up the routes and
// then announces itself. The radio server carries playlists, songs and liked pages; the catalogue
// gets no routes and only lends its address to the album links.
int main(int argc, char *argv[])
{
    // Goes when the runner goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    const int songs
        = Bench::option(args, QStringLiteral("songs"), QString::number(Bench::defaultAlbumSongs))
              .toInt();
    // Read as 64-bit, so sizes of 2 GB and more fit.
    const qint64 songBytes = Bench::option(args, QStringLiteral("song-bytes"),
                                           QString::number(Bench::defaultSongBytes))
                                 .toLongLong();
    const qint64 bigBytes = Bench::option(args, QStringLiteral("big-bytes"),
                                          QString::number(Bench::defaultBigSongBytes))
                                .toLongLong();
    // Text that is not a number becomes 0, and then every liked page answers 404.
    const int pages
        = Bench::option(args, QStringLiteral("pages"), QString::number(Bench::defaultLikedPages))
              .toInt();

    FakeService::Server radio;
    FakeService::Server catalogue;
    FakeService::Server start;
    if (!radio.listen(QHostAddress(QStringLiteral("127.0.0.21")))
        || !catalogue.listen(QHostAddress(QStringLiteral("127.0.0.22")))
        || !start.listen(QHostAddress(QStringLiteral("127.0.0.23")))) {
        std::fprintf(stderr, "bench server: cannot listen on 127.0.0.21-23\n");
        return 1;
    }
    const QString radioBase = radio.base();
    const QString catalogueBase = catalogue.base();

    // The handlers capture by value, so each keeps its own copy of the addresses and counts.
    radio.route(QStringLiteral("/j/mine/playlist"), [=](const Request &r) {
        const QString id = Bench::subjectIdOf(r.query);
        if (id == Bench::albumId())
            return Response::json(Bench::albumPlaylist(radioBase, songs));
        if (id == Bench::bigSongAlbumId())
            return Response::json(Bench::bigSongPlaylist(radioBase));
        // An unknown album still gets valid JSON, with an empty song list.
        return Response::json(Bench::playlist({}));
    });
    radio.routePrefix(QStringLiteral("/mp3/"), [=](const Request &r) {
        // Every other name under /mp3/ gets a song of the common size, whether or not a playlist
        // mentions it.
        if (r.path == QStringLiteral("/mp3/big.mp3"))
            return Response::generated(bigBytes);
        return Response::generated(songBytes);
    });
    radio.route(QStringLiteral("/mine"), [=](const Request &r) {
        const QUrlQuery query(QString::fromUtf8(r.query));
        // start counts albums, not pages: start=40 gives 40 / 20 = 2, the third page. Without
        // start the empty text converts to 0, the first page.
        const int index
            = query.queryItemValue(QStringLiteral("start")).toInt() / Bench::albumsPerLikedPage;
        // With 50 pages, start=980 is index 49 and the last one served; start=1000 gives 50 and a
        // 404.
        if (index < 0 || index >= pages)
            return Response::html("<!DOCTYPE html><html><body>没有了</body></html>", 404);
        return Response::html(
            Bench::likedPage(radioBase, catalogueBase, index, pages * Bench::albumsPerLikedPage));
    });
    start.route(QStringLiteral("/"),
                [=](const Request &) { return Response::html(Bench::startPage(radioBase)); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        // Input is read and thrown away; 0 means it was closed and a negative result an error, and
        // both end the server.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            // A closed input stays readable, so the notifier would keep firing until the loop
            // ends.
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });

    std::printf("radio %s\ncatalogue %s\nstart %s/\nready\n", qPrintable(radioBase),
                qPrintable(catalogueBase), qPrintable(start.base()));
    // Output to a pipe is buffered, so without the flush a waiting reader would not see "ready".
    std::fflush(stdout);
    return app.exec();
}
