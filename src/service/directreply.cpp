/*
 * Speaks HTTP/1.1 over a plain TCP socket for a single GET and presents the answer as a
 * QNetworkReply. The constructor builds the request bytes and borrows a socket. From then on
 * socket signals move m_phase from Connecting through Head and Body to Done. Raw bytes wait in
 * m_wire until the head is parsed, then body bytes gather in m_body, from which readData serves
 * the caller. Ends go through endWith, which lets only the first one count, and the socket is let
 * go before the end is announced. Slots may abort or delete the reply, so m_phase and a QPointer
 * are checked again after a signal is emitted.
 */
#include "service/directreply.h"

#include "service/directlinks.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Service {

namespace {

// A server may send a few "100 Continue" and the like before its answer;
// more than this is no answer at all.
constexpr int maxInterimHeads = 8;
// Read bytes are moved to the front once this much of the buffer is spent.
constexpr qsizetype compactAfterBytes = 1024 * 1024;

// A value that cannot end its line early or smuggle a field of its own.
bool isPlainValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// Whole names are compared without regard to case, as HTTP field names are: "host" matches "Host",
// "Hostess" does not.
bool isOneOf(const QByteArray &name, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [&name](const char *n) {
        return name.compare(n, Qt::CaseInsensitive) == 0;
    });
}

// The bytes of the GET of request, or nothing (and why) when one of its
// headers would not stay a header.
QByteArray requestBytes(QNetworkAccessManager &manager, const QNetworkRequest &request,
                        QString &why)
{
    const QUrl url = request.url();
    QByteArray target
        = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // An address with no path still needs one in the request line: "?x=1" becomes "/?x=1", and an
    // empty target becomes "/".
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without its brackets. A Host field needs them, or the address's
    // colons would run into the port's: "::1" is sent as "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']';
    // port() is -1 when the address names none. Port 8080 is appended as ":8080"; 80 is the
    // default and left out.
    if (url.port() != -1 && url.port() != 80)
        host += ':' + QByteArray::number(url.port());
    for (const QByteArray &part : {target, host}) {
        for (const char c : part) {
            const auto u = static_cast<unsigned char>(c);
            // Refuses controls, the space (32), DEL (127) and everything above it, while '!' (33)
            // to '~' (126) pass. A space or line break here would change how the request line is
            // split.
            if (u <= 32 || u >= 127) {
                why = QStringLiteral("address not sendable as it is");
                return QByteArray();
            }
        }
    }

    // As Qt does: the jar's cookies for the address, when it has any, stand
    // instead of a Cookie header of the request's own.
    QByteArray jarCookies;
    const auto load = request.attribute(QNetworkRequest::CookieLoadControlAttribute,
                                        QNetworkRequest::Automatic);
    if (load.toInt() == QNetworkRequest::Automatic && manager.cookieJar()) {
        for (const QNetworkCookie &c : manager.cookieJar()->cookiesForUrl(url)) {
            const QByteArray pair = c.toRawForm(QNetworkCookie::NameAndValueOnly);
            // A cookie that would break the line is left out and the request still goes, unlike a
            // bad header below, which refuses the whole request. Two good ones give "a=1; b=2".
            if (isPlainValue(pair))
                jarCookies += (jarCookies.isEmpty() ? "" : "; ") + pair;
        }
    }

    QByteArray bytes = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool agent = false;
    for (const QByteArray &name : request.rawHeaderList()) {
        // The connection and the body's framing are this reply's to say.
        if (isOneOf(name,
                    {"Host", "Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding",
                     "Accept-Encoding", "Upgrade", "TE"})
            || (!jarCookies.isEmpty() && name.compare("Cookie", Qt::CaseInsensitive) == 0))
            continue;
        const QByteArray value = request.rawHeader(name);
        if (!isFieldName(name) || !isPlainValue(value)) {
            why = QStringLiteral("request header not sendable as it is");
            return QByteArray();
        }
        // Remembers that the request named its own agent, so that no second User-Agent field is
        // added below.
        agent = agent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        bytes += name + ": " + value + "\r\n";
    }
    if (!jarCookies.isEmpty())
        bytes += "Cookie: " + jarCookies + "\r\n";
    if (!agent)
        bytes += "User-Agent: Mozilla/5.0\r\n"; // what Qt's own requests say
    // The body is written as it comes: a packed one would be no song.
    bytes += "Accept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n";
    // Starts with "GET ", so it cannot be empty: the constructor can take an empty result as a
    // refusal.
    return bytes;
}

