// The liked pass: a liked list of 300 to 10 000 songs through the program's
// window against one curl fetching the same pages, playlists and songs.

#include "benchsite.h"
#include "runner.h"

#include <QDir>

namespace Bench {

namespace {

// Figures of one run. growthKb is the difference of two VmRSS readings, so it can be negative if
// the program gave memory back meanwhile.
struct LikedRun
{
    double ms = 0;
    double growthKb = 0;
};

// The liked-list link on the start page clicked; clocked to the last song
// saved, the program's memory before the click and then.
std::optional<LikedRun> likedThroughWindow(Runner &r, int songs)
{
    // The callbacks below write to these two by reference, so the pass must not be used after this
    // function returns.
    qint64 before = 0, after = 0;
    Runner::WindowPass pass = r.likedPass(songs, likedSongBytes);
    pass.before = [&] {
        before = processStatusKb(r.programPid(), "VmRSS");
        return true;
    };
    pass.after = [&] {
        after = processStatusKb(r.programPid(), "VmRSS");
    };
    const std::optional<double> ms = r.throughWindow(pass);
    // Without a clocked time the two memory readings are dropped as well, so a run counts whole or
    // not at all.
    if (!ms)
        return std::nullopt;
    return LikedRun{*ms, double(after - before)};
}

} // namespace

// Clocked from the click to the last song saved.
Runner::WindowPass Runner::likedPass(int songs, qint64 songBytes) const
{
    // The values fill WindowPass by position and must keep the order of its fields. The lambda
    // takes songs by value because it is called after this function has returned.
    return {QStringLiteral("liked-ours"),
            likedFolder(),
            songs,
            songBytes,
            900000,
            browserX,
            browserY,
            {},
            {},
            [songs](qsizetype got, const QStringList &) {
                return QStringLiteral("liked (ours): %1 of %2 files").arg(got).arg(songs);
            }};
}

// Writes one curl config naming every file, then runs a single curl on it, so process start is
// paid once as in the program's pass. Returns the wall time from fork to exit, or nullopt if the
// config can't be written, curl fails or the number of files is wrong.
std::optional<double> Runner::likedByCurl(int songs, const QStringList &options)
{
    // Whole division: songs must be a multiple of likedSongsPerAlbum. At 10 songs an album, 305
    // songs would fetch only 300, and the file count below would not match.
    const int albums = songs / likedSongsPerAlbum;
    const QString dir = fresh(QStringLiteral("liked-curl"));
    QByteArray config;
    // Adds a url line and its output line. curl pairs them in the order they come, so the two must
    // stay together.
    const auto fetch = [&](const QString &url, const QString &file) {
        config += "url = \"" + url.toUtf8() + "\"\noutput = \""
            + (dir + QLatin1Char('/') + file).toUtf8() + "\"\n";
    };
    // Rounded up, so a last page that is partly filled is fetched too: at 20 albums a page, 41
    // albums give (41 + 19) / 20 = 3 pages.
    const int pages = (albums + albumsPerLikedPage - 1) / albumsPerLikedPage;
    for (int p = 0; p < pages; ++p)
        fetch(likedPageAddress(radio, p), QStringLiteral("page-%1.html").arg(p));
    // Albums count from 0 but songs within an album from 1.
    for (int a = 0; a < albums; ++a) {
        const QString id = QString::number(likedAlbumId(a));
        fetch(playlistAddress(id), QStringLiteral("playlist-%1.json").arg(id));
        for (int n = 1; n <= likedSongsPerAlbum; ++n)
            fetch(likedSongAddress(id, n), QStringLiteral("%1-%2.mp3").arg(id).arg(n));
    }
    // Kept beside the download folder, not in it, or it would be counted as a fetched file.
    const QString configPath = work + QStringLiteral("/liked-curl.conf");
    if (!writeFile(configPath, config))
        return std::nullopt;
    // runChecked uses only the log, name, time limit, stop line and check; the null key and the
    // empty side and unit matter to measure alone.
    const std::optional<Finished> f = runChecked(
        curl(options + QStringList{QStringLiteral("-K"), configPath}),
        {QStringLiteral("liked-curl"),
         QStringLiteral("liked (curl)"),
         nullptr,
         {},
         {},
         0,
         900000,
         {},
         [&](const Finished &) {
             // With many transfers in one process, exit status 0 need not mean that each one
             // worked, so the files are counted. For 300 songs at 10 an album and 20 albums a page
             // that is 2 + 30 + 300 = 332.
             const qsizetype files = QDir(dir).entryList(QDir::Files).size();
             return files == pages + albums + songs ? QString() : QStringLiteral("wrong files");
         }});
    // The count was made inside runChecked and the clock has stopped, so the files can go now,
    // after a failed run too.
    QDir(dir).removeRecursively();
    if (!f)
        return std::nullopt;
    return f->wallMs;
}

// Measures each size on a site written for it, keeps the medians by size, then compares the
// largest size with curl and with the smallest. Keys, details and rows are stored only after the
// loop, so a size that fails leaves none of them, even for sizes already done.
void Runner::liked()
{
    say(QStringLiteral("liked pass through the window: %1 songs of %2 KB, %3 a album, %4 runs")
            .arg([this] {
                QStringList sizes;
                for (int n : likedSizes)
                    sizes << QString::number(n);
                return sizes.join(QLatin1Char('/'));
            }())
            .arg(likedSongBytes / 1024)
            .arg(likedSongsPerAlbum)
            .arg(likedRuns));
    QJsonObject d;
    QMap<int, double> perSong, growthKb, oursMs, curlMs;
    for (int songs : std::as_const(likedSizes)) {
        if (!writeLiked(songs / likedSongsPerAlbum, likedSongsPerAlbum)) {
            failures.append(QStringLiteral("liked: cannot write the site"));
            return;
        }
        QList<double> ours, curlRuns, growth;
        // Each side appends only after a good run, so ours and growth stay equally long and their
        // medians rest on the same runs.
        const bool ok = sideBySide(
            QStringLiteral("liked %1").arg(songs),
            [&](int i) {
                const std::optional<LikedRun> r = likedThroughWindow(*this, songs);
                if (!r)
                    return false;
                ours.append(r->ms);
                growth.append(r->growthKb);
                say(QStringLiteral("  %1 songs, run %2 ours %3 ms (%4 ms a song), RSS +%5 MB")
                        .arg(songs)
                        .arg(i + 1)
                        .arg(fmt(r->ms, 0), fmt(r->ms / songs, 3), fmt(r->growthKb / 1024)));
                return true;
            },
            [&](int i) {
                const std::optional<double> c = likedByCurl(songs);
                if (!c)
                    return false;
                curlRuns.append(*c);
                say(QStringLiteral("  %1 songs, run %2 curl %3 ms")
                        .arg(songs)
                        .arg(i + 1)
                        .arg(fmt(*c, 0)));
                return true;
            },
            likedRuns);
        // The medians below would rest on too few runs, and the comparison of sizes needs them
        // all.
        if (!ok)
            return;
        oursMs[songs] = median(ours);
        curlMs[songs] = median(curlRuns);
        perSong[songs] = oursMs[songs] / songs;
        growthKb[songs] = median(growth);
        QJsonObject size = runsJson({{QStringLiteral("ours_ms"), ours},
                                     {QStringLiteral("curl_ms"), curlRuns},
                                     {QStringLiteral("ours_rss_growth_kb"), growth}});
        size.insert(QStringLiteral("ours_ms_per_song"), number(perSong[songs]));
        size.insert(QStringLiteral("curl_ms_per_song"), number(curlMs[songs] / songs));
        d.insert(QString::number(songs), size);
    }
    // likedSizes must not be empty and must run from small to large, since its ends are taken as
    // the extremes. With a single size the memory slope is 0 / 0, a NaN, which prints as "-" and
    // "not run".
    const int small = likedSizes.first();
    const int large = likedSizes.last();
    const double ratio = oursMs.value(large, std::nan("")) / curlMs.value(large, std::nan(""));
    // Near 1 when the time grows in step with the list. With 2.0 ms a song at the small size and
    // 2.6 at the large one it is 1.3, the highest value that passes.
    const double flatness = perSong.value(large, std::nan("")) / perSong.value(small, std::nan(""));
    // The slope between two sizes leaves out growth that doesn't depend on the list's length. With
    // 10600 KB at 300 songs and 30000 KB at 10000, it is 19400 / 9700 = 2 KB a song.
    const double kbPerSong
        = (growthKb.value(large, std::nan("")) - growthKb.value(small, std::nan("")))
        / (large - small);
    d.insert(
        QStringLiteral("ours_clock"),
        QStringLiteral("click on the liked-list link in the window to the last song file saved"));
    d.insert(QStringLiteral("reference"),
             QStringLiteral(
                 "one curl process fetching the same pages, playlists and songs, fork to exit"));
    d.insert(QStringLiteral("ours_measure"),
             QStringLiteral(
                 "VmRSS of the program when the last song was saved minus VmRSS before the click"));
    details.insert(QStringLiteral("liked"), d);
    keep("liked_ratio", ratio);
    keep("liked_flatness", flatness);
    keep("liked_kb_per_song", kbPerSong);
    // Only the largest size is held to the limit of 3. The rows are appended directly because
    // row() gives a verdict on every row.
    for (int songs : std::as_const(likedSizes)) {
        rows.append({QStringLiteral("Liked pass, %1 songs (per song)").arg(songs),
                     fmt(perSong.value(songs, std::nan("")), 2) + QStringLiteral(" ms"),
                     fmt(curlMs.value(songs, std::nan("")) / songs, 2) + QStringLiteral(" ms curl"),
                     fmt(oursMs.value(songs, std::nan("")) / curlMs.value(songs, std::nan("")), 2)
                         + QStringLiteral("x"),
                     songs == large ? QStringLiteral("<= 3") : QStringLiteral("-"),
                     songs == large ? met(ratio <= 3, ratio) : QStringLiteral("-")});
    }
    row(QStringLiteral("Liked pass, time a song %1 vs %2").arg(large).arg(small),
        fmt(perSong.value(large, std::nan("")), 2) + QStringLiteral(" ms"),
        fmt(perSong.value(small, std::nan("")), 2) + QStringLiteral(" ms"),
        fmt(flatness, 2) + QStringLiteral("x"), flatness, 1.3, QStringLiteral("<= 1.3"));
    row(QStringLiteral("Liked pass, memory a song"),
        fmt(growthKb.value(large, std::nan("")) / 1024) + QStringLiteral(" MB at ")
            + QString::number(large),
        fmt(growthKb.value(small, std::nan("")) / 1024) + QStringLiteral(" MB at ")
            + QString::number(small),
        fmt(kbPerSong, 2) + QStringLiteral(" KB"), kbPerSong, 2, QStringLiteral("<= 2 KB"));
}

} // namespace Bench
