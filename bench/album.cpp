// The album: twenty songs through the program's window against one curl.

#include "benchconfig.h"
#include "runner.h"

#include <QDir>

#include <unistd.h>

namespace Bench {

// Clocked from the click to the last file saved.
Runner::WindowPass Runner::albumPass(qint64 songBytes)
{
    return {QStringLiteral("album-ours"),
            albumFolder(),
            defaultAlbumSongs,
            songBytes,
            300000,
            startButtonX,
            startButtonY,
            [this] {
                // The address is typed only when the click on its box succeeded, because && stops
                // at the first failure. For the default album the text ends in /subject/20001/.
                const bool typed = clickAt(albumBoxX, albumBoxY)
                    && type(catalogue + QStringLiteral("/subject/") + albumId() + QLatin1Char('/'));
                // The wait of 200 ms happens on failure too; the result is returned unchanged
                // after it.
                usleep(200000);
                return typed;
            },
            {},
            [](qsizetype got, const QStringList &names) {
                return QStringLiteral("album (ours): %1 of %2 files (%3)")
                    .arg(got)
                    .arg(defaultAlbumSongs)
                    .arg(names.join(QLatin1Char('|')));
            }};
}

// Times the same songs both ways through sideBySide. One callback drives the window with
// albumPass, the other runs curl, and each returns false when its run gave no figure. The medians
// of the two lists form the ratio that is kept and shown.
void Runner::album()
{
    say(QStringLiteral("album: %1 songs of %2 MB, %3 runs")
            .arg(defaultAlbumSongs)
            .arg(defaultSongBytes >> 20)
            .arg(runs));
    QList<double> ours, curlMs;
    // The byte count is a qint64, so the product is 64-bit: 20 * 8388608 = 167772160 bytes, or 160
    // MB.
    const qint64 total = defaultAlbumSongs * defaultSongBytes;
    const WindowPass pass = albumPass(defaultSongBytes);
    const bool ok = sideBySide(
        QStringLiteral("album"),
        [&](int i) {
            // An empty result leaves before the append, so a failed run adds nothing to the list.
            const std::optional<double> ms = throughWindow(pass);
            if (!ms)
                return false;
            ours.append(*ms);
            say(QStringLiteral("  run %1 ours %2 ms").arg(i + 1).arg(fmt(*ms)));
            return true;
        },
        [&](int i) {
            const QString dir = fresh(QStringLiteral("album-curl"));
            QStringList args;
            // curl matches each -o with an address in order, so both must be added together.
            // Counting starts at 1, as the names album-1.mp3 onwards do.
            for (int s = 1; s <= defaultAlbumSongs; ++s) {
                args << QStringLiteral("-o") << dir + QStringLiteral("/song-%1.mp3").arg(s)
                     << radio + QStringLiteral("/mp3/album-%1.mp3").arg(s);
            }
            const bool measured
                = measure(i, curl(args),
                          {QStringLiteral("album-curl"),
                           QStringLiteral("album (curl)"),
                           nullptr,
                           QStringLiteral("curl"),
                           QStringLiteral("ms"),
                           1,
                           300000,
                           {},
                           [&](const Finished &) {
                               return sameSizes(dir, defaultAlbumSongs, defaultSongBytes)
                                   ? QString()
                                   : QStringLiteral("wrong files");
                           }},
                          curlMs);
            // Only a measured run is cleaned up here; after a failure the folder stays for a look.
            if (measured)
                QDir(dir).removeRecursively();
            return measured;
        });
    const double o = median(ok, ours);
    const double c = median(ok, curlMs);
    // Above 1 the program is slower than curl: 1100 ms against 1000 ms gives 1.10, which is just
    // the limit.
    const double ratio = o / c;
    QJsonObject d
        = runsJson({{QStringLiteral("ours_ms"), ours}, {QStringLiteral("curl_ms"), curlMs}});
    d.insert(QStringLiteral("ours_median_ms"), number(o));
    d.insert(QStringLiteral("curl_median_ms"), number(c));
    d.insert(QStringLiteral("ours_clock"),
             QStringLiteral(
                 "the program's window under Xvfb, address typed and button clicked with xdotool; "
                 "click to the last song file saved"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral("one curl process with 20 -o pairs, fork to exit"));
    details.insert(QStringLiteral("album"), d);
    keep("album_ratio", ratio);
    // Milliseconds become seconds first: 160 MB in 800 ms is 160 / 0.8 = 200 MB/s.
    const double mbps = total / 1048576.0 / (o / 1000);
    // The limit is passed as a number and again as text, and the label spells out 20 x 8 MB;
    // change them together with the constants.
    row(QStringLiteral("Album 20 x 8 MB (time)"),
        fmt(o, 0) + QStringLiteral(" ms (") + fmt(mbps, 0) + QStringLiteral(" MB/s)"),
        fmt(c, 0) + QStringLiteral(" ms curl"), fmt(ratio, 2) + QStringLiteral("x"), ratio, 1.10,
        QStringLiteral("<= 1.10"));
}

} // namespace Bench
