#include "fakeservice.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace FakeService {

namespace {

// The threshold is checked before a chunk is queued, so just under 1 MiB plus one 256 KiB chunk
// can be waiting in a socket.
constexpr qint64 chunkSize = 256 * 1024;
// A further chunk is queued only while less than this waits in the socket.
constexpr qint64 writeThreshold = 1024 * 1024;
// Checked while no blank line has ended the header yet; body bytes do not count towards it.
constexpr int maxHeaderBytes = 64 * 1024;

// A status missing from the list still gets a word, so the status line keeps its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Not periodic at any chunk size, so a chunk written at the wrong offset shows.
QByteArray patternChunk(qint64 offset, qint64 length)
{
    // Left uninitialized because the loop below writes all of it.
    QByteArray out(length, Qt::Uninitialized);
    char *p = out.data();
    for (qint64 i = 0; i < length; ++i) {
        // Depends on the absolute offset alone, so a range carries the same bytes as that stretch
        // of the whole body. The first term repeats every 256 bytes and the shifted ones break
        // that: byte 0 is 0, but byte 1024 is 31744 + 7 = 31751, whose low byte is 7.
        const quint64 n = quint64(offset + i);
        p[i] = char((n * 31u + (n >> 10) * 7u + (n >> 20) * 13u) & 0xffu);
    }
    return out;
}

// The title goes in unescaped, so pass plain text without markup.
Response plainPage(int status, const QByteArray &title)
{
    return Response::html("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title
                              + "</title></head><body><h1>" + title + "</h1></body></html>\n",
                          status);
}

bool headerIs(const QByteArray &name, const char *wanted)
{
    return name.compare(wanted, Qt::CaseInsensitive) == 0;
}

// The quoted GMT is literal text: it is written whatever the time's zone and says nothing about
// the zone when parsed. Both functions below make up for that.
const QString httpDateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");

QByteArray httpDate(const QDateTime &time)
{
    // The C locale keeps day and month names English on any system; toUTC() makes the literal GMT
    // true.
    return QLocale::c().toString(time.toUTC(), httpDateFormat).toLatin1();
}

QDateTime parseHttpDate(const QByteArray &text)
{
    QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(text.trimmed()), httpDateFormat);
    if (time.isValid()) {
        // The parsed time counts as local at this point. Setting the spec relabels it as UTC
        // without moving the clock; toUTC() would shift it by the local offset.
        time.setTimeSpec(Qt::UTC);
        return time;
    }
    // Other date forms get a second try here. The result is invalid when that fails too, so
    // callers must check isValid().
    return QDateTime::fromString(QString::fromLatin1(text.trimmed()), Qt::RFC2822Date).toUTC();
}

// Hashes a generated body by its size and its two ends, so that a large one need not be produced
// in full: for 10000 bytes these are 0-4095 and 5904-9999. Under 4096 bytes both ends are the
// whole body. A stored body is hashed completely.
QByteArray derivedETag(const Response &response)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (response.bodyChunk) {
        const qint64 edge = std::min<qint64>(4096, response.bodySize);
        hash.addData(QByteArray::number(response.bodySize));
        hash.addData(response.bodyChunk(0, edge));
        hash.addData(response.bodyChunk(response.bodySize - edge, edge));
    } else {
        hash.addData(response.body);
    }
    return '"' + hash.result().toHex().left(24) + '"';
}

// Drops the weakness mark, so W/"a" and "a" compare equal.
QByteArray opaqueTag(QByteArray tag)
{
    tag = tag.trimmed();
    return tag.startsWith("W/") ? tag.mid(2) : tag;
}

// The weak comparison If-None-Match asks for.
bool noneMatchHits(const QByteArray &header, const QByteArray &etag)
{
    const QList<QByteArray> tags = header.split(',');
    for (const QByteArray &tag : tags) {
        if (tag.trimmed() == "*" || opaqueTag(tag) == opaqueTag(etag))
            return true;
    }
    return false;
}

