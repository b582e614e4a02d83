#include "songs/songslots.h"

#include "common/shutdown.h"
#include "service/transport.h"

#include <algorithm>

namespace Songs {

SongSlots::SongSlots(const Service::Transport &transport, int limit)
    : m_transport(transport), m_limit(std::max(1, limit))
{
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, [this] {
            abortAll();
            scheduleDispatch();
        });
}

SongSlots::~SongSlots()
{
    // What the reports would touch may be gone already.
    m_waiters.clear();
    for (Slot &slot : m_running)
        slot.done = nullptr;
    disconnect(this, nullptr, nullptr, nullptr);
    m_dying = true;
    abortAll();
    m_ended.clear();
}

void SongSlots::setLimit(int limit)
{
    m_limit = std::max(1, limit);
    emit limitChanged(m_limit);
    scheduleDispatch();
}

void SongSlots::whenRoom(const QObject *asker, std::function<void()> granted)
{
    m_waiters.push_back(Waiter{asker, std::move(granted)});
    scheduleDispatch();
}

void SongSlots::forget(const QObject *asker)
{
    m_waiters.erase(std::remove_if(m_waiters.begin(), m_waiters.end(),
                                   [asker](const Waiter &w) { return w.asker == asker; }),
                    m_waiters.end());
}

void SongSlots::scheduleDispatch()
{
    if (m_dispatchQueued)
        return;
    m_dispatchQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dispatchQueued = false;
            dispatch();
        },
        Qt::QueuedConnection);
}

void SongSlots::dispatch()
{
    // Each asker takes one slot at most and asks again at the back of the line.
    std::size_t turns = m_waiters.size();
    while (turns-- > 0 && !m_waiters.empty() && (hasRoom() || m_transport.stopping())) {
        Waiter waiter = std::move(m_waiters.front());
        m_waiters.pop_front();
        if (!waiter.asker)
            continue;
        try {
            waiter.granted();
        } catch (...) {
            // An asker reports its own failures; one that could not does not stop the others.
        }
    }
    if (!m_waiters.empty() && (hasRoom() || m_transport.stopping()))
        scheduleDispatch();
}

Service::Connections &SongSlots::connectionsNow()
{
    if (m_pools.empty() || m_pools.back()->first() != m_transport.manager) {
        m_pools.push_back(std::make_unique<Service::Connections>(m_transport.manager));
        connect(m_pools.back().get(), &Service::Connections::settled, this,
                &SongSlots::startWaiting);
    }
    return *m_pools.back();
}

const Service::Connections *SongSlots::connections() const
{
    return m_pools.empty() ? nullptr : m_pools.back().get();
}

void SongSlots::start(std::unique_ptr<SongDownload> download, SongInfo song, Done done)
{
    SongDownload *transfer = download.get();
    Service::Connections::Lease lease = connectionsNow().take(transfer->url());
    const bool waiting = lease.waits();
    transfer->setManager(lease.manager());
    m_running.push_back(Slot{std::move(download), song, std::move(done), std::move(lease)});
    connect(transfer, &SongDownload::throttled, this, &SongSlots::throttle);
    connect(transfer, &SongDownload::progress, this,
            [this, song](int percent) { emit songProgress(song, percent); });
    connect(transfer, &SongDownload::retrying, this,
            [this, song](int retry) { emit songRetrying(song, retry); });
    connect(transfer, &SongDownload::bytesArrived, this,
            [this, song, transfer, told = qint64(-1)](qint64 count) mutable {
                const qint64 length = transfer->announcedLength();
                if (length >= 0 && length != told) {
                    told = length;
                    emit songLength(song, length);
                }
                emit songBytes(song, count);
            });
    connect(transfer, &SongDownload::finished, this, [this, transfer] { ended(transfer); });
    emit songStarted(song);
    if (!waiting)
        transfer->start();
}

void SongSlots::startWaiting()
{
    std::vector<SongDownload *> waiting;
    for (const Slot &slot : m_running) {
        if (slot.lease.waits())
            waiting.push_back(slot.download.get());
    }
    // A start may end its song at once, which takes it out of m_running.
    for (SongDownload *transfer : waiting) {
        const auto slot
            = std::find_if(m_running.begin(), m_running.end(),
                           [transfer](const Slot &s) { return s.download.get() == transfer; });
        if (slot == m_running.end() || !slot->lease.waits())
            continue;
        Service::Connections::Lease lease = connectionsNow().take(transfer->url());
        if (lease.waits())
            continue;
        transfer->setManager(lease.manager());
        slot->lease = std::move(lease);
        transfer->start();
    }
}

void SongSlots::ended(SongDownload *download)
{
    const auto slot = std::find_if(m_running.begin(), m_running.end(), [download](const Slot &s) {
        return s.download.get() == download;
    });
    if (slot == m_running.end())
        return;
    Slot finished = std::move(*slot);
    m_running.erase(slot);
    // Its place on its manager is free for the next song.
    finished.lease = Service::Connections::Lease();
    finished.download->disconnect(this);
    SongEnd end = SongEnd::Failed;
    switch (finished.download->result()) {
    case SongDownload::Result::Saved:
        end = SongEnd::Saved;
        break;
    case SongDownload::Result::UpToDate:
        end = SongEnd::UpToDate;
        break;
    case SongDownload::Result::Failed:
        end = m_aborting || m_transport.stopping()
                || finished.download->failure() == SongDownload::Failure::Stopped
            ? SongEnd::Stopped
            : SongEnd::Failed;
        break;
    }
    const SongDownload::Failure cause
        = end == SongEnd::Failed ? finished.download->failure() : SongDownload::Failure::None;
    // Out of its own signals before it goes, and never after the slots.
    if (!m_dying) {
        m_ended.push_back(std::move(finished.download));
        QMetaObject::invokeMethod(
            this, [this] { m_ended.clear(); }, Qt::QueuedConnection);
    }
    try {
        emit songEnded(finished.song, end, cause);
        if (finished.done)
            finished.done(end);
    } catch (...) {
        // A report that cannot be shown does not stop the others.
    }
    scheduleDispatch();
}

void SongSlots::throttle()
{
    m_limit = std::max(1, m_limit / 2);
    emit limitChanged(m_limit);
}

void SongSlots::abortAll()
{
    m_aborting = true;
    // Each abort ends its song at once, which takes it out of m_running.
    while (!m_running.empty()) {
        SongDownload *song = m_running.front().download.get();
        song->abort();
        if (!m_running.empty() && m_running.front().download.get() == song)
            ended(song);
    }
    m_aborting = false;
}

} // namespace Songs
