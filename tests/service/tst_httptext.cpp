/*
 * Checks how text is fetched over HTTP: decoding, redirects, cookies and credentials, size caps,
 * time-outs, shutdown and the deletion of replies. Each test routes paths on fake servers bound to
 * loopback addresses, or uses https hosts that RecordingManager answers itself with made-up
 * replies, then fetches through m_transport. Most tests call get(), which turns an AppError into a
 * string, so text and failure go through the same comparison. Servers, manager and transport are
 * built anew by init() and torn down by cleanup() around each data row, so a test sets its caps,
 * routes and time-outs before its fetch.
 */
#include "common/apperror.h"
#include "common/shutdown.h"
#include "service/httptext.h"
#include "service/transport.h"

#include "fakeservice.h"
#include "support/passwait.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <optional>

using namespace Service;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;
using TestSupport::getFollowingRedirects;
using TestSupport::httpGetText;

namespace {

// The error number a call ended with, or nothing when it returned.
template <typename Call>
std::optional<int> errorOf(Call call)
{
    // Only AppError is turned into a number. Another kind of exception leaves this helper and ends
    // the test run instead of passing for a result.
    try {
        call();
        return std::nullopt;
    } catch (const Common::AppError &e) {
        return e.number();
    }
}

// A reply with a fixed body, for a host no test server holds; the subclass
// schedules its head, its end and the signals of both.
class CannedReply : public QNetworkReply
{
public:
    // The base class knows nothing of a reply made by hand, so the request, address and operation
    // are set here. The device must be open for reading, or QIODevice refuses reads before
    // readData() is reached.
    CannedReply(const QNetworkRequest &request, const QByteArray &body, QObject *parent)
        : QNetworkReply(parent), m_body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly);
    }
    // QNetworkReply leaves abort() pure virtual. Here it changes no state and emits nothing, so a
    // caller that aborts this reply must not wait for finished() as a result of it.
    void abort() override { }
    qint64 bytesAvailable() const override
    {
        // QIODevice may already have moved bytes from m_body into its own buffer, so the two
        // counts are added; m_body alone would under-report after a partial read.
        return m_body.size() + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The copy must come before the removal, and n is bounded by both sides, so a small buffer
        // takes the body in several calls.
        const qint64 n = std::min<qint64>(maxSize, m_body.size());
        memcpy(data, m_body.constData(), size_t(n));
        m_body.remove(0, n);
        // The whole body is there from the start, so an empty m_body means the end (-1) and not
        // "nothing yet" (0). DripReply has to tell these two apart.
        return n ? n : -1;
    }

    qint64 bodySize() const { return m_body.size(); }

private:
    QByteArray m_body;
};

// An answer made up on the spot, for an https address no test server holds:
// a 302 to target, or a 200 with body when target is empty.
class MadeUpReply : public CannedReply
{
public:
    // The empty target decides both halves of the answer: the body handed to the base here and the
    // status set in the timer below.
    MadeUpReply(const QNetworkRequest &request, const QUrl &target, QObject *parent)
        : CannedReply(request, target.isEmpty() ? QByteArray("secure page") : QByteArray(), parent)
    {
        // Nothing is emitted from the constructor, since the caller has not had the reply back to
        // connect to it. The zero timer fires on the next turn of the event loop, and with this as
        // its context it is dropped if the reply is deleted first.
        QTimer::singleShot(0, this, [this, target] {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, target.isEmpty() ? 200 : 302);
            if (!target.isEmpty())
                setRawHeader("Location", target.toEncoded());
            // Nothing has been read yet, so bodySize() is still the full length: 11 for "secure
            // page", 0 for a redirect. It has to be set before metaDataChanged(), when a listener
            // may look at the head.
            setHeader(QNetworkRequest::ContentLengthHeader, bodySize());
            emit metaDataChanged();
            emit readyRead();
            // The finished state comes before the signal, so a slot that asks isFinished() gets
            // true.
            setFinished(true);
            emit finished();
        });
    }
};

// An answer whose stream the server resets after part of the body, as Qt reports
// it for HTTP/2 (RST_STREAM after a 200): the status stays 200, the error is one
// Qt otherwise gives for a 500.
class ResetReply : public CannedReply
{
public:
    // The body is JSON broken off inside a string, so code that took it for a complete answer
    // would hand on text that does not parse.
    ResetReply(const QNetworkRequest &request, QNetworkReply::NetworkError error, QObject *parent)
        : CannedReply(request, "{\"song\":[{\"title\":\"cut", parent)
    {
        // The order follows a stream that fails late: head and data first, then the error, then
        // the end. A slot on errorOccurred() sees the error already set but the reply not yet
        // finished. No Content-Length is set, so a length check cannot notice the cut.
        QTimer::singleShot(0, this, [this, error] {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            emit metaDataChanged();
            emit readyRead();
            setError(error, QStringLiteral("stream reset"));
            emit errorOccurred(error);
            setFinished(true);
            emit finished();
        });
    }
};

// An answer of no announced length whose body comes in pieces, one each turn
// of the event loop; it notes the most any read asked of it at once.
class DripReply : public QNetworkReply
{
public:
    // The counts are copied into the timer's lambda, while largestAsked is kept as a pointer and
    // must outlive the reply.
    DripReply(const QNetworkRequest &request, int pieces, int pieceBytes, qint64 *largestAsked,
              QObject *parent)
        : QNetworkReply(parent), m_largestAsked(largestAsked)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly);
        m_timer.setInterval(0);
        // Each tick does one step: the head, then one piece a tick, then the end. With 3 pieces of
        // 2 bytes the ticks are head, "aa", "bb", "cc", finished, so five turns of the event loop
        // in all.
        QObject::connect(&m_timer, &QTimer::timeout, this, [this, pieces, pieceBytes] {
            // The status attribute doubles as the mark that the head has gone out; it is invalid
            // only on the first tick.
            if (!attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
                setRawHeader("Content-Type", "text/plain");
                emit metaDataChanged();
            } else if (m_sent < pieces) {
                // The letter tells which piece a byte came from: 'a' for the first, 'b' for the
                // second, and 'a' again from the 27th on. readsOnlyWhatHasArrived() relies on this
                // to check the order.
                m_body += QByteArray(pieceBytes, char('a' + m_sent % 26));
                ++m_sent;
                emit readyRead();
            } else {
                // Without the stop, the timer would fire again on the next turn and emit
                // finished() a second time.
                m_timer.stop();
                setFinished(true);
                emit finished();
            }
        });
        m_timer.start();
    }
    void abort() override { }
    qint64 bytesAvailable() const override
    {
        return m_body.size() + QNetworkReply::bytesAvailable();
    }

