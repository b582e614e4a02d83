#pragma once

#include "songs/origin.h"
#include "songs/partfile.h"
#include "songs/songdownload.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;

namespace Service {
struct Transport;
class RedirectFollower;
class SpeedFloor;
} // namespace Service

namespace Songs {

// One song's transfer over all its tries: where it goes, what the file there
// already is, and what a retry may go on from.
struct SongState
{
    QString address;
    QString path;
    PartFile part;
    // Validators of the file there, when it is whole and from this address:
    // the first try asks whether it changed.
    Origin existing;
    // Validators of the answer whose body the part file holds.
    Origin answer;
    QDateTime answerModified;
    // True while the part file holds the start of an answer a retry may resume.
    bool resumable = false;
    // The whole song's length as the answer the part file started with
    // announced it; -1 when it announced none.
    qint64 wholeLength = -1;
    // Runs on the whole part file (its descriptor) before it replaces the
    // song; false fails the song and leaves the file there as it was.
    std::function<bool(int fd)> beforeCommit;

    SongState(const Service::Transport &transport, const QString &address, const QString &path);

    // Reads the record of the file at path; the file is asked for
    // conditionally only when it is whole, came from the same address and its
    // validators are plain data.
    void readExisting();
    // What If-Range names: the strong ETag, else the Last-Modified.
    QByteArray ifRange() const;
};

// How one try ended.
enum class TryOutcome {
    Saved, // the body is under the song's name
    UpToDate, // the server said the file there is current; it was not touched
    Stale, // the server said so, but the file changed meanwhile: ask again in full
    Retryable, // another try may succeed
    Failed, // no try will
};

// One try of a song: one request (its redirects followed) and its answer
// written into the song's part file, driven by the replies' signals. Emits
// progress() as the bytes come and finished() once; the reply is deleted with
// the attempt. Not to be deleted from inside a slot of its own signals.
class SongAttempt : public QObject
{
    Q_OBJECT
public:
    SongAttempt(const Service::Transport &transport, const QUrl &url, SongState &song);
    ~SongAttempt() override;

    // May finish at once (the file cannot be written, the disk is low, ...).
    void start();
    // Ends it at once as failed.
    void abort();

    bool isFinished() const { return m_phase == Phase::Done; }
    TryOutcome outcome() const { return m_outcome; }
    // Why the try failed or is to be retried; None when it neither did nor is.
    SongDownload::Failure failure() const { return m_failure; }
    // How long the server asked to wait before a retry (a 429 or 503 with
    // Retry-After); -1 when it did not.
    int retryAfterMs() const { return m_retryAfterMs; }
    // True when the try is to be retried because the server said it is busy:
    // a 429, or a 503 that said when to come back.
    bool serverBusy() const { return m_serverBusy; }

signals:
    void progress(int percent);
    // count more bytes of the song went into its part file.
    void bytesWritten(qint64 count);
    void finished();

private:
    enum class Phase { Idle, Following, Receiving, Done };
    // What becomes of the answer's body, decided once its head is there.
    enum class Body { Undecided, Written, Dropped };

    void answered();
    void decide();
    // Some of the body came: read when a piece is there, or soon.
    void arrived();
    void drain();
    void ended();
    void finish(TryOutcome outcome, SongDownload::Failure failure = SongDownload::Failure::None);
    // Why a try that ended as this one did failed.
    SongDownload::Failure cause() const;
    void stopReply();

    const Service::Transport &m_transport;
    const QUrl m_url;
    SongState &m_song;
    Phase m_phase = Phase::Idle;
    Body m_body = Body::Undecided;
    TryOutcome m_outcome = TryOutcome::Failed;
    SongDownload::Failure m_failure = SongDownload::Failure::None;

    bool m_resuming = false;
    bool m_conditional = false;
    qint64 m_offset = 0; // where the rest asked for starts
    std::unique_ptr<Service::RedirectFollower> m_follower;
    std::unique_ptr<QNetworkReply> m_reply;
    std::unique_ptr<Service::SpeedFloor> m_floor;

    int m_status = 0;
    qint64 m_base = 0; // bytes of the song before this answer's body
    qint64 m_total = -1; // this answer's body as announced
    qint64 m_expected = -1; // a 206's body as its range gives it
    bool m_overran = false; // a 206 sent more than its range
    qint64 m_bodyBytes = 0; // read, kept or not
    qint64 m_received = 0; // written to the part file
    bool m_writeFailed = false;
    bool m_diskLow = false;
    int m_lastPercent = -1;
    int m_retryAfterMs = -1;
    bool m_serverBusy = false;
    QTimer m_pieceWait; // bytes wait for their piece
};

} // namespace Songs
