/*
 * Exercises a fake HTTP server over real loopback sockets. Most tests register a route whose
 * handler builds the Response, send requests through QNetworkAccessManager, then compare what the
 * client received with what the server recorded or signalled. Except for one row of the
 * generated-body test, client and server share the test's thread, so nothing moves unless the
 * event loop runs; every wait therefore spins it instead of blocking. Each test function and data
 * row gets its own server and network manager, so routes, recorded requests, byte counts and
 * cookies do not carry over.
 */
#include "fakeservice.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;
using FakeService::Server;

namespace {

const QHostAddress loopback(QStringLiteral("127.0.0.1"));

// Waits for the reply to finish (with QTRY's event loop) and hands it back.
std::unique_ptr<QNetworkReply> finished(QNetworkReply *reply, int timeoutMs = 20000)
{
    // Takes ownership at once, so the reply is deleted when the caller's variable goes out of
    // scope, which is before cleanup() destroys the manager that is its parent.
    std::unique_ptr<QNetworkReply> owned(reply);
    QElapsedTimer t;
    t.start();
    // Polling through qWait lets a server in this same thread answer. On timeout the loop just
    // ends and the reply comes back unfinished, so callers have to check isFinished(), the error
    // or the content themselves.
    while (!reply->isFinished() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return owned;
}

} // namespace

// Qt Test runs the private slots in declaration order and pairs each X_data() with X(). init() and
// cleanup() run around every single data row, not once per function.
class TestFakeService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void routing_data();
    void routing();
    void requestIsRecorded();
    void cookiesAreParsed();
    void setCookieAndRedirect();
    void pipelinedRequestsAndClose();
    void faults_data();
    void faults();
    void generatedBody_data();
    void generatedBody();
    void validators_data();
    void validators();
    void validatorsAreSettableAndFollowTheContent();
    void dripSendsOneByteAtATime();
    void holdWaitsForRelease();
    void answersUnderWayAreCounted();
    void bodyWithoutLength();
    void listenOnlyOnLoopback_data();
    void listenOnlyOnLoopback();

private:
    // Declared before the manager so that member destruction, too, would take the client down
    // first, as cleanup() does.
    std::unique_ptr<Server> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
};

void TestFakeService::init()
{
    m_server = std::make_unique<Server>();
    // Listening comes before any test body because base(), hostPort() and port() are used to build
    // the request URLs and expectations.
    QVERIFY(m_server->listen(loopback));
    m_nam = std::make_unique<QNetworkAccessManager>();
}

void TestFakeService::cleanup()
{
    // The client goes first: its open connections and any reply it still owns are gone before the
    // server they talk to.
    m_nam.reset();
    m_server.reset();
}

void TestFakeService::routing_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("exact") << QStringLiteral("/a/b") << 200 << QByteArray("exact");
    // "/a" has an exact route and is also where the "/a/" prefix begins; the trailing slash keeps
    // the prefix from covering it.
    QTest::newRow("exact wins over prefix") << QStringLiteral("/a") << 200 << QByteArray("exact a");
    // "/a/b/c" matches both "/a/" and "/a/b/", and the longer one has to win.
    QTest::newRow("longest prefix") << QStringLiteral("/a/b/c") << 200 << QByteArray("long prefix");
    QTest::newRow("shorter prefix") << QStringLiteral("/a/x") << 200 << QByteArray("short prefix");
    // The three escaped bytes are the UTF-8 form of the character in the route registered below,
    // so routes are matched against the decoded path.
    QTest::newRow("percent-decoded path")
        << QStringLiteral("/%E9%9D%92") << 200 << QByteArray("qing");
    QTest::newRow("unrouted") << QStringLiteral("/nothing") << 404 << QByteArray("404");
    // "/a/bb" starts with the text "/a/b", but an exact route is no prefix and "/a/b/" needs the
    // slash, so only "/a/" is left to match.
    QTest::newRow("exact only, no prefix of it")
        << QStringLiteral("/a/bb") << 200 << QByteArray("short prefix");
}

void TestFakeService::routing()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    // Builds a handler that answers with a fixed text. It captures just the pointer, which works
    // because the callers pass string literals that outlive the handler.
    auto text = [](const char *t) {
        return [t](const Request &) {
            return Response::bytes(t, "text/plain");
        };
    };
    // The short prefix is registered before the long one, so a lookup that took the first match
    // would fail the "longest prefix" row.
    m_server->route(QStringLiteral("/a/b"), text("exact"));
    m_server->route(QStringLiteral("/a"), text("exact a"));
    m_server->routePrefix(QStringLiteral("/a/"), text("short prefix"));
    m_server->routePrefix(QStringLiteral("/a/b/"), text("long prefix"));
    m_server->route(QStringLiteral("/青"), text("qing"));

    auto reply = finished(m_nam->get(QNetworkRequest(QUrl(m_server->base() + path))));
    // finished() also returns after its timeout, so this separates a request that never ended from
    // one with the wrong status.
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QVERIFY2(reply->readAll().contains(body), qPrintable(path));
}

