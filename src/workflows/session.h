#pragma once

#include "common/passmeter.h"
#include "common/settings.h"
#include "common/shutdown.h"
#include "workflows/albumqueue.h"
#include "workflows/context.h"
#include "workflows/likedsongs.h"
#include "workflows/passscheduler.h"
#include "workflows/songtexts.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace Workflows {

class AlbumPass;

// What the window and the command line share: the shutdown, the one
// transport, the scheduler with its song slots, the liked queue and the
// harvest that the browser's pages drive, the song texts and the meter of the
// passes under way. A front end owns one, writes its texts through window and
// shows what its signals say.
class Session : public QObject
{
    Q_OBJECT
public:
    Session(const Common::Settings &settings, QNetworkAccessManager *manager,
            Common::WindowPort &window, Common::BrowserPort &browser, const QString &appFolder,
            int jobs = Common::defaultJobs);
    ~Session() override;

    // Starts the album pass of albumId; null while the program is stopping.
    AlbumPass *downloadAlbum(const QString &albumId);
    // Starts the liked pass over the album queue as it stands (a harvest's end
    // does this itself); null when one runs already or the program is stopping.
    LikedPass *drainQueue();
    // The browser finished loading a page.
    void pageLoaded(const QString &address);
    // Ends the passes under way as a close would; the program goes on.
    void stop();

    // Starts from the song host the last run kept (where the passes connect
    // early) and keeps each new one for the next run. Off unless called, so
    // a session of its own keeps nothing.
    void keepSongHostAcrossRuns();

    void setJobs(int jobs) { scheduler.setJobs(jobs); }
    int jobs() const { return scheduler.jobs(); }

    // Songs and bytes of the passes under way, counted from the first of them
    // to start after none ran; times since then.
    const Common::PassMeter &meter() const { return m_meter; }
    qint64 passMs() const { return m_passClock.isValid() ? m_passClock.elapsed() : 0; }

    Common::Shutdown shutdown;
    Context context;
    AlbumQueue albumQueue;
    PassScheduler scheduler;
    LikedSongs likedSongs;
    SongTexts songTexts;

signals:
    // A page handler failed (a liked page cannot be read); reported already.
    void pageFailed(const Common::AppError &error);
    // A pass ended; reported already when it failed.
    void passEnded(Workflows::Pass *pass);
    // The passes a stop ended have all ended; a new one may start.
    void stopOver();

private:
    void passStarted();
    void passFinished(Pass *pass);

    Common::PassMeter m_meter;
    QElapsedTimer m_passClock;
    bool m_keepSongHost = false;
    QUrl m_keptSongHost;
};

} // namespace Workflows
