#include "songs/songattempt.h"

#include "common/shutdown.h"
#include "service/directlinks.h"
#include "service/hops.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/retrypolicy.h"
#include "songs/songtags.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace Songs {

namespace {

// How much of a song Qt may hold before we write it out: it bounds the memory
// a link faster than the disk takes, and each read frees room with a word to
// Qt's network thread, so on a fast link the room is large enough that the
// reads come seldom.
constexpr qint64 readBufferBytes = 1024 * 1024;
// A slow link hands the body over a few KB at a time, and each read costs a
// write to disk, the counts and their signals, and a word to Qt's network
// thread: so the body is read in pieces of this much, or what is there at the
// end.
constexpr qint64 readPieceBytes = 64 * 1024;
// Bytes that wait for their piece are read after this long, so a slow song's
// progress and its part file still move.
constexpr int pieceWaitMs = 200;

// Checked by mode bits as well, since a privileged user may write anywhere.
bool writable(const QString &path)
{
    const QFile::Permissions p = QFileInfo(path).permissions();
    return (p & QFile::WriteUser)
        && (p & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

// A strong ETag names one exact body; a weak one may not stand in If-Range.
bool strongTag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

// The answer's header name as a validator, or nothing when it is not one
// that may be kept and sent again.
QByteArray validator(const QNetworkReply *reply, const char *name)
{
    const QByteArray value = reply->rawHeader(name);
    return usableValidator(value) ? value : QByteArray();
}

// A 206 answer's "Content-Range: bytes first-last/total"; all -1 when unreadable
// or when the total is not given.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};

ContentRange contentRange(const QNetworkReply *reply)
{
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return ContentRange();
    const QByteArray spec = range.mid(6).trimmed();
    const int dash = spec.indexOf('-');
    const int slash = spec.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return ContentRange();
    bool okFirst = false, okLast = false, okTotal = false;
    ContentRange parsed;
    parsed.first = spec.left(dash).trimmed().toLongLong(&okFirst);
    parsed.last = spec.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&okLast);
    parsed.total = spec.mid(slash + 1).trimmed().toLongLong(&okTotal);
    if (!okFirst || !okLast || !okTotal || parsed.first < 0 || parsed.last < parsed.first)
        return ContentRange();
    return parsed;
}

// True when a 206 answer is exactly the rest of the body the part file holds
// the start of: from offset to the end of the same length and the same version.
bool isTheRest(const SongState &song, const QNetworkReply *reply, qint64 offset, qint64 announced)
{
    const ContentRange range = contentRange(reply);
    if (range.first != offset || range.total <= 0 || range.last != range.total - 1)
        return false;
    if (song.wholeLength >= 0 && range.total != song.wholeLength)
        return false;
    if (announced >= 0 && announced != range.last - range.first + 1)
        return false;
    if (strongTag(song.answer.etag))
        return validator(reply, "ETag") == song.answer.etag;
    return !song.answer.lastModified.isEmpty()
        && validator(reply, "Last-Modified") == song.answer.lastModified;
}

// True when the file is as whole as its record says: of the recorded size,
// or with the recorded audio under tags a user may have edited since.
bool wholeAsRecorded(const QFileInfo &file, const Origin &origin)
{
    return file.size() == origin.length
        || (!origin.audio.isEmpty() && audioMark(file.filePath()) == origin.audio);
}

// True when the file a conditional request asked about is still there, as
// whole as its record says and with the same record: a 304 speaks of that file.
bool stillAsRecorded(const SongState &song)
{
    const QFileInfo file(song.path);
    if (!file.isFile() || !wholeAsRecorded(file, song.existing))
        return false;
    const Origin now = readOrigin(song.path);
    return now.url == song.existing.url && now.length == song.existing.length
        && now.etag == song.existing.etag && now.lastModified == song.existing.lastModified
        && now.audio == song.existing.audio;
}

} // namespace

SongState::SongState(const Service::Transport &transport, const QString &address_,
                     const QString &path_)
    : address(address_),
      path(path_),
      part(path_, transport.diskMarginBytes, transport.diskMarginPercent)
{ }

void SongState::readExisting()
{
    const QFileInfo file(path);
    if (!file.isFile())
        return;
    Origin origin = readOrigin(path);
    // readOrigin takes a record with anything but plain validators for none.
    if (sameSong(origin.url, address) && wholeAsRecorded(file, origin)
        && (!origin.etag.isEmpty() || !origin.lastModified.isEmpty()))
        existing = origin;
}

QByteArray SongState::ifRange() const
{
    return strongTag(answer.etag) ? answer.etag : answer.lastModified;
}

SongAttempt::SongAttempt(const Service::Transport &transport, const QUrl &url, SongState &song)
    : m_transport(transport), m_url(url), m_song(song)
{
    m_pieceWait.setSingleShot(true);
    m_pieceWait.setInterval(pieceWaitMs);
    connect(&m_pieceWait, &QTimer::timeout, this, &SongAttempt::drain);
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, &SongAttempt::stopReply);
}

SongAttempt::~SongAttempt()
{
    if (m_reply)
        m_reply->disconnect(this);
}