void TestFakeService::requestIsRecorded()
{
    m_server->route(QStringLiteral("/j/mine/playlist"), [](const Request &r) {
        return Response::json("{\"method\":\"" + r.method + "\"}");
    });
    // The spy has to exist before the first request, as it only records signals emitted after its
    // construction.
    QSignalSpy spy(m_server.get(), &Server::requestReceived);

    // Mixes plain ':' and '=' with an escaped '%7C'. The server must record the query byte for
    // byte, unlike the path, which it decodes.
    const QByteArray rawQuery = "type=n&context=channel:0%7Csubject_id:42&from=mainsite";
    // Building the URL from encoded bytes keeps '%7C' as written, so the comparisons below can
    // expect exactly rawQuery on the wire.
    QNetworkRequest get(
        QUrl::fromEncoded(m_server->base().toUtf8() + "/j/mine/playlist?" + rawQuery));
    get.setRawHeader("X-Probe", "one");
    auto reply = finished(m_nam->get(get));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("{\"method\":\"GET\"}"));
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("application/json; charset=utf-8"));

    QNetworkRequest post(QUrl(m_server->base() + QStringLiteral("/j/mine/playlist")));
    post.setHeader(QNetworkRequest::ContentTypeHeader,
                   QByteArray("application/x-www-form-urlencoded"));
    reply = finished(m_nam->post(post, QByteArray("a=1&b=%E5%B0%8F")));
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    QCOMPARE(spy.count(), 2);
    // The list is kept in a local, so the references to its elements stay valid while they are
    // compared, whatever the server records or clears later.
    const QList<Request> recorded = m_server->requests();
    QCOMPARE(recorded.size(), 2);
    const Request &first = recorded.at(0);
    QCOMPARE(first.method, QByteArray("GET"));
    QCOMPARE(first.path, QStringLiteral("/j/mine/playlist"));
    QCOMPARE(first.query, rawQuery);
    QCOMPARE(first.target, "/j/mine/playlist?" + rawQuery);
    // The header was sent as "X-Probe" and is looked up in lower case: names are stored
    // lowercased, and a lookup in mixed case would find nothing.
    QCOMPARE(first.headers.value("x-probe"), QByteArray("one"));
    QCOMPARE(first.headers.value("host"), m_server->hostPort().toUtf8());
    QCOMPARE(first.localAddress, loopback);
    QCOMPARE(first.localPort, m_server->port());
    QVERIFY(first.body.isEmpty());
    // The signal carries the Request itself, so a listener can read it without going back to
    // requests().
    QCOMPARE(spy.at(0).at(0).value<Request>().query, rawQuery);

    const Request &second = recorded.at(1);
    QCOMPARE(second.method, QByteArray("POST"));
    QCOMPARE(second.body, QByteArray("a=1&b=%E5%B0%8F"));
    QCOMPARE(second.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    // Counting goes by the whole path without the query: the GET with a query and the POST without
    // one make 2, while "/j/mine", a mere leading part, counts 0.
    QCOMPARE(m_server->requestCount(QStringLiteral("/j/mine/playlist")), 2);
    QCOMPARE(m_server->requestCount(QStringLiteral("/j/mine")), 0);

    m_server->clearRequests();
    QVERIFY(m_server->requests().isEmpty());
}

void TestFakeService::cookiesAreParsed()
{
    m_server->route(QStringLiteral("/"), [](const Request &) { return Response::html("ok"); });
    QNetworkRequest request(QUrl(m_server->base() + QStringLiteral("/")));
    // Covers the awkward spots of the syntax: extra blanks around a pair are dropped, "bid=x=y"
    // splits at its first '=' and leaves "x=y", and "flag=" is a cookie with an empty value.
    request.setRawHeader("Cookie", "qf_session=abc123;  bid=x=y ; flag=");
    auto reply = finished(m_nam->get(request));
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    // value(0) yields a default Request when nothing was recorded, so the comparisons fail instead
    // of the list access aborting the run.
    const Request r = m_server->requests().value(0);
    QCOMPARE(r.cookies.size(), 3);
    QCOMPARE(r.cookies.value("qf_session"), QByteArray("abc123"));
    QCOMPARE(r.cookies.value("bid"), QByteArray("x=y"));
    // An absent cookie would also yield an empty value, so only contains() shows that "flag" was
    // kept.
    QVERIFY(r.cookies.contains("flag"));
    QCOMPARE(r.cookies.value("flag"), QByteArray());
}

