#include "service/httptext.h"

#include "common/apperror.h"
#include "common/shutdown.h"
#include "service/proxysettings.h"
#include "service/transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

namespace Service {

QString bytesToText(const QByteArray &bytes, const QString &charset)
{
    QStringDecoder decoder(charset.toLatin1().constData());
    if (!decoder.isValid())
        throw Common::AppError(Common::BadCharset, QStringLiteral("未知的字符集: ") + charset);
    QString text = decoder.decode(bytes);
    // Decoders that are not Qt's own may hand a byte order mark through.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

bool bodySentAsIs(const QNetworkReply *reply)
{
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    return encoding.isEmpty() || encoding == "identity";
}

qint64 announcedLength(const QNetworkReply *reply)
{
    if (!bodySentAsIs(reply))
        return -1;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

void readCapped(QNetworkReply *reply, QByteArray &body, qint64 cap, bool &tooLarge)
{
    while (!tooLarge && reply->isOpen() && reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(qMin(reply->bytesAvailable(), cap + 1 - body.size()));
        if (chunk.isEmpty())
            return;
        body += chunk;
        if (body.size() > cap) {
            tooLarge = true;
            if (!reply->isFinished())
                reply->abort();
        }
    }
}

bool failedOnTheWire(const QNetworkReply *reply, qint64 bodyBytes)
{
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    // Qt numbers the errors of the connection itself below 100; those above
    // come from the HTTP status or the content.
    const int error = reply->error();
    if (error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError)
        return true;
    // Qt derives an error from the status only from 400 on; after a lower status
    // an error means the body broke off (an HTTP/2 stream reset comes as one of
    // the content or server errors, 401 for nginx's INTERNAL_ERROR).
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (error != QNetworkReply::NoError && status < 400)
        return true;
    // Qt may take a connection closed early for the end of the body.
    const qint64 announced = announcedLength(reply);
    return announced >= 0 && bodyBytes != announced;
}

bool Transport::stopping() const
{
    return shutdown && shutdown->requested();
}

QString networkErrorName(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到服务器");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("连接超时");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("连接被服务器关闭");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("证书无效或安全连接失败");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("重定向过多");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("不安全的重定向");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("不支持的地址");
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("协议错误");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("代理服务器错误");
    default:
        return QStringLiteral("网络错误");
    }
}

namespace {

Common::AppError networkFailure(const QString &name, const QString &detail, const QString &url)
{
    return Common::AppError(Common::NetworkError,
                            QStringLiteral("网络请求失败: ") + name + QStringLiteral(" (") + detail
                                + QStringLiteral("; ") + url + QLatin1Char(')'));
}

// Qt's cancel is the program's own: the shutdown, or the inactivity time-out.
QString failureName(const Transport &transport, QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::OperationCanceledError && transport.stopping())
        return QStringLiteral("请求已取消");
    return networkErrorName(error);
}

// The proxy's fault is told as the proxy's, naming it, not as the service's:
// a request through a proxy that got no HTTP answer at all never reached the
// service (an HTTP proxy answers for a service it cannot reach), unless the
// service's own certificate failed through the tunnel, or the program stopped.
Common::AppError failureOf(const Transport &transport, QNetworkReply::NetworkError error,
                           bool answered, const QString &detail, const QString &url)
{
    const QNetworkProxy proxy = proxyFor(transport.manager, QUrl(url));
    const bool proxyError = error >= QNetworkReply::ProxyConnectionRefusedError
        && error <= QNetworkReply::UnknownProxyError;
    const bool unanswered = !answered && error != QNetworkReply::NoError
        && error != QNetworkReply::SslHandshakeFailedError && !transport.stopping();
    if (proxy.type() != QNetworkProxy::NoProxy && (proxyError || unanswered))
        return Common::AppError(Common::NetworkError,
                                QStringLiteral("代理服务器错误: ") + proxyName(proxy)
                                    + QStringLiteral(" (") + detail + QStringLiteral("; ") + url
                                    + QLatin1Char(')'));
    return networkFailure(failureName(transport, error), detail, url);
}

} // namespace

TextFetch::TextFetch(const Transport &transport, const QString &charset, const QString &url,
                     const QString &body)
    : m_transport(transport), m_charset(charset), m_url(url), m_body(body)
{
    // The follower ends itself on the shutdown; the final answer is ours to end.
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this, [this] {
            if (m_reply && !m_finished && !m_reply->isFinished())
                m_reply->abort();
        });
}

