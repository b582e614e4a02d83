#pragma once

#include "service/hops.h"

#include "common/apperror.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace Service {

struct Transport;

// Returns the text the bytes spell in the named character set; throws
// Common::AppError(BadCharset) for a name Qt does not know.
QString bytesToText(const QByteArray &bytes, const QString &charset);

// GET of url with the one header "Content-Type: application/x-www-form-urlencoded"
// and body as the request body (none when empty), driven by the replies'
// signals. finished() comes once, always from the event loop (so its slot may
// delete the fetch); text() is then the body decoded in charset, whatever the
// HTTP status (an empty body gives the empty text), or error() says why there
// is none: Common::AppError(NetworkError) when the request itself failed or the
// body is longer than transport.maxTextBytes (read no further than that),
// BadCharset for a charset Qt does not know. Redirects are followed as
// RedirectFollower does; the shutdown ends it as failed.
class TextFetch : public QObject
{
    Q_OBJECT
public:
    TextFetch(const Transport &transport, const QString &charset, const QString &url,
              const QString &body = QString());
    ~TextFetch() override;

    void start();
    bool isFinished() const { return m_finished; }
    const std::optional<Common::AppError> &error() const { return m_error; }
    const QString &text() const { return m_text; }

signals:
    void finished();

private:
    void answered();
    void take();
    void ended();
    void finish(std::optional<Common::AppError> error, QString text = QString());

    const Transport &m_transport;
    const QString m_charset;
    const QString m_url;
    const QString m_body;
    std::unique_ptr<RedirectFollower> m_follower;
    std::unique_ptr<QNetworkReply> m_reply;
    std::unique_ptr<SpeedFloor> m_floor;
    QByteArray m_bytes;
    bool m_tooLarge = false;
    bool m_finished = false;
    std::optional<Common::AppError> m_error;
    QString m_text;
};

// True when a finished reply got no complete HTTP answer: nothing came back,
// the connection failed, timed out or was cancelled along the way, or the body
// read (bodyBytes long) is not as long as announced.
bool failedOnTheWire(const QNetworkReply *reply, qint64 bodyBytes);

// The body's length as announced, when the bytes read are the bytes sent (Qt
// unpacks compressed bodies itself); -1 when unknown.
qint64 announcedLength(const QNetworkReply *reply);

// Reads what reply has on hand into body, never more than one byte past cap
// (asking for the whole room at once would allocate the cap on every chunk).
// Once body holds more than cap, tooLarge is set and then the reply aborted
// (whose end may come at once, and find tooLarge set).
void readCapped(QNetworkReply *reply, QByteArray &body, qint64 cap, bool &tooLarge);

// True when the body arrives as the server sent it, not packed (Qt unpacks a
// packed body, so its announced length and ranges count other bytes).
bool bodySentAsIs(const QNetworkReply *reply);

// The short Chinese name of a failure, for the first words of an error box
// ("连接被拒绝", "找不到服务器", ...). Qt reports a request that went silent
// past its inactivity time-out as cancelled, so OperationCanceledError is named
// a time-out too.
QString networkErrorName(QNetworkReply::NetworkError error);

} // namespace Service
