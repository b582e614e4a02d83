#include "songs/songfile.h"

#include "common/folders.h"
#include "common/ports.h"
#include "common/shutdown.h"
#include "service/hops.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/filename.h"
#include "songs/namepass.h"
#include "songs/origin.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace ModXmlHttp {

namespace {

// How much of a song Qt may hold before we write it out.
constexpr qint64 readBufferBytes = 256 * 1024;
// How much of a song is written between two questions about the disk's room.
constexpr qint64 marginCheckBytes = 1024 * 1024;

// Checked by mode bits as well, since a privileged user may write anywhere.
bool writable(const QString &path)
{
    const QFile::Permissions p = QFileInfo(path).permissions();
    return (p & QFile::WriteUser)
        && (p & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

// How a try or a whole song transfer ended.
enum class Outcome {
    Saved, // the body is under the song's name
    UpToDate, // the server said the file there is current; it was not touched
    Retryable, // another try may succeed
    Failed, // no try will
};

// Failures that another try cannot mend: the address or the peer itself is wrong.
bool failsEveryTime(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolUnknownError:
        return true;
    default:
        return false;
    }
}

// What the process's umask leaves of rw-rw-rw-, as any new file gets. Read
// from /proc rather than by setting the umask and back: the browser's threads
// create files of their own meanwhile.
mode_t newFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return 0666 & ~mode_t(mask);
        }
    }
    return 0644;
}

// True when the disk of the open file fd (or, when there is none, of folder)
// keeps the margin of transport once stillToCome more bytes are written, and
// when the check is off or the disk cannot be asked.
bool leavesMargin(const Transport &transport, int fd, const QString &folder, qint64 stillToCome)
{
    if (transport.diskMarginBytes <= 0 || transport.diskMarginPercent <= 0)
        return true;
    struct statvfs disk;
    const int asked
        = fd >= 0 ? fstatvfs(fd, &disk) : statvfs(QFile::encodeName(folder).constData(), &disk);
    if (asked != 0)
        return true;
    const qint64 size = qint64(disk.f_blocks) * qint64(disk.f_frsize);
    const qint64 available = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    // Some file systems (ramfs, some network ones) report no size at all.
    if (size <= 0)
        return true;
    const qint64 margin
        = std::min<qint64>(transport.diskMarginBytes, size / 100 * transport.diskMarginPercent);
    return available - std::max<qint64>(stillToCome, 0) >= margin;
}

// A song is written under a temporary name in its own folder and renamed over
// its final name only once complete, so a failed transfer never touches a file
// that is already there. The part file lives as long as the song's transfer,
// so a retry can go on where a cut try ended. There is no sync to disk: on a
// large song that stalls the window for hundreds of milliseconds, and the
// rename alone never exposes a partial song under its name.
class PartFile
{
public:
    explicit PartFile(const QString &target) : m_target(target) { }

    bool isOpen() const { return m_temp && m_temp->isOpen(); }
    qint64 size() const { return isOpen() ? m_temp->size() : 0; }
    int handle() const { return isOpen() ? m_temp->handle() : -1; }

    // Opens a new, empty part file, dropping any earlier one.
    bool restart()
    {
        m_temp = std::make_unique<QTemporaryFile>(QFileInfo(m_target).absolutePath()
                                                  + QStringLiteral("/.qingfeng-XXXXXX.part"));
        return m_temp->open();
    }

    qint64 write(const QByteArray &bytes) { return m_temp->write(bytes); }

    bool commit(const Origin &origin, const QDateTime &modified)
    {
        if (!m_temp->flush())
            return false;
        // A replaced song keeps its mode; a new one gets what the umask allows.
        struct stat old;
        const mode_t mode = ::stat(QFile::encodeName(m_target).constData(), &old) == 0
            ? (old.st_mode & 07777)
            : newFileMode();
        fchmod(m_temp->handle(), mode);
        writeOrigin(m_temp->handle(), origin);
        setModificationTime(m_temp->handle(), modified);
        m_temp->close();
        // rename(2) replaces an existing file in one step; QFile::rename would refuse.
        if (std::rename(QFile::encodeName(m_temp->fileName()).constData(),
                        QFile::encodeName(m_target).constData())
            != 0)
            return false;
        m_temp->setAutoRemove(false);
        m_temp.reset();
        return true;
    }

