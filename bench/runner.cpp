// Runs the benchmarks side by side, prints the table and writes the results as
// JSON. Exits non-zero only when a benchmark could not run; a missed target is
// reported, not failed.
//
// Everything runs as a user would meet it: the program built with the bench's
// service addresses shows a real X window (Xvfb), is driven with real input
// events (xdotool), and nginx on loopback serves a static copy of the service,
// so the server is never the bottleneck.
//
//   qingfeng-bench-runner --bin-dir DIR --out FILE [--runs N] [--liked-runs N]
//                         [--liked-sizes 300,3000,10000] [--app PROGRAM]
//                         [--only album,memory,harvest,startup,liked,rerun,rtt,clialbum]
//                         [--request-log FOLDER]
//
// rtt is both round trips, rtt50 and rtt200 each alone. --request-log keeps
// every request nginx answers behind the round trips' proxy, one file each.

#include "runner.h"
#include "benchconfig.h"
#include "common/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <utility>

using namespace Bench;

namespace {

// Describes the computer so that results can be compared later. A file under /proc that cannot be
// opened leaves its values at zero or empty instead of failing the run.
QJsonObject machine()
{
    QJsonObject m;
    QFile cpu(QStringLiteral("/proc/cpuinfo"));
    int cores = 0;
    QString model;
    if (cpu.open(QIODevice::ReadOnly)) {
        // Read whole because files under /proc report a size of 0, which makes reading by size
        // unreliable.
        for (const QByteArray &line : cpu.readAll().split('\n')) {
            // There is one such line for each logical processor, so hardware threads are counted
            // as cores.
            if (line.startsWith("processor"))
                ++cores;
            // The name is repeated for each processor and the first one is enough. The text after
            // the colon is kept, without the blanks around it.
            if (model.isEmpty() && line.startsWith("model name"))
                model = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    QFile mem(QStringLiteral("/proc/meminfo"));
    qint64 memKb = 0;
    if (mem.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : mem.readAll().split('\n')) {
            // "MemTotal:" is 9 characters long. From "MemTotal:  16384000 kB" the cut and trim
            // leave "16384000 kB", the first word gives 16384000, and dividing by 1024 below gives
            // 16000 MB.
            if (line.startsWith("MemTotal:"))
                memKb = line.mid(9).trimmed().split(' ').value(0).toLongLong();
        }
    }
    m.insert(QStringLiteral("cores"), cores);
    m.insert(QStringLiteral("cpu_model"), model);
    m.insert(QStringLiteral("memory_total_mb"), double(memKb / 1024));
    return m;
}

// Sizes each column to its widest cell before printing anything. The headings are row 0 of the
// same list, so they count for the widths too. A row's cells have to match the headings in number
// and order, because width has one entry for each heading.
void printTable(const QList<Row> &rows)
{
    const QStringList head{QStringLiteral("figure"),    QStringLiteral("ours"),
                           QStringLiteral("reference"), QStringLiteral("ratio/value"),
                           QStringLiteral("target"),    QStringLiteral("met?")};
    QList<QStringList> cells{head};
    for (const Row &r : rows)
        cells.append({r.figure, r.ours, r.reference, r.value, r.target, r.met});
    QList<qsizetype> width(head.size(), 0);
    for (const QStringList &c : cells)
        for (qsizetype i = 0; i < c.size(); ++i)
            width[i] = std::max(width[i], c.at(i).size());
    for (qsizetype row = 0; row < cells.size(); ++row) {
        QString line;
        for (qsizetype i = 0; i < head.size(); ++i)
            line += QStringLiteral("| ") + cells.at(row).at(i).leftJustified(width.at(i))
                + QLatin1Char(' ');
        std::printf("%s|\n", qPrintable(line));
        // The line under the headings gets two dashes more than the column's width, for the blank
        // on either side of a cell: a column 6 wide takes 8 dashes.
        if (row == 0) {
            QString rule;
            for (qsizetype i = 0; i < head.size(); ++i)
                rule += QStringLiteral("|") + QString(width.at(i) + 2, QLatin1Char('-'));
            std::printf("%s|\n", qPrintable(rule));
        }
    }
    // Output to a pipe or file is held in a buffer, so this makes the table appear at once there
    // as well.
    std::fflush(stdout);
}

} // namespace

// Sets up in the order the parts need each other: options, addresses, work folder, X server, site
// and nginx, then the figures. Returns 2 for options it cannot use, and 1 when the setup, a figure
// or the writing of the results failed.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    Runner bench;
    bench.binDir = option(args, QStringLiteral("bin-dir"), QCoreApplication::applicationDirPath());
    const QString out = option(args, QStringLiteral("out"));
    // Text that is not a number becomes 0 here and is refused by the check further down.
    bench.runs = option(args, QStringLiteral("runs"), QStringLiteral("5")).toInt();
    bench.likedRuns = option(args, QStringLiteral("liked-runs"), QStringLiteral("3")).toInt();
    bench.app = option(args, QStringLiteral("app"),
                       bench.binDir + QStringLiteral("/../qingfeng-downloader"));
    // Emptied first because the Runner starts with default sizes, and the loop would otherwise add
    // to them.
    bench.likedSizes.clear();
    for (const QString &n :
         option(args, QStringLiteral("liked-sizes"), QStringLiteral("300,3000,10000"))
             .split(QLatin1Char(','), Qt::SkipEmptyParts))
        bench.likedSizes.append(n.toInt());
    QStringList only
        = option(args, QStringLiteral("only"),
                 QStringLiteral("album,memory,harvest,startup,liked,rerun,rtt,clialbum"))
              .split(QLatin1Char(','), Qt::SkipEmptyParts);
    // "rtt" is not a name in the table of figures, so it is spelled out as the two that are.
    // Naming rtt50 as well does not run it twice, since the list is only asked whether it contains
    // a name.
    if (only.contains(QStringLiteral("rtt")))
        only << QStringLiteral("rtt50") << QStringLiteral("rtt200");
    bench.requestLogs = option(args, QStringLiteral("request-log"));
    if (!bench.requestLogs.isEmpty()) {
        // nginx takes a relative log path from its own prefix, not from the caller's folder, so
        // the path is made absolute first.
        bench.requestLogs = QFileInfo(bench.requestLogs).absoluteFilePath();
        QDir().mkpath(bench.requestLogs);
    }
    // The liked site is built from whole albums of likedSongsPerAlbum songs: 300 passes, while 305
    // leaves 5 over and is refused. The lower bound is needed too, because 0 has no remainder and
    // would slip through.
    if (bench.runs < 1 || bench.likedRuns < 1 || bench.likedSizes.size() < 2
        || std::any_of(bench.likedSizes.cbegin(), bench.likedSizes.cend(),
                       [](int n) { return n < likedSongsPerAlbum || n % likedSongsPerAlbum; })) {
        say(QStringLiteral(
                "--runs and --liked-runs must be at least 1, --liked-sizes two or more multiples of %1")
                .arg(likedSongsPerAlbum));
        return 2;
    }