void TestFakeService::setCookieAndRedirect()
{
    // The handler captures this to ask for base() at request time, since the redirect target is an
    // absolute URL with the server's port in it.
    m_server->route(QStringLiteral("/login"), [this](const Request &) {
        return Response::redirect(m_server->base().toUtf8() + "/home?sig=1")
            .setCookie("qf_session", "s3cret", "; HttpOnly");
    });
    m_server->route(QStringLiteral("/home"), [](const Request &r) {
        return Response::html("session=" + r.cookies.value("qf_session"));
    });

    QNetworkRequest request(QUrl(m_server->base() + QStringLiteral("/login")));
    // With this policy the manager follows the http to http redirect itself, so the one reply
    // finishes with the final answer and its url() is the redirect's target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    auto reply = finished(m_nam->get(request));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->url(), QUrl(m_server->base() + QStringLiteral("/home?sig=1")));
    // The handler of "/home" echoes the cookie it was sent, so this proves the round trip: set on
    // the redirecting answer, stored in the jar, and sent with the very next request.
    QCOMPARE(reply->readAll(), QByteArray("session=s3cret"));

    const auto cookies
        = m_nam->cookieJar()->cookiesForUrl(QUrl(m_server->base() + QStringLiteral("/")));
    QCOMPARE(cookies.size(), 1);
    QCOMPARE(cookies.at(0).name(), QByteArray("qf_session"));
    QVERIFY(cookies.at(0).isHttpOnly());
    QCOMPARE(cookies.at(0).path(), QStringLiteral("/"));

    const QList<Request> recorded = m_server->requests();
    QCOMPARE(recorded.size(), 2);
    QCOMPARE(recorded.at(1).query, QByteArray("sig=1"));
}

// Two requests in one write, the second asking to close: both are answered in
// order and then the server closes the connection.
void TestFakeService::pipelinedRequestsAndClose()
{
    m_server->route(QStringLiteral("/echo"), [](const Request &r) {
        return Response::bytes(r.method + ':' + r.body, "text/plain");
    });

    // A bare socket is used because the test has to control the exact bytes and put both requests
    // into a single write.
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { received += socket.readAll(); });
    socket.connectToHost(loopback, m_server->port());
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    // The second request's body is the 5 bytes "hello". The server has to find the end of the
    // first request at its blank line and keep the rest of the data for the next one.
    socket.write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
                 "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                 "hello");
    // The test never closes the socket itself, so it becomes unconnected only once the other end
    // hangs up, which should happen after the second answer.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);

    // The first status line must stand at index 0 and the second somewhere behind it; the stream
    // is then cut at the second one to examine each answer alone.
    const int first = received.indexOf("HTTP/1.1 200 OK\r\n");
    const int second = received.indexOf("HTTP/1.1 200 OK\r\n", first + 1);
    QVERIFY2(first == 0 && second > 0, received.constData());
    const QByteArray one = received.mid(0, second);
    const QByteArray two = received.mid(second);
    // The handler answers with method, ':' and body, so "GET:" has 4 bytes and "POST:hello" has 5
    // + 5 = 10.
    QVERIFY(one.contains("Content-Length: 4\r\n"));
    QVERIFY(one.contains("Connection: keep-alive\r\n"));
    QVERIFY(one.endsWith("\r\n\r\nGET:"));
    QVERIFY(two.contains("Content-Length: 10\r\n"));
    QVERIFY(two.contains("Connection: close\r\n"));
    QVERIFY(two.endsWith("\r\n\r\nPOST:hello"));
    QCOMPARE(m_server->requestCount(QStringLiteral("/echo")), 2);
}

void TestFakeService::faults_data()
{
    // afterBytes is how much of the body goes out before the fault strikes. A transferTimeoutMs of
    // 0 leaves the client without a timeout, and an error of -1 accepts any error as long as there
    // is one.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<qint64>("afterBytes");
    QTest::addColumn<int>("transferTimeoutMs");
    QTest::addColumn<bool>("generated");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("bytesSeen"); // -1: not checked

    const int none = QNetworkReply::NoError;
    const int canceled = QNetworkReply::OperationCanceledError;
    // Neither reset row pins the error code or the byte count: a TCP reset can discard data the
    // client has not read yet, so what it sees depends on timing.
    QTest::newRow("reset before body")
        << int(Fault::Reset) << 0 << qint64(0) << 0 << false << -1 << qint64(-1);
    QTest::newRow("reset mid generated body")
        << int(Fault::Reset) << 0 << qint64(3'000'000) << 0 << true << -1 << qint64(-1);
    // After 1000 of 5000 bytes the server falls silent with the connection open, so it is the
    // client's 400 ms transfer timeout that ends the reply as cancelled.
    QTest::newRow("stall") << int(Fault::Stall) << 0 << qint64(1000) << 400 << false << canceled
                           << qint64(1000);
    QTest::newRow("stall generated") << int(Fault::Stall) << 0 << qint64(2'000'000) << 400 << true
                                     << canceled << qint64(2'000'000);
    // The answer announces 5000 bytes and the connection closes after 1000. The client notices by
    // the missing length, so no timeout is needed here.
    QTest::newRow("short body") << int(Fault::ShortBody) << 0 << qint64(1000) << 0 << false
                                << int(QNetworkReply::RemoteHostClosedError) << qint64(1000);
    QTest::newRow("delay, then full answer")
        << int(Fault::Delay) << 200 << qint64(0) << 0 << false << none << qint64(5000);
    // The client gives up long before the delayed answer would come.
    QTest::newRow("delay beyond the client's patience")
        << int(Fault::Delay) << 30000 << qint64(0) << 200 << false << canceled << qint64(0);
}