// "bytes=N-" or "bytes=N-M"; false for anything else, which is then ignored.
bool parseRange(const QByteArray &header, qint64 &first, qint64 &last)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes=") || value.contains(','))
        return false;
    const QByteArray spec = value.mid(6).trimmed();
    const int dash = spec.indexOf('-');
    // A suffix range such as "bytes=-500" has its dash at 0 and is refused here, so the answer is
    // sent whole.
    if (dash <= 0)
        return false;
    bool ok = false;
    first = spec.left(dash).trimmed().toLongLong(&ok);
    if (!ok || first < 0)
        return false;
    const QByteArray end = spec.mid(dash + 1).trimmed();
    if (end.isEmpty()) {
        // -1 stands for an open end; applyValidators() replaces it with the last byte's position.
        last = -1;
        return true;
    }
    last = end.toLongLong(&ok);
    return ok && last >= first;
}

} // namespace

Response Response::html(const QByteArray &utf8Html, int status)
{
    Response r = bytes(utf8Html, "text/html; charset=utf-8");
    // Undoes what bytes() switched on. Ranges are handled in the same step as validators, so pages
    // and JSON are not served in parts either.
    r.validators = false;
    r.status = status;
    return r;
}

Response Response::json(const QByteArray &utf8Json, int status)
{
    Response r = bytes(utf8Json, "application/json; charset=utf-8");
    r.validators = false;
    r.status = status;
    return r;
}

Response Response::bytes(const QByteArray &body, const QByteArray &contentType)
{
    Response r;
    r.body = body;
    r.validators = true;
    r.setHeader("Content-Type", contentType);
    return r;
}

Response Response::redirect(const QByteArray &location, int status)
{
    Response r;
    r.status = status;
    r.setHeader("Location", location);
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    return r;
}

Response Response::generated(qint64 size, const QByteArray &contentType)
{
    Response r;
    // A negative size becomes an empty body. The bytes are made piece by piece while sending, so a
    // huge size needs no matching memory.
    r.bodySize = std::max<qint64>(size, 0);
    r.bodyChunk = patternChunk;
    r.validators = true;
    r.setHeader("Content-Type", contentType);
    return r;
}

Response &Response::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Names match without regard to case, and a replaced header keeps its place in the list.
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

Response &Response::setCookie(const QByteArray &name, const QByteArray &value,
                              const QByteArray &attributes)
{
    // Appended rather than replaced, since several cookies need a Set-Cookie line each. The
    // attributes follow "Path=/" directly, so they must bring their own leading "; ".
    headers.append({"Set-Cookie", name + '=' + value + "; Path=/" + attributes});
    return *this;
}

Response &Response::withFault(const Fault &f)
{
    fault = f;
    return *this;
}

Response &Response::setETag(const QByteArray &quotedETag)
{
    // The quotes belong to the value: it goes into the ETag header and into comparisons as it
    // stands.
    etag = quotedETag;
    return *this;
}

Response &Response::setLastModified(const QDateTime &time)
{
    lastModified = time;
    return *this;
}

QDateTime Response::defaultLastModified()
{
    // A fixed time, so a date a client stored in an earlier run still matches.
    return QDateTime(QDate(2025, 2, 1), QTime(8, 0), Qt::UTC);
}

namespace {

// Declared ahead because Connection points to Core and Core lists Connections.
struct Core;

// One client connection: reads requests one after another and writes each
// answer before it looks at the next.
class Connection : public QObject
{
public:
    Connection(Core *impl, QTcpSocket *socket);

    void readMore();
    void bytesWritten();
    bool isHeld() const { return m_held && m_socket->state() == QAbstractSocket::ConnectedState; }
    const QString &path() const { return m_path; }
    // The rest of a held answer's body.
    void release();
    // The answer under way is no more (sent whole, or its client went).
    void endUnderWay();
    ~Connection() override { endUnderWay(); }

private:
    bool takeRequest(Request &request);
    void answer(Response response, const Request &request);
    void applyValidators(const Request &request, QByteArray &extra);
    void startWriting();
    void pump();
    void drip();
    QByteArray bodyPart(qint64 length) const;
    void finishResponse();
    void hardReset();

