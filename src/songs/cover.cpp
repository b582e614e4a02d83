#include "songs/cover.h"

#include "service/hops.h"
#include "service/httptext.h"
#include "service/transport.h"
#include "songs/songtags.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrl>

namespace ModXmlHttp {

QString Cover::fileName() const
{
    return coverMimeType(bytes) == QLatin1String("image/png") ? QStringLiteral("cover.png")
                                                              : QStringLiteral("cover.jpg");
}

Cover fetchCover(const Transport &transport, const QString &address)
{
    Cover cover;
    const QUrl url(address);
    if (address.isEmpty() || !isWebAddress(url)) {
        cover.failure = QStringLiteral("不支持的地址");
        return cover;
    }
    QNetworkRequest request = prepareRequest(transport, url);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    FinalAnswer answer = getFollowingRedirects(transport, request);
    if (!answer.reply) {
        cover.failure = networkErrorName(answer.error);
        return cover;
    }
    QNetworkReply *reply = answer.reply.get();
    QByteArray bytes;
    bool tooLarge = announcedLength(reply) > maxCoverBytes;
    const auto take = [&] {
        while (!tooLarge && reply->isOpen() && reply->bytesAvailable() > 0) {
            bytes
                += reply->read(std::min(reply->bytesAvailable(), maxCoverBytes + 1 - bytes.size()));
            if (bytes.size() > maxCoverBytes)
                tooLarge = true;
        }
        if (tooLarge)
            reply->abort();
    };
    if (tooLarge) {
        reply->abort();
    } else {
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
        take();
        waitForReply(transport, reply);
        take();
        reply->disconnect();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (tooLarge)
        cover.failure = QStringLiteral("图片过大");
    else if (failedOnTheWire(reply, bytes.size()))
        cover.failure = networkErrorName(reply->error());
    else if (status < 200 || status >= 300)
        cover.failure = QStringLiteral("HTTP ") + QString::number(status);
    else if (coverMimeType(bytes).isEmpty())
        cover.failure = QStringLiteral("不是 JPEG 或 PNG 图片");
    else
        cover.bytes = bytes;
    return cover;
}

bool saveCover(const Cover &cover, const QString &folder)
{
    if (cover.isEmpty())
        return false;
    QSaveFile file(folder + QLatin1Char('/') + cover.fileName());
    if (!file.open(QIODevice::WriteOnly) || file.write(cover.bytes) != cover.bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ModXmlHttp