// Qt's error for an answer of 400 or more.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // 500 has its own case above, so 502 gives UnknownServerError here, while 429 gives
        // UnknownContentError.
        return status > 500 ? QNetworkReply::UnknownServerError
                            : QNetworkReply::UnknownContentError;
    }
}

// Qt's error for a connection's failure.
QNetworkReply::NetworkError errorOfSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

DirectReply::DirectReply(DirectLinks &links, const QNetworkRequest &request)
    : QNetworkReply(&links.manager()), m_links(&links)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered, so that QIODevice keeps no second copy of the body: reads go to readData, and
    // m_body is the buffer.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_host = request.url().host();
    m_port = quint16(request.url().port(80));
    // The request's own time-out wins over the manager's. When both are 0 the timer is not started
    // and silence has no limit.
    m_timeoutMs = request.transferTimeout() > 0 ? request.transferTimeout()
                                                : links.manager().transferTimeout();
    m_activity.setSingleShot(true);
    connect(&m_activity, &QTimer::timeout, this, &DirectReply::checkActivity);
    m_sinceByte.start();
    if (m_timeoutMs > 0)
        m_activity.start(m_timeoutMs);

    QString why;
    // An abort() before the queued failure runs is harmless to it: endWith finds the phase Done
    // and emits nothing more.
    m_requestBytes = requestBytes(links.manager(), request, why);
    if (m_requestBytes.isEmpty()) {
        // Out of the caller's get(), which has no reply to connect to yet.
        QMetaObject::invokeMethod(
            this, [this, why] { fail(ProtocolInvalidOperationError, why); }, Qt::QueuedConnection);
        return;
    }
    send(false);
}

DirectReply::~DirectReply()
{
    // Here a socket is still held only if the answer did not end, so it is cut off and not handed
    // back half used.
    releaseSocket(false);
}

void DirectReply::send(bool onNewConnection)
{
    m_phase = Phase::Connecting;
    // Cleared before each attempt and left false for a new connection, so tryAgain cannot succeed
    // a second time.
    m_mayRetry = false;
    m_socket = onNewConnection ? m_links->takeNew(m_host, m_port)
                               : m_links->take(m_host, m_port, m_mayRetry);
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::connected, this, &DirectReply::connectSocket);
    connect(m_socket, &QTcpSocket::readyRead, this, &DirectReply::readable);
    connect(m_socket, &QTcpSocket::disconnected, this, &DirectReply::peerClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &DirectReply::socketFailed);
    // A kept connection is already open and will not emit connected again, so the request is sent
    // from here.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        connectSocket();
}

void DirectReply::connectSocket()
{
    // The phase moves on before the write, so a connected signal after a direct call does not send
    // the request twice.
    if (m_phase != Phase::Connecting || !m_socket)
        return;
    m_phase = Phase::Head;
    m_socket->write(m_requestBytes);
}

// How many more bytes may be taken from the socket: with a bound of 65536 and 60000 pending, 5536.
// It can be negative, as bytes that came with the head are stored whatever the bound. There is no
// limit once the connection is closed, since what is left must then be drained.
qint64 DirectReply::room() const
{
    if (m_bufferBound <= 0 || m_peerGone || !m_socket
        || m_socket->state() != QAbstractSocket::ConnectedState)
        return std::numeric_limits<qint64>::max();
    return m_bufferBound - pending();
}

void DirectReply::readable()
{
    if (m_phase != Phase::Head && m_phase != Phase::Body)
        return;
    QPointer<DirectReply> self(this);
    if (m_phase == Phase::Head) {
        // One read may bring part of a head, or a head with body bytes behind it. The loop goes on
        // while the head is incomplete and stops once it is taken or the reply has ended.
        while (m_socket && m_socket->bytesAvailable() > 0) {
            m_heardBack = true;
            m_sinceByte.restart();
            m_wire += m_socket->read(maxAnswerHeadBytes);
            const bool taken = takeHead();
            if (!self)
                return;
            if (taken || m_phase != Phase::Head)
                break;
        }
        if (!self || m_phase != Phase::Body)
            return;
    }
    const qsizetype before = pending();
    if (!readSome())
        return;
    // One readyRead covers all that was just read, and none is sent when only chunk framing came.
    // It goes out before complete(), so the last bytes are announced ahead of finished. A slot may
    // end the reply here, hence the second look at the phase.
    if (pending() > before) {
        emit readyRead();
        if (!self || m_phase != Phase::Body)
            return;
    }
    if (m_bodyEnded)
        complete();
}

