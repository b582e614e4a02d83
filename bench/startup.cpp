// Start-up: process start to the start page loaded, the program against a bare view.

#include "runner.h"

namespace Bench {

// Both sides go through measure() with the same field, limits and "loaded" line, and each fills
// its own list, so the two medians can be set against each other.
void Runner::startup()
{
    say(QStringLiteral("start-up: process start to the start page loaded, %1 runs").arg(runs));
    QList<double> ours, bareMs;
    const bool ok = sideBySide(
        QStringLiteral("startup"),
        [&](int i) {
            // fresh() is called inside the lambda, so it is called anew each time a run is asked
            // for, not once for the series.
            return measure(
                i, driver(QStringLiteral("startup"), fresh(QStringLiteral("startup-ours"))),
                {QStringLiteral("startup-ours"), QStringLiteral("start-up (ours)"), "line_ms",
                 QStringLiteral("ours"), QStringLiteral("ms"), 0, 120000, "loaded"},
                ours);
        },
        [&](int i) {
            return measure(i, bare(QStringLiteral("startup")),
                           {QStringLiteral("startup-bare"), QStringLiteral("start-up (bare view)"),
                            "line_ms", QStringLiteral("bare"), QStringLiteral("ms"), 0, 120000,
                            "loaded"},
                           bareMs);
        });
    const double o = median(ok, ours);
    const double b = median(ok, bareMs);
    // Ours over bare: 600 ms against 500 ms gives 1.2, just at the bound shown in the row, and a
    // value under 1 means the program loaded sooner than the bare view.
    const double ratio = o / b;
    QJsonObject d
        = runsJson({{QStringLiteral("ours_ms"), ours}, {QStringLiteral("bare_ms"), bareMs}});
    d.insert(QStringLiteral("clock"),
             QStringLiteral("fork to the \"loaded\" line on standard output"));
    details.insert(QStringLiteral("startup"), d);
    keep("startup_ratio", ratio);
    row(QStringLiteral("Start-up to start page loaded"), fmt(o, 0) + QStringLiteral(" ms"),
        fmt(b, 0) + QStringLiteral(" ms bare view"), fmt(ratio, 2) + QStringLiteral("x"), ratio,
        1.2, QStringLiteral("<= 1.2"));
}

} // namespace Bench
