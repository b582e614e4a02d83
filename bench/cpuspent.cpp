// The CPU a transfer costs: an album fetched by the command line (--album)
// and by curl, through the bench's proxy capped at a slow link's rate (where
// chunks arrive a few KB at a time) and on loopback at full speed. Each side's
// user and system time (its own and its children's), per GB received.

#include "benchconfig.h"
#include "runner.h"

#include <QDir>

#include <signal.h>

namespace Bench {

namespace {

// The proxy turns this into 50 * 1e6 / 8 / 1000 = 6250 bytes a millisecond in each direction, so a
// tick of 1 ms lets out about four segments of 1448 bytes.
constexpr double cappedMbit = 50;
constexpr int cappedDelayMs = 5; // each way: a near server behind a slow link
// At 6250 bytes a millisecond the 78 643 200 bytes of 20 songs need at least 12.6 s, so a capped
// run is long beside the program's start-up, which its CPU figure includes.
constexpr qint64 cappedSongBytes = 3840 * 1024; // 20 of them: 75 MB
// The curl arguments, the printed heading and the text kept with the figures take the number from
// here, so they stay in step when it changes.
constexpr int curlJobs = 6;

QStringList parallel()
{
    return {QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
            QString::number(curlJobs)};
}

// Milliseconds become seconds and bytes become decimal gigabytes: 1000 ms over 78 643 200 bytes is
// 1 / 0.0786432 = 12.7 s/GB. The sizes in the labels are shifted by 20 instead, so they count
// units of 1 048 576 bytes. bytes must not be 0.
double perGb(double cpuMs, qint64 bytes)
{
    return cpuMs / 1000 / (double(bytes) / 1e9);
}

} // namespace

// The program's --album of albumName's ID into a fresh folder, songs as
// served; its CPU per GB of songs, or nothing when it failed.
std::optional<Runner::CpuRun> Runner::albumCpuByCommand(const QString &id, int songs,
                                                        qint64 songBytes, const QString &what)
{
    const QString dir = fresh(QStringLiteral("cpu-ours"));
    const QString home = fresh(QStringLiteral("cpu-home"));
    // A HOME of its own keeps the run away from the user's settings, and the offscreen platform
    // lets a Qt program start without a display.
    const Finished f
        = run({app, QStringLiteral("--album"), id, QStringLiteral("--output"), dir,
               QStringLiteral("--no-tags")},
              errLog(QStringLiteral("cpu-ours")), 300000, {},
              {QStringLiteral("HOME=") + home, QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    // The sizes are compared before the folder goes, and the folder goes before the early returns
    // below, so a failed run does not leave its songs on the disk either.
    const bool whole = sameSizes(dir + QLatin1Char('/') + albumTitle(), songs, songBytes);
    QDir(dir).removeRecursively();
    if (!check(f, what, errLog(QStringLiteral("cpu-ours"))))
        return std::nullopt;
    if (!whole) {
        failures.append(what + QStringLiteral(": wrong files"));
        return std::nullopt;
    }
    // The divisor is the size the songs should have, which the comparison above has just
    // confirmed. The playlist and the HTTP headers are not counted in it, and the curl side leaves
    // them out as well, so the two figures compare.
    return CpuRun{perGb(f.cpuMs, songs * songBytes), f.wallMs, f.maxRssKb / 1024.0};
}

// curl fetching the album's playlist and songs, six at a time.
std::optional<Runner::CpuRun> Runner::albumCpuByCurl(const QString &id,
                                                     const QStringList &songAddresses,
                                                     qint64 songBytes, const QString &what)
{
    const QString dir = fresh(QStringLiteral("cpu-curl"));
    QStringList args = parallel();
    // curl pairs every -o with one address, in order, so an output name has to come with each
    // address. The playlist is written outside dir, which then holds just the songs when their
    // sizes are compared.
    args << QStringLiteral("-o") << work + QStringLiteral("/cpu-playlist.json")
         << playlistAddress(id);
    for (qsizetype s = 0; s < songAddresses.size(); ++s)
        args << QStringLiteral("-o") << dir + QStringLiteral("/song-%1.mp3").arg(s + 1)
             << songAddresses.at(s);
    const Finished f = run(curl(args), errLog(QStringLiteral("cpu-curl")), 300000);
    const bool whole = sameSizes(dir, int(songAddresses.size()), songBytes);
    QDir(dir).removeRecursively();
    if (!check(f, what, errLog(QStringLiteral("cpu-curl"))))
        return std::nullopt;
    if (!whole) {
        failures.append(what + QStringLiteral(": wrong files"));
        return std::nullopt;
    }
    return CpuRun{perGb(f.cpuMs, songAddresses.size() * songBytes), f.wallMs, f.maxRssKb / 1024.0};
}

// Runs two comparisons, and the order of the steps matters: the proxy takes over the addresses
// nginx normally serves, so nginx stops first, comes back behind the proxy, and returns to its
// usual place before the loopback part. A failure in the capped part does not skip the loopback
// part, but the early returns leave without adding rows or details.
void Runner::cpuSpent()
{
    const qint64 cappedBytes = defaultAlbumSongs * cappedSongBytes;
    say(QStringLiteral("CPU per GB: album of %1 songs of %2 KB through a %3 Mbit/s link, one song "
                       "of %4 MB on loopback (%5 runs), against curl %6 at a time")
            .arg(defaultAlbumSongs)
            .arg(cappedSongBytes / 1024)
            .arg(cappedMbit)
            .arg(defaultBigSongBytes >> 20)
            .arg(runs)
            .arg(curlJobs));
    // Behind the proxy nginx serves the album's songs from this file.
    if (!writeFile(site + QStringLiteral("/radio/mp3/album-rtt.mp3"),
                   noise(cappedSongBytes, 521288629u))) {
        failures.append(QStringLiteral("CPU per GB: cannot write the site"));
        return;
    }
    QStringList albumSongs;
    for (int s = 1; s <= defaultAlbumSongs; ++s)
        albumSongs << radio + QStringLiteral("/mp3/album-%1.mp3").arg(s);

    // One run's figure kept and said.
    const auto kept
        = [this](const std::optional<CpuRun> &s, QList<double> &into, const QString &side, int i) {
              // False tells sideBySide that this run gave no figure; nothing is added to the list.
              if (!s)
                  return false;
              into.append(s->sPerGb);
              say(QStringLiteral("  run %1 %2 %3 s/GB, %4 s, peak RSS %5 MB")
                      .arg(QString::number(i + 1), side, fmt(s->sPerGb, 2),
                           fmt(s->wallMs / 1000, 2), fmt(s->peakRssMb, 0)));
              return true;
          };

    // (a) Through the capped link.
    stopNginx();
    // Stays empty when nginx fails to start, since the chain below then never reaches spawn; the
    // clean-up tests it for that reason.
    std::optional<Child> proxy;
    QStringList proxyArgs{bin("qingfeng-bench-proxy"), QStringLiteral("--delay-ms"),
                          QString::number(cappedDelayMs), QStringLiteral("--rate-mbit"),
                          QString::number(cappedMbit)};
    // The proxy listens on the usual address and passes on to the one behind it, so the program
    // and curl use the same addresses in both parts.
    for (const QString &base : {radio, catalogue, start})
        proxyArgs << QStringLiteral("--route")
                  << hostPort(base) + QLatin1Char('=') + hostPort(behindProxy(base));
    QList<Line> lines;
    QList<double> cappedOurs, cappedCurl;
    // The steps stop at the first that fails. The predicate turns false at "ready", which the
    // proxy prints once every route listens; checking the last line as well tells that apart from
    // output that ended or ran out of time before it.
    bool cappedOk = startNginx(true)
        && (proxy = spawn(proxyArgs, errLog(QStringLiteral("cpu-proxy")), false))
        && readLines(*proxy, nowMs() + 10000, lines,
                     [](const Line &l) { return l.text != "ready"; })
        && !lines.isEmpty() && lines.last().text == "ready";
    if (!cappedOk) {
        // There is no return here: the proxy may be running, and nginx has yet to be put back.
        failures.append(QStringLiteral("CPU per GB: the proxy or nginx behind it did not start"));
        say(tail(errLog(QStringLiteral("cpu-proxy"))) + tail(errLog(QStringLiteral("nginx"))));
    }
    cappedOk = cappedOk
        && sideBySide(
                   QStringLiteral("CPU per GB, capped"),
                   [&](int i) {
                       return kept(albumCpuByCommand(albumId(), defaultAlbumSongs, cappedSongBytes,
                                                     QStringLiteral("CPU per GB, capped (ours)")),
                                   cappedOurs, QStringLiteral("capped ours"), i);
                   },
                   [&](int i) {
                       return kept(albumCpuByCurl(albumId(), albumSongs, cappedSongBytes,
                                                  QStringLiteral("CPU per GB, capped (curl)")),
                                   cappedCurl, QStringLiteral("capped curl"), i);
                   });
    // Tests the proxy and not cappedOk, because one that started but never said "ready" must be
    // ended too. It is reaped before nginx restarts, as it holds the addresses nginx needs.
    if (proxy) {
        kill(proxy->pid, SIGTERM);
        reap(*proxy, nowMs() + 10000, Finished());
    }
    stopNginx();
    if (!startNginx()) {
        failures.append(QStringLiteral("nginx did not come back after the capped link"));
        return;
    }

    // (b) On loopback, one big song: what a byte costs when chunks come large.
    QList<double> loopOurs, loopCurl;
    const bool loopOk = sideBySide(
        QStringLiteral("CPU per GB, loopback"),
        [&](int i) {
            // This album is a single song, hence the count of 1 and the whole big song as the
            // divisor.
            return kept(albumCpuByCommand(bigSongAlbumId(), 1, defaultBigSongBytes,
                                          QStringLiteral("CPU per GB, loopback (ours)")),
                        loopOurs, QStringLiteral("loopback ours"), i);
        },
        [&](int i) {
            return kept(albumCpuByCurl(bigSongAlbumId(), {radio + QStringLiteral("/mp3/big.mp3")},
                                       defaultBigSongBytes,
                                       QStringLiteral("CPU per GB, loopback (curl)")),
                        loopCurl, QStringLiteral("loopback curl"), i);
        });

    // Each pair goes with its own flag, so a capped part that failed does not spoil the loopback
    // medians.
    const double co = median(cappedOk, cappedOurs), cc = median(cappedOk, cappedCurl);
    const double lo = median(loopOk, loopOurs), lc = median(loopOk, loopCurl);
    QJsonObject d = runsJson({{QStringLiteral("capped_ours_s_per_gb"), cappedOurs},
                              {QStringLiteral("capped_curl_s_per_gb"), cappedCurl},
                              {QStringLiteral("loopback_ours_s_per_gb"), loopOurs},
                              {QStringLiteral("loopback_curl_s_per_gb"), loopCurl}});
    d.insert(QStringLiteral("capped_rate_mbit"), cappedMbit);
    d.insert(QStringLiteral("capped_delay_ms_each_way"), cappedDelayMs);
    // JSON numbers are doubles; 78 643 200 is far below 2^53, so it is kept exactly.
    d.insert(QStringLiteral("capped_album_bytes"), double(cappedBytes));
    d.insert(QStringLiteral("ours"),
             QStringLiteral("the command line --album --no-tags, fork to exit (start-up "
                            "included); user+system CPU of it and its children (wait4)"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("one curl --parallel --parallel-max %1 fetching the album's playlist "
                            "and songs; user+system CPU (wait4)")
                 .arg(curlJobs));
    details.insert(QStringLiteral("cpu"), d);
    // Ours over curl's, so lower is better: 3.0 s/GB against 2.0 gives 1.50, half as much CPU
    // again.
    keep("cpu_per_gb_vs_curl_capped", co / cc);
    keep("cpu_per_gb_vs_curl_loopback", lo / lc);
    // The limit is given twice, as the number and as the text shown beside it; change both
    // together. The label's size is 78 643 200 >> 20 = 75.
    row(QStringLiteral("CPU per GB, album of %1 MB at %2 Mbit/s (--album)")
            .arg(cappedBytes >> 20)
            .arg(cappedMbit),
        fmt(co, 2) + QStringLiteral(" s/GB"), fmt(cc, 2) + QStringLiteral(" s/GB curl"),
        fmt(co / cc, 2) + QStringLiteral("x"), co / cc, 1.5, QStringLiteral("<= 1.5"));
    row(QStringLiteral("CPU per GB, %1 MB song on loopback (--album)")
            .arg(defaultBigSongBytes >> 20),
        fmt(lo, 2) + QStringLiteral(" s/GB"), fmt(lc, 2) + QStringLiteral(" s/GB curl"),
        fmt(lo / lc, 2) + QStringLiteral("x"), lo / lc, 1.1, QStringLiteral("<= 1.1"));
}

} // namespace Bench
