#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkRequest;

namespace Service {

struct Transport;

// Far more than any service needs, and a loop ends quickly.
constexpr int maxRedirects = 10;

// True for an http: or https: address, the only ones the program opens.
bool isWebAddress(const QUrl &url);

// The request every transfer of the program starts from (text fetches and song
// transfers alike): redirects left to RedirectFollower, the inactivity
// time-out of transport, no cap of Qt's own on unpacked bodies. Nothing is set
// for TLS: certificates are checked as Qt checks them by default.
QNetworkRequest prepareRequest(const Transport &transport, const QUrl &url);

// The floor of transport under a transfer: a byte now and then keeps the
// inactivity time-out away for ever, so a reply whose counted bytes grow by
// less than transport.speedFloorBytesPerSecond over the last
// transport.speedFloorWindowMs (looked at in ten steps) is aborted. Watches
// from construction, counting from what counted() returns then, until stop()
// or its end; does nothing when the floor is off.
class SpeedFloor
{
public:
    SpeedFloor(const Transport &transport, QNetworkReply *reply, std::function<qint64()> counted);

    void stop() { m_timer.stop(); }
    // True once the floor aborted the reply.
    bool tripped() const { return m_tripped; }

private:
    QTimer m_timer;
    QList<qint64> m_bytesAtStep;
    bool m_tripped = false;
};

// The outcome of RedirectFollower: the final answer's reply, or why there is none.
struct FinalAnswer
{
    // The reply of the final answer (not a redirect), returned as soon as its
    // headers arrived or it finished, whichever comes first; its body may still
    // be arriving and some of it may already wait to be read. The caller owns
    // it and deletes it itself once done (no deleteLater), never from inside
    // one of its own signals. A reply that failed on the wire (refused, reset,
    // timed out, cancelled by the shutdown) is returned too, finished with its
    // error.
    std::unique_ptr<QNetworkReply> reply;
    // Set only when reply is null, as one of:
    //   TooManyRedirectsError  more than maxRedirects redirects in a row;
    //   InsecureRedirectError  a redirect from https to http;
    //   ProtocolUnknownError   an address (the first or a redirect's) that is
    //                          not http or https; nothing was opened for it;
    //   ProtocolFailure        an answer whose head the HTTP layer could not
    //                          read (too many header fields);
    //   OperationCanceledError the program is shutting down.
    // All but the last fail the same way on every try.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Qt's wording of error, for messages.
    QString errorText;
    // The address asked last, or the refused redirect target.
    QUrl url;
};

// Sends a GET of request (made by prepareRequest; body, when not empty, goes
// with it) and follows redirects itself, one new request per hop, so that every
// hop carries only the cookies the jar holds for its own address. The caller's
// headers travel to every hop, except Cookie, Authorization and
// Proxy-Authorization, which go only to hops of the first address's origin
// (scheme, host and port). After a 301, 302 or 303 the body is dropped, as
// browsers do. A redirect answer's body is dropped and its reply deleted at
// once. readBufferBytes (0: unlimited) bounds what Qt holds of the final
// answer's body until it is read. Driven by the replies' signals, it emits done() once, when the
// final answer's head came (or its reply finished) or the hops were refused; take() then hands the
// answer over. The shutdown aborts the reply on its way. Not to be deleted
// from inside a slot of its own done().
class RedirectFollower : public QObject
{
    Q_OBJECT
public:
    RedirectFollower(const Transport &transport, const QNetworkRequest &request,
                     const QByteArray &body = QByteArray(), qint64 readBufferBytes = 0);
    ~RedirectFollower() override;

    void start();
    // Ends it at once, as the shutdown does.
    void stop();
    bool isDone() const { return m_done; }
    FinalAnswer take();

signals:
    void done();

private:
    void sendHop();
    void look();
    void finish(FinalAnswer answer);

    const Transport &m_transport;
    const QNetworkRequest m_first;
    QNetworkRequest m_hop;
    QByteArray m_body;
    qint64 m_readBufferBytes;
    int m_redirects = 0;
    std::unique_ptr<QNetworkReply> m_reply; // the hop on its way
    // A redirect's reply, deleted once out of its own signals.
    std::unique_ptr<QNetworkReply> m_previous;
    FinalAnswer m_answer;
    bool m_done = false;
};

} // namespace Service
