/*
 * Reads, writes and merges playlists held as lists of entries. readM3u() and writeM3u() agree on
 * one layout, an #EXTINF line followed by its file name, and mergedM3u() joins two lists in memory
 * by file name.
 */
#include "songs/m3uplaylist.h"

#include "songs/folderfile.h"

#include <QFile>
#include <QSet>

namespace Songs {

namespace {

// A line break inside a title would end its line early.
QString oneLine(QString text)
{
    for (QChar &c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    return text;
}

// Far more than the playlist of any folder of songs.
constexpr qint64 maxM3uBytes = 64 * 1024 * 1024;

} // namespace

QList<M3uEntry> readM3u(const QString &path)
{
    QList<M3uEntry> entries;
    QFile file(path);
    // A file over the limit is treated like a missing one and gives an empty list.
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxM3uBytes)
        return entries;
    const QString text = QString::fromUtf8(file.readAll());
    M3uEntry next;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("#EXTINF:"))) {
            // The first comma ends the duration and the first " - " ends the artist: "#EXTINF:-1,A
            // - B - C" gives artist "A" and title "B - C". Without a comma both stay empty.
            const int comma = trimmed.indexOf(QLatin1Char(','));
            const QString shown = comma >= 0 ? trimmed.mid(comma + 1) : QString();
            const int dash = shown.indexOf(QLatin1String(" - "));
            next.artist = dash >= 0 ? shown.left(dash) : QString();
            next.title = dash >= 0 ? shown.mid(dash + 3) : shown;
        } else if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#'))) {
            next.fileName = trimmed;
            entries << next;
            // Starting afresh keeps a name that has no #EXTINF line from inheriting the previous
            // song's title.
            next = M3uEntry();
        }
    }
    return entries;
}

bool writeM3u(const QString &path, const QList<M3uEntry> &entries)
{
    QString text = QStringLiteral("#EXTM3U\n");
    for (const M3uEntry &entry : entries) {
        const QString shown = entry.artist.isEmpty()
            ? entry.title
            : entry.artist + QStringLiteral(" - ") + entry.title;
        text += QStringLiteral("#EXTINF:-1,") + oneLine(shown) + QLatin1Char('\n')
            + oneLine(entry.fileName) + QLatin1Char('\n');
    }
    return putFolderFile(path, text.toUtf8());
}

QList<M3uEntry> mergedM3u(QList<M3uEntry> entries, const QList<M3uEntry> &more)
{
    QSet<QString> names;
    for (const M3uEntry &entry : entries)
        names.insert(entry.fileName);
    for (const M3uEntry &entry : more) {
        if (!names.contains(entry.fileName)) {
            // Recording the name at once also drops repeats within more; repeats already in
            // entries stay.
            names.insert(entry.fileName);
            entries << entry;
        }
    }
    return entries;
}

} // namespace Songs
