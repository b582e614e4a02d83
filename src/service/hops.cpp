#include "service/hops.h"

#include "common/shutdown.h"
#include "service/directlinks.h"
#include "service/directreply.h"
#include "service/transport.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace Service {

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
// sends, until the inactivity time-out. A reply of Qt's still open with a
// status and no header at all is taken for that (the program's own
// connections read any number of fields).
bool headLost(const QNetworkReply *reply)
{
    return !qobject_cast<const DirectReply *>(reply) && hasHeaders(reply) && !reply->isFinished()
        && reply->rawHeaderList().isEmpty();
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

SpeedFloor::SpeedFloor(const Transport &transport, QNetworkReply *reply,
                       std::function<qint64()> counted)
{
    if (transport.speedFloorBytesPerSecond <= 0 || transport.speedFloorWindowMs <= 0)
        return;
    constexpr int steps = 10;
    const qint64 floorBytes
        = qint64(transport.speedFloorBytesPerSecond) * transport.speedFloorWindowMs / 1000;
    m_timer.setInterval(std::max(1, transport.speedFloorWindowMs / steps));
    QObject::connect(&m_timer, &QTimer::timeout, reply, [this, reply, counted, floorBytes] {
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

RedirectFollower::RedirectFollower(const Transport &transport, const QNetworkRequest &request,
                                   const QByteArray &body, qint64 readBufferBytes)
    : m_transport(transport),
      m_first(request),
      m_hop(request),
      m_body(body),
      m_readBufferBytes(readBufferBytes)
{
    m_hop.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, [this] { stop(); });
}

RedirectFollower::~RedirectFollower()
{
    if (m_reply)
        m_reply->disconnect(this);
}

void RedirectFollower::start()
{
    sendHop();
}

void RedirectFollower::stop()
{
    if (m_done)
        return;
    // A reply still on its way finishes with the cancel as its error, the
    // final answer a caller then reads.
    if (m_reply)
        m_reply->abort();
    if (!m_done)
        finish(refused(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"),
                       m_hop.url()));
}

FinalAnswer RedirectFollower::take()
{
    return std::move(m_answer);
}

void RedirectFollower::sendHop()
{
    m_previous.reset();
    if (m_done)
        return;
    const QUrl url = m_hop.url();
    if (!isWebAddress(url))
        return finish(refused(QNetworkReply::ProtocolUnknownError,
                              QStringLiteral("Unsupported scheme"), url));
    if (m_transport.stopping())
        return finish(refused(QNetworkReply::OperationCanceledError,
                              QStringLiteral("Operation canceled"), url));
    m_reply.reset(m_body.isEmpty() ? m_transport.manager->get(m_hop)
                                   : m_transport.manager->sendCustomRequest(m_hop, "GET", m_body));
    if (m_readBufferBytes > 0)
        m_reply->setReadBufferSize(m_readBufferBytes);
    connect(m_reply.get(), &QNetworkReply::metaDataChanged, this, &RedirectFollower::look);
    connect(m_reply.get(), &QNetworkReply::finished, this, &RedirectFollower::look);
}

void RedirectFollower::look()
{
    QNetworkReply *reply = m_reply.get();
    if (m_done || !reply || (!reply->isFinished() && !hasHeaders(reply)))
        return;
    reply->disconnect(this);
    const QUrl url = m_hop.url();
    if (headLost(reply)) {
        reply->abort();
        m_previous = std::move(m_reply);
        return finish(refused(QNetworkReply::ProtocolFailure,
                              QStringLiteral("answer head unreadable (more header fields than "
                                             "the HTTP layer reads)"),
                              url));
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader("Location").trimmed();
    if (!isRedirect(status) || location.isEmpty()) {
        FinalAnswer answer;
        answer.url = url;
        answer.reply = std::move(m_reply);
        return finish(std::move(answer));
    }
    const QUrl target = url.resolved(QUrl::fromEncoded(location));
    reply->abort();
    m_previous = std::move(m_reply);

    if (m_redirects >= maxRedirects)
        return finish(refused(QNetworkReply::TooManyRedirectsError,
                              QStringLiteral("Too many redirects"), target));
    if (!isWebAddress(target))
        return finish(refused(QNetworkReply::ProtocolUnknownError,
                              QStringLiteral("Redirect to an unsupported scheme"), target));
    if (url.scheme().toLower() == QLatin1String("https")
        && target.scheme().toLower() == QLatin1String("http"))
        return finish(refused(QNetworkReply::InsecureRedirectError,
                              QStringLiteral("Insecure redirect from https to http"), target));

    QNetworkRequest next = prepareRequest(m_transport, target);
    const bool keepCredentials = sameOrigin(m_first.url(), target);
    const QList<QByteArray> names = m_first.rawHeaderList();
    for (const QByteArray &name : names) {
        if (keepCredentials || !isCredential(name))
            next.setRawHeader(name, m_first.rawHeader(name));
    }
    if (status == 301 || status == 302 || status == 303)
        m_body.clear();
    next.setTransferTimeout(m_first.transferTimeout());
    // A request sent without the jar's cookies (a cover) goes on without them.
    for (const auto control :
         {QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::CookieSaveControlAttribute})
        next.setAttribute(control, m_first.attribute(control, QNetworkRequest::Automatic));
    // A song stays a song wherever it was sent.
    next.setAttribute(songBodyAttribute, m_first.attribute(songBodyAttribute));
    m_hop = next;
    ++m_redirects;
    // Out of the redirect reply's signal, which may not delete it.
    QTimer::singleShot(0, this, &RedirectFollower::sendHop);
}

void RedirectFollower::finish(FinalAnswer answer)
{
    m_answer = std::move(answer);
    m_done = true;
    emit done();
}

} // namespace Service
