#pragma once

#include "songs/namepass.h"
#include "songs/songslots.h"

#include <QString>

namespace Service {
struct Transport;
} // namespace Service

namespace Songs {

class TagPass;

// What both kinds of song need.
struct SongContext
{
    const Service::Transport &transport;
    DownloadPass &pass;
    QString appFolder;
    // Tags, covers and playlists of the pass; none: songs exactly as served.
    TagPass *tags = nullptr;
};

// The folder an album's songs are saved in: appFolder itself for an album
// with no title.
QString albumSongFolder(const QString &appFolder, const QString &albumTitle);

// Claims the song's name (so names go in the order songs start) and starts its
// transfer in a free slot of songSlots (the caller was granted room), saving
// into appFolder/albumTitle. Its events are songSlots' signals, tagged with
// passTag; done runs once when it has ended.
void startAlbumSong(const SongContext &context, SongSlots &songSlots, const void *passTag,
                    const QString &url, const QString &albumTitle, const QString &songTitle,
                    SongSlots::Done done);

// The same for a liked song, saved into the liked folder; albumsAfter is the
// number of albums queued after its own.
void startLikedSong(const SongContext &context, SongSlots &songSlots, const void *passTag,
                    const QString &url, const QString &songTitle, int albumsAfter,
                    SongSlots::Done done);

} // namespace Songs