    Core *m_impl;
    QTcpSocket *m_socket;
    // Bytes received but not yet taken as a request; requests sent ahead wait here while an answer
    // is under way.
    QByteArray m_in;
    bool m_busy = false; // an answer is being sent (or is stalled)
    // Has to be settled before the head is built, since it decides the Connection header.
    bool m_closeAfter = false;

    Response m_response;
    QByteArray m_head;
    QString m_path; // of the request being answered
    qint64 m_offset = 0; // where the body sent starts in the whole body (a range)
    qint64 m_total = 0; // body bytes announced
    qint64 m_limit = 0; // body bytes that will actually be sent
    qint64 m_sent = 0;
    bool m_announce = true; // a Content-Length goes out
    QTimer *m_dripTimer = nullptr;
    QElapsedTimer m_dripClock; // since the head went out, for a drip at a rate
    bool m_writing = false;
    bool m_ending = false; // waiting for the socket to drain before a reset
    bool m_held = false;
    bool m_underWay = false; // counted in Core::underWay
};

struct Core
{
    Server *q = nullptr;
    QTcpServer *tcp = nullptr;
    mutable QMutex mutex;
    QMap<QString, Handler> exact;
    QMap<QString, Handler> prefixes;
    QList<Request> requests;
    QMap<QString, qint64> sentByPath;
    std::atomic<qint64> sentTotal{0};
    std::atomic<bool> ignoreValidators{false};
    std::atomic<bool> sendValidators{true};
    QList<QPointer<Connection>> held; // touched on the server's thread only
    QString underWayPrefix; // the server's thread only
    std::atomic<int> underWay{0};
    std::atomic<int> mostUnderWay{0};

    void startUnderWay()
    {
        const int now = ++underWay;
        int most = mostUnderWay;
        while (now > most && !mostUnderWay.compare_exchange_weak(most, now)) { }
    }
    std::atomic<int> accepted{0};

    // Counts bytes as they are handed to the socket, which is before the client has them.
    void countSent(const QString &path, qint64 bytes)
    {
        sentTotal += bytes;
        QMutexLocker lock(&mutex);
        sentByPath[path] += bytes;
    }

    void accept();
    Response dispatch(const Request &request);
    void record(const Request &request)
    {
        {
            QMutexLocker lock(&mutex);
            requests.append(request);
        }
        // Emitted after the lock is released: a directly connected slot may call requests() or
        // requestCount(), which take the same non-recursive mutex and would deadlock.
        emit q->requestReceived(request);
    }
    // Ends every connection; later == true defers the deletion, for a close()
    // that may come from inside one of the connection's own handlers.
    void closeAll(bool later);
};

} // namespace

struct Server::Impl : Core
{
};

namespace {

// As a child of the socket the connection is deleted with it, which also ends the timers and
// queued calls that use it as context.
Connection::Connection(Core *impl, QTcpSocket *socket)
    : QObject(socket), m_impl(impl), m_socket(socket)
{ }

void Connection::readMore()
{
    m_in += m_socket->readAll();
    while (!m_busy && m_socket->state() == QAbstractSocket::ConnectedState) {
        Request request;
        if (!takeRequest(request))
            return;
        request.arrived = QDateTime::currentDateTimeUtc();
        if (request.path.startsWith(m_impl->underWayPrefix)) {
            m_underWay = true;
            m_impl->startUnderWay();
        }
        m_impl->record(request);
        answer(m_impl->dispatch(request), request);
    }
}

// Takes one complete request off the input; false when more bytes are needed.
bool Connection::takeRequest(Request &request)
{
    int headerEnd = m_in.indexOf("\r\n\r\n");
    int separator = 4;
    if (headerEnd < 0) {
        headerEnd = m_in.indexOf("\n\n");
        separator = 2;
    }
    if (headerEnd < 0) {
        if (m_in.size() > maxHeaderBytes) {
            m_closeAfter = true;
            answer(plainPage(400, "Bad Request"), Request());
        }
        return false;
    }

    const QList<QByteArray> lines = m_in.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/")) {
        m_in.clear();
        m_closeAfter = true;
        answer(plainPage(400, "Bad Request"), Request());
        return false;
    }

