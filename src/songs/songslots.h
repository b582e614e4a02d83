#pragma once

#include "service/connections.h"
#include "songs/songdownload.h"
#include "songs/songevents.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Service {
struct Transport;
} // namespace Service

namespace Songs {

// The program's song transfers: at most limit() of them at once, whichever
// passes they belong to. A pass asks for room with whenRoom() before each song
// and is answered from the event loop, the askers in turn, so two passes share
// the slots and neither waits for the other to end. A server that says it is
// busy (a song's throttled()) halves the limit for every pass, never below one,
// until setLimit() sets it again. A song goes out on a network manager of the
// transport's pool (Service::Connections), so that more songs to one host than
// one manager opens connections for really run at once. The shutdown aborts every song in flight;
// an aborted song leaves no part file. Every song's events are signals of this one object, so a
// front end listens here for all of them.
class SongSlots : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(SongEnd)>;

    SongSlots(const Service::Transport &transport, int limit);
    ~SongSlots() override;

    int limit() const { return m_limit; }
    void setLimit(int limit);
    int running() const { return int(m_running.size()); }
    bool hasRoom() const { return running() < m_limit; }

    // Calls granted once, from the event loop, when a slot is free (or the
    // program is shutting down: the asker looks for itself). Askers are answered
    // in the order they asked; asking again goes to the back. Nothing is called
    // for an asker that is gone or forgot its requests.
    void whenRoom(const QObject *asker, std::function<void()> granted);
    void forget(const QObject *asker);

    // Starts download in a free slot; done runs once when it has ended, after
    // songEnded().
    void start(std::unique_ptr<SongDownload> download, SongInfo song, Done done);
    // Ends every song in flight as stopped.
    void abortAll();

    // The managers songs went out on since the transport's manager was set;
    // null before the first song.
    const Service::Connections *connections() const;

signals:
    void songStarted(const Songs::SongInfo &song);
    void songProgress(const Songs::SongInfo &song, int percent);
    void songRetrying(const Songs::SongInfo &song, int retry);
    // count more bytes of the song arrived (a retry that starts over counts again).
    void songBytes(const Songs::SongInfo &song, qint64 count);
    // The song's whole length as its answer announced it, once known (before
    // the bytes that came with it).
    void songLength(const Songs::SongInfo &song, qint64 length);
    // cause: why it failed (None when it did not).
    void songEnded(const Songs::SongInfo &song, Songs::SongEnd end,
                   Songs::SongDownload::Failure cause);
    void limitChanged(int limit);

private:
    void ended(SongDownload *download);
    void throttle();
    void scheduleDispatch();
    void dispatch();

    Service::Connections &connectionsNow();
    // Starts the songs that waited for their host's protocol, where they may go now.
    void startWaiting();

    const Service::Transport &m_transport;
    int m_limit;
    // One pool per manager the transport had (a test may set another); they
    // outlive the songs whose replies their managers own.
    std::vector<std::unique_ptr<Service::Connections>> m_pools;
    struct Slot
    {
        std::unique_ptr<SongDownload> download;
        SongInfo song;
        Done done;
        // One that waits holds its slot unstarted: its https host's protocol is not known yet.
        Service::Connections::Lease lease;
    };
    std::vector<Slot> m_running;
    std::vector<std::unique_ptr<SongDownload>> m_ended;
    struct Waiter
    {
        QPointer<const QObject> asker;
        std::function<void()> granted;
    };
    std::deque<Waiter> m_waiters;
    bool m_dispatchQueued = false;
    bool m_aborting = false;
    bool m_dying = false;
};

} // namespace Songs
