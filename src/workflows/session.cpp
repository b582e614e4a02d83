/*
 * Joins the parts of one run: it builds the shared context and scheduler, starts passes on them,
 * and turns song signals into meter counts. A pass is announced to passStarted(), its songs then
 * feed the meter, and passFinished() stores the song host, reports an error and lifts a stop. The
 * shutdown is shared with the transport, and while it is requested no new pass starts here.
 */
#include "workflows/session.h"

#include "common/apperror.h"
#include "common/ports.h"
#include "workflows/albumdownload.h"
#include "workflows/songhost.h"

namespace Workflows {

namespace {

Service::Transport transportOf(QNetworkAccessManager *manager, const Common::Shutdown *shutdown)
{
    Service::Transport transport;
    transport.manager = manager;
    transport.shutdown = shutdown;
    return transport;
}

} // namespace

// The initialisers rely on the member order in the class: the transport takes the address of
// shutdown, scheduler takes context.transport, and likedSongs takes the queue and scheduler.
// songTexts connects to the slots here, so its handlers run before the meter's below.
Session::Session(const Common::Settings &settings, QNetworkAccessManager *manager,
                 Common::WindowPort &window, Common::BrowserPort &browser, const QString &appFolder,
                 int jobs)
    : context{settings, transportOf(manager, &shutdown), window, browser, appFolder, false, QUrl()},
      scheduler(context.transport, jobs),
      likedSongs(context, albumQueue, scheduler),
      songTexts(scheduler.songSlots(), window)
{
    connect(&likedSongs, &LikedSongs::failed, this, [this](const Common::AppError &error) {
        if (shutdown.requested())
            return;
        context.window.showError(error, false);
        emit pageFailed(error);
    });
    connect(&scheduler, &PassScheduler::passStarted, this, &Session::passStarted);
    connect(&scheduler, &PassScheduler::passEnded, this, &Session::passFinished);
    connect(&scheduler, &PassScheduler::songsKnown, this,
            [this](int count) { m_meter.songsQueued(count); });
    Songs::SongSlots &songSlots = scheduler.songSlots();
    connect(&songSlots, &Songs::SongSlots::songStarted, this,
            [this](const Songs::SongInfo &song) { m_meter.songStarted(song.id); });
    connect(&songSlots, &Songs::SongSlots::songLength, this,
            [this](const Songs::SongInfo &song, qint64 length) {
                m_meter.songLength(song.id, length);
            });
    connect(&songSlots, &Songs::SongSlots::songBytes, this,
            [this](const Songs::SongInfo &song, qint64 count) {
                m_meter.bytesArrived(song.id, count, passMs());
            });
    connect(&songSlots, &Songs::SongSlots::songEnded, this,
            [this](const Songs::SongInfo &song, Songs::SongEnd end) {
                // A stopped song is one of those left, not a failure.
                if (end == Songs::SongEnd::Stopped)
                    m_meter.songStopped(song.id);
                else
                    m_meter.songEnded(
                        song.id, end == Songs::SongEnd::Saved || end == Songs::SongEnd::UpToDate);
            });
}

// Members are destroyed after this body, m_meter before scheduler, so without the disconnect a
// late song signal would reach a meter already gone.
Session::~Session()
{
    // The songs still in flight end without a word to a front end going away.
    scheduler.songSlots().disconnect(this);
}

AlbumPass *Session::downloadAlbum(const QString &albumId)
{
    if (shutdown.requested())
        return nullptr;
    // The pass may finish inside run(), yet the pointer still holds on return, because the
    // scheduler drops a pass only from the event loop.
    return static_cast<AlbumPass *>(
        scheduler.run(std::make_unique<AlbumPass>(context, scheduler.songSlots(), albumId)));
}

LikedPass *Session::drainQueue()
{
    // Two liked passes would take albums from the same queue and share seenUrls.
    if (shutdown.requested() || scheduler.running(Pass::Kind::Liked) > 0)
        return nullptr;
    return static_cast<LikedPass *>(scheduler.run(std::make_unique<LikedPass>(
        context, scheduler.songSlots(), albumQueue, likedSongs.seenUrls())));
}

void Session::pageLoaded(const QString &address)
{
    if (shutdown.requested())
        return;
    try {
        likedSongs.pageLoaded(address);
    } catch (const Common::AppError &error) {
        context.window.showError(error, false);
        emit pageFailed(error);
    } catch (const std::exception &error) {
        const Common::AppError unexpected(Common::UnexpectedError,
                                          QString::fromLocal8Bit(error.what()));
        context.window.showError(unexpected, false);
        emit pageFailed(unexpected);
    }
}

void Session::stop()
{
    // With no pass running, no passFinished() would come to resume, and the shutdown would stay
    // requested.
    if (scheduler.anyPass() && !shutdown.requested())
        shutdown.stop();
}

void Session::passStarted()
{
    // The first pass after none ran starts the count again.
    if (scheduler.running(Pass::Kind::Album) + scheduler.running(Pass::Kind::Liked) == 1) {
        // The scheduler lists a pass before announcing it and starts it afterwards, so a sum of 1
        // means the new pass is alone, and its songs are counted after this reset. A second pass
        // beside it makes 2 and the count goes on.
        m_meter = Common::PassMeter();
        m_passClock.start();
    }
}

void Session::keepSongHostAcrossRuns()
{
    m_keepSongHost = true;
    m_keptSongHost = keptSongHost();
    // A host already noted in this run wins over the kept one.
    if (context.songHost.isEmpty())
        context.songHost = m_keptSongHost;
}

void Session::passFinished(Pass *pass)
{
    if (m_keepSongHost && context.songHost != m_keptSongHost) {
        m_keptSongHost = context.songHost;
        Workflows::keepSongHost(m_keptSongHost);
    }
    if (pass->ending() == Pass::Ending::Failed && pass->error() && !shutdown.requested()) {
        try {
            context.window.showError(*pass->error(), true);
        } catch (...) {
            // Nothing left to tell it with.
        }
    }
    emit passEnded(pass);
    // A stop is over once its passes have all ended.
    if (!scheduler.anyPass() && shutdown.stopping()) {
        // The scheduler has already dropped the ended pass, so of two stopped passes the first
        // finds one left and the second resumes. Resuming before stopOver() lets its slots start a
        // pass at once.
        shutdown.resume();
        emit stopOver();
    }
}

} // namespace Workflows