    // Every request stays on loopback, whatever proxy the caller's shell names.
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(name);

    // The addresses the program was built with; nginx answers on them.
    const Common::Settings built = Common::Settings::fromBuild();
    // These have to be set before the site is written and nginx started. An --app program built
    // with other addresses would not reach this nginx.
    bench.radio = built.radioBase;
    bench.catalogue = built.catalogueBase;
    bench.start = built.startPageUrl;

    // On the same file system for both sides.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/qingfeng-bench-XXXXXX"));
    // The folder and all in it are removed when main returns, on the early returns too, so
    // whatever should last has to be written elsewhere, as --out is.
    if (!work.isValid()) {
        say(QStringLiteral("cannot make a work folder"));
        return 1;
    }
    bench.work = work.path();
    bench.site = work.path() + QStringLiteral("/site");

    // A real X server for every window of the run.
    std::optional<Child> xvfb
        = spawn({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"),
                 QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                 QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")},
                bench.errLog(QStringLiteral("xvfb")), false);
    QList<Line> xLines;
    // With -displayfd 1, Xvfb picks a free display and prints its number once it accepts
    // connections. The callback returns false to stop at that first line, so the line serves as
    // both the number and the sign that it is ready.
    if (!xvfb || !readLines(*xvfb, nowMs() + 20000, xLines, [](const Line &) { return false; })
        || xLines.isEmpty()) {
        say(QStringLiteral("Xvfb did not start\n") + tail(bench.errLog(QStringLiteral("xvfb"))));
        return 1;
    }
    // Xvfb prints the bare number, so "99" becomes ":99". Programs started from here on inherit
    // both variables; the second keeps Qt on X11 even if the caller's session would choose another
    // platform.
    qputenv("DISPLAY", ":" + xLines.first().text.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");

    // The site comes first, since nginx serves from it; if writing fails, nginx is not started.
    if (!bench.writeSite() || !bench.startNginx()) {
        say(QStringLiteral("nginx did not start\n") + tail(bench.errLog(QStringLiteral("nginx"))));
        killGroup(xvfb->pid);
        return 1;
    }
    say(QStringLiteral("nginx: radio %1, catalogue %2, start page %3; X display %4")
            .arg(bench.radio, bench.catalogue, bench.start, qEnvironmentVariable("DISPLAY")));

    // Started after the setup, so the seconds reported cover the warm-up and the figures only.
    const double began = nowMs();
    // The first start of the engine reads its files from disk; neither side should pay for that.
    run(bench.driver(QStringLiteral("startup"), bench.fresh(QStringLiteral("warm-up"))),
        bench.errLog(QStringLiteral("warm-up")), 120000, "loaded");
    // The outcome of both warm-up runs is dropped, so a failure in them does not count as a failed
    // figure.
    run(bench.bare(QStringLiteral("startup")), bench.errLog(QStringLiteral("warm-up")), 120000,
        "loaded");

    // Figures run in the order of this table, whatever order --only gives. A name that matches
    // nothing is passed over without a message.
    const std::pair<const char *, void (Runner::*)()> figures[]
        = {{"album", &Runner::album},       {"memory", &Runner::memory},
           {"harvest", &Runner::harvest},   {"startup", &Runner::startup},
           {"liked", &Runner::liked},       {"rerun", &Runner::rerun},
           {"rtt50", &Runner::roundTrip50}, {"rtt200", &Runner::roundTrip200}};
    for (const auto &[name, figure] : figures) {
        // The parentheses are needed, because a call binds tighter than the member pointer
        // operator.
        if (only.contains(QLatin1String(name)))
            (bench.*figure)();
    }
    if (only.contains(QLatin1String("clialbum")))
        bench.cliAlbum();
    const double tookS = (nowMs() - began) / 1000;

    // Each round trip puts nginx back when it is done, so there is one to stop here whichever
    // figures ran.
    bench.stopNginx();
    kill(xvfb->pid, SIGTERM);
    reap(*xvfb, nowMs() + 10000, Finished());

    std::printf("\nBenchmarks, median of %d runs each (the harvest: 9 or more) (%.0f s)\n",
                bench.runs, tookS);
    printTable(bench.rows);

    QJsonObject result;
    // These keys are written in every results file. One whose figure was not chosen or gave no
    // value is null, so a reader can tell "not measured" from a key that does not exist.
    for (const char *key :
         {"album_ratio", "memory_growth_mb", "max_stall_ms", "harvest_ratio", "startup_ratio",
          "liked_ratio", "liked_flatness", "liked_kb_per_song", "rtt50_liked_vs_parallel4",
          "rtt50_album_vs_parallel4", "rtt200_liked_vs_parallel6", "rtt200_album_vs_parallel6"}) {
        const QString k = QLatin1String(key);
        result.insert(k,
                      bench.keys.contains(k) ? bench.keys.value(k) : QJsonValue(QJsonValue::Null));
    }
    for (const char *key : {"cli_album_rss_vs_bare_qt", "cli_album_start_vs_bare_qt"}) {
        const QString k = QLatin1String(key);
        result.insert(k,
                      bench.keys.contains(k) ? bench.keys.value(k) : QJsonValue(QJsonValue::Null));
    }
    // Present only when the re-run executable was built.
    for (const char *key : {"rerun_bytes_ratio", "rerun_time_ratio", "resume_ratio"}) {
        const QString k = QLatin1String(key);
        if (bench.keys.contains(k))
            result.insert(k, bench.keys.value(k));
    }
    result.insert(QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    result.insert(QStringLiteral("machine"), machine());
    result.insert(QStringLiteral("runs"), bench.runs);
    result.insert(QStringLiteral("seconds"), std::round(tookS));
    result.insert(QStringLiteral("details"), bench.details);
    // Left out when nothing failed, so finding this key at all means the results are incomplete.
    if (!bench.failures.isEmpty())
        result.insert(QStringLiteral("failures"), QJsonArray::fromStringList(bench.failures));

    // Written before the failures decide the exit code, so the figures that did work are kept even
    // when the run returns 1. Without --out the table is the only result.
    if (!out.isEmpty()) {
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(QJsonDocument(result).toJson(QJsonDocument::Indented)) < 0) {
            say(QStringLiteral("cannot write ") + out);
            return 1;
        }
        std::printf("Results written to %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    // Looks only at figures that could not run; a missed target shows in the table and leaves the
    // exit code at 0.
    if (!bench.failures.isEmpty()) {
        std::printf("Could not run: %s\n", qPrintable(bench.failures.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}
