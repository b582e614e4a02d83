#include "songs/songfile.h"

#include "common/folders.h"
#include "common/localwait.h"
#include "common/ports.h"
#include "service/transport.h"
#include "songs/filename.h"
#include "songs/namepass.h"
#include "songs/origin.h"
#include "songs/songdownload.h"
#include "songs/songslots.h"
#include "songs/tagpass.h"

#include <functional>
#include <memory>

namespace ModXmlHttp {

namespace {

using Outcome = SongDownload::Result;

// What a song that failed for lack of room says of itself.
const QString diskFullText = QStringLiteral("磁盘空间不足");

// A report of the window that cannot be shown does not stop the song.
template <typename Report>
void tryToShow(const Report &report)
{
    try {
        report();
    } catch (...) { }
}

// Runs one song in songSlots of its own and waits for it.
bool waitForOne(const Transport &transport,
                const std::function<void(SongSlots &, SongSlots::Done)> &startIt)
{
    bool ok = false;
    SongSlots songSlots(transport, 1);
    startIt(songSlots, [&](Outcome outcome) { ok = outcome != Outcome::Failed; });
    songSlots.waitForAll();
    return ok;
}

// Starts download in songSlots with what every song reports to the window: its
// bytes as they come and, once it ended, its file; then first(outcome), then done.
void startReported(Common::WindowPort &window, SongSlots &songSlots,
                   std::unique_ptr<SongDownload> download, const QString &path,
                   std::function<void(Outcome)> first, SongSlots::Done done)
{
    QObject::connect(download.get(), &SongDownload::bytesArrived, download.get(),
                     [&window](qint64 count) { tryToShow([&] { window.bytesArrived(count); }); });
    const SongDownload *self = download.get();
    songSlots.start(
        std::move(download),
        [&window, path, self, first = std::move(first), done = std::move(done)](Outcome outcome) {
            tryToShow([&] {
                if (first)
                    first(outcome);
                if (self->failure() == SongDownload::Failure::DiskFull)
                    window.songLackedRoom();
                window.songEnded(path, outcome != Outcome::Failed);
            });
            if (done)
                done(outcome);
        });
}

} // namespace

QString albumSongStatus(const QString &songTitle)
{
    return QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("...");
}

void startAlbumSong(const SongContext &context, SongSlots &songSlots, const QString &url,
                    const QString &albumTitle, const QString &songTitle, SongSlots::Done done)
{
    const QString folder = albumTitle.isEmpty()
        ? context.appFolder
        : Common::albumFolder(context.appFolder, albumTitle);
    const QString path = context.pass.claimPath(folder, cleanFileName(songTitle, false), url);
    auto download = std::make_unique<SongDownload>(context.transport, url, path);
    if (context.tags)
        download->setBeforeCommit(context.tags->songStarted(url, path));
    const SongDownload *self = download.get();
    Common::WindowPort &window = context.window;
    // While a retry runs its percentages follow its number, so the line keeps
    // saying it; only the song started last speaks on the status line.
    auto text = std::make_shared<QString>(albumSongStatus(songTitle) + QLatin1Char(' '));
    QObject::connect(download.get(), &SongDownload::progress, download.get(),
                     [&window, &songSlots, self, text](int percent) {
                         if (songSlots.lastStarted() != self)
                             return;
                         tryToShow([&] {
                             window.setStatus(*text + QString::number(percent) + QLatin1Char('%'));
                         });
                     });
    QObject::connect(download.get(), &SongDownload::retrying, download.get(),
                     [&window, &songSlots, self, text, songTitle](int retry) {
                         *text = albumSongStatus(songTitle) + QStringLiteral(" 重试 ")
                             + QString::number(retry);
                         if (songSlots.lastStarted() == self)
                             tryToShow([&] { window.setStatus(*text); });
                         *text += QLatin1Char(' ');
                     });
    startReported(
        window, songSlots, std::move(download), path,
        [&window, self, songTitle](Outcome) {
            if (self->failure() == SongDownload::Failure::DiskFull)
                window.setStatus(albumSongStatus(songTitle) + QLatin1Char(' ') + diskFullText);
        },
        std::move(done));
}

void startLikedSong(const SongContext &context, SongSlots &songSlots, const QString &url,
                    const QString &songTitle, int albumsAfter, SongSlots::Done done)
{
    Common::WindowPort &window = context.window;
    const QString line = QStringLiteral("DownLoading: ") + songTitle + QStringLiteral("... ...");
    int key = -1;
    tryToShow([&] {
        key = window.appendLine(line);
        window.setStatus(window.userName() + QStringLiteral(",正在为您下载: ") + songTitle
                         + QStringLiteral(", 还剩") + QString::number(albumsAfter)
                         + QStringLiteral("首."));
        window.selectLastLine();
    });

    const QString cleanedTitle = cleanFileName(songTitle, false);
    const QString path
        = context.pass.claimPath(Common::likedFolder(context.appFolder), cleanedTitle, url);
    auto download = std::make_unique<SongDownload>(context.transport, url, path);
    const SongDownload *self = download.get();
    if (context.tags)
        download->setBeforeCommit(context.tags->songStarted(url, path));
    // What the percentages follow: the line, then the number of the retry that runs.
    auto progress = std::make_shared<QString>(line);
    QObject::connect(download.get(), &SongDownload::progress, download.get(),
                     [&window, key, progress](int percent) {
                         tryToShow([&] {
                             window.replaceLine(key,
                                                *progress + QLatin1Char(' ')
                                                    + QString::number(percent) + QLatin1Char('%'));
                         });
                     });
    QObject::connect(download.get(), &SongDownload::retrying, download.get(),
                     [&window, key, progress, line](int retry) {
                         *progress = line + QStringLiteral(" 重试 ") + QString::number(retry);
                         tryToShow([&] { window.replaceLine(key, *progress); });
                     });
    startReported(
        window, songSlots, std::move(download), path,
        [&window, key, cleanedTitle, self](Outcome outcome) {
            const QString ending = outcome == Outcome::Saved ? QStringLiteral("... ... 100%")
                : outcome == Outcome::UpToDate ? QStringLiteral("... ... 已是最新")
                : self->failure() == SongDownload::Failure::DiskFull
                ? QStringLiteral("... ... ") + diskFullText
                : QStringLiteral("... ... 下载失败");
            window.replaceLine(key, cleanedTitle + ending);
        },
        std::move(done));
}

bool downloadAlbumSong(const SongContext &context, const QString &url, const QString &albumTitle,
                       const QString &songTitle)
{
    try {
        return waitForOne(context.transport, [&](SongSlots &songSlots, SongSlots::Done done) {
            startAlbumSong(context, songSlots, url, albumTitle, songTitle, std::move(done));
        });
    } catch (...) {
        return false;
    }
}

bool downloadLikedSong(const SongContext &context, const QString &url, const QString &songTitle)
{
    try {
        const int albumsAfter = context.window.albumIdCount() - 1;
        return waitForOne(context.transport, [&](SongSlots &songSlots, SongSlots::Done done) {
            startLikedSong(context, songSlots, url, songTitle, albumsAfter, std::move(done));
        });
    } catch (...) {
        return false;
    }
}

} // namespace ModXmlHttp