protected:
    // Notes maxSize, what the reader asked for, and not n, what it got. A reader that asks for the
    // whole remaining cap is caught even when a few bytes are waiting.
    qint64 readData(char *data, qint64 maxSize) override
    {
        *m_largestAsked = std::max(*m_largestAsked, maxSize);
        const qint64 n = std::min<qint64>(maxSize, m_body.size());
        memcpy(data, m_body.constData(), size_t(n));
        m_body.remove(0, n);
        // An empty buffer means two things here: 0 while more pieces may come, -1 once the reply
        // is finished. Returning -1 early would look like the end of the body.
        return n ? n : (isFinished() ? -1 : 0);
    }

private:
    // Points into the manager that made the reply, so the figure can still be read after the fetch
    // has deleted the reply.
    qint64 *m_largestAsked;
    QByteArray m_body;
    int m_sent = 0;
    // A member, so the ticking ends with the reply; no tick can reach a deleted one.
    QTimer m_timer;
};

// Records every address it is asked to open; answers https://secure.test/ itself,
// with a redirect to the address given for the path (a page when none is).
class RecordingManager : public QNetworkAccessManager
{
public:
    // Filled before the host is looked at, so it also shows addresses whose scheme no fake server
    // could have recorded, such as file: or ftp:.
    QList<QUrl> opened;
    // Keyed by path alone, for example "/down". A path that is not in the map yields an empty
    // QUrl, which MadeUpReply takes as the order to serve its page.
    QMap<QString, QUrl> secureRedirects;
    // Paths of https://reset.test/ and the error their answer ends with.
    QMap<QString, QNetworkReply::NetworkError> resets;
    // Pieces and their size of the answers of https://drip.test/, and the most
    // any read of them asked for at once.
    int dripPieces = 0;
    // Both counts must be set before the fetch, because createRequest() copies them into the
    // reply. Left at 0 pieces, the answer is a head followed by an empty body.
    int dripPieceBytes = 0;
    // Grows across the drip replies of one manager and is never set back; each data row starts
    // from 0 because init() builds a new manager.
    qint64 largestDripRead = 0;

protected:
    // The manager's single way in for requests, so a host check here is enough to keep the
    // invented hosts off the network. The made-up replies get this manager as their parent, which
    // lets tests count live replies with findChildren().
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        opened << request.url();
        if (request.url().host() == QLatin1String("reset.test"))
            return new ResetReply(request, resets.value(request.url().path()), this);
        if (request.url().host() == QLatin1String("drip.test"))
            return new DripReply(request, dripPieces, dripPieceBytes, &largestDripRead, this);
        if (request.url().host() == QLatin1String("secure.test"))
            return new MadeUpReply(request, secureRedirects.value(request.url().path()), this);
        // Other hosts go through Qt's real network code, so the tests against the loopback servers
        // exercise real sockets.
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

} // namespace

// Qt Test runs the private slots in turn. A slot named with _data fills the table for its
// namesake, which is then run once for each row and reads the columns with QFETCH. The helpers
// under plain private are not slots, so they are not run as tests.
class TestHttpText : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyBodyIsNotDecoded();
    void statusIsNotExamined_data();
    void statusIsNotExamined();
    void requestAsTheServerSees_data();
    void requestAsTheServerSees();
    void decodesByCharset_data();
    void decodesByCharset();
    void unknownCharset();
    void redirects_data();
    void redirects();
    void redirectsCarryTheJarsCookiesOfEachHop_data();
    void redirectsCarryTheJarsCookiesOfEachHop();
    void callersCredentialsStayWithTheirOrigin_data();
    void callersCredentialsStayWithTheirOrigin();
    void refusedRedirects_data();
    void refusedRedirects();
    void oversizeAnswers_data();
    void oversizeAnswers();
    void readsOnlyWhatHasArrived_data();
    void readsOnlyWhatHasArrived();
    void compressedAnswersAreCappedAsDecoded_data();
    void compressedAnswersAreCappedAsDecoded();
    void noReplyOutlivesItsFetch_data();
    void noReplyOutlivesItsFetch();
    void nestedFetchesGetTheirOwnBodies();
    void noAnswerIsANetworkError_data();
    void noAnswerIsANetworkError();
    void resetStreamIsANetworkError_data();
    void resetStreamIsANetworkError();
    void unreadableHeadFailsAtOnce_data();
    void unreadableHeadFailsAtOnce();
    void refusedConnection();
    void shutdownEndsTheWait();
    void shutdownBeforeTheWait();

private:
    // Takes a path with its leading slash and puts it behind the first server's base. Paths are
    // read as Latin-1, so they have to be plain ASCII here.
    QString url(const char *path) const { return m_server->base() + QLatin1String(path); }
    // The fetched text, or the error it ended with, so a failure shows in the comparison.
    QString get(const QString &charset, const QString &address, const QString &body = QString())
    {
        // A failure comes back as, for example, "AppError 1001: ..." with the number first. Tests
        // match on that prefix, so a route's body should not begin with the same word.
        try {
            return httpGetText(m_transport, charset, address, body);
        } catch (const Common::AppError &e) {
            return QStringLiteral("AppError %1: %2").arg(e.number()).arg(e.description());
        }
    }

    // The smart pointers own the servers and the manager. m_transport only borrows the manager,
    // through the raw pointer set in init().
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<FakeService::Server> m_other; // a second host, 127.0.0.3
    std::unique_ptr<RecordingManager> m_manager;
    Transport m_transport;
};

