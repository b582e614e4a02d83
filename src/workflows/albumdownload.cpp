/*
 * Saves the songs of one album as a chain of callbacks: the playlist is fetched, the album's
 * folder made and looked at once, and then the playlist is walked element by element. A song waits
 * for room in the shared slots, has its cover fetched if the tags need one, and starts; the walk
 * goes on while its transfer runs. m_next marks the place in the playlist and moves only in next
 * and startSong, so a step that calls next again finds the same song. The pass ends when the walk
 * is over and nothing is in flight.
 */
#include "workflows/albumdownload.h"

#include "common/folders.h"
#include "common/ports.h"
#include "service/playlist.h"
#include "songs/cover.h"
#include "songs/filename.h"
#include "songs/songfile.h"
#include "songs/songslots.h"
#include "songs/tagpass.h"
#include "workflows/context.h"
#include "workflows/songhost.h"
#include "workflows/songtexts.h"

namespace Workflows {

QString albumIdFromBox(const QString &catalogueBase, const QString &boxText)
{
    QString id = boxText;
    // The prefix goes before the slashes, since without its slashes it would no longer match:
    // catalogueBase + "/subject/123/" becomes "123/" and then "123".
    id.remove(catalogueBase + QStringLiteral("/subject/"));
    id.remove(QLatin1Char('/'));
    return id;
}

AlbumPass::AlbumPass(Context &context, Songs::SongSlots &songSlots, const QString &albumId)
    : Pass(Kind::Album), m_context(context), m_slots(songSlots), m_albumId(albumId)
{ }

AlbumPass::~AlbumPass()
{
    // The callbacks given to whenRoom capture this, so none may be left to run after the pass is
    // gone.
    m_slots.forget(this);
}

void AlbumPass::start()
{
    if (m_context.transport.stopping())
        return finish(Ending::Stopped);
    // Without songTags m_tags stays null, and that null is what the later steps test.
    if (m_context.songTags)
        m_tags = std::make_unique<Songs::TagPass>(m_context.transport, m_context.window,
                                                  m_context.appFolder);
    m_fetch = std::make_unique<Service::PlaylistFetch>(m_context.transport, m_context.settings,
                                                       m_albumId);
    connect(m_fetch.get(), &Service::PlaylistFetch::finished, this, &AlbumPass::playlistFetched);
    m_fetch->start();
    // The songs' connections open while the playlist is on its way, so the
    // first song does not wait for a handshake after it.
    connectEarly(m_context, m_slots.limit());
}

void AlbumPass::playlistFetched()
{
    if (isFinished())
        return;
    if (m_context.transport.stopping())
        return finish(Ending::Stopped);
    if (m_fetch->error())
        return finish(Ending::Failed, m_fetch->error());
    m_songs = std::make_unique<Service::SongList>(m_fetch->songs());
    // Only counts, and notes the host of the album's first song: in a playlist of one foreign song
    // and two of the album, the host comes from element 1 and ofAlbum ends at 2.
    int ofAlbum = 0;
    for (int x = 0; x < m_songs->count(); ++x) {
        if (!m_songs->belongsToAlbum(x, m_albumId))
            continue;
        if (ofAlbum++ == 0)
            noteSongHost(m_context, m_songs->getURL(x));
    }
    emit songsKnown(ofAlbum);
    next();
}

void AlbumPass::next()
{
    // Stops on the album's next song without stepping past it; startSong does that.
    while (m_next < m_songs->count() && !m_songs->belongsToAlbum(m_next, m_albumId))
        ++m_next;
    if (m_next >= m_songs->count())
        return end();
    const int x = m_next;
    m_matched = true;
    if (m_albumTitle.isEmpty()) {
        // Cut like a song's name, so an over-long title still gives a folder.
        m_albumTitle = Songs::cutToUtf8Bytes(Songs::cleanFileName(m_songs->getAlbumTitle(x), true),
                                             Songs::maxFileNameBytes);
        try {
            Common::makeFolderIfMissing(Common::albumFolder(m_context.appFolder, m_albumTitle));
        } catch (const Common::AppError &error) {
            // Before the album's first song: nothing is in flight.
            return finish(Ending::Failed, error);
        }
    }
    // Made once. The return leaves m_next alone, so the call from folderLooked comes back to this
    // song and goes on below.
    if (!m_look) {
        m_look = std::make_unique<Songs::FolderLook>(
            m_names, Songs::albumSongFolder(m_context.appFolder, m_albumTitle),
            m_context.transport);
        connect(m_look.get(), &Songs::FolderLook::finished, this, &AlbumPass::folderLooked);
        emit folderLookStarted(m_look.get());
        return m_look->start();
    }
    // Set before whenRoom, because the callback leads to the code that clears it and may run
    // inside the call.
    m_waiting = true;
    m_slots.whenRoom(this, [this, x] { prepareSong(x); });
}

void AlbumPass::folderLooked()
{
    if (isFinished())
        return;
    if (!m_look->isDone())
        return finish(Ending::Stopped);
    next();
}

void AlbumPass::prepareSong(int x)
{
    const QString picture = m_songs->getPicture(x);
    // m_waiting stays set through a cover fetch, which keeps songEnded from ending the pass while
    // this song is still to start.
    if (!m_tags || m_context.transport.stopping() || !m_tags->needsCover(picture)) {
        m_waiting = false;
        return startSong(x);
    }
    // Its slot may go to another pass meanwhile: room is asked for again.
    m_coverFetch = std::make_unique<Songs::CoverFetch>(m_context.transport, picture);
    connect(m_coverFetch.get(), &Songs::CoverFetch::finished, this, [this, x, picture] {
        m_tags->coverFetched(picture, m_coverFetch->cover(), m_songs->getAlbumTitle(x));
        // This runs inside the fetch's own signal, so the object may only be deleted later. The
        // cover is read before it is released.
        m_coverFetch.release()->deleteLater();
        m_slots.whenRoom(this, [this, x] {
            m_waiting = false;
            startSong(x);
        });
    });
    m_coverFetch->start();
}

void AlbumPass::startSong(int x)
{
    if (m_context.transport.stopping())
        return end();
    // Moved on before the transfer starts, because songEnded compares it with the playlist's
    // length.
    ++m_next;
    const Songs::SongContext songContext{m_context.transport, m_names, m_context.appFolder,
                                         m_tags.get()};
    if (m_tags)
        m_tags->songComing(
            m_songs->getURL(x),
            {m_songs->getTitle(x), m_songs->getAlbumTitle(x), m_songs->getArtist(x), QByteArray()},
            m_songs->getPicture(x));
    m_context.window.setStatus(albumSongStatus(m_songs->getTitle(x)));
    Songs::startAlbumSong(songContext, m_slots, this, m_songs->getURL(x), m_albumTitle,
                          m_songs->getTitle(x), songTaken([this] { songEnded(); }));
    // The song's end may already have finished the pass inside the call above.
    if (!isFinished())
        next();
}

void AlbumPass::songEnded()
{
    // With the last song started and two transfers running, the first to end leaves one in flight
    // and the second ends the pass.
    if (m_inFlight == 0 && !m_waiting
        && (m_next >= m_songs->count() || m_context.transport.stopping()))
        end();
}

void AlbumPass::end()
{
    // The completion texts come when the last transfer has ended.
    if (m_inFlight > 0 || isFinished())
        return;
    if (m_context.transport.stopping())
        return finish(Ending::Stopped);
    if (m_tags)
        m_tags->finish();
    Common::WindowPort &window = m_context.window;
    // A playlist without a song of the album still ends as Done; only the status text and
    // matched() tell.
    if (!m_matched)
        window.setStatus(QStringLiteral("抱歉,没找到对应曲目,下载失败!"));
    else if (m_failed == 0)
        window.setStatus(QStringLiteral("专辑《") + m_albumTitle + QStringLiteral("》下载完毕"));
    else
        window.setStatus(QStringLiteral("专辑《") + m_albumTitle + QStringLiteral("》下载完毕, ")
                         + QString::number(m_failed) + QStringLiteral(" 首下载失败"));
    finish(Ending::Done);
}

} // namespace Workflows