bool DirectReply::takeHead()
{
    // Loops because m_wire can hold several heads at once, such as a "100 Continue" followed
    // directly by the "200 OK".
    for (;;) {
        AnswerHead head;
        qsizetype used = 0;
        switch (readAnswerHead(m_wire, head, used, &m_wireSearched)) {
        case HeadRead::NeedMore:
            return false;
        case HeadRead::Bad:
            fail(ProtocolFailure, QStringLiteral("answer head unreadable"));
            return false;
        case HeadRead::Done:
            break;
        }
        m_wire.remove(0, used);
        // The count is an offset into m_wire, worthless once the front has been removed. Between
        // calls that need more bytes it is kept, so the same bytes are not searched again.
        m_wireSearched = 0;
        if (head.status >= 200) {
            m_head = head;
            break;
        }
        // Counted over the whole reply: eight interim heads pass, the ninth fails it.
        if (++m_interimHeads > maxInterimHeads) {
            fail(ProtocolFailure,
                 QStringLiteral("no answer after %1 interim ones").arg(maxInterimHeads));
            return false;
        }
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_head.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, m_head.reason);
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, false);
    // Fields of one name as Qt gives them: joined, cookies line by line.
    QList<QPair<QByteArray, QByteArray>> joined;
    for (const auto &field : std::as_const(m_head.fields)) {
        auto same = std::find_if(joined.begin(), joined.end(), [&field](const auto &j) {
            return j.first.compare(field.first, Qt::CaseInsensitive) == 0;
        });
        // Two fields "Vary: a" and "Vary: b" become "a, b". Cookies get a line break instead,
        // since a cookie's expiry date may itself contain a comma.
        if (same == joined.end())
            joined.append(field);
        else
            same->second
                += (field.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ")
                + field.second;
    }
    for (const auto &field : std::as_const(joined))
        setRawHeader(field.first, field.second);
    // Only reported, not followed, and left as the server wrote it, so it may be relative.
    // RedirectFollower resolves the Location field itself.
    const QByteArray location = m_head.field("Location");
    if (m_head.status >= 300 && m_head.status < 400 && !location.isEmpty())
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));

    const auto save = request().attribute(QNetworkRequest::CookieSaveControlAttribute,
                                          QNetworkRequest::Automatic);
    QNetworkCookieJar *jar = m_links ? m_links->manager().cookieJar() : nullptr;
    if (save.toInt() == QNetworkRequest::Automatic && jar) {
        // Reads the separate fields of m_head, not the joined ones, and does so before
        // metaDataChanged, so the jar is up to date when a slot sends the next request.
        for (const auto &field : std::as_const(m_head.fields)) {
            if (field.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
                jar->setCookiesFromUrl(QNetworkCookie::parseCookies(field.second), url());
        }
    }

    m_phase = Phase::Body;
    // -1 stands for a length not known beforehand. A Content-Length of 0 ends the body at once, as
    // does an answer that has none.
    m_bodyLeft = m_head.framing == AnswerHead::Framing::Length ? m_head.length : -1;
    m_bodyEnded = m_head.framing == AnswerHead::Framing::None || m_bodyLeft == 0;
    const QByteArray coding = m_head.field("Content-Encoding").trimmed().toLower();
    if (!coding.isEmpty() && coding != "identity" && !m_bodyEnded) {
        // Not asked for, and not unpacked here: written as it came it would
        // be no song. Refused before a reader acts on the head.
        fail(ProtocolFailure,
             QStringLiteral("body packed as \"%1\" unasked")
                 .arg(QString::fromLatin1(coding).toHtmlEscaped()));
        return false;
    }
    QPointer<DirectReply> self(this);
    emit metaDataChanged();
    // False also when a slot aborted or deleted the reply during the signal; self is tested first
    // because m_phase is gone with the object.
    return self && m_phase == Phase::Body;
}