    void cancel() { m_temp.reset(); }

private:
    QString m_target;
    std::unique_ptr<QTemporaryFile> m_temp; // removed with this object unless committed
};

// A strong ETag names one exact body; a weak one may not stand in If-Range.
bool strongTag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

// The first byte a 206 answer holds, from "Content-Range: bytes N-M/T"; -1 when unreadable.
qint64 rangeStart(const QNetworkReply *reply)
{
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return -1;
    const int dash = range.indexOf('-');
    bool ok = false;
    const qint64 start = range.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok && dash > 6 ? start : -1;
}

// One song's transfer over all its tries: where it goes, what the file there
// already is, and what a retry may go on from.
struct SongTransfer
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

    SongTransfer(const QString &address_, const QString &path_)
        : address(address_), path(path_), part(path_)
    { }

    QByteArray ifRange() const
    {
        return strongTag(answer.etag) ? answer.etag : answer.lastModified;
    }
};

// Reads the record of the file at the transfer's path; the file is asked for
// conditionally only when it is whole and came from the same address.
void readExisting(SongTransfer &song)
{
    const QFileInfo file(song.path);
    if (!file.isFile())
        return;
    Origin origin = readOrigin(song.path);
    if (origin.url == song.address && origin.length == file.size()
        && (!origin.etag.isEmpty() || !origin.lastModified.isEmpty()))
        song.existing = origin;
}

