#include "songs/songfile.h"

#include "common/folders.h"
#include "songs/filename.h"
#include "songs/namepass.h"
#include "songs/songdownload.h"
#include "songs/tagpass.h"

#include <memory>

namespace Songs {

namespace {

quint64 nextSongId()
{
    static quint64 last = 0;
    return ++last;
}

void startSong(const SongContext &context, SongSlots &songSlots, SongInfo song,
               const QString &folder, const QString &url, SongSlots::Done done)
{
    song.id = nextSongId();
    song.path = context.pass.claimPath(folder, cleanFileName(song.title, false), url);
    auto download = std::make_unique<SongDownload>(context.transport, url, song.path);
    if (context.tags)
        download->setBeforeCommit(context.tags->songStarted(url, song.path));
    songSlots.start(std::move(download), song, std::move(done));
}

} // namespace

QString albumSongFolder(const QString &appFolder, const QString &albumTitle)
{
    return albumTitle.isEmpty() ? appFolder : Common::albumFolder(appFolder, albumTitle);
}

void startAlbumSong(const SongContext &context, SongSlots &songSlots, const void *passTag,
                    const QString &url, const QString &albumTitle, const QString &songTitle,
                    SongSlots::Done done)
{
    const QString folder = albumSongFolder(context.appFolder, albumTitle);
    SongInfo song;
    song.pass = passTag;
    song.title = songTitle;
    startSong(context, songSlots, song, folder, url, std::move(done));
}

void startLikedSong(const SongContext &context, SongSlots &songSlots, const void *passTag,
                    const QString &url, const QString &songTitle, int albumsAfter,
                    SongSlots::Done done)
{
    SongInfo song;
    song.pass = passTag;
    song.liked = true;
    song.title = songTitle;
    song.albumsAfter = albumsAfter;
    startSong(context, songSlots, song, Common::likedFolder(context.appFolder), url,
              std::move(done));
}

} // namespace Songs