    QMap<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    bool lengthOk = true;
    const qint64 length = headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0) {
        m_in.clear();
        m_closeAfter = true;
        answer(plainPage(400, "Bad Request"), Request());
        return false;
    }
    const qint64 bodyStart = headerEnd + separator;
    if (m_in.size() - bodyStart < length)
        return false;

    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    request.headers = headers;
    request.body = m_in.mid(bodyStart, length);
    m_in.remove(0, bodyStart + length);

    QByteArray target = request.target;
    if (target.startsWith("http://") || target.startsWith("https://")) {
        const int authority = target.indexOf("//") + 2;
        const int slash = target.indexOf('/', authority);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    const int hash = target.indexOf('#');
    if (hash >= 0)
        target.truncate(hash);
    const int mark = target.indexOf('?');
    request.path = QUrl::fromPercentEncoding(mark < 0 ? target : target.left(mark));
    request.query = mark < 0 ? QByteArray() : target.mid(mark + 1);

    const QList<QByteArray> crumbs = headers.value("cookie").split(';');
    for (const QByteArray &crumb : crumbs) {
        const QByteArray c = crumb.trimmed();
        const int eq = c.indexOf('=');
        if (eq > 0)
            request.cookies.insert(c.left(eq).trimmed(), c.mid(eq + 1).trimmed());
    }

    request.localAddress = m_socket->localAddress();
    request.localPort = m_socket->localPort();
    request.peerAddress = m_socket->peerAddress();

    const QByteArray connection = headers.value("connection").toLower();
    if (requestLine.at(2) == "HTTP/1.0")
        m_closeAfter = !connection.contains("keep-alive");
    else
        m_closeAfter = connection.contains("close");
    return true;
}

