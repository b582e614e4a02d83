#include "songs/songfile.h"

#include "common/folders.h"
#include "common/ports.h"
#include "common/shutdown.h"
#include "service/hops.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/filename.h"
#include "songs/origin.h"
#include "songs/partfile.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace ModXmlHttp {

namespace {

// How much of a song Qt may hold before we write it out.
constexpr qint64 readBufferBytes = 256 * 1024;

// Measured as the file system gets the name: QFile writes a lone surrogate as
// U+FFFD (3 bytes) where toUtf8() writes "?".
int utf8Length(QStringView text)
{
    return int(QFile::encodeName(text.toString()).size());
}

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
    Stale, // the server said so, but the file changed meanwhile: ask again in full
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
    // The whole song's length as the answer the part file started with
    // announced it; -1 when it announced none.
    qint64 wholeLength = -1;

    SongTransfer(const Transport &transport, const QString &address_, const QString &path_)
        : address(address_),
          path(path_),
          part(path_, transport.diskMarginBytes, transport.diskMarginPercent)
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
    // A record that holds anything but a plain validator is not sent back.
    if (origin.url == song.address && origin.length == file.size()
        && (!origin.etag.isEmpty() || !origin.lastModified.isEmpty())
        && usableValidator(origin.etag) && usableValidator(origin.lastModified))
        song.existing = origin;
}

// True when a 206 answer is exactly the rest of the body the part file holds
// the start of: from offset to the end of the same length and the same version.
bool isTheRest(const SongTransfer &song, const QNetworkReply *reply, qint64 offset,
               qint64 announced)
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

// True when the file a conditional request asked about is still there, as
// whole as its record says and with the same record: a 304 speaks of that file.
bool stillAsRecorded(const SongTransfer &song)
{
    const QFileInfo file(song.path);
    if (!file.isFile() || file.size() != song.existing.length)
        return false;
    const Origin now = readOrigin(song.path);
    return now.url == song.existing.url && now.length == song.existing.length
        && now.etag == song.existing.etag && now.lastModified == song.existing.lastModified;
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
    if (!song.part.leavesMargin(0))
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
    FinalAnswer answer = getFollowingRedirects(transport, request, QByteArray(), readBufferBytes);
    // Refused before any answer came: each of those reasons comes again on a retry.
    if (!answer.reply)
        return Outcome::Failed;
    // Deleted when this try ends, not later: a pass may run for hours inside
    // one handler, and nothing of a finished try is to outlive it.
    const std::unique_ptr<QNetworkReply> reply = std::move(answer.reply);

    enum class Body { Undecided, Written, Dropped };
    Body body = Body::Undecided;
    int status = 0;
    qint64 base = 0; // bytes of the song before this answer's body
    qint64 total = -1; // this answer's body as announced
    qint64 expected = -1; // a 206's body as its range gives it
    bool overran = false; // a 206 sent more than its range
    qint64 bodyBytes = 0;
    qint64 received = 0;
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
            if (!resuming || !plain || !isTheRest(song, reply.get(), offset, total)) {
                // Another part, another length or another version: nothing of it
                // joins the part file, and the next try asks for the whole song.
                if (resuming)
                    reply->abort();
                return;
            }
            base = offset;
            const ContentRange range = contentRange(reply.get());
            expected = range.last - range.first + 1;
            song.wholeLength = range.total;
            song.answer.etag = validator(reply.get(), "ETag");
            song.answer.lastModified = validator(reply.get(), "Last-Modified");
            const QDateTime modified
                = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
            if (modified.isValid())
                song.answerModified = modified;
        } else if (status >= 200 && status < 300) {
            // The whole song, in a part file of its own: after a range the
            // server ignored or a song that changed, nothing of before is kept.
            if (!song.part.restart()) {
                writeFailed = true;
                return;
            }
            song.answer = Origin();
            song.wholeLength = total;
            song.answer.etag = validator(reply.get(), "ETag");
            song.answer.lastModified = validator(reply.get(), "Last-Modified");
            song.answerModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
        } else {
            return;
        }
        body = Body::Written;
        song.resumable = plain;
        if (!song.part.leavesMargin(total)) {
            diskLow = true;
            reply->abort();
        }
    };
    const auto drain = [&] {
        if (!reply->isOpen())
            return;
        decide();
        if (!reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        bodyBytes += chunk.size();
        // An error page is read and dropped; only a song body reaches the file.
        if (chunk.isEmpty() || body != Body::Written || writeFailed || diskLow || overran)
            return;
        if (expected >= 0 && received + chunk.size() > expected) {
            overran = true;
            reply->abort();
            return;
        }
        switch (song.part.write(chunk, total >= 0 ? total - received : -1)) {
        case PartFile::Write::Done:
            break;
        case PartFile::Write::Failed:
            writeFailed = true;
            reply->abort();
            return;
        case PartFile::Write::DiskLow:
            diskLow = true;
            reply->abort();
            return;
        }
        received += chunk.size();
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

    if (status == 304 && conditional && !wireFailure) {
        if (stillAsRecorded(song))
            return Outcome::UpToDate;
        song.existing = Origin();
        return Outcome::Stale;
    }
    if (writeFailed || diskLow || transport.stopping())
        return Outcome::Failed;
    if (overran
        || (expected >= 0 && body == Body::Written && !wireFailure && received != expected)) {
        // Not the rest it said it was: start over rather than mix.
        song.resumable = false;
        return Outcome::Retryable;
    }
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

    SongTransfer song(transport, address, path);
    readExisting(song);
    for (int attempt = 0;;) {
        if (transport.stopping())
            return Outcome::Failed;
        const Outcome outcome = transferOnce(transport, url, song, onPercent);
        if (outcome == Outcome::Saved || outcome == Outcome::UpToDate)
            return outcome;
        // Asked again at once, in full: that try said nothing about this file.
        if (outcome == Outcome::Stale)
            continue;
        if (outcome == Outcome::Failed || attempt >= transport.retryDelaysMs.size())
            return Outcome::Failed;
        onRetry(attempt + 1);
        pause(transport, transport.retryDelaysMs.at(attempt));
        ++attempt;
    }
}

// True when a file of that name is there, a dangling link included.
bool nameInUse(const QString &path)
{
    struct stat entry;
    return ::lstat(QFile::encodeName(path).constData(), &entry) == 0;
}

} // namespace

QString DownloadPass::claimPath(const QString &folder, const QString &cleanedTitle,
                                const QString &address)
{
    static const QString extension = QStringLiteral(".mp3");
    int &next = m_next[folder + QLatin1Char('/') + cleanedTitle];
    for (int n = std::max(next, 1);; ++n) {
        const QString suffix = n == 1 ? QString() : QStringLiteral(" (%1)").arg(n);
        const int budget = maxFileNameBytes - utf8Length(suffix) - utf8Length(extension);
        const QString path
            = folder + QLatin1Char('/') + cutToUtf8Bytes(cleanedTitle, budget) + suffix + extension;
        if (m_taken.contains(path))
            continue;
        // A numbered name may replace only this song's own file of an earlier pass.
        if (n > 1 && nameInUse(path) && readOrigin(path).url != address)
            continue;
        m_taken.insert(path);
        next = n + 1;
        return path;
    }
}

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
        return outcome == Outcome::Saved || outcome == Outcome::UpToDate;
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
        return outcome != Outcome::Failed;
    } catch (...) {
        return false;
    }
}

} // namespace ModXmlHttp
