#pragma once

// What the bench server serves and the drivers expect; shared so both sides agree.

#include <QString>
#include <QStringList>

namespace Bench {

// Album IDs the server knows; any other ID gets an empty playlist.
inline QString albumId()
{
    return QStringLiteral("20001");
}
inline QString bigSongAlbumId()
{
    return QStringLiteral("20002");
}
inline QString albumTitle()
{
    return QStringLiteral("Bench Album");
}

constexpr int defaultAlbumSongs = 20;
constexpr qint64 defaultSongBytes = 8LL * 1024 * 1024;
constexpr qint64 defaultBigSongBytes = 1024LL * 1024 * 1024;
constexpr int defaultLikedPages = 50;
constexpr int albumsPerLikedPage = 20;

// The address of liked-list page index (0 is the first).
inline QString likedPageAddress(const QString &radioBase, int index)
{
    return index == 0
        ? radioBase + QStringLiteral("/mine?type=liked")
        : radioBase + QStringLiteral("/mine?start=%1&type=liked").arg(index * albumsPerLikedPage);
}

// "--name value" pairs after the mode; a missing name gives fallback.
inline QString option(const QStringList &args, const QString &name,
                      const QString &fallback = QString())
{
    const qsizetype i = args.indexOf(QStringLiteral("--") + name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

} // namespace Bench
