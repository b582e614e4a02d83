#include "service/httptext.h"

#include "common/apperror.h"
#include "common/shutdown.h"
#include "service/transport.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include <memory>

namespace ModXmlHttp {

namespace {

struct LaterDeleter {
    void operator()(QNetworkReply *reply) const
    {
        reply->disconnect();
        reply->deleteLater();
    }
};

} // namespace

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

namespace {
// Far more than any service needs, and a loop ends quickly.
constexpr int maxRedirects = 10;
} // namespace

QNetworkRequest prepareRequest(const Transport &transport, const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    request.setTransferTimeout(transport.inactivityTimeoutMs);
    return request;
}

qint64 announcedLength(const QNetworkReply *reply)
{
    // After a redirect Qt may still report the length of an earlier answer.
    if (reply->url() != reply->request().url())
        return -1;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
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
    // Qt may take a connection closed early for the end of the body.
    const qint64 announced = announcedLength(reply);
    return announced >= 0 && bodyBytes != announced;
}

bool Transport::stopping() const
{
    return shutdown && shutdown->requested();
}

void waitForReply(const Transport &transport, QNetworkReply *reply)
{
    if (reply->isFinished())
        return;
    if (transport.stopping()) {
        reply->abort();
        return;
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (transport.shutdown)
        QObject::connect(transport.shutdown, &Common::Shutdown::requestedNow, &loop,
                         &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished())
        reply->abort();
}

QString httpGetText(const Transport &transport, const QString &charset, const QString &url,
                    const QString &body)
{
    QNetworkRequest request = prepareRequest(transport, QUrl(url));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(
        body.isEmpty() ? transport.manager->get(request)
                       : transport.manager->sendCustomRequest(request, "GET", body.toUtf8()));
    waitForReply(transport, reply.get());
    const QByteArray bytes = reply->isOpen() ? reply->readAll() : QByteArray();
    if (failedOnTheWire(reply.get(), bytes.size()))
        throw Common::AppError(Common::NetworkError,
                               QStringLiteral("网络请求失败: ") + reply->errorString()
                                   + QStringLiteral(" (") + url + QLatin1Char(')'));
    if (bytes.isEmpty())
        return QString();
    return bytesToText(bytes, charset);
}

} // namespace ModXmlHttp
