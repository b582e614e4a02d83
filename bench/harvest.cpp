// The harvest: fifty liked pages walked by the program against a bare view.

#include "benchconfig.h"
#include "runner.h"

#include <algorithm>

namespace Bench {

void Runner::harvest()
{
    const int pages = defaultLikedPages;
    // A page takes some 15 ms, so the machine's own noise is a large part of
    // one run: the medians need more runs than the other figures to settle.
    const int harvestRuns = std::max(runs, 9);
    say(QStringLiteral("harvest: %1 liked pages of %2 albums, %3 runs")
            .arg(pages)
            .arg(albumsPerLikedPage)
            .arg(harvestRuns));
    if (!writeLiked(pages * albumsPerLikedPage, 0)) {
        failures.append(QStringLiteral("harvest: cannot write the site"));
        return;
    }
    // One run of ours, its figure added to into.
    const auto oursInto = [&](QList<double> &into) {
        return [&, list = &into](int i) {
            return measure(
                i, driver(QStringLiteral("harvest"), fresh(QStringLiteral("harvest-ours"))),
                {QStringLiteral("harvest-ours"), QStringLiteral("harvest (ours)"), "per_page_ms",
                 QStringLiteral("ours"), QStringLiteral("ms a page"), 2, 300000},
                *list);
        };
    };
    QList<double> ours, bareMs;
    const bool ok = sideBySide(
        QStringLiteral("harvest"), oursInto(ours),
        [&](int i) {
            return measure(i, bare(QStringLiteral("pages")),
                           {QStringLiteral("harvest-bare"), QStringLiteral("harvest (bare view)"),
                            "per_page_ms", QStringLiteral("bare"), QStringLiteral("ms a page"), 2,
                            300000},
                           bareMs);
        },
        harvestRuns);
    const double o = median(ok, ours);
    const double b = median(ok, bareMs);
    const double ratio = o / b;
    // The bare view works out the next address and never reads a page's links; the
    // program must read them. This second reference reads them with the program's
    // own script, to show what the rest of the program adds.
    QList<double> ours2, readingMs;
    const bool ok2
        = ok
        && sideBySide(
              QStringLiteral("harvest, bare view reading links"), oursInto(ours2),
              [&](int i) {
                  return measure(i,
                                 QStringList{QStringLiteral("/usr/bin/env"),
                                             QStringLiteral("QINGFENG_BENCH_BARE_READS_LINKS=1")}
                                     + bare(QStringLiteral("pages")),
                                 {QStringLiteral("harvest-bare-links"),
                                  QStringLiteral("harvest (bare view reading links)"),
                                  "per_page_ms", QStringLiteral("bare, reading links,"),
                                  QStringLiteral("ms a page"), 2, 300000},
                                 readingMs);
              },
              harvestRuns);
    const double o2 = median(ok2, ours2);
    const double r2 = median(ok2, readingMs);
    QJsonObject d = runsJson({{QStringLiteral("ours_per_page_ms_second_pair"), ours2},
                              {QStringLiteral("bare_reading_links_per_page_ms"), readingMs},
                              {QStringLiteral("ours_per_page_ms"), ours},
                              {QStringLiteral("bare_per_page_ms"), bareMs}});
    d.insert(QStringLiteral("ours_clock"),
             QStringLiteral("navigation to the first liked page to the 1000th album queued"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("bare QWebEngineView, loadFinished loads the next page"));
    details.insert(QStringLiteral("harvest"), d);
    keep("harvest_ratio", ratio);
    keep("harvest_reading_links_ratio", o2 / r2);
    row(QStringLiteral("Harvest, 50 liked pages (per page)"), fmt(o, 2) + QStringLiteral(" ms"),
        fmt(b, 2) + QStringLiteral(" ms bare view"), fmt(ratio, 2) + QStringLiteral("x"), ratio,
        1.2, QStringLiteral("<= 1.2"));
    rows.append({QStringLiteral("Harvest against a bare view that reads the links too"),
                 fmt(o2, 2) + QStringLiteral(" ms"),
                 fmt(r2, 2) + QStringLiteral(" ms bare view reading links"),
                 fmt(o2 / r2, 2) + QStringLiteral("x"), QStringLiteral("-"), QStringLiteral("-")});
}

} // namespace Bench