Outcome transferOnce(const Transport &transport, const QUrl &url, SongTransfer &song,
                     const std::function<void(int)> &onPercent)
{
    const QFileInfo target(song.path);
    if (!writable(target.absolutePath()) || (target.exists() && !writable(song.path)))
        return Outcome::Failed;

    // A part file is kept for a retry only when the server can be asked for the
    // rest of that same body; otherwise one is made once a song body comes.
    const bool resuming = song.resumable && song.part.size() > 0 && !song.ifRange().isEmpty();
    if (!resuming)
        song.part.cancel();
    if (!leavesMargin(transport, song.part.handle(), target.absolutePath(), 0))
        return Outcome::Failed;
    const qint64 offset = resuming ? song.part.size() : 0;
    const bool conditional = !resuming && !song.existing.isEmpty();

    QNetworkRequest request = prepareRequest(transport, url);
    if (resuming) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
        request.setRawHeader("If-Range", song.ifRange());
    } else if (conditional) {
        if (!song.existing.etag.isEmpty())
            request.setRawHeader("If-None-Match", song.existing.etag);
        if (!song.existing.lastModified.isEmpty())
            request.setRawHeader("If-Modified-Since", song.existing.lastModified);
    }
    HopReply answer = getHopByHop(transport, request, QByteArray(), readBufferBytes);
    if (!answer.reply)
        return transport.stopping() || failsEveryTime(answer.error) ? Outcome::Failed
                                                                    : Outcome::Retryable;
    // Deleted when this try ends, not later: a pass may run for hours inside
    // one handler, and nothing of a finished try is to outlive it.
    const std::unique_ptr<QNetworkReply> reply = std::move(answer.reply);

    enum class Body { Undecided, Written, Dropped };
    Body body = Body::Undecided;
    int status = 0;
    qint64 base = 0; // bytes of the song before this answer's body
    qint64 total = -1; // this answer's body as announced
    qint64 bodyBytes = 0;
    qint64 received = 0;
    qint64 marginCheckedAt = 0;
    bool writeFailed = false;
    bool diskLow = false;
    int lastPercent = -1;

    // What to do with the body is decided once, when the head is there.
    const auto decide = [&] {
        if (body != Body::Undecided)
            return;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid())
            return;
        status = code.toInt();
        total = announcedLength(reply.get());
        body = Body::Dropped;
        const bool plain = bodySentAsIs(reply.get());
        if (status == 206) {
            if (!resuming || !plain || rangeStart(reply.get()) != offset)
                return;
            base = offset;
        } else if (status >= 200 && status < 300) {
            // The whole song, in a part file of its own: after a range the
            // server ignored or a song that changed, nothing of before is kept.
            if (!song.part.restart()) {
                writeFailed = true;
                return;
            }
            song.answer = Origin();
            song.answer.etag = reply->rawHeader("ETag");
            song.answer.lastModified = reply->rawHeader("Last-Modified");
            song.answerModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
        } else {
            return;
        }
        body = Body::Written;
        song.resumable = plain;
        if (!leavesMargin(transport, song.part.handle(), QString(), total)) {
            diskLow = true;
            reply->abort();
        }
    };
    const auto drain = [&] {
        if (!reply->isOpen())
            return;
        decide();
        const QByteArray chunk = reply->readAll();
        bodyBytes += chunk.size();
        // An error page is read and dropped; only a song body reaches the file.
        if (chunk.isEmpty() || body != Body::Written || writeFailed || diskLow)
            return;
        if (song.part.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
            return;
        }
        received += chunk.size();
        // The disk is asked again after every MiB, not every chunk: on a network
        // file system each question is a round trip to the server.
        if (received - marginCheckedAt >= marginCheckBytes) {
            marginCheckedAt = received;
            if (!leavesMargin(transport, song.part.handle(), QString(),
                              total > 0 ? total - received : 0)) {
                diskLow = true;
                reply->abort();
                return;
            }
        }
        if (total <= 0)
            return;
        const int percent = int((base + std::min<qint64>(received, total)) * 100 / (base + total));
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        try {
            onPercent(percent);
        } catch (...) {
            // A progress line that cannot be shown does not stop the song.
        }
    };

    SpeedFloor speedFloor(transport, reply.get(), [&] { return bodyBytes; });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), decide);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);
    // The head, and maybe some of the body, came while the hops were followed.
    drain();

    waitForReply(transport, reply.get());
    speedFloor.stop();
    decide();
    drain();
    reply->disconnect();

    const bool wireFailure = failedOnTheWire(reply.get(), bodyBytes);
    const QNetworkReply::NetworkError error = reply->error();

    if (status == 304 && conditional && !wireFailure)
        return Outcome::UpToDate;
    if (writeFailed || diskLow || transport.stopping())
        return Outcome::Failed;
    if (body == Body::Written && !wireFailure && error == QNetworkReply::NoError) {
        song.answer.url = song.address;
        song.answer.length = song.part.size();
        return song.part.commit(song.answer, song.answerModified) ? Outcome::Saved
                                                                  : Outcome::Failed;
    }
    if (resuming && body == Body::Dropped && status >= 200 && status < 500) {
        // Not the rest asked for (a 206 elsewhere in the song, a 416, ...): the
        // next try asks for the whole song.
        song.resumable = false;
        return Outcome::Retryable;
    }
    if (speedFloor.tripped())
        return Outcome::Retryable;
    if ((wireFailure && !failsEveryTime(error)) || (status >= 500 && status < 600))
        return Outcome::Retryable;
    return Outcome::Failed;
}