// Runs before each data row, not once per test function, so routes, recorded requests and cookies
// never carry over. A QVERIFY that fails here keeps the test function from running.
void TestHttpText::init()
{
    m_server = std::make_unique<FakeService::Server>();
    // Two addresses make two hosts on one machine. A different port would not do for the cookie
    // tests, as cookies are matched by host and not by port.
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_other = std::make_unique<FakeService::Server>();
    QVERIFY(m_other->listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    m_manager = std::make_unique<RecordingManager>();
    // A fresh Transport drops what the last test changed: caps, time-outs and the pointer to a
    // Shutdown that was a local of that test and no longer exists.
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    // A limit of five seconds, so that a fetch that hangs ends in an error. Tests about waiting
    // set their own value afterwards.
    m_transport.inactivityTimeoutMs = 5000;
}

void TestHttpText::cleanup()
{
    // The manager goes first, taking its connections and child replies with it while the servers
    // still exist. m_transport keeps the old address until the next init(), so nothing may fetch
    // in between.
    m_manager.reset();
    m_other.reset();
    m_server.reset();
}

void TestHttpText::emptyBodyIsNotDecoded()
{
    m_server->route(QStringLiteral("/empty"),
                    [](const Request &) { return Response::bytes(QByteArray(), "text/plain"); });
    // An empty answer never reaches the decoder, so even an unknown charset is no error.
    QCOMPARE(get(QStringLiteral("no-such-charset"), url("/empty")), QString());
    // QString compares null and empty as equal, so these checks do not settle which of the two the
    // fetch returns.
    QCOMPARE(get(QStringLiteral("UTF-8"), url("/empty")), QString());
}

void TestHttpText::statusIsNotExamined_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("path");

    QTest::newRow("200") << 200 << QStringLiteral("/page");
    QTest::newRow("403") << 403 << QStringLiteral("/page");
    QTest::newRow("500") << 500 << QStringLiteral("/page");
    // No route is added for this path, so the answer is the server's own 404 page; its wording is
    // not known here, and the test only asks for some text that is not an error.
    QTest::newRow("unrouted 404") << 404 << QStringLiteral("/nowhere");
}

// Qt reports statuses such as 403 and 500 as reply errors. The fetch must still return the page,
// because an answer from the server counts as text whatever its status.
void TestHttpText::statusIsNotExamined()
{
    QFETCH(int, status);
    QFETCH(QString, path);

    // The page holds Chinese characters and its own status number, so the comparison also shows
    // that the body of an error answer is decoded like that of a 200.
    const QByteArray page = "<html><body>状态 " + QByteArray::number(status) + "</body></html>";
    if (path == QLatin1String("/page"))
        m_server->route(path, [=](const Request &) { return Response::html(page, status); });

    const QString text = get(QStringLiteral("UTF-8"), m_server->base() + path);
    if (path == QLatin1String("/page"))
        QCOMPARE(text, QString::fromUtf8(page));
    else
        QVERIFY(!text.isEmpty()
                && !text.startsWith(QLatin1String("AppError"))); // the server's own page
}

void TestHttpText::requestAsTheServerSees_data()
{
    QTest::addColumn<QString>("body");
    QTest::newRow("no body") << QString();
    QTest::newRow("form body") << QStringLiteral("a=1&b=晨光");
}

// The request stays a GET even when it carries a form body, and the form content type is sent with
// or without one. The body goes out as raw UTF-8, not percent-encoded: "a=1&b=晨光" is 6 ASCII bytes
// and two characters of 3 bytes each, 12 in all.
void TestHttpText::requestAsTheServerSees()
{
    QFETCH(QString, body);
    m_server->route(QStringLiteral("/echo"), [](const Request &) { return Response::html("ok"); });

    QCOMPARE(get(QStringLiteral("UTF-8"), url("/echo?q=1"), body), QStringLiteral("ok"));
    // Checked before first() is used, which needs a non-empty list, and it also shows that one
    // fetch makes one request.
    QCOMPARE(m_server->requests().size(), 1);
    const Request request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/echo?q=1"));
    QCOMPARE(request.headers.value("content-type"),
             QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.body, body.toUtf8());
}

void TestHttpText::decodesByCharset_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QString>("text");

    QTest::newRow("utf-8") << QByteArray("晨光 ok") << QStringLiteral("UTF-8")
                           << QStringLiteral("晨光 ok");
    QTest::newRow("utf-8 lower-case name")
        << QByteArray("晨光") << QStringLiteral("utf-8") << QStringLiteral("晨光");
    QTest::newRow("gbk") << QByteArray("\xb3\xbf\xb9\xe2 ok") << QStringLiteral("GBK")
                         << QStringLiteral("晨光 ok");
    // 0xB3 and 0xBF are both UTF-8 continuation bytes with no lead byte before them, so each is
    // replaced on its own: two bytes give two U+FFFD.
    QTest::newRow("gbk read as utf-8")
        << QByteArray("\xb3\xbf") << QStringLiteral("UTF-8") << QString(2, QChar(0xFFFD));
    // The three bytes of the mark must not survive as U+FEFF, or a JSON text would no longer begin
    // with its brace.
    QTest::newRow("byte order mark dropped")
        << QByteArray("\xef\xbb\xbf{}") << QStringLiteral("UTF-8") << QStringLiteral("{}");
    // The literal is split because b is a hex digit: written as one, "\xffb" would be read as a
    // single escape too large for a char.
    QTest::newRow("invalid byte replaced") << QByteArray("a\xff"
                                                         "b")
                                           << QStringLiteral("UTF-8") << QStringLiteral("a\uFFFDb");
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << QStringLiteral("ISO-8859-1")
                             << QStringLiteral("café");
}

void TestHttpText::decodesByCharset()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, charset);
    QFETCH(QString, text);

    // The content type names no charset, so the charset argument alone decides how these bytes are
    // read.
    m_server->route(QStringLiteral("/text"),
                    [=](const Request &) { return Response::bytes(bytes, "text/plain"); });
    QCOMPARE(get(charset, url("/text")), text);
}