// Sorts bytes into m_body by the answer's framing. Returns false only after fail(), when the
// caller must stop at once because slots have already run.
bool DirectReply::takeBody(const char *bytes, qsizetype size)
{
    switch (m_head.framing) {
    case AnswerHead::Framing::None:
        m_extraBytes = m_extraBytes || size > 0;
        return true;
    case AnswerHead::Framing::Length: {
        // With 60 bytes left and 100 given, 60 are stored, m_bodyLeft drops to 0 and the other 40
        // set m_extraBytes, which keeps the connection from being reused.
        const qsizetype take = qsizetype(std::min<qint64>(size, m_bodyLeft));
        m_body.append(bytes, take);
        m_bodyLeft -= take;
        m_extraBytes = m_extraBytes || take < size;
        m_bodyEnded = m_bodyLeft == 0;
        return true;
    }
    case AnswerHead::Framing::UntilClose:
        // The bytes cannot show where this body stops; peerClosed marks its end.
        m_body.append(bytes, size);
        return true;
    case AnswerHead::Framing::Chunked: {
        qsizetype used = 0;
        switch (m_chunks.feed(bytes, size, m_body, used)) {
        case ChunkReader::State::Bad:
            fail(ProtocolFailure, QStringLiteral("chunked body unreadable"));
            return false;
        case ChunkReader::State::Ended:
            m_bodyEnded = true;
            m_extraBytes = m_extraBytes || used < size;
            return true;
        case ChunkReader::State::More:
            return true;
        }
    }
    }
    return true;
}

bool DirectReply::readSome()
{
    if (!m_wire.isEmpty()) {
        // What came with the head.
        const QByteArray first = std::exchange(m_wire, QByteArray());
        if (!takeBody(first.constData(), first.size()))
            return false;
    }
    while (!m_bodyEnded && m_socket) {
        const qint64 available = m_socket->bytesAvailable();
        qint64 want = std::min(room(), available);
        if (want <= 0)
            break;
        m_sinceByte.restart();
        if (m_head.framing == AnswerHead::Framing::Chunked) {
            // Chunk sizes and line ends count towards want, so the decoded part does not exceed
            // the room there was.
            const QByteArray raw = m_socket->read(want);
            if (!takeBody(raw.constData(), raw.size()))
                return false;
            continue;
        }
        // Straight into the body, with no copy between.
        if (m_head.framing == AnswerHead::Framing::Length)
            want = std::min(want, m_bodyLeft);
        const qsizetype at = m_body.size();
        // Grows first and then trims to what came: 100 bytes held, 50 wanted and 30 read goes from
        // 150 to 130. A failed read restores the old size.
        m_body.resize(at + qsizetype(want));
        const qint64 got = m_socket->read(m_body.data() + at, want);
        m_body.resize(at + qsizetype(std::max<qint64>(got, 0)));
        if (got <= 0)
            break;
        if (m_head.framing == AnswerHead::Framing::Length) {
            m_bodyLeft -= got;
            m_bodyEnded = m_bodyLeft == 0;
        }
    }
    return true;
}

