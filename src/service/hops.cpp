#include "service/hops.h"

#include "common/shutdown.h"
#include "service/transport.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>

namespace ModXmlHttp {

namespace {

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

bool isCredential(const QByteArray &header)
{
    return header.compare("Cookie", Qt::CaseInsensitive) == 0
        || header.compare("Authorization", Qt::CaseInsensitive) == 0
        || header.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0;
}

bool isRedirect(int status)
{
    // 300 and 304 are final answers: neither asks to go elsewhere.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasHeaders(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Qt 6.4 stops at its limit of header fields (100) without an error: the
// reply gets its status and not one header, and since the body's length went
// with the rest it waits for a connection close that a kept-alive server never
// sends, until the inactivity time-out. A reply still open with a status and
// no header at all is taken for that.
bool headLost(const QNetworkReply *reply)
{
    return hasHeaders(reply) && !reply->isFinished() && reply->rawHeaderList().isEmpty();
}

// Returns once reply has finished or, when headersEnough, once its headers
// arrived; aborts it when the program shuts down meanwhile.
void waitFor(const Transport &transport, QNetworkReply *reply, bool headersEnough)
{
    const auto done = [&] {
        return reply->isFinished() || (headersEnough && hasHeaders(reply));
    };
    if (done())
        return;
    if (transport.stopping()) {
        reply->abort();
        return;
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (headersEnough)
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
    if (transport.shutdown)
        QObject::connect(transport.shutdown, &Common::Shutdown::requestedNow, &loop,
                         &QEventLoop::quit);
    while (!done() && !transport.stopping())
        loop.exec();
    if (!done())
        reply->abort();
}

FinalAnswer refused(QNetworkReply::NetworkError error, const QString &text, const QUrl &url)
{
    FinalAnswer result;
    result.error = error;
    result.errorText = text;
    result.url = url;
    return result;
}

} // namespace

bool isWebAddress(const QUrl &url)
{
    // Anything else (file:, ftp:, data:, ...) Qt would open as well.
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QNetworkRequest prepareRequest(const Transport &transport, const QUrl &url)
{
    QNetworkRequest request(url);
    // Qt's own redirect following keeps the first request's Cookie header for
    // every later host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transport.inactivityTimeoutMs);
    // Qt's own check on compressed bodies stops handing out a highly packed one
    // after 10 MiB without ending the reply: a playlist then reads as empty, an
    // endless one is buffered until memory runs out. The program bounds what it
    // reads itself (the text cap, the disk margin), after decompression.
    request.setDecompressedSafetyCheckThreshold(-1);
    return request;
}

void waitForReply(const Transport &transport, QNetworkReply *reply)
{
    waitFor(transport, reply, false);
}

SpeedFloor::SpeedFloor(const Transport &transport, QNetworkReply *reply,
                       std::function<qint64()> counted)
{
    if (transport.speedFloorBytesPerSecond <= 0 || transport.speedFloorWindowMs <= 0)
        return;
    const int steps = 10;
    const qint64 floorBytes
        = qint64(transport.speedFloorBytesPerSecond) * transport.speedFloorWindowMs / 1000;
    m_timer.setInterval(std::max(1, transport.speedFloorWindowMs / steps));
    QObject::connect(&m_timer, &QTimer::timeout, reply, [this, reply, counted, steps, floorBytes] {
        const qint64 bytes = counted();
        m_bytesAtStep << bytes;
        if (m_bytesAtStep.size() > steps + 1)
            m_bytesAtStep.removeFirst();
        if (m_bytesAtStep.size() == steps + 1 && bytes - m_bytesAtStep.first() < floorBytes) {
            m_tripped = true;
            reply->abort();
        }
    });
    m_bytesAtStep << counted();
    m_timer.start();
}

FinalAnswer getFollowingRedirects(const Transport &transport, const QNetworkRequest &request,
                                  const QByteArray &body, qint64 readBufferBytes)
{
    const QUrl first = request.url();
    QNetworkRequest hop = request;
    hop.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    QByteArray hopBody = body;
    for (int redirects = 0;; ++redirects) {
        const QUrl url = hop.url();
        if (!isWebAddress(url))
            return refused(QNetworkReply::ProtocolUnknownError,
                           QStringLiteral("Unsupported scheme"), url);
        if (transport.stopping())
            return refused(QNetworkReply::OperationCanceledError,
                           QStringLiteral("Operation canceled"), url);

        std::unique_ptr<QNetworkReply> reply(
            hopBody.isEmpty() ? transport.manager->get(hop)
                              : transport.manager->sendCustomRequest(hop, "GET", hopBody));
        if (readBufferBytes > 0)
            reply->setReadBufferSize(readBufferBytes);
        waitFor(transport, reply.get(), true);
        if (headLost(reply.get())) {
            reply->disconnect();
            reply->abort();
            return refused(QNetworkReply::ProtocolFailure,
                           QStringLiteral("answer head unreadable (more header fields than the "
                                          "HTTP layer reads)"),
                           url);
        }

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = reply->rawHeader("Location").trimmed();
        if (!isRedirect(status) || location.isEmpty()) {
            FinalAnswer result;
            result.url = url;
            result.reply = std::move(reply);
            return result;
        }
        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        reply->disconnect();
        reply.reset();

        if (redirects >= maxRedirects)
            return refused(QNetworkReply::TooManyRedirectsError,
                           QStringLiteral("Too many redirects"), target);
        if (!isWebAddress(target))
            return refused(QNetworkReply::ProtocolUnknownError,
                           QStringLiteral("Redirect to an unsupported scheme"), target);
        if (url.scheme().toLower() == QLatin1String("https")
            && target.scheme().toLower() == QLatin1String("http"))
            return refused(QNetworkReply::InsecureRedirectError,
                           QStringLiteral("Insecure redirect from https to http"), target);

        QNetworkRequest next = prepareRequest(transport, target);
        const bool keepCredentials = sameOrigin(first, target);
        const QList<QByteArray> names = request.rawHeaderList();
        for (const QByteArray &name : names) {
            if (keepCredentials || !isCredential(name))
                next.setRawHeader(name, request.rawHeader(name));
        }
        if (status == 301 || status == 302 || status == 303)
            hopBody.clear();
        next.setTransferTimeout(request.transferTimeout());
        hop = next;
    }
}

} // namespace ModXmlHttp