void TestHttpText::unknownCharset()
{
    // Tried first on the decoder alone, then through a whole fetch, to show that the fetch passes
    // BadCharset on and does not turn it into a network error.
    QCOMPARE(errorOf([] { bytesToText("abc", QStringLiteral("no-such-charset")); }),
             std::optional<int>(Common::BadCharset));
    // The body must not be empty: an empty one skips the decoder, and the unknown charset would go
    // unnoticed.
    m_server->route(QStringLiteral("/text"), [](const Request &) { return Response::html("abc"); });
    QCOMPARE(errorOf([&] {
                 httpGetText(m_transport, QStringLiteral("klingon"), url("/text"), QString());
             }),
             std::optional<int>(Common::BadCharset));
}

// 301, 302 and 303 lose the body on the next hop, 307 and 308 keep it. The host varies between
// rows so that neither outcome is tied to staying on one server.
void TestHttpText::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("otherHost");
    QTest::addColumn<bool>("bodyKept");

    QTest::newRow("302 same host") << 302 << false << false;
    QTest::newRow("301 other host") << 301 << true << false;
    QTest::newRow("303 drops the body") << 303 << false << false;
    QTest::newRow("307 keeps the body") << 307 << true << true;
    QTest::newRow("308 keeps the body") << 308 << false << true;
}

void TestHttpText::redirects()
{
    QFETCH(int, status);
    QFETCH(bool, otherHost);
    QFETCH(bool, bodyKept);

    FakeService::Server &target = otherHost ? *m_other : *m_server;
    const QByteArray to = (target.base() + QStringLiteral("/to")).toUtf8();
    m_server->route(QStringLiteral("/from"),
                    [=](const Request &) { return Response::redirect(to, status); });
    // Starts at -1, a count that findChildren() cannot give, so a handler that never ran is told
    // apart from one that found no replies.
    int liveReplies = -1;
    // Runs while get() waits in its event loop, which is the moment when the second hop's reply
    // exists and the first one's should be gone. It captures locals by reference, so /to must not
    // be asked for after this function returns.
    target.route(QStringLiteral("/to"), [&](const Request &) {
        liveReplies = m_manager->findChildren<QNetworkReply *>().size();
        return Response::html("arrived");
    });

    QCOMPARE(get(QStringLiteral("UTF-8"), url("/from"), QStringLiteral("a=1")),
             QStringLiteral("arrived"));
    QCOMPARE(target.requestCount(QStringLiteral("/to")), 1);
    // When both hops are on one server, /from is recorded first, so the arrival is the last
    // request and not the first.
    const Request arrived = target.requests().last();
    QCOMPARE(arrived.method, QByteArray("GET"));
    // The form content type is sent on the second hop even where the body has been dropped.
    QCOMPARE(arrived.headers.value("content-type"),
             QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(arrived.body, bodyKept ? QByteArray("a=1") : QByteArray());
    // The redirect's reply is gone before the next hop is asked.
    QCOMPARE(liveReplies, 1);
}

void TestHttpText::redirectsCarryTheJarsCookiesOfEachHop_data()
{
    QTest::addColumn<bool>("otherHost");
    QTest::addColumn<bool>("otherHasCookies");
    QTest::addColumn<QByteArrayList>("cookiesAtTarget");

    // The first host's cookie is host-only; the redirect answer sets one more.
    QTest::newRow("same host keeps its cookies")
        << false << true << QByteArrayList{"session", "fresh"};
    QTest::newRow("second host gets none of the first host's") << true << false << QByteArrayList{};
    QTest::newRow("second host gets only its own") << true << true << QByteArrayList{"theirs"};
}

void TestHttpText::redirectsCarryTheJarsCookiesOfEachHop()
{
    QFETCH(bool, otherHost);
    QFETCH(bool, otherHasCookies);
    QFETCH(QByteArrayList, cookiesAtTarget);

    // The manager takes ownership of the jar in setCookieJar(), so it is not deleted here.
    auto *jar = new QNetworkCookieJar;
    m_manager->setCookieJar(jar);
    QNetworkCookie session("session", "secret");
    QNetworkCookie theirs("theirs", "cdn");
    // The cookies carry no domain, so the jar ties each one to the exact host of the address
    // given. setCookiesFromUrl() returns false if it took none, which would make the later checks
    // meaningless.
    QVERIFY(jar->setCookiesFromUrl({session}, QUrl(m_server->base() + QStringLiteral("/"))));
    if (otherHasCookies)
        QVERIFY(jar->setCookiesFromUrl({theirs}, QUrl(m_other->base() + QStringLiteral("/"))));

    FakeService::Server &target = otherHost ? *m_other : *m_server;
    const QByteArray to = (target.base() + QStringLiteral("/song")).toUtf8();
    // The redirect itself sets a cookie. On the same host the next hop must already send it, so
    // the jar has to be updated and asked again between hops, not read once at the start.
    m_server->route(QStringLiteral("/from"), [=](const Request &) {
        return Response::redirect(to).setCookie("fresh", "1");
    });
    target.route(QStringLiteral("/song"), [](const Request &) { return Response::html("song"); });

    QCOMPARE(get(QStringLiteral("UTF-8"), url("/from")), QStringLiteral("song"));
    // The first request can carry "session" only, since "fresh" arrives with its answer.
    QCOMPARE(m_server->requests().first().cookies.keys(), QByteArrayList{"session"});
    QCOMPARE(target.requestCount(QStringLiteral("/song")), 1);
    QByteArrayList sent = target.requests().last().cookies.keys();
    // Cookie order is not part of the rule, so both lists are sorted before they are compared:
    // {"session", "fresh"} becomes {"fresh", "session"} on both sides.
    std::sort(sent.begin(), sent.end());
    std::sort(cookiesAtTarget.begin(), cookiesAtTarget.end());
    QCOMPARE(sent, cookiesAtTarget);
}

// An origin is scheme, host and port together, so a new port on the same address already counts as
// another origin.
void TestHttpText::callersCredentialsStayWithTheirOrigin_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("credentialsKept");

    QTest::newRow("same origin") << QStringLiteral("same") << true;
    QTest::newRow("other host") << QStringLiteral("host") << false;
    QTest::newRow("same host, other port") << QStringLiteral("port") << false;
}

