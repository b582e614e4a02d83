// The site nginx serves on loopback: pages, playlists and songs as the service's.

#include "benchsite.h"
#include "runner.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace Bench {

namespace {

// A plain blocking connect that sends nothing. startNginx() reads the answer both ways: before the
// spawn a success means the port is taken, after it a success means nginx listens. The host has to
// be a dotted IPv4 address, since inet_pton looks up no names.
bool canConnect(const QUrl &url)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // An address without a port counts as port 80, the same default behindProxy() uses.
    a.sin_port = htons(quint16(url.port(80)));
    inet_pton(AF_INET, url.host().toLatin1().constData(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

// The && chain stops at the first file that cannot be written, and big.mp3 is then not opened
// either. The liked pages and their playlists come from writeLiked().
bool Runner::writeSite()
{
    const QString r = site + QStringLiteral("/radio");
    bool ok = writeFile(site + QStringLiteral("/start/index.html"), startPage(radio))
        && writeFile(site + QStringLiteral("/catalogue/index.html"), "<html><body></body></html>")
        && writeFile(r + QStringLiteral("/playlist/empty.json"), playlist({}))
        && writeFile(r + QStringLiteral("/playlist/") + albumId() + QStringLiteral(".json"),
                     albumPlaylist(radio))
        && writeFile(r + QStringLiteral("/playlist/") + bigSongAlbumId() + QStringLiteral(".json"),
                     bigSongPlaylist(radio))
        && writeFile(r + QStringLiteral("/mp3/album.mp3"), noise(defaultSongBytes, 2463534242u))
        && writeFile(r + QStringLiteral("/mp3/liked.mp3"), noise(likedSongBytes, 2463534242u));
    // Read back as zeros without taking the disk.
    QFile bigFile(r + QStringLiteral("/mp3/big.mp3"));
    ok = ok && bigFile.open(QIODevice::WriteOnly) && bigFile.resize(defaultBigSongBytes);
    return ok;
}

// Both folders are emptied first, so a run with fewer albums does not serve pages or playlists
// left by a larger one.
bool Runner::writeLiked(int albums, int songsPerAlbum)
{
    const QString r = site + QStringLiteral("/radio");
    QDir(r + QStringLiteral("/mine")).removeRecursively();
    QDir(r + QStringLiteral("/liked-playlist")).removeRecursively();
    // Rounds up, so a last page that is not full still gets its file: with 15 albums to a page, 31
    // albums give (31 + 14) / 15 = 3 pages. No albums give no pages, and nginx then answers /mine
    // with 404.
    const int pages = (albums + albumsPerLikedPage - 1) / albumsPerLikedPage;
    for (int i = 0; i < pages; ++i) {
        // Each page is named after the offset it starts at, because nginx puts the request's
        // "start" straight into the file name. The first is 0.html, which is also what a request
        // without "start" gets.
        if (!writeFile(r + QStringLiteral("/mine/%1.html").arg(i * albumsPerLikedPage),
                       likedPage(radio, catalogue, i, albums)))
            return false;
    }
    // With songsPerAlbum at 0 no playlist is written, and nginx falls through to empty.json for
    // these albums.
    for (int a = 0; songsPerAlbum > 0 && a < albums; ++a) {
        const QString id = QString::number(likedAlbumId(a));
        QList<QByteArray> songs;
        for (int n = 1; n <= songsPerAlbum; ++n)
            songs.append(songJson(id, QStringLiteral("专辑 ") + id,
                                  QStringLiteral("歌 %1-%2").arg(id).arg(n),
                                  likedSongAddress(id, n), true));
        if (!writeFile(r + QStringLiteral("/liked-playlist/") + id + QStringLiteral(".json"),
                       playlist(songs)))
            return false;
    }
    return true;
}

// No file has this name. The /mp3/liked/ location answers each such address with the one
// liked.mp3, so songs differ by address and not by content.
QString Runner::likedSongAddress(const QString &albumId, int n) const
{
    return radio + QStringLiteral("/mp3/liked/%1-%2.mp3").arg(albumId).arg(n);
}

QString Runner::playlistAddress(const QString &albumId) const
{
    // As the program asks for it.
    return radio
        + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0%7Csubject_id:")
        + albumId + QStringLiteral("&from=mainsite");
}

QString Runner::behindProxy(const QString &base) const
{
    // A host of its own on loopback for each of the program's, on its port.
    const int n = base == radio ? 1 : base == catalogue ? 2 : 3;
    return QStringLiteral("http://127.0.0.%1:%2").arg(30 + n).arg(QUrl(base).port(80));
}

QString Runner::nginxConfig(bool behind, const QString &requestLog) const
{
    const auto listen = [this, behind](const QString &base) -> QString {
        return hostPort(behind ? behindProxy(base) : base);
    };
    QString c;
    if (geteuid() == 0)
        c += QStringLiteral("user root;\n"); // the site lies in the runner's private folder
    // Playlists are tried in the order fixed album, liked album, empty list, so an unknown album
    // gets an empty list and not a 404. The subject_id pattern takes a plain colon or a
    // percent-encoded one: "subject_id:123" and "subject_id%3A123" both give 123. Behind the proxy
    // the songs come from files ending in -rtt.mp3.
    c += QStringLiteral(
             "worker_processes 4;\ndaemon off;\npid %1/nginx.pid;\nerror_log %1/nginx-error.log warn;\n"
             "events { worker_connections 1024; }\n"
             "http {\n"
             "%6  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
             "  keepalive_requests 1000000;\n  keepalive_timeout 120;\n"
             "  client_body_temp_path %1/tmp-body;\n  proxy_temp_path %1/tmp-proxy;\n"
             "  fastcgi_temp_path %1/tmp-fastcgi;\n  uwsgi_temp_path %1/tmp-uwsgi;\n"
             "  scgi_temp_path %1/tmp-scgi;\n"
             "  types { text/html html; application/json json; audio/mpeg mp3; }\n"
             "  default_type application/octet-stream;\n  charset utf-8;\n  charset_types application/json;\n"
             // The page and the album a request names, as in the service's own addresses.
             "  map $arg_start $bench_start { \"~^(?<n>[0-9]+)$\" $n; default 0; }\n"
             "  map $args $bench_sid { \"~subject_id(?::|%..)(?<sid>[0-9]+)\" $sid; default none; }\n"
             "  server {\n    listen %2;\n    root %1/radio;\n"
             "    location = /mine { try_files /mine/$bench_start.html =404; }\n"
             "    location = /j/mine/playlist {\n"
             "      try_files /playlist/$bench_sid.json /liked-playlist/$bench_sid.json /playlist/empty.json; }\n"
             "    location ^~ /mp3/liked/ { try_files /mp3/liked%5.mp3 =404; }\n"
             "    location ^~ /mp3/album- { try_files /mp3/album%5.mp3 =404; }\n"
             "  }\n"
             "  server {\n    listen %3;\n    root %1/catalogue;\n  }\n"
             "  server {\n    listen %4;\n    root %1/start;\n    access_log %1/start-access.log;\n  }\n"
             "}\n")
             .arg(site, listen(radio), listen(catalogue), listen(start),
                  behind ? QStringLiteral("-rtt") : QString(),
                  // When each request ended, how long it took, on which connection as its
                  // n-th request: a connection's idle waits show between one and the next.
                  requestLog.isEmpty()
                      ? QStringLiteral("  access_log off;\n")
                      : QStringLiteral("  log_format timing '$msec $request_time $connection "
                                       "$connection_requests $server_addr $status "
                                       "$body_bytes_sent \"$request_uri\" \"$http_user_agent\"';\n"
                                       "  access_log %1 timing;\n")
                            .arg(requestLog));
    return c;
}

bool Runner::startNginx(bool behind, const QString &requestLog)
{
    const QString conf = site + QStringLiteral("/nginx.conf");
    if (!writeFile(conf, nginxConfig(behind, requestLog).toUtf8()))
        return false;
    QList<QUrl> addresses;
    for (const QString &base : {radio, catalogue, start})
        addresses.append(QUrl(behind ? behindProxy(base) : base));
    // Checked before the spawn, because another server on one of these ports would satisfy the
    // wait below and be measured in place of nginx.
    for (const QUrl &address : std::as_const(addresses)) {
        if (canConnect(address)) {
            say(QStringLiteral("something else answers on ") + address.toString());
            return false;
        }
    }
    // "daemon off" in the configuration keeps nginx in the foreground, so this pid is the master's
    // and can be waited for and signalled.
    nginx = spawn({QStringLiteral("nginx"), QStringLiteral("-p"), site, QStringLiteral("-c"), conf},
                  errLog(QStringLiteral("nginx")), false);
    if (!nginx)
        return false;
    const double deadline = nowMs() + 10000;
    // Ready means that all three listeners accept a connection, asked again every 10 ms.
    while (!std::all_of(addresses.cbegin(), addresses.cend(), canConnect)) {
        int status = 0;
        // waitpid with WNOHANG returns the pid once nginx has exited, as it does on a
        // configuration it refuses, so such a failure shows at once and not after the 10 seconds.
        if (nowMs() > deadline || waitpid(nginx->pid, &status, WNOHANG) == nginx->pid) {
            killGroup(nginx->pid);
            nginx.reset();
            return false;
        }
        usleep(10000);
    }
    return true;
}

// SIGQUIT lets nginx finish the requests it is serving before it exits, where SIGTERM would cut
// them off. Calling this with no nginx running does nothing.
void Runner::stopNginx()
{
    if (!nginx)
        return;
    kill(nginx->pid, SIGQUIT);
    reap(*nginx, nowMs() + 10000, Finished());
    nginx.reset();
}

} // namespace Bench