void TestFakeService::faults()
{
    QFETCH(int, kind);
    QFETCH(int, delayMs);
    QFETCH(qint64, afterBytes);
    QFETCH(int, transferTimeoutMs);
    QFETCH(bool, generated);
    QFETCH(int, error);
    QFETCH(qint64, bytesSeen);

    const QByteArray small(5000, 'x');
    // The handler refers to this function's locals, so it may run only while the function does.
    // cleanup() destroys the server, and the handler with it, before the next row.
    m_server->route(QStringLiteral("/song.mp3"), [&](const Request &) {
        Response r = generated ? Response::generated(10'000'000) : Response::bytes(small);
        // The kind crosses the data table as an int and is turned back into the enum here; the
        // braces fill the fault's members in their declared order.
        return r.withFault(Fault{Fault::Kind(kind), delayMs, afterBytes});
    });
    m_server->route(QStringLiteral("/after"),
                    [](const Request &) { return Response::html("fine"); });

    QNetworkRequest request(QUrl(m_server->base() + QStringLiteral("/song.mp3")));
    if (transferTimeoutMs > 0)
        request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *raw = m_nam->get(request);
    qint64 seen = 0;
    // Draining on each readyRead counts the bytes that arrived before the fault, which might no
    // longer be readable once the reply has been aborted.
    connect(raw, &QNetworkReply::readyRead, this, [&] { seen += raw->readAll().size(); });
    auto reply = finished(raw);
    QVERIFY(reply->isFinished());
    // A reply cancelled by its timeout may already be closed, and reading a closed device yields
    // nothing but a warning.
    if (reply->isOpen())
        seen += reply->readAll().size();

    if (error < 0)
        QVERIFY2(reply->error() != QNetworkReply::NoError, "the reset went unnoticed");
    else
        QCOMPARE(int(reply->error()), error);
    if (bytesSeen >= 0)
        QCOMPARE(seen, bytesSeen);
    // Exactly one request also means the client did not quietly repeat it on a new connection
    // after the fault.
    QCOMPARE(m_server->requestCount(QStringLiteral("/song.mp3")), 1);

    // The server goes on serving after the fault.
    auto next
        = finished(m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/after")))));
    QCOMPARE(next->error(), QNetworkReply::NoError);
    QCOMPARE(next->readAll(), QByteArray("fine"));
}

void TestFakeService::generatedBody_data()
{
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("server in the test's thread") << false;
    QTest::newRow("server in its own thread") << true;
}

void TestFakeService::generatedBody()
{
    QFETCH(bool, ownThread);
    const qint64 size = 50'000'000;

    QThread thread;
    std::unique_ptr<Server> threaded;
    // The server from init() listens in both rows; the threaded row merely leaves it idle.
    Server *server = m_server.get();
    if (ownThread) {
        threaded = std::make_unique<Server>();
        // From here on listen(), route() and base() are called from the test's thread on a server
        // that lives in another one, so this row depends on them working across threads.
        threaded->moveToThread(&thread);
        thread.start();
        QVERIFY(threaded->listen(loopback));
        server = threaded.get();
    }
    server->route(QStringLiteral("/big.mp3"),
                  [size](const Request &) { return Response::generated(size); });

    QNetworkReply *raw
        = m_nam->get(QNetworkRequest(QUrl(server->base() + QStringLiteral("/big.mp3"))));
    QByteArray body;
    connect(raw, &QNetworkReply::readyRead, this, [&] { body += raw->readAll(); });
    // 50 MB may take longer than the default 20 s on a slow machine, hence the larger limit.
    auto reply = finished(raw, 120000);
    body += reply->readAll();

    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), size);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("audio/mpeg"));
    QCOMPARE(body.size(), size);
    // A second Response of the same size serves as the reference, so generated content must depend
    // on the size alone. Anything random or stateful in it would break this comparison.
    const Response expected = Response::generated(size);
    QVERIFY(body == expected.bodyChunk(0, size));

    // The server has to be destroyed in the thread it lives in. The blocking call returns once
    // that is done and leaves the pointer null; only then may the thread's loop be stopped. Called
    // from the server's own thread, a blocking queued call would deadlock, so this belongs to the
    // threaded row alone.
    if (ownThread) {
        QMetaObject::invokeMethod(
            threaded.get(), [&] { threaded.reset(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
}

void TestFakeService::validators_data()
{
    QTest::addColumn<bool>("generated");
    QTest::addColumn<bool>("ignore");
    // "Name: value"; {etag}, {date}, {older} and {newer} stand for the body's
    // ETag, its Last-Modified, and a day before and after it.
    QTest::addColumn<QByteArrayList>("headers");
    QTest::addColumn<int>("status");
    // offset and length give the slice of the whole body that must arrive. An empty contentRange
    // means the header must be absent.
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("contentRange");

    const qint64 size = 5000;
    // Every case runs for a body held in memory and for a generated one, as both must treat
    // conditional and range requests alike.
    for (const bool generated : {false, true}) {
        const QByteArray kind = generated ? "generated: " : "bytes: ";
        // Starts a row with its first column filled in, so each row below continues with the
        // ignore flag.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(QByteArray(kind + name).constData()) << generated;
        };
        row("plain GET") << false << QByteArrayList{} << 200 << qint64(0) << size << QByteArray();
        row("If-None-Match hit") << false << QByteArrayList{"If-None-Match: {etag}"} << 304
                                 << qint64(0) << qint64(0) << QByteArray();
        // One match in the list is enough, and a W/ prefix does not prevent it: If-None-Match
        // compares weakly.
        row("If-None-Match list with the weak form")
            << false << QByteArrayList{"If-None-Match: \"other\", W/{etag}"} << 304 << qint64(0)
            << qint64(0) << QByteArray();
        row("If-None-Match miss") << false << QByteArrayList{"If-None-Match: \"other\""} << 200
                                  << qint64(0) << size << QByteArray();
        // The date alone would give 304. The full answer shows that If-Modified-Since is
        // disregarded once If-None-Match is present.
        row("If-None-Match miss outweighs If-Modified-Since")
            << false << QByteArrayList{"If-None-Match: \"other\"", "If-Modified-Since: {date}"}
            << 200 << qint64(0) << size << QByteArray();
        row("If-Modified-Since the same time")
            << false << QByteArrayList{"If-Modified-Since: {date}"} << 304 << qint64(0) << qint64(0)
            << QByteArray();
        row("If-Modified-Since later") << false << QByteArrayList{"If-Modified-Since: {newer}"}
                                       << 304 << qint64(0) << qint64(0) << QByteArray();
        row("If-Modified-Since earlier") << false << QByteArrayList{"If-Modified-Since: {older}"}
                                         << 200 << qint64(0) << size << QByteArray();
        // Positions count from 0 and the last one is inclusive, so 600 up to 4999 makes 4400 bytes
        // of 5000.
        row("Range from N") << false << QByteArrayList{"Range: bytes=600-"} << 206 << qint64(600)
                            << size - 600 << QByteArray("bytes 600-4999/5000");
        row("Range N-M") << false << QByteArrayList{"Range: bytes=100-199"} << 206 << qint64(100)
                         << qint64(100) << QByteArray("bytes 100-199/5000");
        // The end is cut from 9999 to the last position, 4999, which leaves 4990 to 4999, 10
        // bytes.
        row("Range beyond the end is cut")
            << false << QByteArrayList{"Range: bytes=4990-9999"} << 206 << qint64(4990)
            << qint64(10) << QByteArray("bytes 4990-4999/5000");
        row("Range with the current ETag in If-Range")
            << false << QByteArrayList{"Range: bytes=600-", "If-Range: {etag}"} << 206
            << qint64(600) << size - 600 << QByteArray("bytes 600-4999/5000");
        row("Range with the current date in If-Range")
            << false << QByteArrayList{"Range: bytes=600-", "If-Range: {date}"} << 206
            << qint64(600) << size - 600 << QByteArray("bytes 600-4999/5000");
        row("Range with a stale ETag in If-Range")
            << false << QByteArrayList{"Range: bytes=600-", "If-Range: \"old\""} << 200 << qint64(0)
            << size << QByteArray();
        // If-Range compares strongly, so the weak form that counted as a hit for If-None-Match
        // gets the whole body here.
        row("Range with a weak ETag in If-Range")
            << false << QByteArrayList{"Range: bytes=600-", "If-Range: W/{etag}"} << 200
            << qint64(0) << size << QByteArray();
        row("Range with an older date in If-Range")
            << false << QByteArrayList{"Range: bytes=600-", "If-Range: {older}"} << 200 << qint64(0)
            << size << QByteArray();
        // Position 5000 is one past the last byte, so no part can be served; the Content-Range
        // then carries just the total size.
        row("Range at the end") << false << QByteArrayList{"Range: bytes=5000-"} << 416 << qint64(0)
                                << qint64(0) << QByteArray("bytes */5000");
        row("Range of another unit") << false << QByteArrayList{"Range: items=0-"} << 200
                                     << qint64(0) << size << QByteArray();
        // In the ignoring rows the same headers that gave 304 or 206 above must yield a plain 200
        // with everything.
        row("ignoring: If-None-Match hit") << true << QByteArrayList{"If-None-Match: {etag}"} << 200
                                           << qint64(0) << size << QByteArray();
        row("ignoring: If-Modified-Since later")
            << true << QByteArrayList{"If-Modified-Since: {newer}"} << 200 << qint64(0) << size
            << QByteArray();
        row("ignoring: Range with If-Range")
            << true << QByteArrayList{"Range: bytes=600-", "If-Range: {etag}"} << 200 << qint64(0)
            << size << QByteArray();
    }
}

void TestFakeService::validators()
{
    QFETCH(bool, generated);
    QFETCH(bool, ignore);
    QFETCH(QByteArrayList, headers);
    QFETCH(int, status);
    QFETCH(qint64, offset);
    QFETCH(qint64, length);
    QFETCH(QByteArray, contentRange);

    // The i / 256 term moves the pattern on by one for each block of 256 bytes: position 0 holds 0
    // and position 256 holds (1792 + 1) & 0xff = 1. A slice cut 256 bytes off would thus be
    // noticed, which a plain repeating pattern would hide.
    QByteArray whole;
    for (int i = 0; i < 5000; ++i)
        whole += char((i * 7 + i / 256) & 0xff);
    m_server->route(QStringLiteral("/song.mp3"), [&](const Request &) {
        return generated ? Response::generated(5000) : Response::bytes(whole);
    });
    // A first request without conditions learns the ETag and date that the placeholders are filled
    // with afterwards.
    auto first = finished(
        m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/song.mp3")))));
    QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The test does not know the generated content in advance, so this first answer becomes the
    // reference for the slices.
    if (generated)
        whole = first->readAll();
    else
        QCOMPARE(first->readAll(), whole);
    const QByteArray etag = first->rawHeader("ETag");
    QVERIFY2(etag.size() > 2 && etag.startsWith('"') && etag.endsWith('"'), etag.constData());
    const QByteArray date = first->rawHeader("Last-Modified");
    // The older and newer dates below are written as literals around this one, so the three have
    // to be changed together.
    QCOMPARE(date, QByteArray("Sat, 01 Feb 2025 08:00:00 GMT"));

    m_server->setIgnoreValidators(ignore);
    // The first request has already added to this path's counter, so only the difference belongs
    // to the request under test.
    const qint64 sentBefore = m_server->bodyBytesSent(QStringLiteral("/song.mp3"));
    QNetworkRequest request(QUrl(m_server->base() + QStringLiteral("/song.mp3")));
    // Iterates by copy because replace() changes the string in place.
    for (QByteArray header : std::as_const(headers)) {
        header.replace("{etag}", etag)
            .replace("{date}", date)
            .replace("{older}", "Fri, 31 Jan 2025 08:00:00 GMT")
            .replace("{newer}", "Sun, 02 Feb 2025 08:00:00 GMT");
        // Only the first colon separates name from value; the dates contain further colons in
        // their time of day.
        const int colon = header.indexOf(':');
        request.setRawHeader(header.left(colon), header.mid(colon + 1).trimmed());
    }
    auto reply = finished(m_nam->get(request));
    // Qt reports 304 as a success, so among these rows only 416 is expected to set an error.
    QCOMPARE(reply->error() == QNetworkReply::NoError, status < 400);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    const QByteArray body = reply->readAll();
    QCOMPARE(body.size(), length);
    QCOMPARE(body, whole.mid(offset, length));
    QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
    // The ETag comes with every status in the table, 304 and 416 included, and also while
    // validators are being ignored.
    QCOMPARE(reply->rawHeader("ETag"), etag);
    // Checked on the server's side too: it must send just the slice, and no body bytes at all for
    // 304 and 416.
    QCOMPARE(m_server->bodyBytesSent(QStringLiteral("/song.mp3")) - sentBefore, length);
}

void TestFakeService::validatorsAreSettableAndFollowTheContent()
{
    const QDateTime changed(QDate(2024, 12, 24), QTime(18, 30, 5), Qt::UTC);
    m_server->route(QStringLiteral("/set"), [&](const Request &) {
        // The caller supplies the quotes as part of the ETag; the value goes into the header as
        // given.
        return Response::bytes("abc").setETag("\"v7\"").setLastModified(changed);
    });
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("<p/>"); });
    // The handlers capture these two by reference, so assigning to them later changes the next
    // answer without registering the route again.
    QByteArray bytesBody = "one";
    qint64 generatedSize = 3000;
    m_server->route(QStringLiteral("/bytes"),
                    [&](const Request &) { return Response::bytes(bytesBody); });
    m_server->route(QStringLiteral("/gen"),
                    [&](const Request &) { return Response::generated(generatedSize); });
    // An empty noneMatch means an unconditional request, so the same helper serves both kinds.
    const auto get = [&](const char *path, const QByteArray &noneMatch = QByteArray()) {
        QNetworkRequest request(QUrl(m_server->base() + QLatin1String(path)));
        if (!noneMatch.isEmpty())
            request.setRawHeader("If-None-Match", noneMatch);
        return finished(m_nam->get(request));
    };

    auto set = get("/set");
    QCOMPARE(set->rawHeader("ETag"), QByteArray("\"v7\""));
    QCOMPARE(set->rawHeader("Last-Modified"), QByteArray("Tue, 24 Dec 2024 18:30:05 GMT"));
    QCOMPARE(get("/set", "\"v7\"")->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             304);

    // Pages are not songs: no validators, no conditionals.
    auto page = get("/page");
    QVERIFY(!page->hasRawHeader("ETag"));
    QVERIFY(!page->hasRawHeader("Last-Modified"));

    const QByteArray bytesTag = get("/bytes")->rawHeader("ETag");
    const QByteArray generatedTag = get("/gen")->rawHeader("ETag");
    // The new body has the same length as the old one, so the tag must follow the bytes and not
    // merely their number. For generated bodies a size larger by one byte has to suffice.
    bytesBody = "two";
    generatedSize = 3001;
    QVERIFY(get("/bytes")->rawHeader("ETag") != bytesTag);
    QVERIFY(get("/gen")->rawHeader("ETag") != generatedTag);
    // The tag remembered from the old content no longer matches, so the client gets the new body
    // and no 304.
    QCOMPARE(get("/bytes", bytesTag)->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
             200);

    // Takes effect on routes registered earlier: both headers disappear while the body stays the
    // same.
    m_server->setSendValidators(false);
    auto bare = get("/bytes");
    QVERIFY(!bare->hasRawHeader("ETag"));
    QVERIFY(!bare->hasRawHeader("Last-Modified"));
    QCOMPARE(bare->readAll(), QByteArray("two"));
}

void TestFakeService::dripSendsOneByteAtATime()
{
    m_server->route(QStringLiteral("/slow.mp3"), [](const Request &) {
        Fault drip;
        drip.kind = Fault::Drip;
        // For a drip the delay lies between single bytes, so the six bytes take roughly 180 ms.
        drip.delayMs = 30;
        return Response::bytes("abcdef").withFault(drip);
    });
    QNetworkReply *raw
        = m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/slow.mp3"))));
    // Keeps one entry per readyRead, so the number of entries shows how far apart the bytes came
    // and the joined list shows that none was lost.
    QByteArrayList pieces;
    connect(raw, &QNetworkReply::readyRead, this, [&] { pieces << raw->readAll(); });
    auto reply = finished(raw);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 6);
    QCOMPARE(pieces.join(), QByteArray("abcdef"));
    // Bytes 30 ms apart arrive apart, unless the client falls behind now and then.
    QVERIFY2(pieces.size() >= 3, qPrintable(QString::number(pieces.size())));
    // Without a path the count covers everything the server sent, which here is this one answer.
    QCOMPARE(m_server->bodyBytesSent(), 6);
}

