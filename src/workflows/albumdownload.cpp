#include "workflows/albumdownload.h"

#include "common/folders.h"
#include "common/ports.h"
#include "service/playlist.h"
#include "songs/filename.h"
#include "songs/songfile.h"
#include "songs/tagpass.h"
#include "workflows/context.h"

#include <QScopeGuard>

#include <optional>

namespace Workflows {

QString albumIdFromBox(const QString &catalogueBase, const QString &boxText)
{
    QString id = boxText;
    id.remove(catalogueBase + QStringLiteral("/subject/"));
    id.remove(QLatin1Char('/'));
    return id;
}

AlbumResult cmdDown_Click(Context &context)
{
    AlbumResult result;
    Common::WindowPort &window = context.window;
    window.setDownloadEnabled(false);
    // Enabled again however the click ends.
    const auto enableAgain = qScopeGuard([&window] { window.setDownloadEnabled(true); });

    const QString albumId = albumIdFromBox(context.settings.catalogueBase, window.albumBoxText());
    const ModXmlHttp::SongList songs
        = ModXmlHttp::fetchPlaylist(context.transport, context.settings, albumId);
    if (context.transport.stopping()) {
        result.stopped = true;
        return result;
    }

    QString albumTitle;
    bool matched = false;
    int failed = 0;
    ModXmlHttp::DownloadPass pass;
    std::optional<ModXmlHttp::TagPass> tags;
    if (context.songTags)
        tags.emplace(context.transport, window, context.appFolder);
    const ModXmlHttp::SongContext songContext{context.transport, window, pass, context.appFolder,
                                              tags ? &*tags : nullptr};
    int ofAlbum = 0;
    for (int x = 0; x < songs.count(); ++x)
        ofAlbum += songs.belongsToAlbum(x, albumId) ? 1 : 0;
    window.songsQueued(ofAlbum);
    // Declared after what the songs' reports touch, so it goes first.
    ModXmlHttp::SongSlots songSlots(context.transport, context.jobs);
    const auto countFailure = [&failed](ModXmlHttp::SongDownload::Result ended) {
        if (ended == ModXmlHttp::SongDownload::Result::Failed)
            ++failed;
    };
    const auto stopped = [&] {
        result.stopped = true;
        result.failed = failed;
        return result;
    };

    for (int x = 0; x < songs.count(); ++x) {
        if (!songs.belongsToAlbum(x, albumId))
            continue;
        matched = true;
        if (albumTitle.isEmpty()) {
            // Cut like a song's name, so an over-long title still gives a folder.
            albumTitle = ModXmlHttp::cutToUtf8Bytes(
                ModXmlHttp::cleanFileName(songs.getAlbumTitle(x), true),
                ModXmlHttp::maxFileNameBytes);
            Common::makeFolderIfMissing(Common::albumFolder(context.appFolder, albumTitle));
        }
        if (!songSlots.waitForRoom())
            return stopped();
        const QString title = songs.getTitle(x);
        if (tags)
            tags->songComing(songs.getURL(x),
                             {title, songs.getAlbumTitle(x), songs.getArtist(x), QByteArray()},
                             songs.getPicture(x));
        window.setStatus(ModXmlHttp::albumSongStatus(title));
        ModXmlHttp::startAlbumSong(songContext, songSlots, songs.getURL(x), albumTitle, title,
                                   countFailure);
        ++result.songs;
    }
    if (!songSlots.waitForAll())
        return stopped();
    if (tags)
        tags->finish();

    if (!matched)
        window.setStatus(QStringLiteral("抱歉,没找到对应曲目,下载失败!"));
    else if (failed == 0)
        window.setStatus(QStringLiteral("专辑《") + albumTitle + QStringLiteral("》下载完毕"));
    else
        window.setStatus(QStringLiteral("专辑《") + albumTitle + QStringLiteral("》下载完毕, ")
                         + QString::number(failed) + QStringLiteral(" 首下载失败"));
    result.matched = matched;
    result.failed = failed;
    return result;
}

} // namespace Workflows
