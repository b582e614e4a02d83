/*
 * Runs downloads side by side and owns each from start() until it is deleted after its end. A
 * finished signal leads to ended(), which moves the song from m_running to m_ended, calls its done
 * and emits songEnded to wake waitUntil(). start() does not check the limit itself, so callers go
 * through waitForRoom() first.
 */
#include "songs/songslots.h"

#include "common/localwait.h"
#include "service/transport.h"

#include <algorithm>

namespace ModXmlHttp {

SongSlots::SongSlots(const Transport &transport, int limit)
    : m_transport(transport), m_limit(std::max(1, limit))
{ }

SongSlots::~SongSlots()
{
    // What the reports would touch may be gone already.
    for (Slot &slot : m_running)
        slot.done = nullptr;
    abortAll();
}

bool SongSlots::waitForRoom()
{
    // After a throttle more songs may run than the limit allows: with 4 running and the limit cut
    // to 2, this waits until one is left.
    return waitUntil([this] { return running() < m_limit; });
}

void SongSlots::start(std::unique_ptr<SongDownload> download, Done done)
{
    SongDownload *song = download.get();
    m_lastStarted = song;
    m_running.push_back(Slot{std::move(download), std::move(done)});
    connect(song, &SongDownload::throttled, this, &SongSlots::throttle);
    connect(song, &SongDownload::finished, this, [this, song] { ended(song); });
    // Comes last, so that a song ending during start() is already in m_running and connected.
    song->start();
}

bool SongSlots::waitForAll()
{
    return waitUntil([this] { return m_running.empty(); });
}

bool SongSlots::waitUntil(const std::function<bool()> &ready)
{
    m_ended.clear();
    Common::LocalWait(m_transport.shutdown).wakeOn(this, &SongSlots::songEnded).until(ready);
    m_ended.clear();
    if (m_transport.stopping()) {
        abortAll();
        return false;
    }
    return true;
}

void SongSlots::ended(SongDownload *download)
{
    const auto slot = std::find_if(m_running.begin(), m_running.end(), [download](const Slot &s) {
        return s.download.get() == download;
    });
    if (slot == m_running.end())
        return;
    // Taken out of m_running before done is called, so done already sees the slot free.
    Slot finished = std::move(*slot);
    m_running.erase(slot);
    if (m_lastStarted == download)
        m_lastStarted = nullptr;
    finished.download->disconnect(this);
    m_ended.push_back(std::move(finished.download));
    if (finished.done) {
        try {
            finished.done(m_ended.back()->result());
        } catch (...) {
            // A report that cannot be shown does not stop the pass.
        }
    }
    emit songEnded();
}

void SongSlots::throttle()
{
    m_limit = std::max(1, m_limit / 2);
}

void SongSlots::abortAll()
{
    // Each abort ends its song at once, which takes it out of m_running.
    while (!m_running.empty()) {
        SongDownload *song = m_running.front().download.get();
        song->abort();
        // Covers a song whose abort did not reach ended(); without it the loop would never finish.
        if (!m_running.empty() && m_running.front().download.get() == song)
            ended(song);
    }
    m_ended.clear();
}

} // namespace ModXmlHttp
