#pragma once

#include "songs/namepass.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace Common {
class WindowPort;
}

namespace ModXmlHttp {

struct Transport;

// What both song routines need.
struct SongContext
{
    const Transport &transport;
    Common::WindowPort &window;
    DownloadPass &pass;
    QString appFolder;
};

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
