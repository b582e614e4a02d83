#pragma once

#include <QByteArray>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace ModXmlHttp {

struct Transport;

// Returns the text the bytes spell in the named character set; throws
// Common::AppError(BadCharset) for a name Qt does not know.
QString bytesToText(const QByteArray &bytes, const QString &charset);

// GET of url with the one header "Content-Type: application/x-www-form-urlencoded"
// and body as the request body (none when empty). Returns the body decoded in
// charset, whatever the HTTP status; an empty body gives the empty text.
// Throws Common::AppError(NetworkError) when the request itself fails.
QString httpGetText(const Transport &transport, const QString &charset, const QString &url,
                    const QString &body);

// Returns once reply has finished, the window processing its events meanwhile;
// safe to nest. A reply that receives no byte for transport.inactivityTimeoutMs
// is aborted (and so finishes with an error). When the program shuts down the
// reply is aborted too. The caller keeps ownership of reply.
void waitForReply(const Transport &transport, QNetworkReply *reply);

// The request every transfer of the program starts from (text fetches and song
// transfers alike): safe redirects only, certificates checked, the inactivity
// time-out of transport.
QNetworkRequest prepareRequest(const Transport &transport, const QUrl &url);

// True when a finished reply got no complete HTTP answer: nothing came back,
// the connection failed, timed out or was cancelled along the way, or the body
// read (bodyBytes long) is not as long as announced.
bool failedOnTheWire(const QNetworkReply *reply, qint64 bodyBytes);

// The body's length as announced, when the bytes read are the bytes sent (Qt
// unpacks compressed bodies itself) and no redirect was followed; -1 when unknown.
qint64 announcedLength(const QNetworkReply *reply);

} // namespace ModXmlHttp
