#pragma once

#include "songs/songdownload.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace ModXmlHttp {

struct Transport;

// The songs of one pass that transfer at once: at most limit() of them. The
// workflow waits for room before it starts the next song, so it waits only
// while every slot is taken. A server that says it is busy (throttled()) halves
// the limit for the rest of the pass, never below one. Songs still running
// when the slots go (a close, a stop) are aborted and leave no part file.
class SongSlots : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(SongDownload::Result)>;

    SongSlots(const Transport &transport, int limit);
    ~SongSlots() override;

    int limit() const { return m_limit; }
    int running() const { return int(m_running.size()); }
    // The song started last: the one the status line follows.
    const SongDownload *lastStarted() const { return m_lastStarted; }

    // Waits, the window processing its events, until a slot is free. False
    // when the program is shutting down.
    bool waitForRoom();
    // Starts download in a free slot; done runs once when it has ended.
    void start(std::unique_ptr<SongDownload> download, Done done);
    // Waits until every song started here has ended. False when the program is
    // shutting down; the songs still running are aborted then.
    bool waitForAll();

signals:
    void songEnded();

private:
    // Waits until ready() holds; false when the program is shutting down, the
    // songs still running then aborted.
    bool waitUntil(const std::function<bool()> &ready);
    void ended(SongDownload *download);
    void throttle();
    void abortAll();

    const Transport &m_transport;
    int m_limit;
    struct Slot
    {
        std::unique_ptr<SongDownload> download;
        Done done;
    };
    std::vector<Slot> m_running;
    // Ended songs wait here to be deleted outside their own signals.
    std::vector<std::unique_ptr<SongDownload>> m_ended;
    const SongDownload *m_lastStarted = nullptr;
};

} // namespace ModXmlHttp