TextFetch::~TextFetch()
{
    if (m_reply)
        m_reply->disconnect(this);
}

void TextFetch::start()
{
    QNetworkRequest request = prepareRequest(m_transport, QUrl(m_url));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    m_follower = std::make_unique<RedirectFollower>(m_transport, request, m_body.toUtf8());
    connect(m_follower.get(), &RedirectFollower::done, this, &TextFetch::answered);
    m_follower->start();
}

void TextFetch::answered()
{
    FinalAnswer answer = m_follower->take();
    if (!answer.reply)
        return finish(failureOf(m_transport, answer.error, true, answer.errorText, m_url));
    m_reply = std::move(answer.reply);
    QNetworkReply *reply = m_reply.get();
    // A manager that goes first takes its replies with it.
    connect(reply, &QObject::destroyed, this, [this] { (void)m_reply.release(); });
    // Bounded before anything is read: a page or a playlist that claims to be
    // larger is refused outright, and one that keeps sending is cut at the cap.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > m_transport.maxTextBytes) {
        m_tooLarge = true;
        reply->abort();
        return ended();
    }
    connect(reply, &QNetworkReply::readyRead, this, &TextFetch::take);
    connect(reply, &QNetworkReply::finished, this, &TextFetch::ended);
    // The floor that song transfers have.
    m_floor = std::make_unique<SpeedFloor>(m_transport, reply,
                                           [this] { return qint64(m_bytes.size()); });
    take();
    if (reply->isFinished())
        ended();
}

void TextFetch::take()
{
    if (m_reply)
        readCapped(m_reply.get(), m_bytes, m_transport.maxTextBytes, m_tooLarge);
}

void TextFetch::ended()
{
    if (m_finished)
        return;
    QNetworkReply *reply = m_reply.get();
    const bool tooSlow = m_floor && m_floor->tripped();
    if (m_floor)
        m_floor->stop();
    take();
    reply->disconnect(this);
    const qint64 cap = m_transport.maxTextBytes;
    if (m_tooLarge)
        return finish(networkFailure(QStringLiteral("回答过大"),
                                     QStringLiteral("answer longer than %1 bytes").arg(cap),
                                     m_url));
    if (tooSlow && !m_transport.stopping())
        return finish(networkFailure(networkErrorName(QNetworkReply::TimeoutError),
                                     QStringLiteral("slower than %1 bytes/s for %2 ms")
                                         .arg(m_transport.speedFloorBytesPerSecond)
                                         .arg(m_transport.speedFloorWindowMs),
                                     m_url));
    if (failedOnTheWire(reply, m_bytes.size())) {
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::NoError)
            return finish(networkFailure(QStringLiteral("回答不完整"),
                                         QStringLiteral("answer cut short"), m_url));
        QString detail = reply->errorString();
        if (error == QNetworkReply::OperationCanceledError && !m_transport.stopping())
            detail
                = QStringLiteral("nothing received for %1 ms").arg(m_transport.inactivityTimeoutMs);
        return finish(failureOf(
            m_transport, error,
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(), detail, m_url));
    }
    // The proxy's own answer (a 407 for a password it did not get) is no page of the service.
    if (reply->error() >= QNetworkReply::ProxyConnectionRefusedError
        && reply->error() <= QNetworkReply::UnknownProxyError)
        return finish(failureOf(m_transport, reply->error(), true, reply->errorString(), m_url));
    if (m_bytes.isEmpty())
        return finish(std::nullopt);
    try {
        finish(std::nullopt, bytesToText(m_bytes, m_charset));
    } catch (const Common::AppError &error) {
        finish(error);
    }
}

void TextFetch::finish(std::optional<Common::AppError> error, QString text)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = std::move(error);
    m_text = std::move(text);
    m_bytes.clear();
    // Out of the reply's own signals, so the slot may delete this fetch.
    QMetaObject::invokeMethod(this, &TextFetch::finished, Qt::QueuedConnection);
}

} // namespace Service