void TestFakeService::holdWaitsForRelease()
{
    const QByteArray body = QByteArrayLiteral("0123456789");
    m_server->route(QStringLiteral("/held.mp3"), [&](const Request &) {
        Fault hold;
        hold.kind = Fault::Hold;
        // The first four bytes, "0123", go out and the rest waits until the test releases it.
        hold.afterBytes = 4;
        return Response::bytes(body).withFault(hold);
    });
    m_server->route(QStringLiteral("/free.mp3"),
                    [&](const Request &) { return Response::bytes(body); });
    QSignalSpy held(m_server.get(), &Server::answerHeld);
    QSignalSpy sent(m_server.get(), &Server::answerSent);
    // finished() would only run into its timeout here, since this reply cannot end before
    // releaseHeld() is called.
    std::unique_ptr<QNetworkReply> reply(
        m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/held.mp3")))));
    QByteArray received;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });

    QTRY_COMPARE(received, body.left(4));
    QCOMPARE(held.size(), 1);
    QCOMPARE(held.at(0).at(0).toString(), QStringLiteral("/held.mp3"));
    QCOMPARE(m_server->heldCount(), 1);
    QCOMPARE(m_server->heldCount(QStringLiteral("/held.mp3")), 1);
    QCOMPARE(m_server->heldCount(QStringLiteral("/free.mp3")), 0);
    // Another path's release leaves it held; another request is answered meanwhile.
    m_server->releaseHeld(QStringLiteral("/free.mp3"));
    auto other = finished(
        m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/free.mp3")))));
    QCOMPARE(other->readAll(), body);
    QVERIFY(!reply->isFinished());
    // A held answer does not count as sent, so the one signal so far belongs to the other path.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("/free.mp3"));

    m_server->releaseHeld(QStringLiteral("/held.mp3"));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // Bytes already drained by the readyRead handler and any still buffered together have to make
    // up the body, with nothing repeated or missing where it was held.
    QCOMPARE(received + reply->readAll(), body);
    QCOMPARE(sent.size(), 2);
    QCOMPARE(m_server->heldCount(), 0);
    const QList<Request> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.at(0).arrived.isValid());
    // Equal times pass, as both requests may arrive within the same tick of the clock.
    QVERIFY(requests.at(0).arrived <= requests.at(1).arrived);
}

