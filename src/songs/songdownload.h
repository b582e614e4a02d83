#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace Service {
struct Transport;
} // namespace Service

namespace Songs {

struct SongState;
class SongAttempt;

// One song's whole transfer: its tries, the pauses between them and the
// resume of a cut one, driven by signals and timers. Failures of the
// connection and of the server are tried again after transport.retryDelaysMs.
// Emits progress() as the bytes come, retrying() before each retry (1, 2, ...),
// throttled() when the server said it is busy (a 429, or a 503 that said when
// to come back; that retry then waits as long as asked, else the usual pause),
// and finished() once. Not to be deleted from inside a slot of its own signals.
class SongDownload : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Saved, // the body is under the song's name
        UpToDate, // the file there is current and was not touched
        Failed,
    };

    // Why a song failed.
    enum class Failure {
        None, // it did not
        Network, // no whole answer came (after the retries), or its address is not the web's
        Http, // the server answered with an error
        DiskFull, // the disk had no room for it (or its margin would not hold)
        CannotWrite, // the folder or the file cannot be written
        Stopped, // the program stopped it
    };

    SongDownload(const Service::Transport &transport, const QString &address, const QString &path);
    ~SongDownload() override;

    // Runs on the whole part file before it replaces the song (tags it, say);
    // false fails the song and leaves the file there as it was.
    void setBeforeCommit(std::function<bool(int fd)> beforeCommit);

    // The manager its tries go out on in place of the transport's (null: the
    // transport's); set before start().
    void setManager(QNetworkAccessManager *manager) { m_manager = manager; }
    const QUrl &url() const { return m_url; }

    // May finish at once (an address that is not the web's, the shutdown, ...).
    void start();
    // Ends it at once as failed; the part file goes.
    void abort();

    bool isFinished() const { return m_finished; }
    Result result() const { return m_result; }
    // The whole song's length as its answer announced it; -1 until one did.
    qint64 announcedLength() const;
    Failure failure() const { return m_failure; }

signals:
    void progress(int percent);
    // count more bytes of the song arrived (a retry that starts over counts again).
    void bytesArrived(qint64 count);
    void retrying(int retry);
    // The server is busy: a retry waits as long as it asked.
    void throttled();
    void finished();

private:
    void nextTry();
    void tryEnded();
    void finish(Result result, Failure failure = Failure::None);

    const Service::Transport &m_transport;
    // What the tries go out with: the transport on m_manager, when set.
    std::unique_ptr<Service::Transport> m_tries;
    QNetworkAccessManager *m_manager = nullptr;
    const QString m_address;
    const QUrl m_url;
    std::unique_ptr<SongState> m_song;
    std::unique_ptr<SongAttempt> m_attempt;
    QTimer m_pause;
    int m_retries = 0;
    bool m_aborting = false;
    bool m_finished = false;
    Result m_result = Result::Failed;
    Failure m_failure = Failure::None;
};

} // namespace Songs
