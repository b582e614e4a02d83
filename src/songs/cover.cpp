/*
 * Fetches one picture over HTTP and stores it in a folder. start() hands the request to a redirect
 * follower, answered() takes over the final reply, take() drains it into m_bytes, and ended()
 * judges the result and fills m_cover with either the bytes or a failure text. finish() then fixes
 * the outcome through m_finished. The transport is kept by reference, so it must outlive the
 * fetch.
 */
#include "songs/cover.h"

#include "common/shutdown.h"
#include "service/hops.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/folderfile.h"
#include "songs/songtags.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace Songs {

QString Cover::fileName() const
{
    // Whatever is not PNG, empty bytes included, is named cover.jpg.
    return coverMimeType(bytes) == QLatin1String("image/png") ? QStringLiteral("cover.png")
                                                              : QStringLiteral("cover.jpg");
}

CoverFetch::CoverFetch(const Service::Transport &transport, const QString &address)
    : m_transport(transport), m_address(address)
{
    // The follower ends itself on the shutdown; the final answer is ours to end.
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, [this] {
            // abort() emits the reply's finished(), so ended() still runs and the waiting owner
            // gets its answer.
            if (m_reply && !m_finished && !m_reply->isFinished())
                m_reply->abort();
        });
}

CoverFetch::~CoverFetch()
{
    // m_reply is deleted while the QObject base, and with it the connections, still exists;
    // without this the destroyed handler would run in the middle of that.
    if (m_reply)
        m_reply->disconnect(this);
}

void CoverFetch::start()
{
    const QUrl url(m_address);
    if (m_address.isEmpty() || !Service::isWebAddress(url)) {
        m_cover.failure = QStringLiteral("不支持的地址");
        return finish();
    }
    QNetworkRequest request = Service::prepareRequest(m_transport, url);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    m_follower = std::make_unique<Service::RedirectFollower>(m_transport, request);
    connect(m_follower.get(), &Service::RedirectFollower::done, this, &CoverFetch::answered);
    m_follower->start();
}

void CoverFetch::answered()
{
    Service::FinalAnswer answer = m_follower->take();
    if (!answer.reply) {
        m_cover.failure = Service::networkErrorName(answer.error);
        return finish();
    }
    m_reply = std::move(answer.reply);
    QNetworkReply *reply = m_reply.get();
    // A manager that goes first takes its replies with it.
    connect(reply, &QObject::destroyed, this, [this] { (void)m_reply.release(); });
    if (Service::announcedLength(reply) > maxCoverBytes) {
        m_tooLarge = true;
        // The reply's finished() is not connected yet, so ended() has to be called by hand.
        reply->abort();
        return ended();
    }
    connect(reply, &QNetworkReply::readyRead, this, &CoverFetch::take);
    connect(reply, &QNetworkReply::finished, this, &CoverFetch::ended);
    // Bytes, or even the end, may have come before the two connects, and their signals are not
    // repeated. Should ended() have run already, m_finished stops the second call.
    take();
    if (reply->isFinished())
        ended();
}

void CoverFetch::take()
{
    if (m_reply)
        Service::readCapped(m_reply.get(), m_bytes, maxCoverBytes, m_tooLarge);
}

void CoverFetch::ended()
{
    if (m_finished || !m_reply)
        return;
    QNetworkReply *reply = m_reply.get();
    take();
    reply->disconnect(this);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The first match names the failure. Size comes first because an oversized reply was aborted,
    // which would otherwise read as a network error; status comes before format, so an HTML error
    // page is not reported as a wrong image type.
    if (m_tooLarge)
        m_cover.failure = QStringLiteral("图片过大");
    else if (Service::failedOnTheWire(reply, m_bytes.size()))
        m_cover.failure = Service::networkErrorName(reply->error());
    else if (status < 200 || status >= 300)
        m_cover.failure = QStringLiteral("HTTP ") + QString::number(status);
    else if (coverMimeType(m_bytes).isEmpty())
        m_cover.failure = QStringLiteral("不是 JPEG 或 PNG 图片");
    else
        m_cover.bytes = m_bytes;
    m_bytes.clear();
    finish();
}

void CoverFetch::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // Out of the reply's own signals, so the slot may delete this fetch.
    QMetaObject::invokeMethod(this, &CoverFetch::finished, Qt::QueuedConnection);
}

bool saveCover(const Cover &cover, const QString &folder)
{
    // An empty cover counts as not saved and touches no file.
    return !cover.isEmpty()
        && putFolderFile(folder + QLatin1Char('/') + cover.fileName(), cover.bytes);
}

} // namespace Songs
