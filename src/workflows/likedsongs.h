#pragma once

#include "songs/namepass.h"
#include "workflows/harvestrules.h"
#include "workflows/pass.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

namespace Common {
struct PageLink;
}

namespace Service {
class PlaylistFetch;
} // namespace Service

namespace Songs {
class CoverFetch;
class SongSlots;
class TagPass;
} // namespace Songs

namespace Workflows {

class AlbumQueue;
class PassScheduler;
struct Context;

// The liked pass: drains the album queue, saving each liked song of each
// album's playlist once (seenUrls) into the liked folder, then announces the
// end on the status line and the progress list. An album whose playlist
// cannot be had costs that album only, with a line of its own. The queue is
// empty when it has finished, however it ended.
class LikedPass : public Pass
{
    Q_OBJECT
public:
    LikedPass(Context &context, Songs::SongSlots &songSlots, AlbumQueue &queue,
              QSet<QString> &seenUrls);
    ~LikedPass() override;

    void start() override;

    int albumsFailed() const { return m_failedAlbums; }
    // What failed, counted: ", N 首下载失败" and/or ", M 个专辑下载失败";
    // empty when nothing did.
    QString failures() const;
    // What the end says in the list and the box (and after the user's name on
    // the status line): "加心音乐下载完毕! " when nothing failed, otherwise
    // "加心音乐下载完毕!" and the failures.
    QString endText() const;

private:
    void folderLooked();
    // After the look: the playlists ahead, the songs' connections, the first album.
    void firstAlbum();
    // The playlists of the queue's first albums are fetched ahead of their
    // turn, beside the songs, so none holds a song back.
    void fetchAhead();
    void aheadFetched(Service::PlaylistFetch *fetch);
    void nextAlbum();
    // The album at the queue's head takes its turn with its playlist.
    void albumTurn();
    void nextSong();
    // Fetches the next song's cover first when the tags need it.
    void prepareSong();
    void startSong();
    void songEnded();
    void end();

    Context &m_context;
    Songs::SongSlots &m_slots;
    AlbumQueue &m_queue;
    QSet<QString> &m_seenUrls;
    // The playlists of the queue's first entries, one an entry in queue order,
    // the head's included, and whether each has arrived (or failed).
    struct Ahead
    {
        QString albumId;
        std::unique_ptr<Service::PlaylistFetch> fetch;
        bool done = false;
    };
    std::deque<Ahead> m_ahead;
    // The head's turn has come and waits for its playlist.
    bool m_awaitingHead = false;
    Songs::DownloadPass m_names;
    // The first look at the liked folder, before the first playlist.
    std::unique_ptr<Songs::FolderLook> m_look;
    std::unique_ptr<Songs::TagPass> m_tags;
    std::unique_ptr<Songs::CoverFetch> m_coverFetch;
    struct Song
    {
        QString url;
        QString title;
        QString album;
        QString artist;
        QString picture;
    };
    // The songs of the album at the queue's head not yet started.
    QList<Song> m_pending;
    int m_failedAlbums = 0;
    // The queue is through (or a stop came): the end comes with the last song's.
    bool m_drained = false;
};

// The liked-album harvest driven by the browser's page-complete events. When
// its last page has been read it starts the liked pass on scheduler (with
// seenUrls emptied and the progress list cleared), or, while a liked pass
// runs, leaves the newly queued albums to it.
class LikedSongs : public QObject
{
    Q_OBJECT
public:
    LikedSongs(Context &context, AlbumQueue &queue, PassScheduler &scheduler);

    // A page finished loading; address is its final address. A page that
    // cannot be read is reported with failed().
    void pageLoaded(const QString &address);

    QSet<QString> &seenUrls() { return m_seenUrls; }

signals:
    // The browser landed on a sign-in page: the service wants a sign-in first.
    void sentToSignIn();
    // A liked page could not be read.
    void failed(const Common::AppError &error);

private:
    void linksRead(const QString &address, const QList<Common::PageLink> &links);
    void endHarvest();

    Context &m_context;
    AlbumQueue &m_queue;
    PassScheduler &m_scheduler;
    QSet<QString> m_seenUrls;
    // Sign-in recognitions since the last liked-list page; the fifth stops the loop.
    int m_signInsInARow = 0;
    HarvestTrail m_trail;
};

} // namespace Workflows
