#pragma once

#include "songs/namepass.h"
#include "songs/songslots.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace Common {
class WindowPort;
}

namespace ModXmlHttp {

struct Transport;
class TagPass;

// What both song routines need.
struct SongContext
{
    const Transport &transport;
    Common::WindowPort &window;
    DownloadPass &pass;
    QString appFolder;
    // Tags, covers and playlists of the pass; none: songs exactly as served.
    TagPass *tags = nullptr;
};

// The status line of an album song: "正在下载曲目:  " + title + "...".
QString albumSongStatus(const QString &songTitle);

// Claims the song's name (so names go in the order songs start) and starts its
// transfer in a free slot of songSlots (the caller waited for room), saving into
// appFolder/albumTitle. The status line shows its percentages, and its retry
// while one runs, as long as it is the song started last. done runs once when
// it has ended.
void startAlbumSong(const SongContext &context, SongSlots &songSlots, const QString &url,
                    const QString &albumTitle, const QString &songTitle, SongSlots::Done done);

// The same for a liked song, saved into the liked folder: it appends its own
// progress line at once (and says on the status line how many albums follow,
// albumsAfter), shows its percentages there and ends the line with its result.
void startLikedSong(const SongContext &context, SongSlots &songSlots, const QString &url,
                    const QString &songTitle, int albumsAfter, SongSlots::Done done);

// Saves the song into appFolder/albumTitle (the caller has cleaned the title and
// created the folder). Shows the running percentage at the end of the status
// line, and the retry while one runs. Returns true when the song was saved or
// its file was already up to date; never throws.
bool downloadAlbumSong(const SongContext &context, const QString &url, const QString &albumTitle,
                       const QString &songTitle);

// Saves the song into the liked folder, reporting on its own progress line and
// the status line. Returns true when the song was saved or its file was already
// up to date; never throws.
bool downloadLikedSong(const SongContext &context, const QString &url, const QString &songTitle);

} // namespace ModXmlHttp
