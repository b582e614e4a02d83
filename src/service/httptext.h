#pragma once

#include "service/hops.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

namespace ModXmlHttp {

struct Transport;

// Returns the text the bytes spell in the named character set; throws
// Common::AppError(BadCharset) for a name Qt does not know.
QString bytesToText(const QByteArray &bytes, const QString &charset);

// GET of url with the one header "Content-Type: application/x-www-form-urlencoded"
// and body as the request body (none when empty). Returns the body decoded in
// charset, whatever the HTTP status; an empty body gives the empty text.
// Redirects are followed as getFollowingRedirects does. Throws Common::AppError(NetworkError)
// when the request itself fails, and when the body is longer than
// transport.maxTextBytes (read no further than that).
QString httpGetText(const Transport &transport, const QString &charset, const QString &url,
                    const QString &body);

// True when a finished reply got no complete HTTP answer: nothing came back,
// the connection failed, timed out or was cancelled along the way, or the body
// read (bodyBytes long) is not as long as announced.
bool failedOnTheWire(const QNetworkReply *reply, qint64 bodyBytes);

// The body's length as announced, when the bytes read are the bytes sent (Qt
// unpacks compressed bodies itself); -1 when unknown.
qint64 announcedLength(const QNetworkReply *reply);

// True when the body arrives as the server sent it, not packed (Qt unpacks a
// packed body, so its announced length and ranges count other bytes).
bool bodySentAsIs(const QNetworkReply *reply);

// The short Chinese name of a failure, for the first words of an error box
// ("连接被拒绝", "找不到服务器", ...). Qt reports a request that went silent
// past its inactivity time-out as cancelled, so OperationCanceledError is named
// a time-out too.
QString networkErrorName(QNetworkReply::NetworkError error);

} // namespace ModXmlHttp
