// One 1 GB song: the program's memory and its longest stall while saving it,
// against one curl.

#include "benchconfig.h"
#include "runner.h"

#include <QDir>

namespace Bench {

// Saves the big song through the driver and through curl under sideBySide, collecting one figure
// per run in each list. The driver measures its own memory and timer gaps and reports them as
// named values, while curl is judged from outside by its process figures. The medians of growth
// and gap are held against limits; the times are only recorded in the details.
void Runner::memory()
{
    say(QStringLiteral("memory and responsiveness: one %1 MB song, %2 runs")
            .arg(defaultBigSongBytes >> 20)
            .arg(runs));
    QList<double> growth, gap, oursMs, curlMs, curlRss, oursPeak;
    // Stays true only while every run of ours reports a peak taken from VmHWM; a single run
    // without it turns it false for good.
    bool fromHwm = true;
    // curl's own size, to tell what the transfer adds to it.
    const QString baseDir = fresh(QStringLiteral("curl-base"));
    // Fetching only the small start page shows how much memory curl needs before a large transfer
    // adds to it.
    const Finished base
        = run(curl({QStringLiteral("-o"), baseDir + QStringLiteral("/start.html"), start}),
              errLog(QStringLiteral("curl-base")), 60000);
    // If this fetch failed, the base is NaN, and the difference taken from it below is NaN too
    // instead of a believable wrong number.
    const double curlBaseMb = base.ok ? base.maxRssKb / 1024.0 : std::nan("");
    const bool ok = sideBySide(
        QStringLiteral("memory"),
        [&](int i) {
            const QString dir = fresh(QStringLiteral("big-ours"));
            const std::optional<Finished> f = runChecked(
                driver(QStringLiteral("bigsong"), dir),
                {QStringLiteral("big-ours"),
                 QStringLiteral("1 GB song (ours)"),
                 nullptr,
                 {},
                 {},
                 0,
                 300000,
                 {},
                 [](const Finished &f) {
                     // The values arrive as doubles, but 1073741824 is far below 2^53, so
                     // comparing for equality is exact.
                     return f.value("files") != 1 || f.value("bytes") != double(defaultBigSongBytes)
                         ? QStringLiteral("wrong file")
                         : QString();
                 }});
            if (!f)
                return false;
            // The driver reports kB, so 20480 becomes 20 MB. Growth is its peak less the RSS it
            // had just before the click.
            growth.append(f->value("growth_kb") / 1024);
            oursPeak.append(f->value("rss_peak_kb") / 1024);
            // The gap runs from one tick of the 10 ms timer to the next, so even an idle window
            // thread shows about 10 ms here, not 0.
            gap.append(f->value("longest_gap_ms"));
            oursMs.append(f->value("ms"));
            fromHwm = fromHwm && f->value("peak_from_hwm") == 1;
            say(QStringLiteral("  run %1 ours %2 ms, RSS growth %3 MB, longest gap %4 ms")
                    .arg(i + 1)
                    .arg(fmt(oursMs.last(), 0), fmt(growth.last()), fmt(gap.last(), 0)));
            // Each run leaves 1 GB on disk, so it is removed before the next one adds another.
            QDir(dir).removeRecursively();
            return true;
        },
        [&](int i) {
            const QString dir = fresh(QStringLiteral("big-curl"));
            const std::optional<Finished> f
                = runChecked(curl({QStringLiteral("-o"), dir + QStringLiteral("/big.mp3"),
                                   radio + QStringLiteral("/mp3/big.mp3")}),
                             {QStringLiteral("big-curl"),
                              QStringLiteral("1 GB song (curl)"),
                              nullptr,
                              {},
                              {},
                              0,
                              300000,
                              {},
                              [&](const Finished &) {
                                  // curl prints no file count or byte total for us to read, so the
                                  // saved file itself is checked on disk.
                                  return sameSizes(dir, 1, defaultBigSongBytes)
                                      ? QString()
                                      : QStringLiteral("wrong file");
                              }});
            if (!f)
                return false;
            // This covers the whole curl process, while the driver's "ms" starts at the click and
            // leaves out its start-up.
            curlMs.append(f->wallMs);
            curlRss.append(f->maxRssKb / 1024.0);
            say(QStringLiteral("  run %1 curl %2 ms, peak RSS %3 MB")
                    .arg(i + 1)
                    .arg(fmt(curlMs.last(), 0), fmt(curlRss.last())));
            QDir(dir).removeRecursively();
            return true;
        });
    const double g = median(ok, growth);
    const double s = median(ok, gap);
    const double cr = median(ok, curlRss);
    QJsonObject d = runsJson({{QStringLiteral("ours_growth_mb"), growth},
                              {QStringLiteral("ours_peak_rss_mb"), oursPeak},
                              {QStringLiteral("ours_longest_gap_ms"), gap},
                              {QStringLiteral("ours_ms"), oursMs},
                              {QStringLiteral("curl_ms"), curlMs},
                              {QStringLiteral("curl_peak_rss_mb"), curlRss}});
    d.insert(QStringLiteral("curl_peak_rss_median_mb"), number(cr));
    d.insert(QStringLiteral("curl_peak_rss_small_fetch_mb"), number(curlBaseMb));
    d.insert(
        QStringLiteral("ours_measure"),
        fromHwm ? QStringLiteral("peak RSS during the transfer (VmHWM reset just before the click, "
                                 "and VmRSS sampled every 10 ms) minus VmRSS before the click")
                : QStringLiteral("largest VmRSS sampled every 10 ms minus VmRSS before the click"));
    d.insert(QStringLiteral("curl_measure"),
             QStringLiteral("ru_maxrss of the curl process (whole process)"));
    details.insert(QStringLiteral("memory"), d);
    keep("memory_growth_mb", g);
    keep("max_stall_ms", s);
    // There is no ratio here: the growth itself is compared with 64. For curl, a peak of 14 MB
    // over a base of 12 MB would show as +2 MB.
    row(QStringLiteral("Memory, 1 GB song (RSS growth)"), fmt(g) + QStringLiteral(" MB"),
        fmt(cr) + QStringLiteral(" MB curl peak (+") + fmt(cr - curlBaseMb)
            + QStringLiteral(" MB over a small fetch)"),
        fmt(g) + QStringLiteral(" MB"), g, 64, QStringLiteral("<= 64 MB"));
    // curl has no window thread to stall, hence the dash. At the limit of 50 ms, a tick due after
    // 10 ms came 40 ms late.
    row(QStringLiteral("Longest stall, 10 ms timer"), fmt(s, 0) + QStringLiteral(" ms"),
        QStringLiteral("-"), fmt(s, 0) + QStringLiteral(" ms"), s, 50, QStringLiteral("<= 50 ms"));
}

} // namespace Bench