void TestHttpText::callersCredentialsStayWithTheirOrigin()
{
    QFETCH(QString, target);
    QFETCH(bool, credentialsKept);

    // The first server still holds its port on this address, so this one has to get another. It is
    // a local and must stay alive until the end of the test, as the reference to may point to it.
    FakeService::Server samePortless; // 127.0.0.2 again, on another port
    QVERIFY(samePortless.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    FakeService::Server &to = target == QLatin1String("same") ? *m_server
        : target == QLatin1String("host")                     ? *m_other
                                                              : samePortless;
    const QByteArray location = (to.base() + QStringLiteral("/song")).toUtf8();
    m_server->route(QStringLiteral("/from"),
                    [=](const Request &) { return Response::redirect(location); });
    to.route(QStringLiteral("/song"),
             [](const Request &) { return Response::bytes("ID3 song body"); });

    // Goes below httpGetText(), which takes no headers, to the layer that accepts a prepared
    // request. The Cookie header is set by hand here and does not come from the jar.
    QNetworkRequest request = prepareRequest(m_transport, QUrl(url("/from")));
    request.setRawHeader("Cookie", "sid=1");
    request.setRawHeader("Authorization", "Basic dTpw");
    request.setRawHeader("Proxy-Authorization", "Basic cDpx");
    request.setRawHeader("Range", "bytes=4-");
    request.setRawHeader("If-None-Match", "\"v1\"");
    // The answer brings its reply, an error and the address of the last hop; the reply is checked
    // for null before anything reads from it.
    FinalAnswer answer = getFollowingRedirects(m_transport, request);
    QVERIFY(answer.reply);
    QCOMPARE(answer.error, QNetworkReply::NoError);
    QCOMPARE(answer.url, QUrl(QString::fromUtf8(location)));
    TestSupport::waitForReply(answer.reply.get());
    QCOMPARE(answer.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
    // The range starts at byte 4, past the four bytes "ID3 ", so 9 of the 13 bytes are left. The
    // 206 and this text show that the header reached the second hop and was acted on.
    QCOMPARE(answer.reply->readAll(), QByteArray("song body"));

    QCOMPARE(to.requestCount(QStringLiteral("/song")), 1);
    const Request arrived = to.requests().last();
    // Range and If-None-Match describe what is wanted, not who is asking, so they are kept in each
    // row. The three credential headers below must travel or vanish together.
    QCOMPARE(arrived.headers.value("range"), QByteArray("bytes=4-"));
    QCOMPARE(arrived.headers.value("if-none-match"), QByteArray("\"v1\""));
    QCOMPARE(arrived.headers.contains("cookie"), credentialsKept);
    QCOMPARE(arrived.headers.contains("authorization"), credentialsKept);
    QCOMPARE(arrived.headers.contains("proxy-authorization"), credentialsKept);
}

void TestHttpText::refusedRedirects_data()
{
    // Rows are read by form. A start with a leading slash is a path on m_server, otherwise a full
    // address. An empty name means the fetch succeeds. A neverOpened with a leading slash is a
    // path that must not be requested, a bare word a scheme that must not be opened.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("requestsToStart");
    QTest::addColumn<QString>("neverOpened");

    // Ten redirects are followed; the eleventh answer ends the fetch.
    QTest::newRow("loop ends after the limit")
        << QStringLiteral("/loop") << QStringLiteral("重定向过多") << maxRedirects + 1 << QString();
    QTest::newRow("http to https is followed")
        << QStringLiteral("/to-secure") << QString() << 1 << QString();
    // The 0 is not checked for starts that are full addresses, since m_server could not count
    // them; here the proof is that /plain is never requested.
    QTest::newRow("https to http")
        << QStringLiteral("https://secure.test/down") << QStringLiteral("不安全的重定向") << 0
        << QStringLiteral("/plain");
    QTest::newRow("to file:") << QStringLiteral("/to-file") << QStringLiteral("不支持的地址") << 1
                              << QStringLiteral("file");
    QTest::newRow("to ftp:") << QStringLiteral("/to-ftp") << QStringLiteral("不支持的地址") << 1
                             << QStringLiteral("ftp");
    QTest::newRow("file: asked directly")
        << QStringLiteral("file:///etc/hostname") << QStringLiteral("不支持的地址") << 0
        << QStringLiteral("file");
}

void TestHttpText::refusedRedirects()
{
    QFETCH(QString, start);
    QFETCH(QString, name);
    QFETCH(int, requestsToStart);
    QFETCH(QString, neverOpened);

    // The file redirect points to a file that exists and has content. If it were followed, the
    // fetch would return "local file", instead of failing merely because the file was missing.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile song(dir.filePath(QStringLiteral("song.mp3")));
    QVERIFY(song.open(QIODevice::WriteOnly) && song.write("local file") > 0);
    song.close();
    const QByteArray fileUrl = QUrl::fromLocalFile(song.fileName()).toEncoded();

    m_server->route(QStringLiteral("/loop"),
                    [](const Request &) { return Response::redirect("/loop"); });
    m_server->route(QStringLiteral("/to-secure"),
                    [](const Request &) { return Response::redirect("https://secure.test/page"); });
    m_server->route(QStringLiteral("/to-file"),
                    [=](const Request &) { return Response::redirect(fileUrl); });
    m_server->route(QStringLiteral("/to-ftp"),
                    [](const Request &) { return Response::redirect("ftp://127.0.0.3/song.mp3"); });
    m_server->route(QStringLiteral("/plain"),
                    [](const Request &) { return Response::html("plain"); });
    // The secure host redirects down to a plain http page that does exist, so a refusal is the
    // only thing that can keep its text from coming back.
    m_manager->secureRedirects.insert(QStringLiteral("/down"), QUrl(url("/plain")));

    const QString address
        = start.startsWith(QLatin1Char('/')) ? url(start.toUtf8().constData()) : start;
    const QString text = get(QStringLiteral("UTF-8"), address);
    // Only the step up from http to https has no error name; it ends at the page made up by
    // MadeUpReply.
    if (name.isEmpty()) {
        QCOMPARE(text, QStringLiteral("secure page"));
    } else {
        QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: ") + name
                                 + QStringLiteral(" (")),
                 qPrintable(text));
        // The message ends with the address the caller asked for, not with the redirect target
        // that was refused.
        QVERIFY2(text.endsWith(address + QLatin1Char(')')), qPrintable(text));
    }
    if (start.startsWith(QLatin1Char('/')))
        QCOMPARE(m_server->requestCount(start), requestsToStart);
    if (neverOpened.startsWith(QLatin1Char('/')))
        QCOMPARE(m_server->requestCount(neverOpened), 0);
    // Stronger than looking at the text: the manager must not even have been asked for the scheme.
    // For rows where neverOpened is empty or a path the comparison holds trivially, as no scheme
    // has that form.
    for (const QUrl &opened : std::as_const(m_manager->opened))
        QVERIFY2(opened.scheme() != neverOpened, qPrintable(opened.toString()));
}

