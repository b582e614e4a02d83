#pragma once

#include "songs/namepass.h"
#include "workflows/pass.h"

#include <QString>

#include <memory>
#include <optional>

namespace Service {
class PlaylistFetch;
class SongList;
} // namespace Service

namespace Songs {
class CoverFetch;
class SongSlots;
class TagPass;
} // namespace Songs

namespace Workflows {

struct Context;

// The album ID in the album box's text: every catalogueBase + "/subject/" and
// then every "/" removed; nothing else is trimmed.
QString albumIdFromBox(const QString &catalogueBase, const QString &boxText);

// The first main function: the songs of one album saved into a folder named
// after it. Fails with the AppError of a playlist that cannot be had or read,
// or of a folder that cannot be made.
class AlbumPass : public Pass
{
    Q_OBJECT
public:
    AlbumPass(Context &context, Songs::SongSlots &songSlots, const QString &albumId);
    ~AlbumPass() override;

    void start() override;

    const QString &albumId() const { return m_albumId; }
    // The playlist held songs of the album.
    bool matched() const { return m_matched; }

private:
    void playlistFetched();
    void next();
    void folderLooked();
    // Fetches the song's cover first when the tags need it.
    void prepareSong(int x);
    void startSong(int x);
    void songEnded();
    void end();

    Context &m_context;
    Songs::SongSlots &m_slots;
    const QString m_albumId;
    std::unique_ptr<Service::PlaylistFetch> m_fetch;
    std::unique_ptr<Service::SongList> m_songs;
    Songs::DownloadPass m_names;
    // The first look at the album's folder, before its first song.
    std::unique_ptr<Songs::FolderLook> m_look;
    std::unique_ptr<Songs::TagPass> m_tags;
    std::unique_ptr<Songs::CoverFetch> m_coverFetch;
    QString m_albumTitle;
    bool m_matched = false;
    int m_next = 0; // the playlist's element to look at next
    bool m_waiting = false; // for room
};

} // namespace Workflows
