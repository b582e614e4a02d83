#pragma once

#include <QHash>
#include <QSet>
#include <QString>

namespace Common {
class WindowPort;
}

namespace ModXmlHttp {

struct Transport;

// The file names taken during one download pass (one album click, one liked
// queue drain), so that two different songs whose names collide in that pass
// do not overwrite each other. A file left by an earlier pass under the plain
// name is replaced.
class DownloadPass
{
public:
    // Returns the path to save the song at address under: folder + "/" + name +
    // ".mp3", or name + " (2).mp3", " (3)", ... when this pass already used the
    // name. A " (n)" name is taken only when no file of that name exists or the
    // file there was saved from the same address, so a file no song of the
    // pass is named after is never replaced. The name is cut at a character
    // boundary so that the file name fits the file system's 255-byte limit.
    QString claimPath(const QString &folder, const QString &cleanedTitle, const QString &address);

private:
    QSet<QString> m_taken;
    // The next n to try per folder and title, so namesakes cost no rescans.
    QHash<QString, int> m_next;
};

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
