// The round trip of a distant service: a proxy holding every chunk for a while
// each way takes the program's addresses, nginx moves behind it. The liked pass
// and the album through the program's window against curl fetching the same
// addresses several at a time: at 50 ms against four at a time, at 200 ms
// against six, what a browser opens to one host.

#include "benchconfig.h"
#include "runner.h"

#include <QDir>
#include <QUrl>

#include <signal.h>

namespace Bench {

namespace {

// This has to be a multiple of likedSongsPerAlbum: the site is written as 300 / 10 = 30 albums,
// and integer division would drop a remainder that the pass and curl still count on.
constexpr int likedSongs = 300;
constexpr qint64 likedBytes = 256 * 1024;
constexpr qint64 albumBytes = 1024 * 1024;

// One setting of the round trip. The delay is kept one way while every label doubles it, so 25
// reads as "50 ms".
struct RoundTrip
{
    const char *name; // its details in the results
    int delayMs; // each way
    int curlJobs;
    const char *likedKey;
    const char *albumKey;
    double limit; // both figures' target
};

// Puts the proxy on the program's addresses, times both passes against curl, puts nginx back, then
// records the ratios. Once nginx has been stopped, each way out has to go through restore(), or
// the figures that follow would find no server on the addresses they use.
void roundTrip(Runner &r, const RoundTrip &t)
{
    say(QStringLiteral("round trip of %1 ms: liked pass of %2 songs of %3 KB (%4 runs), album of "
                       "%5 songs of %6 MB (%7 runs), against curl %8 at a time")
            .arg(2 * t.delayMs)
            .arg(likedSongs)
            .arg(likedBytes / 1024)
            .arg(r.likedRuns)
            .arg(defaultAlbumSongs)
            .arg(albumBytes >> 20)
            .arg(r.runs)
            .arg(t.curlJobs));
    const QString what = QStringLiteral("round trip of %1 ms").arg(2 * t.delayMs);
    const QString served = r.site + QStringLiteral("/radio");
    // Nothing has been moved yet at this point, so a failure can return without restore().
    if (!writeFile(served + QStringLiteral("/mp3/liked-rtt.mp3"), noise(likedBytes, 88675123u))
        || !writeFile(served + QStringLiteral("/mp3/album-rtt.mp3"), noise(albumBytes, 88675123u))
        || !r.writeLiked(likedSongs / likedSongsPerAlbum, likedSongsPerAlbum)) {
        r.failures.append(what + QStringLiteral(": cannot write the site"));
        return;
    }

    // nginx moves behind the proxy for this figure alone and comes back after it.
    r.stopNginx();
    // Declared ahead of restore, which captures it by reference. It stays empty until the spawn
    // succeeds, so restore() also works when nginx failed to start and there is no proxy to end.
    std::optional<Child> proxy;
    // The proxy goes first because it holds the very addresses nginx is about to take back;
    // starting nginx while they are still bound would fail. A failed restart is kept as a failure,
    // since later figures depend on it.
    const auto restore = [&] {
        if (proxy) {
            kill(proxy->pid, SIGTERM);
            reap(*proxy, nowMs() + 10000, Finished());
        }
        r.stopNginx();
        if (!r.startNginx())
            r.failures.append(QStringLiteral("nginx did not come back after the ") + what);
    };
    QStringList proxyArgs{r.bin("qingfeng-bench-proxy"), QStringLiteral("--delay-ms"),
                          QString::number(t.delayMs)};
    // Each route reads "address the program uses=address nginx listens on", one for each of the
    // three services, so no request of the program gets round the delay.
    for (const QString &base : {r.radio, r.catalogue, r.start})
        proxyArgs << QStringLiteral("--route")
                  << hostPort(base) + QLatin1Char('=') + hostPort(r.behindProxy(base));
    // Asked for, nginx behind the proxy logs each request with its connection.
    const QString requestLog = r.requestLogs.isEmpty() ? QString()
                                                       : r.requestLogs + QLatin1Char('/')
            + QLatin1String(t.name) + QStringLiteral("-requests.log");
    QList<Line> lines;
    // The steps depend on each other from left to right: nginx behind, then the proxy, then its
    // "ready" line. Reading goes on while the callback returns true, and it may also end without
    // that line, so the last line is checked again afterwards.
    if (!r.startNginx(true, requestLog)
        || !(proxy = spawn(proxyArgs, r.errLog(QStringLiteral("proxy")), false))
        || !readLines(*proxy, nowMs() + 10000, lines,
                      [](const Line &l) { return l.text != "ready"; })
        || lines.isEmpty() || lines.last().text != "ready") {
        r.failures.append(what + QStringLiteral(": the proxy or nginx behind it did not start"));
        say(tail(r.errLog(QStringLiteral("proxy"))) + tail(r.errLog(QStringLiteral("nginx"))));
        restore();
        return;
    }

    // What the proxy adds to a request, on a new connection and on a kept one:
    // the same small page twice in one curl, through the proxy and around it.
    QJsonObject d;
    // Gives the milliseconds to the first byte for two fetches of one address. curl opens a
    // connection for the first and reuses it for the second, so only the first includes the
    // connecting. curl prints seconds, hence the factor of 1000: 0.0512 becomes 51.2. Anything but
    // two lines counts as no measurement.
    const auto firstAndSecond
        = [&](const QString &base) -> std::optional<std::pair<double, double>> {
        const QString url = base + QStringLiteral("/playlist/empty.json");
        const Finished f = run(
            Runner::curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-o"),
                          QStringLiteral("/dev/null"), QStringLiteral("-w"),
                          QStringLiteral("%{time_starttransfer}\\n"), url, url}),
            r.errLog(QStringLiteral("proxy-curl")), 30000);
        if (!f.ok || f.lines.size() != 2)
            return std::nullopt;
        return std::pair{f.lines.at(0).text.toDouble() * 1000,
                         f.lines.at(1).text.toDouble() * 1000};
    };
    const auto through = firstAndSecond(r.radio);
    const auto around = firstAndSecond(r.behindProxy(r.radio));
    if (through && around) {
        // Taking away the direct time leaves the proxy's own share: 101.5 ms through it and 0.5 ms
        // around it would give 101 ms.
        const double opened = through->first - around->first;
        const double kept = through->second - around->second;
        say(QStringLiteral("  the proxy adds %1 ms to a request on a new connection, %2 ms on a "
                           "kept one")
                .arg(fmt(opened), fmt(kept)));
        d.insert(QStringLiteral("proxy_added_ms_new_connection"), number(opened));
        d.insert(QStringLiteral("proxy_added_ms_kept_connection"), number(kept));
    } else {
        // This is said but not added to the failures, because the passes below do not need these
        // two numbers; the details then simply lack them.
        say(QStringLiteral("  curl could not measure the proxy\n")
            + tail(r.errLog(QStringLiteral("proxy-curl"))));
    }