// Settles everything about the answer before a byte goes out: status and range first, then how
// much will really be sent, then the head. The order matters, because applyValidators() may change
// the status and m_total that the later steps read.
void Connection::answer(Response response, const Request &request)
{
    const bool headOnly = request.method == "HEAD";
    m_busy = true;
    m_response = std::move(response);
    m_path = request.path;
    m_offset = 0;
    m_total = m_response.bodyChunk ? m_response.bodySize : m_response.body.size();
    m_announce = m_response.announceLength;
    // Without a Content-Length the end of the connection is what tells the client that the body is
    // over.
    if (!m_announce)
        m_closeAfter = true;
    QByteArray extra; // validators and Content-Range
    if (m_response.validators && m_response.status == 200)
        applyValidators(request, extra);
    // For HEAD the head still announces the body's length, though m_limit is 0.
    if (headOnly || m_response.status == 304) {
        m_limit = 0;
    } else {
        switch (m_response.fault.kind) {
        case Fault::Stall:
        case Fault::Reset:
        case Fault::ShortBody:
        case Fault::Hold:
            // Cuts what is sent but not what is announced: with 1000 bytes and afterBytes 300, the
            // head says 1000 and 300 follow. A value beyond the body means all of it.
            m_limit = std::clamp<qint64>(m_response.fault.afterBytes, 0, m_total);
            break;
        default:
            m_limit = m_total;
        }
    }
    m_sent = 0;

    bool typeGiven = false;
    for (const auto &h : m_response.headers) {
        // The handler's own Connection and Content-Length headers are left out of the head below;
        // a "close" lives on through m_closeAfter.
        if (headerIs(h.first, "Connection") && h.second.toLower().contains("close"))
            m_closeAfter = true;
        typeGiven = typeGiven || headerIs(h.first, "Content-Type");
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' '
        + reasonPhrase(m_response.status) + "\r\n";
    // A 304 has no body; its headers describe the body the client holds.
    if (m_announce && m_response.status != 304)
        head += "Content-Length: " + QByteArray::number(m_total) + "\r\n";
    if (!typeGiven)
        head += "Content-Type: application/octet-stream\r\n";
    for (const auto &h : m_response.headers) {
        if (!headerIs(h.first, "Content-Length") && !headerIs(h.first, "Connection"))
            head += h.first + ": " + h.second + "\r\n";
    }
    head += extra;
    head += m_closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    m_head = head;

    // m_busy is already set, so requests arriving during the delay wait their turn.
    if (m_response.fault.kind == Fault::Delay && m_response.fault.delayMs > 0)
        QTimer::singleShot(m_response.fault.delayMs, this, [this] { startWriting(); });
    else
        startWriting();
}

// Reports its result through m_response.status, m_offset, m_total and extra. Conditions are
// checked before the range, so a client whose copy is current gets 304 even when it asked for a
// part.
void Connection::applyValidators(const Request &request, QByteArray &extra)
{
    // A derived tag hashes the body, so it is made only once it is sent or compared.
    QByteArray etagMade;
    const auto etag = [&]() -> const QByteArray & {
        if (etagMade.isEmpty())
            etagMade = m_response.etag.isEmpty() ? derivedETag(m_response) : m_response.etag;
        return etagMade;
    };
    const QDateTime modified = (m_response.lastModified.isValid() ? m_response.lastModified
                                                                  : Response::defaultLastModified())
                                   .toUTC();
    // Switching this off hides the headers but does not stop the comparisons below, which depend
    // on ignoreValidators.
    if (m_impl->sendValidators)
        extra += "ETag: " + etag() + "\r\nLast-Modified: " + httpDate(modified) + "\r\n";
    if (m_impl->ignoreValidators || (request.method != "GET" && request.method != "HEAD"))
        return;

    const QByteArray noneMatch = request.headers.value("if-none-match");
    const QByteArray since = request.headers.value("if-modified-since");
    bool notModified = false;
    // If-None-Match takes precedence: when it is present and does not match, the date is not
    // consulted.
    if (!noneMatch.isEmpty()) {
        notModified = noneMatchHits(noneMatch, etag());
    } else if (!since.isEmpty()) {
        const QDateTime time = parseHttpDate(since);
        // Both at whole seconds, as HTTP dates are.
        notModified = time.isValid() && modified.toSecsSinceEpoch() <= time.toSecsSinceEpoch();
    }
    if (notModified) {
        m_response.status = 304;
        m_total = 0;
        return;
    }

    qint64 first = 0;
    qint64 last = -1;
    if (!parseRange(request.headers.value("range"), first, last))
        return;
    // With If-Range the part is sent if the client's copy is still current; otherwise the answer
    // stays a whole 200, so the client cannot join pieces of two versions.
    const QByteArray ifRange = request.headers.value("if-range").trimmed();
    if (!ifRange.isEmpty()) {
        // A strong comparison: a weak tag never matches.
        bool matches = false;
        if (ifRange.startsWith('"')) {
            matches = ifRange == etag();
        } else if (!ifRange.startsWith("W/")) {
            const QDateTime time = parseHttpDate(ifRange);
            // The dates must be equal here, unlike If-Modified-Since, where a later one will do.
            matches = time.isValid() && time.toSecsSinceEpoch() == modified.toSecsSinceEpoch();
        }
        if (!matches)
            return;
    }
    const qint64 size = m_total;
    // Byte positions start at 0, so for 1000 bytes a range from 1000 is already past the end. An
    // empty body refuses any range that gets this far.
    if (first >= size) {
        m_response.status = 416;
        m_total = 0;
        extra += "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
        return;
    }
    // Both an open end and one past the body mean the last byte: for 1000 bytes, "900-" and
    // "900-5000" become 900-999, m_total is 100 and Content-Range says "bytes 900-999/1000".
    if (last < 0 || last >= size)
        last = size - 1;
    m_response.status = 206;
    m_offset = first;
    m_total = last - first + 1;
    extra += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last)
        + '/' + QByteArray::number(size) + "\r\n";
}

QByteArray Connection::bodyPart(qint64 length) const
{
    // m_sent counts from the start of the range, so with a range from 900 and 40 bytes sent the
    // next byte is 940.
    const qint64 at = m_offset + m_sent;
    return m_response.bodyChunk ? m_response.bodyChunk(at, length)
                                : m_response.body.mid(at, length);
}

