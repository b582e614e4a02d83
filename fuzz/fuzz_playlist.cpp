// Playlist answers come from the network: any text must end in a song list or
// in one of the documented AppErrors, never in a crash or undefined behaviour.

#include "common/apperror.h"
#include "service/playlist.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using Service::SongList;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

void exercise(const SongList &songs)
{
    const QString someIds[] = {QString(), QStringLiteral("1"), QStringLiteral("123"),
                               QStringLiteral("12.5"), QStringLiteral("青枫")};
    const int count = songs.count();
    check(count >= 0, "count() is not negative");
    for (int x = 0; x < count; ++x) {
        const QString aid = songs.getAID(x);
        const QString albumTitle = songs.getAlbumTitle(x);
        const QString title = songs.getTitle(x);
        const QString url = songs.getURL(x);
        const bool liked = songs.ifLike(x);

        // Accessors have no side effects: a second read gives the same answer.
        check(songs.getAID(x) == aid && songs.getAlbumTitle(x) == albumTitle
                  && songs.getTitle(x) == title && songs.getURL(x) == url
                  && songs.ifLike(x) == liked,
              "accessors read the same twice");

        // A match means the aid as text is that ID; the element's own aid and
        // its album title are the likeliest IDs to trip a loose comparison.
        songs.belongsToAlbum(x, aid);
        for (const QString &id : someIds) {
            if (songs.belongsToAlbum(x, id))
                check(aid == id, "belongsToAlbum(x, id) implies getAID(x) == id");
        }
        if (songs.belongsToAlbum(x, albumTitle))
            check(aid == albumTitle, "belongsToAlbum(x, id) implies getAID(x) == id");
    }
    check(songs.count() == count, "count() is stable");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    QJsonObject playlist;
    try {
        playlist = Service::parseJSON(text);
    } catch (const Common::AppError &error) {
        check(error.number() == Common::InvalidJson || error.number() == Common::JsonNotObject,
              "parseJSON throws InvalidJson or JsonNotObject");
        return 0;
    }

    SongList songs;
    try {
        songs = Service::songListOf(playlist);
    } catch (const Common::AppError &error) {
        check(error.number() == Common::SongListMissing, "songListOf throws SongListMissing");
        return 0;
    }
    exercise(songs);
    return 0;
}
