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

namespace ModXmlHttp {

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

QString httpGetText(const Transport &transport, const QString &charset, const QString &url,
                    const QString &body)
{
    QNetworkRequest request = prepareRequest(transport, QUrl(url));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    FinalAnswer answer = getFollowingRedirects(transport, request, body.toUtf8());
    if (!answer.reply)
        throw failureOf(transport, answer.error, true, answer.errorText, url);
    QNetworkReply *reply = answer.reply.get();

    // Bounded before anything is read: a page or a playlist that claims to be
    // larger is refused outright, and one that keeps sending is cut at the cap.
    const qint64 cap = transport.maxTextBytes;
    bool tooLarge = false;
    QByteArray bytes;
    const auto take = [&] {
        // Only what has arrived, and one byte past the cap at most: asking for
        // the whole room at once would allocate the cap on every chunk.
        while (!tooLarge && reply->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray chunk
                = reply->read(qMin(reply->bytesAvailable(), cap + 1 - bytes.size()));
            if (chunk.isEmpty())
                return;
            bytes += chunk;
            if (bytes.size() > cap) {
                tooLarge = true;
                reply->abort();
            }
        }
    };
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    bool tooSlow = false;
    if (announced.isValid() && announced.toLongLong() > cap) {
        tooLarge = true;
        reply->abort();
    } else {
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
        take();
        // The floor that song transfers have.
        SpeedFloor speedFloor(transport, reply, [&] { return qint64(bytes.size()); });
        waitForReply(transport, reply);
        speedFloor.stop();
        tooSlow = speedFloor.tripped();
        take();
        reply->disconnect();
    }
    if (tooLarge)
        throw networkFailure(QStringLiteral("回答过大"),
                             QStringLiteral("answer longer than %1 bytes").arg(cap), url);
    if (tooSlow && !transport.stopping())
        throw networkFailure(networkErrorName(QNetworkReply::TimeoutError),
                             QStringLiteral("slower than %1 bytes/s for %2 ms")
                                 .arg(transport.speedFloorBytesPerSecond)
                                 .arg(transport.speedFloorWindowMs),
                             url);
    if (failedOnTheWire(reply, bytes.size())) {
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::NoError)
            throw networkFailure(QStringLiteral("回答不完整"), QStringLiteral("answer cut short"),
                                 url);
        QString detail = reply->errorString();
        if (error == QNetworkReply::OperationCanceledError && !transport.stopping())
            detail
                = QStringLiteral("nothing received for %1 ms").arg(transport.inactivityTimeoutMs);
        throw failureOf(transport, error,
                        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(),
                        detail, url);
    }
    // The proxy's own answer (a 407 for a password it did not get) is no page of the service.
    if (reply->error() >= QNetworkReply::ProxyConnectionRefusedError
        && reply->error() <= QNetworkReply::UnknownProxyError)
        throw failureOf(transport, reply->error(), true, reply->errorString(), url);
    if (bytes.isEmpty())
        return QString();
    return bytesToText(bytes, charset);
}

} // namespace ModXmlHttp