void Connection::startWriting()
{
    // The client may have left during a delay.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(m_head);
    m_head.clear();
    // An empty body must take the other way: drip() returns early when nothing is due, so it would
    // never reach finishResponse().
    if (m_response.fault.kind == Fault::Drip && m_sent < m_limit) {
        if (!m_dripTimer) {
            m_dripTimer = new QTimer(this);
            connect(m_dripTimer, &QTimer::timeout, this, [this] { drip(); });
        }
        m_dripClock.start();
        // With a rate the timer merely sets how often drip() looks at the clock; without one, each
        // tick sends a single byte.
        m_dripTimer->start(
            m_response.fault.bytesPerSecond > 0 ? 20 : std::max(1, m_response.fault.delayMs));
        return;
    }
    m_writing = true;
    pump();
}

void Connection::drip()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_dripTimer->stop();
        return;
    }
    const qint64 rate = m_response.fault.bytesPerSecond;
    // Worked out from the time since the start rather than per tick, so a late timer is made up
    // for: at 50000 bytes per second, 1500 are due after 30 ms. A slow rate may have nothing new
    // due on a tick.
    const qint64 due
        = rate > 0 ? std::min(m_limit, rate * m_dripClock.elapsed() / 1000) : m_sent + 1;
    if (due <= m_sent)
        return;
    const QByteArray data = bodyPart(due - m_sent);
    // A piece of the wrong length would shift everything after it, so the connection is dropped
    // instead.
    if (data.size() != due - m_sent) {
        m_dripTimer->stop();
        m_socket->abort();
        return;
    }
    m_socket->write(data);
    m_sent = due;
    m_impl->countSent(m_path, data.size());
    if (m_sent >= m_limit) {
        m_dripTimer->stop();
        finishResponse();
    }
}

// Queues chunks until enough is waiting in the socket, then returns; bytesWritten() calls it again
// as the socket drains. This keeps a large generated body from piling up in memory.
void Connection::pump()
{
    if (!m_writing)
        return;
    while (m_sent < m_limit && m_socket->bytesToWrite() < writeThreshold) {
        const qint64 n = std::min(chunkSize, m_limit - m_sent);
        const QByteArray data = bodyPart(n);
        if (data.size() != n) { // a generator that fails its size ends the connection
            m_writing = false;
            m_socket->abort();
            return;
        }
        m_socket->write(data);
        m_sent += n;
        m_impl->countSent(m_path, n);
    }
    if (m_sent >= m_limit) {
        // Cleared first, so that a later bytesWritten() does not finish the same answer twice.
        m_writing = false;
        finishResponse();
    }
}

void Connection::bytesWritten()
{
    // The second case is a reset that waited for the socket to empty.
    if (m_writing) {
        pump();
    } else if (m_ending && m_socket->bytesToWrite() == 0) {
        m_ending = false;
        hardReset();
    }
}

void Connection::finishResponse()
{
    switch (m_response.fault.kind) {
    case Fault::Stall:
        return; // stays busy: nothing more is read or written
    case Fault::Reset:
        if (m_socket->bytesToWrite() == 0)
            hardReset();
        else
            m_ending = true;
        return;
    case Fault::ShortBody:
        m_socket->disconnectFromHost();
        return;
    case Fault::Hold:
        m_held = true;
        m_impl->held.append(this);
        emit m_impl->q->answerHeld(m_path);
        return;
    default:
        break;
    }
    endUnderWay();
    emit m_impl->q->answerSent(m_path);
    m_response = Response();
    if (m_closeAfter) {
        m_socket->disconnectFromHost();
        return;
    }
    m_busy = false;
    if (!m_in.isEmpty())
        QTimer::singleShot(0, this, [this] { readMore(); });
}

void Connection::release()
{
    if (!m_held)
        return;
    m_held = false;
    // With the fault cleared, the next finishResponse() completes the answer instead of holding it
    // again. m_sent is kept, so 1000 bytes held after 300 go on from byte 300.
    m_response.fault = Fault();
    m_limit = m_total;
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_writing = true;
    pump();
}

void Connection::endUnderWay()
{
    if (!m_underWay)
        return;
    m_underWay = false;
    --m_impl->underWay;
}