void TestHttpText::oversizeAnswers_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("refused");

    // The limit is inclusive: 65536 bytes pass and 65537 are refused. The endless size is 2 to the
    // 40th, 1 TiB, which no run could receive, so such a fetch has to stop early to end at all.
    const qint64 cap = 64 * 1024;
    const qint64 endless = qint64(1) << 40;
    QTest::newRow("at the cap") << cap << true << false;
    QTest::newRow("at the cap, no length announced") << cap << false << false;
    QTest::newRow("one byte over") << cap + 1 << true << true;
    QTest::newRow("one byte over, no length announced") << cap + 1 << false << true;
    QTest::newRow("endless") << endless << true << true;
    QTest::newRow("endless, no length announced") << endless << false << true;
}

void TestHttpText::oversizeAnswers()
{
    QFETCH(qint64, size);
    QFETCH(bool, announced);
    QFETCH(bool, refused);

    // Has to equal the cap used in the data function, or the rows at its edge would test something
    // else.
    m_transport.maxTextBytes = 64 * 1024;
    m_server->route(QStringLiteral("/big"), [=](const Request &) {
        Response r = Response::generated(size, "application/json");
        // With a length announced the fetch could refuse from the head alone; without one it has
        // to count the bytes as they come. Both must lead to the same error.
        r.announceLength = announced;
        return r;
    });
    const QString text = get(QStringLiteral("ISO-8859-1"), url("/big"));
    if (refused) {
        QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 回答过大 (")),
                 qPrintable(text.left(200)));
        // Read no further than the cap, give or take what the sockets buffer.
        QVERIFY2(m_server->bodyBytesSent() < 16 * 1024 * 1024,
                 qPrintable(QString::number(m_server->bodyBytesSent())));
    } else {
        // ISO-8859-1 gives one character for each byte, so the text's length is the body's length.
        QCOMPARE(text.size(), size);
    }
}

// A body that arrives in pieces is read as it comes, not by asking each time
// for all the room the cap leaves: that would allocate the cap on every piece.
void TestHttpText::readsOnlyWhatHasArrived_data()
{
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("pieceBytes");
    QTest::addColumn<bool>("refused");

    const qint64 programsCap = Transport().maxTextBytes;
    // This row needs the program's own cap. Under a cap near 20000 bytes, a read that asked for
    // all the room left would still stay below the 64 KiB checked at the end, so the small rows
    // cannot show the difference.
    QTest::newRow("a page in many pieces") << programsCap << 300 << 100 << false;
    // 20 pieces of 1000 bytes make exactly 20000 and pass; the next row's cap of 19999 is crossed
    // only by the last piece, after 19000 bytes were accepted.
    QTest::newRow("pieces up to the cap") << qint64(20 * 1000) << 20 << 1000 << false;
    QTest::newRow("pieces past the cap") << qint64(20 * 1000 - 1) << 20 << 1000 << true;
}

void TestHttpText::readsOnlyWhatHasArrived()
{
    QFETCH(qint64, cap);
    QFETCH(int, pieces);
    QFETCH(int, pieceBytes);
    QFETCH(bool, refused);

    m_transport.maxTextBytes = cap;
    m_manager->dripPieces = pieces;
    m_manager->dripPieceBytes = pieceBytes;
    const QString text
        = get(QStringLiteral("ISO-8859-1"), QStringLiteral("https://drip.test/page"));
    if (refused) {
        QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 回答过大 (")),
                 qPrintable(text.left(200)));
    } else {
        // The first row expects 300 times 100, so 30000 characters. One of the factors is widened
        // before multiplying so that the product is taken in 64 bits.
        QCOMPARE(text.size(), qint64(pieces) * pieceBytes);
        // The character at index pieceBytes is the first of the second piece, so it is 'b' if the
        // pieces were joined in order with none lost. This needs rows of at least two pieces.
        QCOMPARE(text.at(pieceBytes), QLatin1Char('b'));
    }
    // Qt's own buffering reads in chunks of 16 KiB; nothing near the cap.
    QVERIFY2(m_manager->largestDripRead <= 64 * 1024,
             qPrintable(QString::number(m_manager->largestDripRead)));
}

void TestHttpText::compressedAnswersAreCappedAsDecoded_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("refused");

    // Over Qt's own 10 MiB check for compressed bodies, which stops delivering
    // such a body without ending the reply; the program's cap must decide.
    const qint64 cap = 16 * 1024 * 1024;
    // 16777216 bytes after unpacking, which is above Qt's own check and exactly at the cap, so it
    // must arrive whole.
    QTest::newRow("at the cap") << cap << false;
    QTest::newRow("four times the cap") << 4 * cap << true;
}

void TestHttpText::compressedAnswersAreCappedAsDecoded()
{
    QFETCH(qint64, size);
    QFETCH(bool, refused);

    m_transport.maxTextBytes = 16 * 1024 * 1024;
    // A repetitive playlist packs a thousandfold, as a web server's gzip makes it.
    const QByteArray compressed = qCompress(QByteArray(size, ' '), 9).mid(4);
    // The body sent is a bare zlib stream, the format HTTP calls deflate; mid(4) took off the
    // four-byte length that qCompress() puts in front. Packed, even the larger body is far below
    // the cap, so counting received bytes instead of decoded ones would let it through.
    m_server->route(QStringLiteral("/packed"), [=](const Request &) {
        return Response::bytes(compressed, "application/json")
            .setHeader("Content-Encoding", "deflate");
    });
    const QString text = get(QStringLiteral("UTF-8"), url("/packed"));
    if (refused)
        QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 回答过大 (")),
                 qPrintable(text.left(200)));
    else
        QCOMPARE(text.size(), size);
}