// What a test of songs at once reads: answers of one prefix under way, and the
// most at once, whether they end sent, held or cut by their client.
void TestFakeService::answersUnderWayAreCounted()
{
    // Selects by prefix which answers are counted, and has to come before the requests it is meant
    // to count.
    m_server->countUnderWay(QStringLiteral("/mp3/"));
    m_server->routePrefix(QStringLiteral("/mp3/"), [](const Request &) {
        Fault hold;
        hold.kind = Fault::Hold;
        hold.afterBytes = 2;
        return Response::bytes("0123456789").withFault(hold);
    });
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("<p>page</p>"); });
    QSignalSpy held(m_server.get(), &Server::answerHeld);
    std::vector<std::unique_ptr<QNetworkReply>> songs;
    // QNetworkAccessManager runs up to six requests at once per host and port. Three held songs
    // leave room for the page request below; six would keep it queued until a release.
    for (int i = 0; i < 3; ++i)
        songs.emplace_back(m_nam->get(
            QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/mp3/%1.mp3").arg(i)))));
    QTRY_COMPARE(held.size(), 3);
    auto page
        = finished(m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/page")))));
    QCOMPARE(page->error(), QNetworkReply::NoError);
    // The page was answered while the songs were held, yet both numbers stay at 3 because its path
    // lies outside the counted prefix.
    QCOMPARE(m_server->answersUnderWay(), 3);
    QCOMPARE(m_server->mostAnswersUnderWay(), 3);

    // A client that goes ends its answer; so does the last byte sent.
    songs.front()->abort();
    // The server learns of the abort only when its end of the connection closes, so the count
    // drops a little later and has to be waited for.
    QTRY_COMPARE(m_server->answersUnderWay(), 2);
    // Without a path this releases every held answer.
    m_server->releaseHeld();
    QTRY_VERIFY(songs.at(1)->isFinished() && songs.at(2)->isFinished());
    QTRY_COMPARE(m_server->answersUnderWay(), 0);
    // The maximum stays at 3 after the last answer has ended, until counting is started anew;
    // calling countUnderWay() again, even with the same prefix, sets it back to 0.
    QCOMPARE(m_server->mostAnswersUnderWay(), 3);
    m_server->countUnderWay(QStringLiteral("/mp3/"));
    QCOMPARE(m_server->mostAnswersUnderWay(), 0);
}

void TestFakeService::bodyWithoutLength()
{
    m_server->route(QStringLiteral("/endless"), [](const Request &) {
        Response r = Response::generated(300'000);
        // Leaves out Content-Length, so the client cannot check the size itself. That the reply
        // ends without an error shows it takes the body as complete and not as cut off.
        r.announceLength = false;
        return r;
    });
    auto reply = finished(
        m_nam->get(QNetworkRequest(QUrl(m_server->base() + QStringLiteral("/endless")))));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(!reply->hasRawHeader("Content-Length"));
    QCOMPARE(reply->readAll().size(), 300'000);
    QCOMPARE(m_server->bodyBytesSent(QStringLiteral("/endless")), 300'000);
}

void TestFakeService::listenOnlyOnLoopback_data()
{
    QTest::addColumn<QHostAddress>("address");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("127.0.0.1") << QHostAddress(QStringLiteral("127.0.0.1")) << true;
    QTest::newRow("127.0.0.5") << QHostAddress(QStringLiteral("127.0.0.5")) << true;
    QTest::newRow("127.255.255.254") << QHostAddress(QStringLiteral("127.255.255.254")) << true;
    QTest::newRow("any") << QHostAddress(QHostAddress::Any) << false;
    QTest::newRow("0.0.0.0") << QHostAddress(QStringLiteral("0.0.0.0")) << false;
    QTest::newRow("10.0.0.1") << QHostAddress(QStringLiteral("10.0.0.1")) << false;
    QTest::newRow("128.0.0.1") << QHostAddress(QStringLiteral("128.0.0.1")) << false;
    QTest::newRow("126.255.255.255") << QHostAddress(QStringLiteral("126.255.255.255")) << false;
    // The IPv6 loopback and the IPv4-mapped form are refused although both stay on the machine:
    // only plain IPv4 addresses of the block count.
    QTest::newRow("::1") << QHostAddress(QStringLiteral("::1")) << false;
    QTest::newRow("mapped 127.0.0.1") << QHostAddress(QStringLiteral("::ffff:127.0.0.1")) << false;
    QTest::newRow("null") << QHostAddress() << false;
}

void TestFakeService::listenOnlyOnLoopback()
{
    QFETCH(QHostAddress, address);
    QFETCH(bool, accepted);
    // Uses a server of its own, since the one from init() is already listening.
    Server server;
    QCOMPARE(server.listen(address), accepted);
    if (accepted) {
        QCOMPARE(server.address(), address);
        QVERIFY(server.port() != 0);
        QCOMPARE(server.base(),
                 QStringLiteral("http://") + address.toString() + QLatin1Char(':')
                     + QString::number(server.port()));
    } else {
        // A refused address must leave the server without a port, so nothing was bound on the way
        // to the refusal.
        QCOMPARE(server.port(), quint16(0));
    }
}

// Provides an application object with an event loop but no GUI, so the tests run without a
// display. The moc output is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestFakeService)
#include "tst_fakeservice.moc"
