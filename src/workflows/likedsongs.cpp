/*
 * Gathers the albums of the user's liked list from the browser and downloads their liked songs.
 * LikedSongs answers completed pages: a sign-in leads to the liked list, and a liked page has its
 * albums queued and its next link followed until the trail says stop. Then a LikedPass works
 * through the queue from the front, fetching a few playlists ahead and starting songs as slots
 * come free. Both share the queue and the set of seen song addresses, and an album stays at the
 * queue's front until its songs have been started.
 */
#include "workflows/likedsongs.h"

#include "common/apperror.h"
#include "common/folders.h"
#include "common/ports.h"
#include "service/playlist.h"
#include "songs/cover.h"
#include "songs/songfile.h"
#include "songs/songslots.h"
#include "songs/tagpass.h"
#include "workflows/albumqueue.h"
#include "workflows/context.h"
#include "workflows/harvestrules.h"
#include "workflows/passscheduler.h"
#include "workflows/songhost.h"

#include <QPointer>

namespace Workflows {

namespace {

constexpr int maxSignInsInARow = 5;
// Playlists fetched beyond the album whose songs are being started.
constexpr int playlistsAhead = 2;

} // namespace

// The queue and the seen addresses are held by reference: they must outlive the pass, and what it
// marks as seen stays marked after it.
LikedPass::LikedPass(Context &context, Songs::SongSlots &songSlots, AlbumQueue &queue,
                     QSet<QString> &seenUrls)
    : Pass(Kind::Liked),
      m_context(context),
      m_slots(songSlots),
      m_queue(queue),
      m_seenUrls(seenUrls)
{ }

LikedPass::~LikedPass()
{
    // Callbacks waiting for room capture this and must not outlive it.
    m_slots.forget(this);
}

void LikedPass::start()
{
    if (m_context.songTags)
        m_tags = std::make_unique<Songs::TagPass>(m_context.transport, m_context.window,
                                                  m_context.appFolder);
    m_look = std::make_unique<Songs::FolderLook>(m_names, Common::likedFolder(m_context.appFolder),
                                                 m_context.transport);
    connect(m_look.get(), &Songs::FolderLook::finished, this, &LikedPass::folderLooked);
    emit folderLookStarted(m_look.get());
    m_look->start();
}

void LikedPass::folderLooked()
{
    if (isFinished())
        return;
    // Playlists are asked for only after the folder look is done. A look that broke off goes
    // through end, so the queue is emptied too.
    if (m_look->isDone())
        return firstAlbum();
    m_drained = true;
    end();
}

void LikedPass::firstAlbum()
{
    // Albums a harvest queues meanwhile get their playlists ahead too.
    connect(&m_queue, &QAbstractItemModel::rowsInserted, this, [this] {
        // Once drained, the pass takes no more albums, so a late arrival must not start a fetch.
        if (!isFinished() && !m_drained)
            fetchAhead();
    });
    if (m_queue.count() > 0 && !m_context.transport.stopping()) {
        fetchAhead();
        connectEarly(m_context, m_slots.limit());
    }
    nextAlbum();
}

// Keeps m_ahead in step with the front of the queue: entry 0 belongs to row 0, entry 1 to row 1,
// and so on.
void LikedPass::fetchAhead()
{
    if (m_context.transport.stopping())
        return;
    // Fetches of entries that left the queue other than by their turn go.
    size_t kept = 0;
    // Everything from the first mismatch on is dropped. With fetches for A, B and C and a queue of
    // A and C, only A's is kept, and C's playlist is asked for again.
    while (kept < m_ahead.size() && int(kept) < m_queue.count()
           && m_ahead[kept].albumId == m_queue.at(int(kept)))
        ++kept;
    m_ahead.erase(m_ahead.begin() + std::ptrdiff_t(kept), m_ahead.end());
    // The album at its turn counts as well, so with playlistsAhead at 2 there are up to three
    // entries.
    while (int(m_ahead.size()) <= playlistsAhead && int(m_ahead.size()) < m_queue.count()) {
        Ahead entry;
        entry.albumId = m_queue.at(int(m_ahead.size()));
        entry.fetch = std::make_unique<Service::PlaylistFetch>(m_context.transport,
                                                               m_context.settings, entry.albumId);
        Service::PlaylistFetch *fetch = entry.fetch.get();
        connect(fetch, &Service::PlaylistFetch::finished, this,
                [this, fetch] { aheadFetched(fetch); });
        // Stored before the start, so a fetch that finishes at once is found by aheadFetched. The
        // raw pointer stays the same when the entry moves.
        m_ahead.push_back(std::move(entry));
        fetch->start();
    }
}

void LikedPass::aheadFetched(Service::PlaylistFetch *fetch)
{
    // A playlist that comes early is only marked. If B's arrives before A's, the pass waits on for
    // A, and nextAlbum later finds B's ready.
    for (Ahead &entry : m_ahead) {
        if (entry.fetch.get() == fetch)
            entry.done = true;
    }
    if (isFinished() || !m_awaitingHead || m_ahead.empty() || !m_ahead.front().done)
        return;
    m_awaitingHead = false;
    albumTurn();
}

void LikedPass::nextAlbum()
{
    // m_drained says that no further album will be taken; if songs are still in flight, songEnded
    // calls end again after the last one.
    if (m_context.transport.stopping() || m_queue.count() == 0) {
        m_drained = true;
        return end();
    }
    fetchAhead();
    if (m_ahead.empty() || !m_ahead.front().done) {
        m_awaitingHead = true;
        return;
    }
    albumTurn();
}

void LikedPass::albumTurn()
{
    if (isFinished())
        return;
    // Looked at before the error, so that a playlist lost to a stop is not reported as a failed
    // album.
    if (m_context.transport.stopping()) {
        m_drained = true;
        return end();
    }
    // Only the fetch is moved out. Its entry stays in m_ahead with the album's ID, so fetchAhead
    // does not ask for this playlist again if the queue grows meanwhile.
    const std::unique_ptr<Service::PlaylistFetch> fetch = std::move(m_ahead.front().fetch);
    Common::WindowPort &window = m_context.window;
    if (fetch->error()) {
        // A playlist that cannot be had costs its own album, not the pass,
        // and is told at that album's turn, however early it failed.
        m_ahead.pop_front();
        // The entry and the row go together, which keeps m_ahead and the queue aligned.
        m_queue.removeFirst();
        window.appendLine(QStringLiteral("专辑 ") + fetch->albumId() + QStringLiteral(" 下载失败"));
        window.selectLastLine();
        ++m_failedAlbums;
        return nextAlbum();
    }
    const Service::SongList &songs = fetch->songs();
    if (songs.count() > 0)
        noteSongHost(m_context, songs.getURL(0));
    // Judged now, at the album's turn, not when its playlist came: the songs
    // of the albums before it are taken first.
    int known = 0;
    // Marking an address inside the loop also drops a repeat within one playlist. Of five songs
    // with three liked, one of them seen before, known becomes 2.
    for (int x = 0; x < songs.count(); ++x) {
        const QString url = songs.getURL(x);
        if (!songs.ifLike(x) || m_seenUrls.contains(url))
            continue;
        // Taken up now, whatever becomes of its transfer.
        m_seenUrls.insert(url);
        m_pending.append(Song{url, songs.getTitle(x), songs.getAlbumTitle(x), songs.getArtist(x),
                              songs.getPicture(x)});
        ++known;
    }
    emit songsKnown(known);
    nextSong();
}

void LikedPass::nextSong()
{
    // An album without new liked songs comes here directly and gives up its place in the queue the
    // same way.
    if (m_pending.isEmpty()) {
        // The album leaves the queue once a slot is free for the next one's
        // songs (with one at a time: once its last song has ended).
        m_slots.whenRoom(this, [this] {
            if (isFinished())
                return;
            if (!m_ahead.empty())
                m_ahead.pop_front();
            m_queue.removeFirst();
            nextAlbum();
        });
        return;
    }
    m_slots.whenRoom(this, [this] {
        if (!isFinished())
            prepareSong();
    });
}

void LikedPass::prepareSong()
{
    // The song is only looked at here; startSong takes it off the list.
    const QString picture = m_pending.first().picture;
    if (!m_tags || m_context.transport.stopping() || !m_tags->needsCover(picture))
        return startSong();
    // Its slot may go to another pass meanwhile: room is asked for again.
    m_coverFetch = std::make_unique<Songs::CoverFetch>(m_context.transport, picture);
    connect(m_coverFetch.get(), &Songs::CoverFetch::finished, this, [this, picture] {
        m_tags->coverFetched(picture, m_coverFetch->cover(), m_pending.first().album);
        // The handler runs inside the fetch's signal, so the deletion has to wait.
        m_coverFetch.release()->deleteLater();
        m_slots.whenRoom(this, [this] {
            if (!isFinished())
                startSong();
        });
    });
    m_coverFetch->start();
}

void LikedPass::startSong()
{
    // The songs still pending are given up: end clears them.
    if (m_context.transport.stopping()) {
        m_drained = true;
        return end();
    }
    const Song song = m_pending.takeFirst();
    Common::WindowPort &window = m_context.window;
    if (m_tags)
        m_tags->songComing(song.url, {song.title, song.album, song.artist, QByteArray()},
                           song.picture);
    window.setStatus(window.userName() + QStringLiteral(", 正在为您下载: ") + song.title
                     + QStringLiteral("..."));
    const Songs::SongContext songContext{m_context.transport, m_names, m_context.appFolder,
                                         m_tags.get()};
    // The album being worked on is still in the queue, so the number passed is that of the albums
    // after it: 3 when the queue holds 4.
    Songs::startLikedSong(songContext, m_slots, this, song.url, song.title, m_queue.count() - 1,
                          songTaken([this] { songEnded(); }));
    // The call above may already have ended the pass through songEnded.
    if (!isFinished())
        nextSong();
}

void LikedPass::songEnded()
{
    if (m_inFlight > 0)
        return;
    // A stop ends the pass once its songs are gone, even while it waits for a playlist.
    if (m_context.transport.stopping())
        m_drained = true;
    // Not drained means that there are songs or albums still to come, for instance when the last
    // transfer ends while the next playlist is on its way.
    if (m_drained)
        end();
}

QString LikedPass::failures() const
{
    // Two lost songs and one lost album give ", 2 首下载失败, 1 个专辑下载失败"; without losses the text is
    // empty, which endText tests for.
    QString text;
    if (m_failed > 0)
        text += QStringLiteral(", ") + QString::number(m_failed) + QStringLiteral(" 首下载失败");
    if (m_failedAlbums > 0)
        text += QStringLiteral(", ") + QString::number(m_failedAlbums)
            + QStringLiteral(" 个专辑下载失败");
    return text;
}

QString LikedPass::endText() const
{
    const QString failed = failures();
    if (failed.isEmpty())
        return QStringLiteral("加心音乐下载完毕! ");
    return QStringLiteral("加心音乐下载完毕!") + failed;
}

// May be called early or more than once: it acts only when nothing is in flight and the pass has
// not finished.
void LikedPass::end()
{
    // The completion texts come when the last transfer has ended.
    if (m_inFlight > 0 || isFinished())
        return;
    // However it ends, the albums it leaves must not be the first ones the
    // next harvest asks for.
    m_queue.disconnect(this);
    // Playlists fetched ahead are no longer wanted: their requests end here.
    m_ahead.clear();
    // The queue is emptied after the pass has disconnected from it; other listeners, such as a
    // view, still see the rows go.
    m_queue.clear();
    m_pending.clear();
    m_slots.forget(this);
    // A stopped pass writes no completion text, but its queue and pending songs are gone by now.
    if (m_context.transport.stopping())
        return finish(Ending::Stopped);
    if (m_tags)
        m_tags->finish();
    Common::WindowPort &window = m_context.window;
    window.setStatus(window.userName() + QStringLiteral(", ") + endText());
    window.appendLine(endText());
    window.selectLastLine();
    finish(Ending::Done);
}

LikedSongs::LikedSongs(Context &context, AlbumQueue &queue, PassScheduler &scheduler)
    : m_context(context), m_queue(queue), m_scheduler(scheduler)
{ }

void LikedSongs::pageLoaded(const QString &address)
{
    const Common::Settings &settings = m_context.settings;
    Common::WindowPort &window = m_context.window;

    m_trail.pageCompleted();

    if (isSignInAddress(settings, address)) {
        emit sentToSignIn();
        m_trail.startAgain();
        // The count covers sign-in pages with no liked page between them. The first four lead on
        // to the liked list; the fifth asks the user to sign in again and sets the count back to
        // 0.
        if (++m_signInsInARow >= maxSignInsInARow) {
            // The liked list keeps sending us back to sign-in: stop bouncing.
            m_signInsInARow = 0;
            window.setStatus(QStringLiteral("登录未成功,请重新登录."));
            return;
        }
        window.setStatus(QStringLiteral("登录成功.正在跳转..."));
        m_context.browser.navigate(likedListFirstPage(settings));
        return;
    }

    // Other pages end here, among them the about:blank that endHarvest opens.
    if (!isLikedListAddress(settings, address))
        return;

    // Reaching the liked list shows that the sign-in held.
    m_signInsInARow = 0;
    // The links come through a callback, so the address of the page they belong to is kept with
    // it.
    m_context.browser.readLinks(
        this, [this, address](const QList<Common::PageLink> &links) { linksRead(address, links); },
        [this](const Common::AppError &error) { emit failed(error); });
}

void LikedSongs::linksRead(const QString &address, const QList<Common::PageLink> &links)
{
    const Common::Settings &settings = m_context.settings;
    Common::WindowPort &window = m_context.window;

    // Done before the albums, because the status texts below read the user name. A page without
    // this link leaves the name as it was.
    for (const Common::PageLink &link : links) {
        if (link.id == QStringLiteral("fm-user")) {
            window.setUserName(link.innerText);
            window.setStatus(window.userName() + QStringLiteral(", 正在为您采集红心音乐... ..."));
            break;
        }
    }

    for (const Common::PageLink &link : links) {
        // An album linked twice is queued twice, but its songs are taken once, as the pass skips
        // addresses it has seen.
        if (isAlbumLink(settings, link)) {
            window.appendLine(link.innerText);
            m_queue.append(albumIdFromHref(settings, link.href));
        }
    }
    // The number is the window's line count, so it grows over the pages: starting from no lines,
    // 15 albums and then 10 show as 15 and 25.
    window.setStatus(window.userName() + QStringLiteral(", 已为您收集红心专辑 ")
                     + QString::number(window.lineCount()) + QStringLiteral(" 个"));

    QString next;
    for (const Common::PageLink &link : links) {
        if (isNextPageLink(settings, link)) {
            next = link.href;
            break;
        }
    }
    // Asked after the albums were queued, so the page that ends the harvest still adds its own.
    if (m_trail.likedPageRead(address, isLikedListFirstPage(settings, address), next)) {
        m_context.browser.navigate(next);
        return;
    }
    endHarvest();
}

void LikedSongs::endHarvest()
{
    m_context.browser.navigate(QStringLiteral("about:blank"));
    // A liked pass under way takes the newly queued albums itself.
    if (m_scheduler.running(Pass::Kind::Liked) > 0)
        return;
    // Reached only while no liked pass runs. A running one reads this set by reference, and
    // emptying it would let songs be taken a second time.
    m_seenUrls = QSet<QString>();
    m_context.window.clearLines();
    if (!m_context.transport.stopping())
        m_scheduler.run(
            std::make_unique<LikedPass>(m_context, m_scheduler.songSlots(), m_queue, m_seenUrls));
}

} // namespace Workflows
