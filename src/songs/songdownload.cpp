#include "songs/songdownload.h"

#include "common/shutdown.h"
#include "service/hops.h"
#include "service/transport.h"
#include "songs/songattempt.h"

#include <algorithm>

namespace Songs {

SongDownload::SongDownload(const Service::Transport &transport, const QString &address,
                           const QString &path)
    : m_transport(transport),
      m_address(address),
      m_url(address),
      m_song(std::make_unique<SongState>(transport, address, path))
{
    m_pause.setSingleShot(true);
    // A coarse timer may fire a little early, and a server that said when to
    // come back is not to be asked before.
    m_pause.setTimerType(Qt::PreciseTimer);
    connect(&m_pause, &QTimer::timeout, this, &SongDownload::nextTry);
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, [this] {
            if (m_pause.isActive())
                finish(Result::Failed, Failure::Stopped);
        });
}

SongDownload::~SongDownload() = default;

qint64 SongDownload::announcedLength() const
{
    return m_song->wholeLength;
}

void SongDownload::setBeforeCommit(std::function<bool(int fd)> beforeCommit)
{
    m_song->beforeCommit = std::move(beforeCommit);
}

void SongDownload::start()
{
    // Only the web: a file:, data: or qrc: address is never opened.
    if (m_address.isEmpty() || !Service::isWebAddress(m_url))
        return finish(Result::Failed, Failure::Network);
    // No file system takes a NUL in a name, and the system calls would cut the
    // name there, landing on some other file.
    if (m_song->path.contains(QChar(0)))
        return finish(Result::Failed, Failure::CannotWrite);
    m_song->readExisting();
    nextTry();
}

void SongDownload::abort()
{
    if (m_finished)
        return;
    m_aborting = true;
    if (m_attempt)
        m_attempt->abort();
    if (!m_finished)
        finish(Result::Failed, Failure::Stopped);
}

void SongDownload::nextTry()
{
    // The try before goes here, out of its reply's signals.
    m_attempt.reset();
    if (m_finished)
        return;
    if (m_transport.stopping())
        return finish(Result::Failed, Failure::Stopped);
    if (m_manager) {
        // A copy per try, so it follows what the transport is now.
        m_tries = std::make_unique<Service::Transport>(m_transport);
        m_tries->manager = m_manager;
    }
    m_attempt = std::make_unique<SongAttempt>(m_tries ? *m_tries : m_transport, m_url, *m_song);
    connect(m_attempt.get(), &SongAttempt::progress, this, &SongDownload::progress);
    connect(m_attempt.get(), &SongAttempt::bytesWritten, this, &SongDownload::bytesArrived);
    connect(m_attempt.get(), &SongAttempt::finished, this, &SongDownload::tryEnded);
    m_attempt->start();
}

void SongDownload::tryEnded()
{
    if (m_finished)
        return;
    if (m_aborting)
        return finish(Result::Failed, Failure::Stopped);
    const TryOutcome outcome = m_attempt->outcome();
    if ((outcome == TryOutcome::Stale || outcome == TryOutcome::Retryable)
        && m_transport.stopping())
        return finish(Result::Failed, Failure::Stopped);
    switch (outcome) {
    case TryOutcome::Saved:
        return finish(Result::Saved);
    case TryOutcome::UpToDate:
        return finish(Result::UpToDate);
    case TryOutcome::Stale:
        // Asked again at once, in full: that try said nothing about this file.
        m_pause.start(0);
        return;
    case TryOutcome::Failed:
        return finish(Result::Failed, m_attempt->failure());
    case TryOutcome::Retryable:
        break;
    }
    if (m_retries >= m_transport.retryDelaysMs.size())
        return finish(Result::Failed, m_attempt->failure());
    const int askedFor = m_attempt->retryAfterMs();
    const int delay = askedFor >= 0 ? askedFor : m_transport.retryDelaysMs.at(m_retries);
    ++m_retries;
    if (m_attempt->serverBusy())
        emit throttled();
    if (m_finished)
        return;
    emit retrying(m_retries);
    if (!m_finished)
        m_pause.start(std::max(0, delay));
}

void SongDownload::finish(Result result, Failure failure)
{
    if (m_finished)
        return;
    m_failure = result == Result::Failed ? (failure == Failure::None ? Failure::Network : failure)
                                         : Failure::None;
    m_pause.stop();
    if (result == Result::Failed)
        m_song->part.cancel();
    m_finished = true;
    m_result = result;
    emit finished();
}

} // namespace Songs