void DirectReply::peerClosed()
{
    if (m_phase == Phase::Done)
        return;
    // Sending again is possible only while no byte of an answer has been read; later the caller
    // may already have seen part of it.
    if (!m_heardBack && m_phase != Phase::Body && tryAgain())
        return;
    // What the socket still holds is the answer's end: read it all, whatever
    // the bound (Qt may tell of the close while the socket still says connected).
    m_peerGone = true;
    readable();
    if (m_phase == Phase::Done)
        return;
    // For a body without a stated length the close is its proper end. One with a length is cut
    // short: 600 bytes of 1000 fall through to the failure below.
    if (m_phase == Phase::Body
        && (m_bodyEnded || m_head.framing == AnswerHead::Framing::UntilClose)) {
        m_bodyEnded = true;
        complete();
        return;
    }
    fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void DirectReply::socketFailed(QAbstractSocket::SocketError error)
{
    if (m_phase == Phase::Done)
        return;
    // Goes the way of a normal close, so bytes still in the socket are read before the end is
    // judged.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return peerClosed();
    if (!m_heardBack && m_phase != Phase::Body && tryAgain())
        return;
    fail(errorOfSocket(error), m_socket ? m_socket->errorString() : QString());
}

bool DirectReply::tryAgain()
{
    // Once, and only on a connection that was open before: the server closed
    // it as idle just as the request went out.
    if (!m_mayRetry || !m_links)
        return false;
    // Also disconnects the old socket's signals, so a late one cannot disturb the new attempt. The
    // silence clock is not restarted: both attempts share one time-out.
    releaseSocket(false);
    m_wire.clear();
    send(true);
    return true;
}

void DirectReply::checkActivity()
{
    if (m_phase == Phase::Done || m_timeoutMs <= 0)
        return;
    // The timer is not restarted for every read; it only works out what is left. With a limit of
    // 10000 ms and the last byte 4000 ms ago, it is set for another 6000 ms.
    const qint64 silent = m_sinceByte.elapsed();
    if (silent >= m_timeoutMs) {
        abort();
        return;
    }
    m_activity.start(int(m_timeoutMs - silent));
}

void DirectReply::complete()
{
    // The connection is reused only if nothing of this exchange can leak into the next: the server
    // keeps it open, the body ended exactly, and no byte is left here or in the socket.
    const bool reusable = m_head.keepAlive && !m_extraBytes && !m_peerGone && m_wire.isEmpty()
        && m_socket && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->bytesAvailable() == 0;
    releaseSocket(reusable);
    if (m_head.status >= 400)
        endWith(errorOfStatus(m_head.status),
                QStringLiteral("Error transferring %1 - server replied: %2")
                    .arg(url().toString(), QString::fromLatin1(m_head.reason)));
    else
        endWith(NoError, QString());
}

void DirectReply::fail(NetworkError error, const QString &text)
{
    releaseSocket(false);
    endWith(error, text);
}

void DirectReply::endWith(NetworkError error, const QString &text)
{
    if (m_phase == Phase::Done)
        return;
    // Set before any signal, so a slot that calls abort() or close() does not end the reply a
    // second time.
    m_phase = Phase::Done;
    m_activity.stop();
    QPointer<DirectReply> self(this);
    if (error != NoError) {
        setError(error, text);
        emit errorOccurred(error);
        if (!self)
            return;
    }
    setFinished(true);
    emit readChannelFinished();
    if (self)
        emit finished();
}

void DirectReply::releaseSocket(bool keep)
{
    QTcpSocket *socket = m_socket;
    // Cleared first, so a nested call finds no socket to release again.
    m_socket = nullptr;
    if (!socket)
        return;
    // Must come before abort(), whose disconnected signal would otherwise enter peerClosed.
    socket->disconnect(this);
    if (keep && m_links) {
        m_links->giveBack(socket, m_host, m_port);
        return;
    }
    // Maybe from inside one of its own signals: not deleted with this reply
    // either, should the reply go inside it.
    socket->setParent(nullptr);
    socket->abort();
    socket->deleteLater();
}

void DirectReply::abort()
{
    if (m_phase == Phase::Done)
        return;
    // The base class is named on purpose: this class's close() would call abort() again without
    // end.
    QNetworkReply::close();
    // A closed device gives nothing more: what it held is dropped, not counted.
    m_body.clear();
    m_bodyRead = 0;
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void DirectReply::close()
{
    if (m_phase == Phase::Done) {
        QNetworkReply::close();
        return;
    }
    abort();
}

void DirectReply::setReadBufferSize(qint64 size)
{
    // Zero and negative sizes both mean unbounded. Bytes already in m_body stay, even if they
    // exceed a smaller new bound.
    m_bufferBound = std::max<qint64>(size, 0);
    QNetworkReply::setReadBufferSize(size);
}

qint64 DirectReply::bytesAvailable() const
{
    // The base class adds what QIODevice itself holds, such as bytes put back with ungetChar.
    return pending() + QNetworkReply::bytesAvailable();
}

qint64 DirectReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, pending());
    // 0 means nothing yet, -1 that the reply is over and its body read out. Bytes still pending
    // after the end are handed out first.
    if (count <= 0)
        return m_phase == Phase::Done ? -1 : 0;
    std::memcpy(data, m_body.constData() + m_bodyRead, size_t(count));
    m_bodyRead += qsizetype(count);
    if (m_bodyRead == m_body.size()) {
        m_body.resize(0);
        // Otherwise the read bytes stay in front and only the offset moves, so small reads do not
        // shift the rest each time. With 3 MiB held and 1 MiB read, the remaining 2 MiB are moved
        // once.
        m_bodyRead = 0;
    } else if (m_bodyRead >= compactAfterBytes) {
        m_body.remove(0, m_bodyRead);
        m_bodyRead = 0;
    }
    // Room was made: what the socket held back may come now.
    if (m_phase == Phase::Body && m_bufferBound > 0 && !m_resumeQueued && m_socket
        && m_socket->bytesAvailable() > 0) {
        m_resumeQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_resumeQueued = false;
                readable();
            },
            Qt::QueuedConnection);
    }
    return count;
}

} // namespace Service
