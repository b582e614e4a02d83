#pragma once

#include <QList>
#include <QString>

namespace Songs {

// One song of a folder's playlist file.
struct M3uEntry
{
    QString fileName; // relative to the playlist's folder
    QString artist;
    QString title;
};

// The entries of the .m3u8 at path, in their order; none when it is missing
// or unreadable. A name without its #EXTINF line gets an empty title.
QList<M3uEntry> readM3u(const QString &path);

// Writes entries to path as UTF-8 "#EXTM3U", then "#EXTINF:-1,artist - title"
// (just the title without an artist) and the file name for each, under a
// temporary name renamed into place (as putFolderFile does: left alone when it
// already says the same, never written through a link); false when it could not be written.
bool writeM3u(const QString &path, const QList<M3uEntry> &entries);

// entries followed by those of more whose file name they do not hold yet.
QList<M3uEntry> mergedM3u(QList<M3uEntry> entries, const QList<M3uEntry> &more);

} // namespace Songs