// The rows cover the ways a fetch can end: with text, after redirects, by the redirect limit, by a
// broken connection and by the size cap.
void TestHttpText::noReplyOutlivesItsFetch_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("answered") << QStringLiteral("/page");
    QTest::newRow("after redirects") << QStringLiteral("/hop");
    QTest::newRow("redirect loop") << QStringLiteral("/loop");
    QTest::newRow("reset") << QStringLiteral("/reset");
    QTest::newRow("over the cap") << QStringLiteral("/big");
}

void TestHttpText::noReplyOutlivesItsFetch()
{
    QFETCH(QString, path);

    // Small enough to refuse the 100000 bytes of /big, yet above the 500 of /reset, so that row
    // fails by its reset and not by its size.
    m_transport.maxTextBytes = 1000;
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("page"); });
    m_server->route(QStringLiteral("/hop"),
                    [](const Request &) { return Response::redirect("/hop2"); });
    m_server->route(QStringLiteral("/hop2"),
                    [](const Request &) { return Response::redirect("/page"); });
    m_server->route(QStringLiteral("/loop"),
                    [](const Request &) { return Response::redirect("/loop"); });
    m_server->route(QStringLiteral("/reset"), [](const Request &) {
        Fault reset;
        reset.kind = Fault::Reset;
        reset.afterBytes = 10;
        return Response::html(QByteArray(500, 'x')).withFault(reset);
    });
    m_server->route(QStringLiteral("/big"),
                    [](const Request &) { return Response::generated(100000, "text/plain"); });

    // Deleted when the fetch returns, not at some later turn of the event
    // loop: a whole liked pass runs inside one handler.
    get(QStringLiteral("UTF-8"), url(path.toUtf8().constData()));
    // No event loop has run since the fetch returned, so a reply merely marked with deleteLater()
    // would still be counted here.
    QCOMPARE(m_manager->findChildren<QNetworkReply *>().size(), 0);
}

// The outer fetch waits in an event loop, and at 100 ms a timer in that loop starts a second
// fetch. /slow answers only after 800 ms, so the inner fetch begins and ends inside the outer
// one's wait. State shared between the two waits would mix up the bodies or end the outer wait
// early.
void TestHttpText::nestedFetchesGetTheirOwnBodies()
{
    m_server->route(QStringLiteral("/slow"), [](const Request &) {
        Response r = Response::html("slow body");
        Fault delay;
        delay.kind = Fault::Delay;
        delay.delayMs = 800;
        return r.withFault(delay);
    });
    m_server->route(QStringLiteral("/fast"),
                    [](const Request &) { return Response::html("fast body"); });

    QStringList order;
    QString inner;
    int repliesAfterInner = -1;
    QTimer::singleShot(100, this, [&] {
        // Caught inside the handler, because an exception must not travel up through Qt's event
        // loop.
        try {
            inner = httpGetText(m_transport, QStringLiteral("UTF-8"), url("/fast"), QString());
        } catch (const Common::AppError &e) {
            inner = QStringLiteral("error ") + e.description();
        }
        repliesAfterInner = m_manager->findChildren<QNetworkReply *>().size();
        // The inner entry is added while get() is still on the stack, so "outer" can only follow
        // it.
        order << QStringLiteral("inner");
    });
    const QString outer = get(QStringLiteral("UTF-8"), url("/slow"));
    order << QStringLiteral("outer");

    QCOMPARE(outer, QStringLiteral("slow body"));
    QCOMPARE(inner, QStringLiteral("fast body"));
    QCOMPARE(order, (QStringList{QStringLiteral("inner"), QStringLiteral("outer")}));
    QCOMPARE(repliesAfterInner, 1); // the outer fetch's own
    QCOMPARE(m_manager->findChildren<QNetworkReply *>().size(), 0);
}

void TestHttpText::noAnswerIsANetworkError_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("afterBytes");
    // Two kinds of failure share each name: a reset and a short body both read as closed by the
    // server, a stall and a drip both as a time-out.
    QTest::addColumn<QString>("name"); // the error box's first words

    const QString closed = QStringLiteral("连接被服务器关闭");
    QTest::newRow("reset before the body") << int(Fault::Reset) << qint64(0) << closed;
    QTest::newRow("reset mid-body") << int(Fault::Reset) << qint64(100) << closed;
    QTest::newRow("stall past the time-out")
        << int(Fault::Stall) << qint64(100) << QStringLiteral("连接超时");
    QTest::newRow("body cut short") << int(Fault::ShortBody) << qint64(100) << closed;
    // A byte now and then keeps the inactivity time-out from firing.
    QTest::newRow("drip under the speed floor")
        << int(Fault::Drip) << qint64(0) << QStringLiteral("连接超时");
}

void TestHttpText::noAnswerIsANetworkError()
{
    QFETCH(int, kind);
    QFETCH(qint64, afterBytes);
    QFETCH(QString, name);

    m_server->route(QStringLiteral("/broken"), [=](const Request &) {
        Fault fault;
        // The table carries the kind as an int, and it is cast back here.
        fault.kind = Fault::Kind(kind);
        fault.afterBytes = afterBytes;
        fault.delayMs = 100;
        return Response::html(QByteArray(1000, 'x')).withFault(fault);
    });
    // Together with the fault's 100 ms these values keep the two limits apart: 100 is below the
    // inactivity limit of 300, so the drip never looks idle and has to be ended by the 500 ms
    // speed window.
    m_transport.inactivityTimeoutMs = 300;
    m_transport.speedFloorWindowMs = 500;

    const QString text = get(QStringLiteral("UTF-8"), url("/broken"));
    QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: ") + name
                             + QStringLiteral(" (")),
             qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("; ") + url("/broken") + QLatin1Char(')')),
             qPrintable(text));
    // One request in total, so a failed fetch is reported and not tried again.
    QCOMPARE(m_server->requestCount(QStringLiteral("/broken")), 1);
}