void Connection::hardReset()
{
    // Linger with a zero time-out makes close() send RST instead of FIN.
    const qintptr fd = m_socket->socketDescriptor();
    // The option has to be set before abort() closes the descriptor, which is -1 if the socket has
    // already closed.
    if (fd >= 0) {
        linger l{1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    m_socket->abort();
}

void Core::accept()
{
    while (QTcpSocket *socket = tcp->nextPendingConnection()) {
        // As nginx does on kept-alive connections: without it a small body
        // written apart from its head waits for the client's delayed ACK.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto *conn = new Connection(this, socket);
        emit q->connectionAccepted(++accepted);
        QObject::connect(socket, &QTcpSocket::readyRead, conn, [conn] { conn->readMore(); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, conn, [conn] { conn->bytesWritten(); });
        QObject::connect(socket, &QTcpSocket::disconnected, conn, [conn] { conn->endUnderWay(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, conn, [conn] { conn->readMore(); });
    }
}

// An exact path wins over prefixes, and among prefixes the longest match wins: with "/j/" and
// "/j/mine/" registered, "/j/mine/playlist" goes to the second.
Response Core::dispatch(const Request &request)
{
    // Copied out under the lock and called after it is released, so a handler may itself add
    // routes or read the recorded requests.
    Handler handler;
    {
        QMutexLocker lock(&mutex);
        handler = exact.value(request.path);
        if (!handler) {
            int best = -1;
            for (auto it = prefixes.cbegin(); it != prefixes.cend(); ++it) {
                if (request.path.startsWith(it.key()) && it.key().size() > best) {
                    best = it.key().size();
                    handler = it.value();
                }
            }
        }
    }
    if (!handler)
        return plainPage(404, "404 Not Found");
    // An exception must not travel up through Qt's event loop, so it becomes an error page.
    try {
        return handler(request);
    } catch (...) {
        return plainPage(500, "500 Internal Server Error");
    }
}

void Core::closeAll(bool later)
{
    tcp->close();
    // QTcpServer makes accepted sockets its own children, which is how they are found without a
    // separate list.
    const auto sockets = tcp->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        // Silences the socket first, so abort() does not call back into the Connection. This also
        // cuts the link from disconnected to deleteLater, which is why the socket is deleted
        // explicitly below.
        socket->disconnect();
        socket->abort();
        if (later)
            socket->deleteLater();
        else
            delete socket;
    }
}

} // namespace

Server::Server(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    // Lets requestReceived cross threads, since a queued signal has to copy its argument by
    // registered type.
    qRegisterMetaType<FakeService::Request>();
    d->q = this;
    d->tcp = new QTcpServer(this);
    connect(d->tcp, &QTcpServer::newConnection, this, [this] { d->accept(); });
}

Server::~Server()
{
    // Needed here because d is destroyed before QObject deletes the child tcp server; connections
    // left until then would point at a Core that is gone.
    d->closeAll(false);
}

bool Server::listen(const QHostAddress &address, quint16 port)
{
    // The blocking call makes it sound for the lambda to write to the local ok. It waits forever
    // if the server's thread runs no event loop.
    if (QThread::currentThread() != thread()) {
        bool ok = false;
        QMetaObject::invokeMethod(
            this, [&] { ok = listen(address, port); }, Qt::BlockingQueuedConnection);
        return ok;
    }
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !isIPv4 || (v4 >> 24) != 127)
        return false;
    // QTcpServer refuses to listen twice. Closing it stops new clients but leaves accepted
    // connections open.
    if (d->tcp->isListening())
        d->tcp->close();
    return d->tcp->listen(address, port);
}

void Server::close()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::BlockingQueuedConnection);
        return;
    }
    d->closeAll(true);
}

QHostAddress Server::address() const
{
    return d->tcp->serverAddress();
}

quint16 Server::port() const
{
    // After listening on port 0 this is the port the system picked.
    return d->tcp->serverPort();
}

QString Server::base() const
{
    return QStringLiteral("http://") + hostPort();
}

QString Server::hostPort() const
{
    return address().toString() + QLatin1Char(':') + QString::number(port());
}

void Server::route(const QString &path, Handler handler)
{
    QMutexLocker lock(&d->mutex);
    // Registering a path again replaces its handler, starting with the next request dispatched.
    d->exact.insert(path, std::move(handler));
}

