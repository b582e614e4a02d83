#include "songs/songfile.h"

#include "common/folders.h"
#include "common/ports.h"
#include "common/shutdown.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/filename.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>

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

enum class Outcome { Saved, Retryable, Failed };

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

// A song is written under a temporary name in its own folder and renamed over
// its final name only once complete, so a failed transfer never touches a file
// that is already there. There is no sync to disk: on a large song that stalls
// the window for hundreds of milliseconds, and the rename alone never exposes
// a partial song under its name.
class PartFile
{
public:
    explicit PartFile(const QString &target)
        : m_target(target),
          m_temp(QFileInfo(target).absolutePath() + QStringLiteral("/.qingfeng-XXXXXX.part"))
    {
    }

    bool open() { return m_temp.open(); }
    qint64 write(const QByteArray &bytes) { return m_temp.write(bytes); }

    bool commit()
    {
        if (!m_temp.flush())
            return false;
        const QFileInfo old(m_target);
        const QFile::Permissions permissions = old.exists()
            ? old.permissions()
            : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        m_temp.setPermissions(permissions);
        m_temp.close();
        // rename(2) replaces an existing file in one step; QFile::rename would refuse.
        if (std::rename(QFile::encodeName(m_temp.fileName()).constData(),
                        QFile::encodeName(m_target).constData())
            != 0)
            return false;
        m_temp.setAutoRemove(false);
        return true;
    }

    void cancel() { m_temp.remove(); }

private:
    QString m_target;
    QTemporaryFile m_temp; // removed with this object unless committed
};

Outcome transferOnce(const Transport &transport, const QUrl &url, const QString &path,
                     const std::function<void(int)> &onPercent)
{
    const QFileInfo target(path);
    if (!writable(target.absolutePath()) || (target.exists() && !writable(path)))
        return Outcome::Failed;

    PartFile file(path);
    if (!file.open())
        return Outcome::Failed;

    HopReply answer
        = getHopByHop(transport, prepareRequest(transport, url), QByteArray(), readBufferBytes);
    if (!answer.reply) {
        file.cancel();
        return transport.stopping() || failsEveryTime(answer.error) ? Outcome::Failed
                                                                    : Outcome::Retryable;
    }
    QNetworkReply *reply = answer.reply.get();
    int status = 0;
    qint64 total = -1;
    qint64 bodyBytes = 0;
    qint64 received = 0;
    bool writeFailed = false;
    int lastPercent = -1;

    const auto readHead = [&] {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        total = announcedLength(reply);
    };
    const auto drain = [&] {
        if (!reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        bodyBytes += chunk.size();
        // An error page is read and dropped; only a song body reaches the file.
        if (chunk.isEmpty() || status < 200 || status >= 300 || writeFailed)
            return;
        if (file.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
            return;
        }
        received += chunk.size();
        if (total <= 0)
            return;
        const int percent = int(std::min<qint64>(received, total) * 100 / total);
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        try {
            onPercent(percent);
        } catch (...) {
            // A progress line that cannot be shown does not stop the song.
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, readHead);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    readHead();
    drain();

    waitForReply(transport, reply);
    readHead();
    drain();
    reply->disconnect();

    const bool wireFailure = failedOnTheWire(reply, bodyBytes);
    const QNetworkReply::NetworkError error = reply->error();
    const bool complete
        = !wireFailure && error == QNetworkReply::NoError && status >= 200 && status < 300;

    if (complete && !writeFailed && !transport.stopping())
        return file.commit() ? Outcome::Saved : Outcome::Failed;
    file.cancel();
    if (writeFailed || transport.stopping())
        return Outcome::Failed;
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

// Saves the body of url under path, retrying failures of the connection and of
// the server. onRetry gets the number of the retry (1, 2, ...) before it starts.
bool transferSong(const Transport &transport, const QString &address, const QString &path,
                  const std::function<void(int)> &onPercent,
                  const std::function<void(int)> &onRetry)
{
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    if (address.isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    // No file system takes a NUL in a name, and the system calls would cut the
    // name there, landing on some other file.
    if (path.contains(QChar(0)))
        return false;

    for (int attempt = 0;; ++attempt) {
        if (transport.stopping())
            return false;
        const Outcome outcome = transferOnce(transport, url, path, onPercent);
        if (outcome == Outcome::Saved)
            return true;
        if (outcome == Outcome::Failed || attempt >= transport.retryDelaysMs.size())
            return false;
        onRetry(attempt + 1);
        pause(transport, transport.retryDelaysMs.at(attempt));
    }
}

} // namespace

QString DownloadPass::claimPath(const QString &folder, const QString &cleanedTitle)
{
    static const QString extension = QStringLiteral(".mp3");
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? QString() : QStringLiteral(" (%1)").arg(n);
        const int budget = maxFileNameBytes - utf8Length(suffix) - utf8Length(extension);
        const QString path
            = folder + QLatin1Char('/') + cutToUtf8Bytes(cleanedTitle, budget) + suffix + extension;
        if (!m_taken.contains(path)) {
            m_taken.insert(path);
            return path;
        }
    }
}

bool downloadAlbumSong(const SongContext &context, const QString &url, const QString &albumTitle,
                       const QString &songTitle)
{
    try {
        const QString folder = albumTitle.isEmpty()
            ? context.appFolder
            : Common::albumFolder(context.appFolder, albumTitle);
        const QString path = context.pass.claimPath(folder, cleanFileName(songTitle, false));
        return transferSong(
            context.transport, url, path,
            [&](int percent) {
                context.window.setStatus(QStringLiteral("正在下载曲目:  ") + songTitle
                                         + QStringLiteral("... ") + QString::number(percent)
                                         + QLatin1Char('%'));
            },
            [](int) {});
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
            = context.pass.claimPath(Common::likedFolder(context.appFolder), cleanedTitle);
        bool saved = false;
        try {
            saved = transferSong(
                context.transport, url, path,
                [&](int percent) {
                    window.replaceLine(
                        key, line + QLatin1Char(' ') + QString::number(percent) + QLatin1Char('%'));
                },
                [&](int retry) {
                    window.replaceLine(key,
                                       line + QStringLiteral(" 重试 ") + QString::number(retry));
                });
        } catch (...) {
            saved = false;
        }
        window.replaceLine(
            key,
            cleanedTitle
                + (saved ? QStringLiteral("... ... 100%") : QStringLiteral("... ... 下载失败")));
        return saved;
    } catch (...) {
        return false;
    }
}

} // namespace ModXmlHttp