void TestHttpText::resetStreamIsANetworkError_data()
{
    QTest::addColumn<int>("error");
    // Qt 6.4 reports an HTTP/2 stream reset after a 200 with an error of the
    // content or server range: InternalServerError for the INTERNAL_ERROR that
    // nginx sends when its upstream breaks off, others for other reset codes.
    QTest::newRow("stream reset: internal error") << int(QNetworkReply::InternalServerError);
    QTest::newRow("stream reset: protocol failure") << int(QNetworkReply::ProtocolFailure);
    QTest::newRow("stream reset: invalid operation")
        << int(QNetworkReply::ProtocolInvalidOperationError);
    QTest::newRow("connection closed") << int(QNetworkReply::RemoteHostClosedError);
}

// The counterpart of statusIsNotExamined(): InternalServerError with a status of 500 is an answer
// to return, while the same error with a 200 is a broken transfer. The error code alone cannot
// tell them apart.
void TestHttpText::resetStreamIsANetworkError()
{
    QFETCH(int, error);
    m_manager->resets.insert(QStringLiteral("/playlist"), QNetworkReply::NetworkError(error));
    // The part that came is no answer: a cut playlist is a failed request, not bad JSON.
    const QString text
        = get(QStringLiteral("UTF-8"), QStringLiteral("https://reset.test/playlist"));
    // Only the common prefix is compared, because the name after it may differ with the error
    // code.
    QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: ")), qPrintable(text));
}

void TestHttpText::unreadableHeadFailsAtOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("the answer itself") << QStringLiteral("/cookies");
    QTest::newRow("after a redirect") << QStringLiteral("/hop");
}

// The /hop row shows that the check is made on each answer, not just on the first one.
void TestHttpText::unreadableHeadFailsAtOnce()
{
    QFETCH(QString, path);

    // More header fields than Qt reads; the answer is kept alive, so only an
    // inactivity time-out would end it if the lost head went unnoticed.
    m_server->route(QStringLiteral("/cookies"), [](const Request &) {
        // 150 cookies mean 150 Set-Cookie fields in the head, with the other fields on top.
        Response r = Response::html("page");
        for (int i = 0; i < 150; ++i)
            r.setCookie("c" + QByteArray::number(i), "1");
        return r;
    });
    m_server->route(QStringLiteral("/hop"),
                    [](const Request &) { return Response::redirect("/cookies"); });
    m_transport.inactivityTimeoutMs = 30000;

    const QString text = get(QStringLiteral("UTF-8"), url(path.toUtf8().constData()));
    // The wording separates this from a fetch that waited: a time-out would read 连接超时 where this
    // says 协议错误.
    QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 协议错误 (answer head "
                                            "unreadable")),
             qPrintable(text));
    QCOMPARE(m_server->requestCount(QStringLiteral("/cookies")), 1);
    QCOMPARE(m_manager->findChildren<QNetworkReply *>().size(), 0);
}

void TestHttpText::refusedConnection()
{
    // A port that was free a moment ago and has nobody listening now.
    FakeService::Server gone;
    // The server is opened to be given a port and its address is taken before close(), as the port
    // is known only while it listens.
    QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    const QString address = gone.base() + QStringLiteral("/x");
    gone.close();

    // Written out instead of using get(), so that the number and the description are checked
    // apart. QFAIL returns from the test if the fetch gives back text.
    try {
        httpGetText(m_transport, QStringLiteral("UTF-8"), address, QString());
        QFAIL("a refused connection returned text");
    } catch (const Common::AppError &e) {
        QCOMPARE(e.number(), int(Common::NetworkError));
        QVERIFY2(e.description().startsWith(QStringLiteral("网络请求失败: 连接被拒绝 (")),
                 qPrintable(e.description()));
        QVERIFY2(e.description().endsWith(QStringLiteral("; ") + address + QLatin1Char(')')),
                 qPrintable(e.description()));
    }
}

void TestHttpText::shutdownEndsTheWait()
{
    m_server->route(QStringLiteral("/slow"), [](const Request &) {
        // The stall leaves the body unfinished, so the reply does not end by itself while the test
        // waits.
        Fault stall;
        stall.kind = Fault::Stall;
        return Response::html(QByteArray(1000, 'x')).withFault(stall);
    });
    // No inactivity limit: only the shutdown can end this wait.
    m_transport.inactivityTimeoutMs = 0;
    // A local that m_transport points to. The pointer is left behind when the function returns and
    // is replaced by the next init() before another fetch.
    Common::Shutdown shutdown;
    m_transport.shutdown = &shutdown;

    // Fires from inside the fetch's own event loop 200 ms into the wait, because get() blocks this
    // function. It shows that a waiting fetch hears the request and does not look at the flag only
    // at its start.
    QTimer::singleShot(200, &shutdown, &Common::Shutdown::request);
    const QString text = get(QStringLiteral("UTF-8"), url("/slow"));
    QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 请求已取消 (")),
             qPrintable(text));
    QVERIFY(shutdown.requested());
}

void TestHttpText::shutdownBeforeTheWait()
{
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("page"); });
    Common::Shutdown shutdown;
    // Requested before the transport knows of the object, so no signal can reach the fetch; it has
    // to look at the state itself.
    shutdown.request();
    m_transport.shutdown = &shutdown;

    const QString text = get(QStringLiteral("UTF-8"), url("/page"));
    QVERIFY2(text.startsWith(QStringLiteral("AppError 1001: 网络请求失败: 请求已取消 (")),
             qPrintable(text));
    // The server saw nothing, so the cancelled fetch ended before a request went out instead of
    // sending one and dropping the answer.
    QCOMPARE(m_server->requests().size(), 0);
}

// Runs the tests under a QCoreApplication, which gives the event loop that timers and sockets need
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// .cpp and not in a header.
QTEST_GUILESS_MAIN(TestHttpText)
#include "tst_httptext.moc"