void SongAttempt::start()
{
    const QFileInfo target(m_song.path);
    if (!writable(target.absolutePath()) || (target.exists() && !writable(m_song.path)))
        return finish(TryOutcome::Failed, SongDownload::Failure::CannotWrite);

    // A part file is kept for a retry only when the server can be asked for the
    // rest of that same body; otherwise one is made once a song body comes.
    m_resuming = m_song.resumable && m_song.part.size() > 0 && !m_song.ifRange().isEmpty();
    if (!m_resuming)
        m_song.part.cancel();
    if (!m_song.part.leavesMargin(0))
        return finish(TryOutcome::Failed, SongDownload::Failure::DiskFull);
    m_offset = m_resuming ? m_song.part.size() : 0;
    m_conditional = !m_resuming && !m_song.existing.isEmpty();

    QNetworkRequest request = Service::prepareRequest(m_transport, m_url);
    request.setAttribute(Service::songBodyAttribute, true);
    if (m_resuming) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
        request.setRawHeader("If-Range", m_song.ifRange());
    } else if (m_conditional) {
        if (!m_song.existing.etag.isEmpty())
            request.setRawHeader("If-None-Match", m_song.existing.etag);
        if (!m_song.existing.lastModified.isEmpty())
            request.setRawHeader("If-Modified-Since", m_song.existing.lastModified);
    }
    m_phase = Phase::Following;
    m_follower = std::make_unique<Service::RedirectFollower>(m_transport, request, QByteArray(),
                                                             readBufferBytes);
    connect(m_follower.get(), &Service::RedirectFollower::done, this, &SongAttempt::answered);
    m_follower->start();
}

void SongAttempt::abort()
{
    if (isFinished())
        return;
    if (m_follower)
        m_follower->disconnect(this);
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    finish(TryOutcome::Failed, SongDownload::Failure::Stopped);
}

void SongAttempt::stopReply()
{
    if (m_reply && !isFinished())
        m_reply->abort();
}

void SongAttempt::answered()
{
    if (isFinished())
        return;
    Service::FinalAnswer answer = m_follower->take();
    if (!answer.reply) {
        TryEnd end;
        end.refused = true;
        return finish(judgeTry(end) == TryVerdict::Fail ? TryOutcome::Failed
                                                        : TryOutcome::Retryable,
                      SongDownload::Failure::Network);
    }
    m_phase = Phase::Receiving;
    m_reply = std::move(answer.reply);
    // What came counts for the floor, read yet or not.
    m_floor = std::make_unique<Service::SpeedFloor>(m_transport, m_reply.get(), [this] {
        return m_bodyBytes + (m_reply && m_reply->isOpen() ? m_reply->bytesAvailable() : 0);
    });
    connect(m_reply.get(), &QNetworkReply::metaDataChanged, this, &SongAttempt::decide);
    connect(m_reply.get(), &QNetworkReply::readyRead, this, &SongAttempt::arrived);
    connect(m_reply.get(), &QNetworkReply::finished, this, &SongAttempt::ended);
    if (m_transport.stopping())
        m_reply->abort();
    // The head, and maybe some of the body, came while the hops were followed.
    drain();
    if (m_reply->isFinished())
        ended();
}

void SongAttempt::decide()
{
    if (m_body != Body::Undecided)
        return;
    QNetworkReply *reply = m_reply.get();
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid())
        return;
    m_status = code.toInt();
    m_total = Service::announcedLength(reply);
    m_body = Body::Dropped;
    const bool plain = Service::bodySentAsIs(reply);
    if (m_status == 206) {
        if (!m_resuming || !plain || !isTheRest(m_song, reply, m_offset, m_total)) {
            // Another part, another length or another version: nothing of it
            // joins the part file, and the next try asks for the whole song.
            if (m_resuming)
                reply->abort();
            return;
        }
        m_base = m_offset;
        const ContentRange range = contentRange(reply);
        m_expected = range.last - range.first + 1;
        m_song.wholeLength = range.total;
        m_song.answer.etag = validator(reply, "ETag");
        m_song.answer.lastModified = validator(reply, "Last-Modified");
        const QDateTime modified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
        if (modified.isValid())
            m_song.answerModified = modified;
    } else if (m_status >= 200 && m_status < 300) {
        // The whole song, in a part file of its own: after a range the
        // server ignored or a song that changed, nothing of before is kept.
        if (!m_song.part.restart()) {
            m_writeFailed = true;
            return;
        }
        m_song.answer = Origin();
        m_song.wholeLength = m_total;
        m_song.answer.etag = validator(reply, "ETag");
        m_song.answer.lastModified = validator(reply, "Last-Modified");
        m_song.answerModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    } else {
        return;
    }
    m_body = Body::Written;
    m_song.resumable = plain;
    if (!m_song.part.leavesMargin(m_total)) {
        m_diskLow = true;
        reply->abort();
    }
}

void SongAttempt::arrived()
{
    // Per chunk only this: the rest waits for a piece, the timer or the end.
    const QNetworkReply *reply = m_reply.get();
    if (reply && reply->bytesAvailable() < readPieceBytes && !reply->isFinished()) {
        if (!m_pieceWait.isActive())
            m_pieceWait.start();
        return;
    }
    drain();
}

