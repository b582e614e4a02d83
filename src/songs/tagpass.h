#pragma once

#include "songs/cover.h"
#include "songs/m3uplaylist.h"
#include "songs/songtags.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

namespace Common {
class WindowPort;
}

namespace Service {
struct Transport;
} // namespace Service

namespace Songs {

// What one pass adds to the songs it saves: their tags, the album covers
// (fetched once per pass, embedded in each song and saved beside an album's
// songs, not in the liked folder) and a playlist file per folder, written
// when the pass ends. An album folder's playlist is in the order its songs
// were started; the liked folder's keeps what it held and adds what is new.
class TagPass
{
public:
    TagPass(const Service::Transport &transport, Common::WindowPort &window,
            const QString &appFolder);
    ~TagPass(); // writes the playlists, as finish() does
    TagPass(const TagPass &) = delete;
    TagPass &operator=(const TagPass &) = delete;

    // True when the cover at pictureUrl is to be fetched (with a CoverFetch)
    // and handed to coverFetched() before a song that shows it comes.
    bool needsCover(const QString &pictureUrl) const;
    // The cover at pictureUrl, of the album named album, was fetched; one that
    // could not be had costs only the cover, and one line says so.
    void coverFetched(const QString &pictureUrl, const Cover &cover, const QString &album);
    // The song at url is about to start with these tags and the cover at
    // pictureUrl as fetched (none when it was not).
    void songComing(const QString &url, SongTags tags, const QString &pictureUrl);
    // The song at url goes to path: its playlist entry, the cover beside it,
    // and the hook that tags its part file.
    std::function<bool(int fd)> songStarted(const QString &url, const QString &path);
    // Writes each folder's playlist with the songs whose files are there.
    void finish();

private:
    struct Pending
    {
        SongTags tags;
        QString picture;
    };

    const Service::Transport &m_transport;
    Common::WindowPort &m_window;
    const QString m_appFolder;
    QHash<QString, Pending> m_pending; // by song address, until it starts
    QHash<QString, Cover> m_covers; // by picture address
    QSet<QString> m_coverSaved; // folders
    QHash<QString, QList<M3uEntry>> m_playlists; // by folder, in the order songs started
};

} // namespace Songs
