#include "songs/songfile.h"

#include "common/folders.h"
#include "common/localwait.h"
#include "common/ports.h"
#include "service/transport.h"
#include "songs/filename.h"
#include "songs/namepass.h"
#include "songs/origin.h"
#include "songs/songdownload.h"

#include <functional>

namespace ModXmlHttp {

namespace {

using Outcome = SongDownload::Result;

// Saves the body of address under path, as SongDownload does, waiting for it
// while the window processes its events. onRetry gets the number of the retry
// (1, 2, ...) before it starts.
Outcome transferSong(const Transport &transport, const QString &address, const QString &path,
                     const std::function<void(int)> &onPercent,
                     const std::function<void(int)> &onRetry)
{
    SongDownload download(transport, address, path);
    QObject::connect(&download, &SongDownload::progress, &download, [&](int percent) {
        try {
            onPercent(percent);
        } catch (...) {
            // A progress line that cannot be shown does not stop the song.
        }
    });
    QObject::connect(&download, &SongDownload::retrying, &download, [&](int retry) {
        try {
            onRetry(retry);
        } catch (...) {
            download.abort();
        }
    });
    download.start();
    Common::LocalWait(transport.shutdown).wakeOn(&download, &SongDownload::finished).until([&] {
        return download.isFinished();
    });
    // The shutdown came first.
    download.abort();
    return download.result();
}

} // namespace

bool downloadAlbumSong(const SongContext &context, const QString &url, const QString &albumTitle,
                       const QString &songTitle)
{
    try {
        const QString folder = albumTitle.isEmpty()
            ? context.appFolder
            : Common::albumFolder(context.appFolder, albumTitle);
        const QString path = context.pass.claimPath(folder, cleanFileName(songTitle, false), url);
        // While a retry runs its percentages follow its number, so the line keeps saying it.
        QString text = QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("... ");
        const Outcome outcome = transferSong(
            context.transport, url, path,
            [&](int percent) {
                context.window.setStatus(text + QString::number(percent) + QLatin1Char('%'));
            },
            [&](int retry) {
                text = QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("... 重试 ")
                    + QString::number(retry);
                context.window.setStatus(text);
                text += QLatin1Char(' ');
            });
        const bool saved = outcome == Outcome::Saved || outcome == Outcome::UpToDate;
        context.window.songEnded(path, saved);
        return saved;
    } catch (...) {
        return false;
    }
}

bool downloadLikedSong(const SongContext &context, const QString &url, const QString &songTitle)
{
    try {
        Common::WindowPort &window = context.window;
        const QString line
            = QStringLiteral("DownLoading: ") + songTitle + QStringLiteral("... ...");
        const int key = window.appendLine(line);
        window.setStatus(window.userName() + QStringLiteral(",正在为您下载: ") + songTitle
                         + QStringLiteral(", 还剩") + QString::number(window.albumIdCount() - 1)
                         + QStringLiteral("首."));
        window.selectLastLine();

        const QString cleanedTitle = cleanFileName(songTitle, false);
        const QString path
            = context.pass.claimPath(Common::likedFolder(context.appFolder), cleanedTitle, url);
        Outcome outcome = Outcome::Failed;
        // What the percentages follow: the line, then the number of the retry that runs.
        QString progress = line;
        try {
            outcome = transferSong(
                context.transport, url, path,
                [&](int percent) {
                    window.replaceLine(key,
                                       progress + QLatin1Char(' ') + QString::number(percent)
                                           + QLatin1Char('%'));
                },
                [&](int retry) {
                    progress = line + QStringLiteral(" 重试 ") + QString::number(retry);
                    window.replaceLine(key, progress);
                });
        } catch (...) {
            outcome = Outcome::Failed;
        }
        const QString ending = outcome == Outcome::Saved ? QStringLiteral("... ... 100%")
            : outcome == Outcome::UpToDate               ? QStringLiteral("... ... 已是最新")
                                                         : QStringLiteral("... ... 下载失败");
        window.replaceLine(key, cleanedTitle + ending);
        window.songEnded(path, outcome != Outcome::Failed);
        return outcome != Outcome::Failed;
    } catch (...) {
        return false;
    }
}

} // namespace ModXmlHttp