    // Shared by the liked and the album reference, so that both run with the same number of
    // transfers at a time.
    const QStringList parallel{QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
                               QString::number(t.curlJobs)};

    // (a) The liked pass.
    QList<double> likedOurs, likedCurl;
    // Each callback adds its time only after a run that worked and returns false otherwise. Times
    // gathered before a failure still reach the details, while likedOk turns the medians into
    // not-a-number.
    const bool likedOk = r.sideBySide(
        what + QStringLiteral(", liked"),
        [&](int i) {
            const std::optional<double> ms = r.throughWindow(r.likedPass(likedSongs, likedBytes));
            if (!ms)
                return false;
            likedOurs.append(*ms);
            say(QStringLiteral("  run %1 liked ours %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
            return true;
        },
        [&](int i) {
            const std::optional<double> ms = r.likedByCurl(likedSongs, parallel);
            if (!ms)
                return false;
            likedCurl.append(*ms);
            say(QStringLiteral("  run %1 liked curl %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
            return true;
        },
        r.likedRuns);

    // (b) The album: its playlist and its songs.
    QList<double> albumOurs, albumCurl;
    // Skipped when the liked pass failed. albumOk is then false too, and the album's figures come
    // out as not worked out instead of as a ratio of nothing. With no count given, --runs applies
    // here, not --liked-runs.
    const bool albumOk = likedOk
        && r.sideBySide(
            what + QStringLiteral(", album"),
            [&](int i) {
                const std::optional<double> ms = r.throughWindow(r.albumPass(albumBytes));
                if (!ms)
                    return false;
                albumOurs.append(*ms);
                say(QStringLiteral("  run %1 album ours %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
                return true;
            },
            [&](int i) {
                // A new empty folder for each run, so that songs left by an earlier one cannot
                // pass the size check below.
                const QString dir = r.fresh(QStringLiteral("album-curl"));
                QStringList args = parallel;
                // curl pairs the outputs with the addresses in order, so each -o has to stay next
                // to its own address. The playlist is saved outside dir, because dir is checked
                // for exactly the songs.
                args << QStringLiteral("-o") << r.work + QStringLiteral("/album-playlist.json")
                     << r.playlistAddress(albumId());
                for (int s = 1; s <= defaultAlbumSongs; ++s)
                    args << QStringLiteral("-o") << dir + QStringLiteral("/song-%1.mp3").arg(s)
                         << r.radio + QStringLiteral("/mp3/album-%1.mp3").arg(s);
                // The null key makes the wall time of the whole curl process the figure. One run
                // may take up to 300000 ms, which is five minutes.
                const bool measured
                    = r.measure(i, Runner::curl(args),
                                {QStringLiteral("album-curl"),
                                 what + QStringLiteral(", album (curl)"),
                                 nullptr,
                                 QStringLiteral("album curl"),
                                 QStringLiteral("ms"),
                                 0,
                                 300000,
                                 {},
                                 [&](const Finished &) {
                                     // An empty string means nothing is wrong. Without this check
                                     // a curl that ended well but saved short or missing songs
                                     // would count as a fast run.
                                     return sameSizes(dir, defaultAlbumSongs, albumBytes)
                                         ? QString()
                                         : QStringLiteral("wrong files");
                                 }},
                                albumCurl);
                // Done after the measuring, so the deleting is not part of the time.
                QDir(dir).removeRecursively();
                return measured;
            });
    // Reached whether the passes worked or not, and before the results are worked out, so the next
    // figure finds nginx on its usual addresses.
    restore();

    // A side that did not finish gives not-a-number here. It carries through the divisions below,
    // and number() stores it as null in the details.
    const double lo = median(likedOk, likedOurs), lc = median(likedOk, likedCurl);
    const double ao = median(albumOk, albumOurs), ac = median(albumOk, albumCurl);
    const auto side = [](const QList<double> &ours, const QList<double> &curlRuns, double o,
                         double c) {
        QJsonObject s
            = runsJson({{QStringLiteral("ours_ms"), ours}, {QStringLiteral("curl_ms"), curlRuns}});
        s.insert(QStringLiteral("ours_median_ms"), number(o));
        s.insert(QStringLiteral("curl_median_ms"), number(c));
        return s;
    };
    d.insert(QStringLiteral("liked"), side(likedOurs, likedCurl, lo, lc));
    d.insert(QStringLiteral("album"), side(albumOurs, albumCurl, ao, ac));
    d.insert(QStringLiteral("delay_ms_each_way"), t.delayMs);
    d.insert(QStringLiteral("ours_clock"),
             QStringLiteral("the program's window under Xvfb, every service address through the "
                            "proxy; click to the last song file saved"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("one curl --parallel --parallel-max %1 fetching the same pages, "
                            "playlists and songs through the same proxy, fork to exit")
                 .arg(t.curlJobs));
    r.details.insert(QLatin1String(t.name), d);
    // Ours over curl, so smaller is better: 2100 ms against 2000 ms is 1.05, which meets a limit
    // of 1.10 but misses one of 1.00.
    r.keep(t.likedKey, lo / lc);
    r.keep(t.albumKey, ao / ac);
    const QString reference = QStringLiteral(" ms curl -Z %1").arg(t.curlJobs);
    const QString target = QStringLiteral("<= ") + fmt(t.limit, 2);
    r.row(QStringLiteral("Round trip %1 ms, liked %2 x %3 KB (time)")
              .arg(2 * t.delayMs)
              .arg(likedSongs)
              .arg(likedBytes / 1024),
          fmt(lo, 0) + QStringLiteral(" ms"), fmt(lc, 0) + reference,
          fmt(lo / lc, 2) + QStringLiteral("x"), lo / lc, t.limit, target);
    r.row(QStringLiteral("Round trip %1 ms, album %2 x %3 MB (time)")
              .arg(2 * t.delayMs)
              .arg(defaultAlbumSongs)
              .arg(albumBytes >> 20),
          fmt(ao, 0) + QStringLiteral(" ms"), fmt(ac, 0) + reference,
          fmt(ao / ac, 2) + QStringLiteral("x"), ao / ac, t.limit, target);
}

} // namespace

void Runner::roundTrip50()
{
    // 25 ms each way makes the 50 ms of the name. main() looks both keys up by the same spelling
    // when it writes the results, so a key renamed only here would be written there as null.
    roundTrip(*this, {"rtt50", 25, 4, "rtt50_liked_vs_parallel4", "rtt50_album_vs_parallel4", 1.0});
}

void Runner::roundTrip200()
{
    // 100 ms each way makes 200 ms, and the limit lets the program take up to a tenth longer than
    // curl. The first name also becomes the key in the details and the start of the request log's
    // file name.
    roundTrip(*this,
              {"rtt200", 100, 6, "rtt200_liked_vs_parallel6", "rtt200_album_vs_parallel6", 1.10});
}

} // namespace Bench