void Server::routePrefix(const QString &prefix, Handler handler)
{
    QMutexLocker lock(&d->mutex);
    d->prefixes.insert(prefix, std::move(handler));
}

QList<Request> Server::requests() const
{
    QMutexLocker lock(&d->mutex);
    // Returns a copy, so the caller can go through it while new requests arrive.
    return d->requests;
}

void Server::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->requests.clear();
}

int Server::requestCount(const QString &path) const
{
    QMutexLocker lock(&d->mutex);
    // Compares the decoded path without its query.
    return int(std::count_if(d->requests.cbegin(), d->requests.cend(),
                             [&](const Request &r) { return r.path == path; }));
}

int Server::connectionsAccepted() const
{
    return d->accepted;
}

qint64 Server::bodyBytesSent() const
{
    return d->sentTotal;
}

qint64 Server::bodyBytesSent(const QString &path) const
{
    QMutexLocker lock(&d->mutex);
    // A path that has sent nothing gives 0.
    return d->sentByPath.value(path);
}

void Server::setIgnoreValidators(bool ignore)
{
    d->ignoreValidators = ignore;
}

void Server::setSendValidators(bool send)
{
    d->sendValidators = send;
}

void Server::countUnderWay(const QString &pathPrefix)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, pathPrefix] { countUnderWay(pathPrefix); }, Qt::BlockingQueuedConnection);
        return;
    }
    d->underWayPrefix = pathPrefix;
    d->mostUnderWay = int(d->underWay);
}

int Server::answersUnderWay() const
{
    return d->underWay;
}

int Server::mostAnswersUnderWay() const
{
    return d->mostUnderWay;
}

int Server::heldCount(const QString &path) const
{
    if (QThread::currentThread() != thread()) {
        int count = 0;
        QMetaObject::invokeMethod(
            const_cast<Server *>(this), [&] { count = heldCount(path); },
            Qt::BlockingQueuedConnection);
        return count;
    }
    return int(std::count_if(d->held.cbegin(), d->held.cend(), [&](const QPointer<Connection> &c) {
        // The pointer is null once the connection is deleted, so it is tested first. An empty path
        // counts held answers on all paths.
        return c && c->isHeld() && (path.isEmpty() || c->path() == path);
    }));
}

void Server::releaseHeld(const QString &path)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, path] { releaseHeld(path); }, Qt::BlockingQueuedConnection);
        return;
    }
    for (auto it = d->held.begin(); it != d->held.end();) {
        Connection *connection = *it;
        // Entries whose connection is gone fail this test and are erased below, whatever path was
        // asked for.
        if (connection && !path.isEmpty() && connection->path() != path) {
            ++it;
            continue;
        }
        // Removed before the queued release runs, so a second call cannot release the same answer
        // twice and heldCount() drops at once.
        it = d->held.erase(it);
        // Not from inside a caller that may be one of this connection's own handlers.
        if (connection)
            QMetaObject::invokeMethod(
                connection, [connection] { connection->release(); }, Qt::QueuedConnection);
    }
}

namespace {

QJsonObject songObject(const PlaylistSong &song)
{
    QJsonObject object;
    const auto put = [&object](const char *name, const QJsonValue &value) {
        if (!value.isUndefined())
            object.insert(QLatin1String(name), value);
    };
    const auto text = [](const QString &value) {
        return value.isNull() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(value);
    };
    put("aid", song.aid);
    put("albumtitle", text(song.albumTitle));
    put("title", text(song.title));
    put("url", text(song.url));
    put("like", song.like);
    return object;
}

} // namespace

QByteArray playlist(const QList<PlaylistSong> &songs)
{
    QJsonArray list;
    for (const PlaylistSong &song : songs)
        list.append(songObject(song));
    return QJsonDocument(QJsonObject{{QStringLiteral("r"), 0}, {QStringLiteral("song"), list}})
        .toJson(QJsonDocument::Compact);
}

QByteArray playlistElement(const PlaylistSong &song)
{
    return QJsonDocument(songObject(song)).toJson(QJsonDocument::Compact);
}

} // namespace FakeService
