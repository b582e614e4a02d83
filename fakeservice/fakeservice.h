#pragma once

// A small HTTP/1.1 server on loopback addresses that stands in for the radio
// service, the catalogue, the account site and the start page in tests, the
// demo service and the benchmarks. It serves routes registered by the caller,
// records every request, and can inject faults.
//
// Use:
//   FakeService::Server radio;
//   QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));   // free port picked
//   radio.route(QStringLiteral("/j/mine/playlist"), [](const FakeService::Request &r) {
//       return FakeService::Response::json(R"({"song":[]})");
//   });
//   ... radio.base() is "http://127.0.0.2:<port>"; radio.requests() has what arrived.
//
// Handlers run on the thread that owns the server, inside its event loop; a
// test that waits in a nested event loop is served meanwhile. Only addresses
// in 127.0.0.0/8 are accepted by listen().

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace FakeService {

struct Request
{
    QByteArray method; // as sent, e.g. "GET"
    QByteArray target; // request target as sent: path with raw query
    QString path; // decoded path without the query
    QByteArray query; // raw query (after "?"), as sent
    QMap<QByteArray, QByteArray> headers; // names lower-cased; last value wins
    QMap<QByteArray, QByteArray> cookies; // from the Cookie header
    QByteArray body;
    QHostAddress localAddress; // which loopback host was asked
    quint16 localPort = 0;
    QHostAddress peerAddress; // where the connection came from (a proxy's own address)
    QDateTime arrived; // by the server's clock (UTC), when the request was whole
};

// What can go wrong on the wire, applied to a response.
struct Fault
{
    enum Kind {
        None,
        Delay, // wait delayMs, then answer normally
        Stall, // send headers and afterBytes of the body, then go silent (connection stays open)
        Reset, // send headers and afterBytes of the body, then reset the connection
        ShortBody, // announce the full Content-Length, send afterBytes, then close cleanly
        Drip, // send headers, then the body one byte every delayMs (or at bytesPerSecond)
        Hold, // send headers and afterBytes of the body, then wait for Server::releaseHeld()
    };
    Kind kind = None;
    int delayMs = 0;
    qint64 afterBytes = 0;
    // Drip only: when set, the body goes at this average rate, in small
    // pieces every 20 ms, catching up when a timer came late.
    int bytesPerSecond = 0;
};

struct Response
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers, in order
    QByteArray body;
    // A large body is produced on demand instead of held: bodySize bytes, read
    // in chunks from bodyChunk(offset, length). Used when bodyChunk is set.
    qint64 bodySize = 0;
    std::function<QByteArray(qint64 offset, qint64 length)> bodyChunk;
    Fault fault;
    // False: no Content-Length; the body ends when the connection closes.
    bool announceLength = true;
    // Set by bytes() and generated() (not by html() and json()): a 200 answer
    // carries an ETag and a Last-Modified and honours If-None-Match,
    // If-Modified-Since (304 without a body), Range: bytes=N- or bytes=N-M with
    // If-Range (206 with Content-Range; 416 past the end; a failed If-Range
    // gives 200 in full). Faults apply to the body actually sent.
    bool validators = false;
    // A strong ETag with its quotes; empty: derived from the body (for a
    // generated body from its size and its first and last bytes, so a caller
    // whose bodyChunk changes a middle byte sets one itself).
    QByteArray etag;
    // Invalid: defaultLastModified().
    QDateTime lastModified;

    static Response html(const QByteArray &utf8Html, int status = 200);
    static Response json(const QByteArray &utf8Json, int status = 200);
    static Response bytes(const QByteArray &body, const QByteArray &contentType = "audio/mpeg");
    static Response redirect(const QByteArray &location, int status = 302);
    // A generated body of size bytes (a repeating pattern), never held whole in memory.
    static Response generated(qint64 size, const QByteArray &contentType = "audio/mpeg");

    Response &setHeader(const QByteArray &name, const QByteArray &value);
    // Adds "Set-Cookie: name=value; Path=/" plus any further attributes ("; Max-Age=60").
    Response &setCookie(const QByteArray &name, const QByteArray &value,
                        const QByteArray &attributes = QByteArray());
    Response &withFault(const Fault &fault);
    Response &setETag(const QByteArray &quotedETag);
    Response &setLastModified(const QDateTime &time);

    // Sat, 01 Feb 2025 08:00:00 GMT: the same on every run.
    static QDateTime defaultLastModified();
};

using Handler = std::function<Response(const Request &)>;

// One song of the radio host's playlist answer. The album ID and the like are
// JSON values, so a test can send them of an odd type (a number, null, "True");
// an undefined value or a null text is left out of the answer.
struct PlaylistSong
{
    QJsonValue aid;
    QString albumTitle;
    QString title;
    QString url;
    QJsonValue like = false;
};

// The playlist answer {"r":0,"song":[...]} made by Qt's JSON writer, so every
// title and address is escaped as JSON wants, whatever it holds.
QByteArray playlist(const QList<PlaylistSong> &songs);
// One song of it on its own, compact, for a test that puts it among hand-made elements.
QByteArray playlistElement(const PlaylistSong &song);

class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // Listens on a loopback address (127.0.0.0/8 only); port 0 picks a free one.
    bool listen(const QHostAddress &address, quint16 port = 0);
    void close();
    QHostAddress address() const;
    quint16 port() const;
    QString base() const; // "http://" + address + ":" + port
    QString hostPort() const; // address + ":" + port

    // Exact path match (the path without its query); a later route for the same
    // path replaces the earlier. Unrouted paths get a 404 page.
    void route(const QString &path, Handler handler);
    // Matches every path that starts with prefix, when no exact route matches;
    // the longest prefix wins.
    void routePrefix(const QString &prefix, Handler handler);

    QList<Request> requests() const;
    void clearRequests();
    int requestCount(const QString &path) const;

    // Connections the server has taken since it was made.
    int connectionsAccepted() const;

    // Body bytes handed to the sockets since the server was made, in all and
    // for the requests of one path; headers not counted.
    qint64 bodyBytesSent() const;
    qint64 bodyBytesSent(const QString &path) const;

    // On: conditionals and ranges are ignored (every answer is 200 in full),
    // as by a server that knows none of them. Validators are still sent
    // unless sendValidators is off.
    void setIgnoreValidators(bool ignore);
    // Off: no ETag and no Last-Modified are sent.
    void setSendValidators(bool send);

    // Answers under way to requests whose path starts with the prefix given
    // here (every request when empty, the default): taken, not yet sent to
    // their last byte, their client still connected (held and stalled answers
    // among them). mostAnswersUnderWay() is the most there were at once since
    // the server was made or the prefix was last set.
    void countUnderWay(const QString &pathPrefix);
    int answersUnderWay() const;
    int mostAnswersUnderWay() const;

    // Answers held by a Hold fault whose client is still connected, in all or
    // for the requests of one path.
    int heldCount(const QString &path = QString()) const;
    // Lets held answers go on with the rest of their bodies (all of them, or
    // those of one path), once control is back in the server's event loop.
    void releaseHeld(const QString &path = QString());

signals:
    // A connection came in, the count-th since the server was made.
    void connectionAccepted(int count);
    void requestReceived(const FakeService::Request &request);
    // An answer to a request of path stopped at its Hold.
    void answerHeld(const QString &path);
    // The last byte of an answer to a request of path went to its socket (not
    // sent for an answer a fault cut or stalled).
    void answerSent(const QString &path);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace FakeService

Q_DECLARE_METATYPE(FakeService::Request)