void pause(const Transport &transport, int ms)
{
    if (ms <= 0 || transport.stopping())
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (transport.shutdown)
        QObject::connect(transport.shutdown, &Common::Shutdown::requestedNow, &loop,
                         &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

// Saves the body of address under path, retrying failures of the connection
// and of the server. onRetry gets the number of the retry (1, 2, ...) before it starts.
Outcome transferSong(const Transport &transport, const QString &address, const QString &path,
                     const std::function<void(int)> &onPercent,
                     const std::function<void(int)> &onRetry)
{
    // Only the web: a file:, data: or qrc: address is never opened.
    const QUrl url(address);
    if (address.isEmpty() || !isWebAddress(url))
        return Outcome::Failed;
    // No file system takes a NUL in a name, and the system calls would cut the
    // name there, landing on some other file.
    if (path.contains(QChar(0)))
        return Outcome::Failed;

    SongTransfer song(address, path);
    readExisting(song);
    for (int attempt = 0;; ++attempt) {
        if (transport.stopping())
            return Outcome::Failed;
        const Outcome outcome = transferOnce(transport, url, song, onPercent);
        if (outcome == Outcome::Saved || outcome == Outcome::UpToDate)
            return outcome;
        if (outcome == Outcome::Failed || attempt >= transport.retryDelaysMs.size())
            return Outcome::Failed;
        onRetry(attempt + 1);
        pause(transport, transport.retryDelaysMs.at(attempt));
    }
}

} // namespace

bool downloadAlbumSong(const SongContext &context, const QString &url, const QString &albumTitle,
                       const QString &songTitle)
{
    try {
        const QString folder = albumTitle.isEmpty()
            ? context.appFolder
            : Common::albumFolder(context.appFolder, albumTitle);
        const QString path = context.pass.claimPath(folder, cleanFileName(songTitle, false), url);
        // While a retry runs its percentages follow its number, so the line keeps saying it.
        QString text = QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("... ");
        const Outcome outcome = transferSong(
            context.transport, url, path,
            [&](int percent) {
                context.window.setStatus(text + QString::number(percent) + QLatin1Char('%'));
            },
            [&](int retry) {
                text = QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("... 重试 ")
                    + QString::number(retry);
                context.window.setStatus(text);
                text += QLatin1Char(' ');
            });
        const bool saved = outcome == Outcome::Saved || outcome == Outcome::UpToDate;
        context.window.songEnded(path, saved);
        return saved;
    } catch (...) {
        return false;
    }
}

bool downloadLikedSong(const SongContext &context, const QString &url, const QString &songTitle)
{
    try {
        Common::WindowPort &window = context.window;
        const QString line
            = QStringLiteral("DownLoading: ") + songTitle + QStringLiteral("... ...");
        const int key = window.appendLine(line);
        window.setStatus(window.userName() + QStringLiteral(",正在为您下载: ") + songTitle
                         + QStringLiteral(", 还剩") + QString::number(window.albumIdCount() - 1)
                         + QStringLiteral("首."));
        window.selectLastLine();

        const QString cleanedTitle = cleanFileName(songTitle, false);
        const QString path
            = context.pass.claimPath(Common::likedFolder(context.appFolder), cleanedTitle, url);
        Outcome outcome = Outcome::Failed;
        // What the percentages follow: the line, then the number of the retry that runs.
        QString progress = line;
        try {
            outcome = transferSong(
                context.transport, url, path,
                [&](int percent) {
                    window.replaceLine(key,
                                       progress + QLatin1Char(' ') + QString::number(percent)
                                           + QLatin1Char('%'));
                },
                [&](int retry) {
                    progress = line + QStringLiteral(" 重试 ") + QString::number(retry);
                    window.replaceLine(key, progress);
                });
        } catch (...) {
            outcome = Outcome::Failed;
        }
        const QString ending = outcome == Outcome::Saved ? QStringLiteral("... ... 100%")
            : outcome == Outcome::UpToDate               ? QStringLiteral("... ... 已是最新")
                                                         : QStringLiteral("... ... 下载失败");
        window.replaceLine(key, cleanedTitle + ending);
        window.songEnded(path, outcome != Outcome::Failed);
        return outcome != Outcome::Failed;
    } catch (...) {
        return false;
    }
}

} // namespace ModXmlHttp