void SongAttempt::drain()
{
    m_pieceWait.stop();
    QNetworkReply *reply = m_reply.get();
    if (!reply || !reply->isOpen())
        return;
    decide();
    if (!reply->isOpen())
        return;
    // One read of what is there: readAll() would ask once more for nothing.
    const QByteArray chunk = reply->read(reply->bytesAvailable());
    m_bodyBytes += chunk.size();
    // An error page is read and dropped; only a song body reaches the file.
    if (chunk.isEmpty() || m_body != Body::Written || m_writeFailed || m_diskLow || m_overran)
        return;
    if (m_expected >= 0 && m_received + chunk.size() > m_expected) {
        m_overran = true;
        reply->abort();
        return;
    }
    switch (m_song.part.write(chunk, m_total >= 0 ? m_total - m_received : -1)) {
    case PartFile::Write::Done:
        break;
    case PartFile::Write::Failed:
        m_writeFailed = true;
        reply->abort();
        return;
    case PartFile::Write::DiskLow:
        m_diskLow = true;
        reply->abort();
        return;
    }
    m_received += chunk.size();
    emit bytesWritten(chunk.size());
    // A listener may have ended the try (a stop) while it was told.
    if (isFinished() || m_total <= 0)
        return;
    const int percent
        = int((m_base + std::min<qint64>(m_received, m_total)) * 100 / (m_base + m_total));
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    emit progress(percent);
}

void SongAttempt::ended()
{
    if (isFinished() || !m_reply)
        return;
    QNetworkReply *reply = m_reply.get();
    m_floor->stop();
    decide();
    drain();
    // The last bytes' listeners may have ended it already (a stop): that stands.
    if (isFinished())
        return;
    reply->disconnect(this);

    TryEnd end;
    end.stopping = m_transport.stopping();
    end.cannotWrite = m_writeFailed || m_diskLow;
    end.status = m_status;
    end.conditional = m_conditional;
    end.resuming = m_resuming;
    end.bodyKept = m_body == Body::Written;
    end.wireFailure = Service::failedOnTheWire(reply, m_bodyBytes);
    end.error = reply->error();
    end.notTheRest = m_overran
        || (m_expected >= 0 && end.bodyKept && !end.wireFailure && m_received != m_expected);
    end.tooSlow = m_floor->tripped();
    if (m_status == 429 || m_status == 503)
        end.retryAfterMs
            = Songs::retryAfterMs(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc());

    const TryVerdict verdict = judgeTry(end);
    if (verdict == TryVerdict::Retry) {
        m_retryAfterMs = end.retryAfterMs;
        m_serverBusy = m_status == 429 || end.retryAfterMs >= 0;
    }
    switch (verdict) {
    case TryVerdict::NotModified:
        if (stillAsRecorded(m_song)) {
            // The same song under a new token: the record follows the address.
            if (m_song.existing.url != m_song.address) {
                Origin moved = m_song.existing;
                moved.url = m_song.address;
                rerecordOrigin(m_song.path, moved);
            }
            return finish(TryOutcome::UpToDate);
        }
        m_song.existing = Origin();
        return finish(TryOutcome::Stale);
    case TryVerdict::Complete:
        m_song.answer.url = m_song.address;
        if (!m_song.part.flush()
            || (m_song.beforeCommit && !m_song.beforeCommit(m_song.part.handle())))
            return finish(TryOutcome::Failed,
                          m_song.part.outOfRoom() ? SongDownload::Failure::DiskFull
                                                  : SongDownload::Failure::CannotWrite);
        m_song.answer.length = m_song.part.size();
        m_song.answer.audio = audioMark(m_song.part.handle());
        if (m_song.part.commit(m_song.answer, m_song.answerModified))
            return finish(TryOutcome::Saved);
        return finish(TryOutcome::Failed,
                      m_song.part.outOfRoom() ? SongDownload::Failure::DiskFull
                                              : SongDownload::Failure::CannotWrite);
    case TryVerdict::StartOver:
        m_song.resumable = false;
        return finish(TryOutcome::Retryable, cause());
    case TryVerdict::Retry:
        return finish(TryOutcome::Retryable, cause());
    case TryVerdict::Fail:
        return finish(TryOutcome::Failed, cause());
    }
}

SongDownload::Failure SongAttempt::cause() const
{
    if (m_diskLow || (m_writeFailed && m_song.part.outOfRoom()))
        return SongDownload::Failure::DiskFull;
    if (m_writeFailed)
        return SongDownload::Failure::CannotWrite;
    if (m_transport.stopping())
        return SongDownload::Failure::Stopped;
    if (m_status >= 400)
        return SongDownload::Failure::Http;
    return SongDownload::Failure::Network;
}

void SongAttempt::finish(TryOutcome outcome, SongDownload::Failure failure)
{
    m_pieceWait.stop();
    m_failure = failure;
    if (m_floor)
        m_floor->stop();
    m_outcome = outcome;
    m_phase = Phase::Done;
    emit finished();
}

} // namespace Songs
