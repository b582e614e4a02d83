// The round trip of a distant service: a proxy holding every chunk 25 ms each
// way takes the program's addresses, nginx moves behind it. The liked pass and
// the album through the program's window against curl fetching the same
// addresses four at a time.

#include "benchconfig.h"
#include "runner.h"

#include <QDir>
#include <QUrl>

#include <signal.h>

namespace Bench {

namespace {

// Times the liked pass and the album through the program's window against one parallel curl, with
// every service address held up by a delaying proxy. roundTrip first writes songs of its own
// sizes, then restarts nginx on other loopback hosts so that the proxy can take the addresses it
// leaves. After a check of what the proxy costs, sideBySide runs the two sides in turn, and the
// album runs only if the liked pass went through. From the moment nginx is stopped, every way out
// goes through restore, which puts it back on its usual addresses. Medians, ratios and table rows
// are worked out last.
constexpr int delayMs = 25; // each way
constexpr int curlJobs = 4;
// Kept a multiple of likedSongsPerAlbum, as roundTrip divides by it in whole numbers: 300 / 10
// makes 30 albums.
constexpr int likedSongs = 300;
constexpr qint64 likedBytes = 256 * 1024;
constexpr qint64 albumBytes = 1024 * 1024;

// Options that go before the addresses, shared by both curl references so that they run with the
// same number of transfers at once.
QStringList parallel()
{
    return {QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
            QString::number(curlJobs)};
}

} // namespace

void Runner::roundTrip()
{
    say(QStringLiteral("round trip of %1 ms: liked pass of %2 songs of %3 KB (%4 runs), album of "
                       "%5 songs of %6 MB (%7 runs), against curl %8 at a time")
            .arg(2 * delayMs)
            .arg(likedSongs)
            .arg(likedBytes / 1024)
            .arg(likedRuns)
            .arg(defaultAlbumSongs)
            .arg(albumBytes >> 20)
            .arg(runs)
            .arg(curlJobs));
    const QString r = site + QStringLiteral("/radio");
    // One file of each size answers for all songs of its kind: nginx behind the proxy serves the
    // -rtt files for every liked and album address. Nothing has been stopped yet, so a failure
    // here can return without restore.
    if (!writeFile(r + QStringLiteral("/mp3/liked-rtt.mp3"), noise(likedBytes, 88675123u))
        || !writeFile(r + QStringLiteral("/mp3/album-rtt.mp3"), noise(albumBytes, 88675123u))
        || !writeLiked(likedSongs / likedSongsPerAlbum, likedSongsPerAlbum)) {
        failures.append(QStringLiteral("round trip: cannot write the site"));
        return;
    }

    // nginx moves behind the proxy for this figure alone and comes back after it.
    stopNginx();
    // Declared before restore, which holds it by reference and so sees the proxy once it is
    // spawned, or an empty value if it never was.
    std::optional<Child> proxy;
    const auto restore = [&] {
        // The proxy has to be gone before nginx returns, because startNginx refuses an address on
        // which something still answers.
        if (proxy) {
            kill(proxy->pid, SIGTERM);
            reap(*proxy, nowMs() + 10000, Finished());
        }
        // Stops the nginx behind the proxy; does nothing if that one never started.
        stopNginx();
        if (!startNginx())
            failures.append(QStringLiteral("nginx did not come back after the round trip"));
    };
    QStringList proxyArgs{bin("qingfeng-bench-proxy"), QStringLiteral("--delay-ms"),
                          QString::number(delayMs)};
    for (const QString &base : {radio, catalogue, start})
        proxyArgs << QStringLiteral("--route")
                  << hostPort(base) + QLatin1Char('=') + hostPort(behindProxy(base));
    QList<Line> lines;
    // nginx comes first so that the proxy has something to pass requests to. Reading goes on until
    // the line "ready"; the last line is then checked as well, since output can also end before
    // that word. The proxy is stored inside the condition, so one that started but never got ready
    // is still ended by restore.
    if (!startNginx(true) || !(proxy = spawn(proxyArgs, errLog(QStringLiteral("proxy")), false))
        || !readLines(*proxy, nowMs() + 10000, lines,
                      [](const Line &l) { return l.text != "ready"; })
        || lines.isEmpty() || lines.last().text != "ready") {
        failures.append(QStringLiteral("round trip: the proxy or nginx behind it did not start"));
        say(tail(errLog(QStringLiteral("proxy"))) + tail(errLog(QStringLiteral("nginx"))));
        restore();
        return;
    }

    // What the proxy adds to a request, on a new connection and on a kept one:
    // the same small page twice in one curl, through the proxy and around it.
    QJsonObject d;
    // Both fetches share one curl process, so the first opens a connection and the second can
    // reuse it. curl prints the seconds to the first byte, one line for each fetch, hence the two
    // lines expected and the factor of 1000.
    const auto firstAndSecond
        = [&](const QString &base) -> std::optional<std::pair<double, double>> {
        const QString url = base + QStringLiteral("/playlist/empty.json");
        const Finished f
            = run(curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-o"),
                        QStringLiteral("/dev/null"), QStringLiteral("-w"),
                        QStringLiteral("%{time_starttransfer}\\n"), url, url}),
                  errLog(QStringLiteral("proxy-curl")), 30000);
        if (!f.ok || f.lines.size() != 2)
            return std::nullopt;
        return std::pair{f.lines.at(0).text.toDouble() * 1000,
                         f.lines.at(1).text.toDouble() * 1000};
    };
    const auto through = firstAndSecond(radio);
    const auto around = firstAndSecond(behindProxy(radio));
    // The difference leaves what the proxy alone costs: 50.6 ms through it and 0.4 ms around it
    // would give 50.2 ms. Failing to measure this is only said, not added to failures, and the
    // passes still run.
    if (through && around) {
        const double opened = through->first - around->first;
        const double kept = through->second - around->second;
        say(QStringLiteral("  the proxy adds %1 ms to a request on a new connection, %2 ms on a "
                           "kept one")
                .arg(fmt(opened), fmt(kept)));
        d.insert(QStringLiteral("proxy_added_ms_new_connection"), number(opened));
        d.insert(QStringLiteral("proxy_added_ms_kept_connection"), number(kept));
    } else {
        say(QStringLiteral("  curl could not measure the proxy\n")
            + tail(errLog(QStringLiteral("proxy-curl"))));
    }

    // (a) The liked pass.
    QList<double> likedOurs, likedCurl;
    // Each side adds one time per good run and returns false when a run failed. The lists may then
    // hold fewer runs than asked for, which is why the medians below also take likedOk.
    const bool likedOk = sideBySide(
        QStringLiteral("round trip, liked"),
        [&](int i) {
            const std::optional<double> ms = throughWindow(likedPass(likedSongs, likedBytes));
            if (!ms)
                return false;
            likedOurs.append(*ms);
            say(QStringLiteral("  run %1 liked ours %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
            return true;
        },
        [&](int i) {
            const std::optional<double> ms = likedByCurl(likedSongs, parallel());
            if (!ms)
                return false;
            likedCurl.append(*ms);
            say(QStringLiteral("  run %1 liked curl %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
            return true;
        },
        likedRuns);

    // (b) The album: its playlist and its songs.
    QList<double> albumOurs, albumCurl;
    // After a failed liked pass the album is skipped and its lists stay empty. No count is given
    // here, so --runs applies rather than likedRuns.
    const bool albumOk
        = likedOk
        && sideBySide(
              QStringLiteral("round trip, album"),
              [&](int i) {
                  const std::optional<double> ms = throughWindow(albumPass(albumBytes));
                  if (!ms)
                      return false;
                  albumOurs.append(*ms);
                  say(QStringLiteral("  run %1 album ours %2 ms").arg(i + 1).arg(fmt(*ms, 0)));
                  return true;
              },
              [&](int i) {
                  const QString dir = fresh(QStringLiteral("album-curl"));
                  QStringList args = parallel();
                  // curl is given the playlist and the song addresses together, so its songs need
                  // not wait for the playlist. The playlist is saved outside dir, which holds only
                  // the songs to be checked.
                  args << QStringLiteral("-o") << work + QStringLiteral("/album-playlist.json")
                       << playlistAddress(albumId());
                  for (int s = 1; s <= defaultAlbumSongs; ++s)
                      args << QStringLiteral("-o") << dir + QStringLiteral("/song-%1.mp3").arg(s)
                           << radio + QStringLiteral("/mp3/album-%1.mp3").arg(s);
                  // The null key means that the wall clock of the whole curl is the figure, as no
                  // line of its output carries one.
                  const bool measured
                      = measure(i, curl(args),
                                {QStringLiteral("album-curl"),
                                 QStringLiteral("round trip, album (curl)"),
                                 nullptr,
                                 QStringLiteral("album curl"),
                                 QStringLiteral("ms"),
                                 0,
                                 300000,
                                 {},
                                 [&](const Finished &) {
                                     // An empty text passes the run. Each song must have arrived
                                     // whole, at 1024 * 1024 = 1048576 bytes.
                                     return sameSizes(dir, defaultAlbumSongs, albumBytes)
                                         ? QString()
                                         : QStringLiteral("wrong files");
                                 }},
                                albumCurl);
                  // Only after measure, which still looks at the files; done for failed runs too,
                  // so that songs do not pile up in the work folder.
                  QDir(dir).removeRecursively();
                  return measured;
              });
    restore();

    // A side that stopped early has no number for a median, and the ratios made from it are no
    // numbers either, so its results are kept as null.
    const double lo = median(likedOk, likedOurs), lc = median(likedOk, likedCurl);
    const double ao = median(albumOk, albumOurs), ac = median(albumOk, albumCurl);
    // The single runs stay next to their median, so a failed pass still shows the runs it managed.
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
    d.insert(QStringLiteral("delay_ms_each_way"), delayMs);
    d.insert(QStringLiteral("ours_clock"),
             QStringLiteral("the program's window under Xvfb, every service address through the "
                            "proxy; click to the last song file saved"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("one curl --parallel --parallel-max %1 fetching the same pages, "
                            "playlists and songs through the same proxy, fork to exit")
                 .arg(curlJobs));
    details.insert(QStringLiteral("rtt"), d);
    // Ours over curl, so less is better: 4500 ms against 4000 ms gives 1.125 and is within the
    // limit of 1.25. The 4 in both keys is curlJobs written out.
    keep("rtt_liked_vs_parallel4", lo / lc);
    keep("rtt_album_vs_parallel4", ao / ac);
    const QString reference = QStringLiteral(" ms curl -Z %1").arg(curlJobs);
    // The 50 ms in both titles is 2 * delayMs written out, so the titles have to follow a change
    // of the delay.
    row(QStringLiteral("Round trip 50 ms, liked %1 x %2 KB (time)")
            .arg(likedSongs)
            .arg(likedBytes / 1024),
        fmt(lo, 0) + QStringLiteral(" ms"), fmt(lc, 0) + reference,
        fmt(lo / lc, 2) + QStringLiteral("x"), lo / lc, 1.25, QStringLiteral("<= 1.25"));
    row(QStringLiteral("Round trip 50 ms, album %1 x %2 MB (time)")
            .arg(defaultAlbumSongs)
            .arg(albumBytes >> 20),
        fmt(ao, 0) + QStringLiteral(" ms"), fmt(ac, 0) + reference,
        fmt(ao / ac, 2) + QStringLiteral("x"), ao / ac, 1.25, QStringLiteral("<= 1.25"));
}

} // namespace Bench
