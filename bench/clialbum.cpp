// The album command: fork to exit and peak memory of `--album` of an empty
// playlist, against a bare Qt program that links the same libraries and asks
// the same playlist.

#include "runner.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace Bench {

namespace {

// An album the site does not hold: its playlist is the empty one.
const QString emptyAlbum = QStringLiteral("29999");

// The shared libraries an executable loads, or nothing when ldd cannot say.
std::optional<QSet<QByteArray>> loadedLibraries(const QString &executable, const QString &log)
{
    const Finished f = run({QStringLiteral("ldd"), executable}, log, 30000);
    if (!f.ok)
        return std::nullopt;
    QSet<QByteArray> loaded;
    for (const Line &line : f.lines) {
        const QByteArray name = line.text.trimmed().split(' ').value(0);
        if (!name.isEmpty())
            loaded.insert(name);
    }
    return loaded;
}

} // namespace

void Runner::cliAlbum()
{
    const int count = std::max(runs, 9);
    say(QStringLiteral("album command of an empty playlist against a bare Qt program, %1 runs")
            .arg(count));
    const QString bareQt = bin("qingfeng-bench-bareqt");
    // A figure only when both load the same libraries.
    const std::optional<QSet<QByteArray>> ourLibraries
        = loadedLibraries(app, errLog(QStringLiteral("cli-album-ldd")));
    const std::optional<QSet<QByteArray>> bareLibraries
        = loadedLibraries(bareQt, errLog(QStringLiteral("cli-album-ldd")));
    if (!ourLibraries || !bareLibraries || *ourLibraries != *bareLibraries) {
        failures.append(QStringLiteral("album command: the bare Qt program does not link the "
                                       "program's libraries (ldd)"));
        return;
    }

    // As a timer's run meets it: no display, no platform named, a profile of
    // its own that the first run makes and the others find.
    const QString home = fresh(QStringLiteral("cli-album-home"));
    const QStringList env{QStringLiteral("DISPLAY"),
                          QStringLiteral("WAYLAND_DISPLAY"),
                          QStringLiteral("QT_QPA_PLATFORM"),
                          QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data"),
                          QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config"),
                          QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache")};
    const QString output = home + QStringLiteral("/songs");
    const QStringList ourArgv{app, QStringLiteral("--album"), emptyAlbum,
                              QStringLiteral("--output"), output};
    const QStringList bareArgv{bareQt, QStringLiteral("--url"), playlistAddress(emptyAlbum)};

    // One run to its end: false, with the failure kept, unless it ended as it should.
    const auto once = [&](const QStringList &argv, const QString &what, int status,
                          QList<double> *ms, QList<double> *mb) {
        const QString log = errLog(what);
        const Finished f = run(argv, log, 60000, {}, env);
        // A run that did not start, timed out or was killed has no exit status.
        if (f.exitStatus != status) {
            const QString why
                = f.why.isEmpty() ? QStringLiteral("exit status %1").arg(f.exitStatus) : f.why;
            failures.append(what + QStringLiteral(": ") + why);
            say(QStringLiteral("  %1 failed: %2\n%3").arg(what, why, tail(log)));
            return false;
        }
        if (ms) {
            ms->append(f.wallMs);
            mb->append(f.maxRssKb / 1024.0);
        }
        return true;
    };
    // Nothing found is what the command says of an empty playlist (status 4).
    constexpr int nothingFound = 4;
    if (!once(ourArgv, QStringLiteral("cli-album-warm-up"), nothingFound, nullptr, nullptr)
        || !once(bareArgv, QStringLiteral("bare-qt-warm-up"), 0, nullptr, nullptr))
        return;

    QList<double> oursMs, oursMb, bareMs, bareMb;
    const bool ok = sideBySide(
        QStringLiteral("album command"),
        [&](int i) {
            if (!once(ourArgv, QStringLiteral("cli-album"), nothingFound, &oursMs, &oursMb))
                return false;
            say(QStringLiteral("  run %1 ours %2 ms %3 MB")
                    .arg(i + 1)
                    .arg(fmt(oursMs.last()), fmt(oursMb.last())));
            return true;
        },
        [&](int i) {
            if (!once(bareArgv, QStringLiteral("bare-qt"), 0, &bareMs, &bareMb))
                return false;
            say(QStringLiteral("  run %1 bare %2 ms %3 MB")
                    .arg(i + 1)
                    .arg(fmt(bareMs.last()), fmt(bareMb.last())));
            return true;
        },
        count);
    // Nothing of an empty playlist is saved.
    if (ok && !QDir(output).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        failures.append(QStringLiteral("album command: files under ") + output);

    const double oMs = median(ok, oursMs);
    const double bMs = median(ok, bareMs);
    const double oMb = median(ok, oursMb);
    const double bMb = median(ok, bareMb);
    const double startRatio = oMs / bMs;
    const double rssRatio = oMb / bMb;
    QJsonObject d = runsJson({{QStringLiteral("ours_ms"), oursMs},
                              {QStringLiteral("bare_ms"), bareMs},
                              {QStringLiteral("ours_peak_rss_mb"), oursMb},
                              {QStringLiteral("bare_peak_rss_mb"), bareMb}});
    d.insert(QStringLiteral("ours"),
             QString(QStringLiteral("qingfeng-downloader --album ") + emptyAlbum
                     + QStringLiteral(" (an empty playlist), no display")));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("a QCoreApplication linking the program's libraries: one "
                            "QNetworkAccessManager GET of the same playlist, its JSON parsed"));
    d.insert(QStringLiteral("clock"),
             QStringLiteral("fork to exit; peak RSS as wait4's ru_maxrss"));
    details.insert(QStringLiteral("cli_album"), d);
    keep("cli_album_start_vs_bare_qt", startRatio);
    keep("cli_album_rss_vs_bare_qt", rssRatio);
    const QString reference = QStringLiteral(", a bare Qt program asking the same playlist");
    row(QStringLiteral("Album command of an empty playlist, fork to exit"),
        fmt(oMs, 0) + QStringLiteral(" ms"), fmt(bMs, 0) + QStringLiteral(" ms") + reference,
        fmt(startRatio, 2) + QStringLiteral("x"), startRatio, 1.5, QStringLiteral("<= 1.5"));
    row(QStringLiteral("The same, peak RSS"), fmt(oMb, 0) + QStringLiteral(" MB"),
        fmt(bMb, 0) + QStringLiteral(" MB") + reference, fmt(rssRatio, 2) + QStringLiteral("x"),
        rssRatio, 1.15, QStringLiteral("<= 1.15"));
}

} // namespace Bench
