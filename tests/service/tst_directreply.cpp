// A song's GET over the program's own kept connections: what the caller reads
// of it, when a connection is used again, and what a hostile server gets.

#include "fakeservice.h"
#include "service/directlinks.h"
#include "service/directreply.h"
#include "service/hops.h"
#include "service/networkmanager.h"
#include "service/transport.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Service;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

using ReplyPtr = std::unique_ptr<QNetworkReply>;

// A server that answers each request with exactly the bytes a test gives, for
// answers no honest server sends.
class RawServer : public QObject
{
public:
    // An aggregate, so a test returns it in braces: {okAnswer, false} answers and keeps the
    // connection, {QByteArray(), true} closes it without a byte.
    struct Answer
    {
        QByteArray bytes; // written at once; none: no answer (the request waits)
        bool close = false; // then the connection is closed (after the bytes)
    };
    // connection counts from 1 as they come; request from 1 on its connection.
    std::function<Answer(int connection, int request)> answer;
    // Kept in order of arrival over all connections together, each with its closing blank line.
    // Its size is the number of requests that came, which is how a test sees that a redirect was
    // not followed or that nothing was asked twice.
    QList<QByteArray> heads; // every request head, as it came
    // Entries are added but never removed, so a closed connection still counts and at(0) stays the
    // first one. A test also writes through these to send bytes nobody asked for.
    QList<QPointer<QTcpSocket>> sockets; // by connection, from 0

    // Listens on a port the system picks. The answer function must be set before the first request
    // arrives, as calling an empty std::function throws.
    bool start()
    {
        if (!m_server.listen(QHostAddress(QStringLiteral("127.0.0.1"))))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                sockets << socket;
                // Taken after the append, so the first connection is 1 while its socket sits at
                // index 0. It is captured by value below and stays right when later connections
                // come.
                const int number = int(sockets.size());
                // The request count and the unread bytes must last from one readyRead to the next,
                // so they live on the heap beside the socket and are freed when it is destroyed.
                auto *served = new int(0);
                auto *in = new QByteArray;
                connect(socket, &QObject::destroyed, this, [served, in] {
                    delete served;
                    delete in;
                });
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, number, served, in] {
                    *in += socket->readAll();
                    // A head may come in pieces, so bytes gather until a blank line ends one; two
                    // heads in one read are answered in turn. Nothing after a head is skipped as a
                    // body, which suits the GETs sent here.
                    for (qsizetype end = in->indexOf("\r\n\r\n"); end >= 0;
                         end = in->indexOf("\r\n\r\n")) {
                        heads << in->left(end + 4);
                        in->remove(0, end + 4);
                        // Counted up before the call, so the first request on a connection is
                        // number 1.
                        const Answer a = answer(number, ++*served);
                        socket->write(a.bytes);
                        if (a.close) {
                            // disconnectFromHost() closes only after the bytes still waiting have
                            // been written, so the answer goes out whole. The return leaves any
                            // further request in the buffer unanswered.
                            socket->disconnectFromHost();
                            return;
                        }
                    }
                });
            }
        });
        return true;
    }
    // Connections ever accepted, closed ones included, so a test can tell a reused connection
    // (count unchanged) from a new one (count one higher).
    int connections() const { return int(sockets.size()); }
    // Only of use after start(), since the port is not known before.
    QUrl url(const QString &path = QStringLiteral("/song")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

private:
    // Declared last, so it is destroyed first, with the sockets that are its children. Their
    // destroyed handlers then still find this object alive and free the counters, and the lists
    // and the answer function outlast the sockets.
    QTcpServer m_server;
};

// The stated length marks where the body ends without a close, so the connection can be kept after
// it.
const QByteArray okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// What a song's request looks like to the manager. Without songBodyAttribute the request would not
// get a DirectReply (see whatGoesDirect), and the manual policy leaves a redirect for the caller
// to see.
QNetworkRequest songRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(songBodyAttribute, true);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// Runs the event loop until the reply ends, for 10 seconds at most; false means it did not end in
// that time.
bool waitFinished(QNetworkReply *reply)
{
    // A reply that has already ended will not emit finished again, so a spy made now would wait
    // out the whole time and report a failure.
    if (reply->isFinished())
        return true;
    QSignalSpy finished(reply, &QNetworkReply::finished);
    return finished.wait(10000);
}

// The body of a finished song, read after its end.
QByteArray fetch(QNetworkAccessManager &manager, const QUrl &url,
                 QNetworkReply::NetworkError *error = nullptr)
{
    ReplyPtr reply(manager.get(songRequest(url)));
    // The words in brackets stand in for a body, so a reply of the wrong kind or one that never
    // ends shows up in the caller's comparison. In both cases *error is left as the caller set it.
    if (!qobject_cast<DirectReply *>(reply.get()))
        return "(no direct reply)";
    if (!waitFinished(reply.get()))
        return "(no end)";
    if (error)
        *error = reply->error();
    return reply->readAll();
}

} // namespace

// Each test makes its own NetworkManager, so no connection, cookie or time-out set on one manager
// carries over into another test or another data row. The order of the tests does not matter.
class TestDirectReply : public QObject
{
    Q_OBJECT
private slots:
    void bodyFieldsAndSignals();
    void fieldsOfOneName();
    void keptConnectionCarriesTheNext();
    void reuse_data();
    void reuse();
    void abortedReadSpoilsTheConnection_data();
    void abortedReadSpoilsTheConnection();
    void strayBytesOnAnIdleConnection();
    void closedConnection_data();
    void closedConnection();
    void retryGoesOnANewConnection();
    void badAnswers_data();
    void badAnswers();
    void fakeServiceFaults_data();
    void fakeServiceFaults();
    void readBufferBound();
    void untilCloseUnderTheBound();
    void transferTimeout();
    void cookies_data();
    void cookies();
    void jarCookiesStandForTheRequests();
    void headerWithLineBreakNeverSent();
    void refusedPort();
    void headWithoutFieldsIsAnAnswer();
    void whatGoesDirect_data();
    void whatGoesDirect();
    void warmedConnectionsAreUsed();
};

void TestDirectReply::bodyFieldsAndSignals()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QByteArray body;
    // Steps of 7 cut to a char run through all 256 byte values before repeating (k = 37 gives 259,
    // so 3). Zero bytes, carriage returns and line feeds are thus in the body and must come
    // through unchanged.
    for (int k = 0; k < 50000; ++k)
        body += char(k * 7);
    server.route(QStringLiteral("/song"), [&body](const Request &) {
        return Response::bytes(body).setHeader("Location", "/elsewhere");
    });
    NetworkManager manager;
    // The manager tells of the end as of its own replies (Connections listens).
    QSignalSpy managerFinished(&manager, &QNetworkAccessManager::finished);
    ReplyPtr reply(manager.get(songRequest(QUrl(server.base() + QStringLiteral("/song")))));
    QVERIFY(qobject_cast<DirectReply *>(reply.get()));
    QCOMPARE(reply->manager(), &manager);

    QStringList order;
    QByteArray read;
    connect(reply.get(), &QNetworkReply::metaDataChanged, this, [&] {
        order << QStringLiteral("meta");
        // Checked inside the signal: the status has to be set by the time the head is told,
        // because a reader decides there what to do with the body.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    });
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] {
        // A run of readyReads is noted once, as how many pieces 50000 bytes come in depends on
        // timing. Three reads in a row still give \"meta read end\".
        if (order.isEmpty() || order.last() != QStringLiteral("read"))
            order << QStringLiteral("read");
        read += reply->readAll();
    });
    connect(reply.get(), &QNetworkReply::finished, this, [&] { order << QStringLiteral("end"); });
    QVERIFY(waitFinished(reply.get()));
    // Takes what may have been left unread when the end came; after a full read it adds nothing.
    read += reply->readAll();

    QCOMPARE(order.join(QLatin1Char(' ')), QStringLiteral("meta read end"));
    QCOMPARE(managerFinished.size(), 1);
    QCOMPARE(read, body);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
             QByteArray("OK"));
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), body.size());
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("audio/mpeg"));
    // A Location on a 200 is no redirect.
    QVERIFY(!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid());
    QVERIFY(reply->isFinished());

    // What went out: a GET of the path, asking for the body as it is.
    const Request sent = server.requests().value(0);
    QCOMPARE(sent.method, QByteArray("GET"));
    QCOMPARE(sent.target, QByteArray("/song"));
    QCOMPARE(sent.headers.value("host"), server.hostPort().toLatin1());
    QCOMPARE(sent.headers.value("accept-encoding"), QByteArray("identity"));
}

void TestDirectReply::fieldsOfOneName()
{
    // As Qt gives them: joined with ", ", cookies line by line.
    RawServer server;
    QVERIFY(server.start());
    server.answer = [](int, int) {
        // The two X-Twice fields differ in case and the lookup below uses a third spelling, so
        // both joining and finding must ignore case.
        return RawServer::Answer{"HTTP/1.1 302 Found\r\nX-Twice: a\r\nx-twice: b\r\n"
                                 "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                                 "Location: /there?x=1\r\nContent-Length: 0\r\n\r\n",
                                 false};
    };
    NetworkManager manager;
    ReplyPtr reply(manager.get(songRequest(server.url())));
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->rawHeader("x-TWICE"), QByteArray("a, b"));
    QCOMPARE(reply->rawHeader("Set-Cookie"), QByteArray("a=1\nb=2"));
    QCOMPARE(reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>().size(),
             2);
    // A redirect is told, not followed.
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    // Given as the server wrote it, still relative; resolving it against the request's address is
    // left to whoever follows it.
    QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
             QUrl(QStringLiteral("/there?x=1")));
    // One head means that /there was never asked for.
    QCOMPARE(server.heads.size(), 1);
}

void TestDirectReply::keptConnectionCarriesTheNext()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"),
                 [](const Request &r) { return Response::bytes("song of " + r.query); });
    server.route(QStringLiteral("/gone"),
                 [](const Request &) { return Response::html("<p>gone</p>", 404); });
    NetworkManager manager;
    const QString base = server.base();
    QCOMPARE(fetch(manager, QUrl(base + QStringLiteral("/song?1"))), QByteArray("song of 1"));
    // An error answer read to its end leaves the connection as good as any.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // The 404 sits between two good songs on purpose: if its body were left unread or its
    // connection dropped, the third request would need a second connection and the count at the
    // end would be 2.
    QCOMPARE(fetch(manager, QUrl(base + QStringLiteral("/gone")), &error),
             QByteArray("<p>gone</p>"));
    QCOMPARE(error, QNetworkReply::ContentNotFoundError);
    QCOMPARE(fetch(manager, QUrl(base + QStringLiteral("/song?3"))), QByteArray("song of 3"));
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(server.connectionsAccepted(), 1);
}

void TestDirectReply::reuse_data()
{
    // Each row is the answer to the first request. The body column is what the caller must read of
    // it, and reused tells whether a second request may go on the same connection.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reused");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
                            << false << QByteArray("abc") << true;
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "3\r\nabc\r\n0\r\n\r\n")
                             << false << QByteArray("abc") << true;
    // HTTP/1.0 closes after an answer unless it says otherwise, so the keep-alive field is what
    // lets this connection be kept. The \"HTTP/1.0 plain\" row is the same answer without it.
    QTest::newRow("HTTP/1.0 keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc")
        << false << QByteArray("abc") << true;
    // Answers in the 100s come before the real one and have no body. Both must be passed over,
    // fields included, until the 200 whose three bytes are the song.
    QTest::newRow("interim answers first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
        << false << QByteArray("abc") << true;
    QTest::newRow("HTTP/1.0 plain") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc")
                                    << false << QByteArray("abc") << false;
    // The surplus is shaped like a complete answer. Were the connection kept, the next request
    // would read \"evil\" as its own body instead of \"ok\".
    QTest::newRow("bytes past the length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n"
                      "Content-Length: 4\r\n\r\nevil")
        << false << QByteArray("abc") << false;
    // The zero chunk and the blank line after it end the body, so the four bytes behind them
    // belong to no answer.
    QTest::newRow("bytes past the chunks")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                      "junk")
        << false << QByteArray("abc") << false;
    // A 204 has no body by definition, so nothing may be given to the caller, and the bytes that
    // follow make the connection unfit for another request.
    QTest::newRow("bytes after a 204")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\njunk") << false << QByteArray() << false;
    // The server does not close here, so the field alone has to keep the connection from being
    // used again.
    QTest::newRow("Connection: close, left open")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")
        << false << QByteArray("abc") << false;
    // The chunks decide the body, not the length: three raw bytes would be \"3\\r\\n\", while the
    // chunks give \"abc\". With two claims about where the answer ends, the connection is not
    // kept.
    QTest::newRow("chunked with a length beside")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n")
        << false << QByteArray("abc") << false;
    // With neither a length nor chunks, only the close marks the end. That is why this row sets
    // closeAfter; left open, the reply could not finish.
    QTest::newRow("until close") << QByteArray("HTTP/1.1 200 OK\r\n\r\nabc, all of it") << true
                                 << QByteArray("abc, all of it") << false;
}

void TestDirectReply::reuse()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, closeAfter);
    QFETCH(QByteArray, body);
    QFETCH(bool, reused);

    RawServer server;
    QVERIFY(server.start());
    server.answer = [&](int connection, int request) {
        // Only the very first request gets the row's answer. Any later one, on the old connection
        // or a new one, gets \"ok\", so the second fetch must succeed in each row.
        if (connection == 1 && request == 1)
            return RawServer::Answer{first, closeAfter};
        return RawServer::Answer{okAnswer, false};
    };
    NetworkManager manager;
    // Starts as an error, so a fetch that gives up before setting it cannot pass for a success.
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QCOMPARE(fetch(manager, server.url(), &error), body);
    QCOMPARE(error, QNetworkReply::NoError);
    QCOMPARE(fetch(manager, server.url(), &error), QByteArray("ok"));
    QCOMPARE(error, QNetworkReply::NoError);
    QCOMPARE(server.heads.size(), 2);
    // Two requests always came by now, so one connection means it was reused and two mean it was
    // dropped.
    QCOMPARE(server.connections(), reused ? 1 : 2);
}

void TestDirectReply::abortedReadSpoilsTheConnection_data()
{
    QTest::addColumn<bool>("byClose");
    QTest::addColumn<bool>("onHead"); // else on the first body bytes
    QTest::newRow("abort on readyRead") << false << false;
    QTest::newRow("close on readyRead") << true << false;
    QTest::newRow("abort on metaDataChanged") << false << true;
}

void TestDirectReply::abortedReadSpoilsTheConnection()
{
    // Stopped from inside its own signal, as a song whose disk is full is (or
    // a redirect, on its head): one end, the device closed, the rest of the
    // body never read.
    QFETCH(bool, byClose);
    QFETCH(bool, onHead);
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"), [](const Request &) {
        // The held answer is not finished by the server, so at the moment the client stops there
        // is still body to come. A connection handed back in that state would give the rest of
        // this song to the next request.
        return Response::generated(1024 * 1024).withFault({Fault::Hold, 0, 100000, 0});
    });
    server.route(QStringLiteral("/next"), [](const Request &) { return Response::bytes("next"); });
    NetworkManager manager;
    ReplyPtr reply(manager.get(songRequest(QUrl(server.base() + QStringLiteral("/song")))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QSignalSpy errors(reply.get(), &QNetworkReply::errorOccurred);
    QSignalSpy readyReads(reply.get(), &QNetworkReply::readyRead);
    // Runs inside the reply's own signal and checks that abort() or close() did its work before
    // returning: finished already emitted once, the device closed, no bytes left to read.
    auto stop = [&] {
        if (byClose)
            reply->close();
        else
            reply->abort();
        QCOMPARE(finished.size(), 1);
        QVERIFY(!reply->isOpen());
        QCOMPARE(reply->bytesAvailable(), 0);
    };
    if (onHead)
        connect(reply.get(), &QNetworkReply::metaDataChanged, this, stop);
    else
        connect(reply.get(), &QNetworkReply::readyRead, this, stop);
    // The spies and the stop were connected before the event loop first ran, so no signal can have
    // been missed.
    QVERIFY(finished.wait());
    // Stopping on the head means no readyRead at all; stopping on the body means the first is also
    // the last, although more bytes were on their way.
    QCOMPARE(readyReads.size(), onHead ? 0 : 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    // Stopping a reply that has ended must do nothing: a second finished would make its listeners
    // handle the same end twice.
    reply->abort();
    reply->close();
    QCOMPARE(finished.size(), 1);

    QTRY_COMPARE(server.heldCount(), 0); // the server saw the connection go
    QCOMPARE(fetch(manager, QUrl(server.base() + QStringLiteral("/next"))), QByteArray("next"));
    // One connection for the broken song and a new one for /next.
    QCOMPARE(server.connectionsAccepted(), 2);
}

void TestDirectReply::strayBytesOnAnIdleConnection()
{
    // Bytes that come on a kept connection after its answer ended belong to
    // no request: the connection is dropped, not used for the next song.
    RawServer server;
    QVERIFY(server.start());
    server.answer = [](int, int) {
        return RawServer::Answer{okAnswer, false};
    };
    NetworkManager manager;
    DirectLinks &links = DirectLinks::of(manager);
    const QUrl url = server.url();
    QCOMPARE(fetch(manager, url), QByteArray("ok"));
    QCOMPARE(links.idleCount(url.host(), quint16(url.port())), 1);
    // Sent with no request waiting, and shaped like an answer: a connection that stayed in use
    // would hand \"evil\" to the next song.
    server.sockets.at(0)->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil");
    // Retried because the client only notices the bytes once the event loop has run.
    QTRY_COMPARE(links.idleCount(url.host(), quint16(url.port())), 0);
    QCOMPARE(fetch(manager, url), QByteArray("ok"));
    QCOMPARE(server.connections(), 2);

    // The same when the next song is asked for before the event loop has
    // read them (a song that starts as the last one ends): they are on the
    // connection already, and it is not taken.
    QCOMPARE(links.idleCount(url.host(), quint16(url.port())), 1);
    QTcpSocket *served = server.sockets.at(1);
    served->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil");
    // flush() hands the bytes to the system without running the event loop. From here to the next
    // fetch nothing may run it, or the client would drop the connection by itself and this would
    // only repeat the case above.
    QVERIFY(served->flush());
    QCOMPARE(served->bytesToWrite(), 0);
    // Still counted as idle, which proves that the client has not yet seen the bytes. It has to
    // find them when it picks a connection.
    QCOMPARE(links.idleCount(url.host(), quint16(url.port())), 1);
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QCOMPARE(fetch(manager, url, &error), QByteArray("ok"));
    QCOMPARE(error, QNetworkReply::NoError);
    // The first connection and the second were each spoilt by stray bytes, and the third carried
    // the last song.
    QCOMPARE(server.connections(), 3);
}

void TestDirectReply::closedConnection_data()
{
    // What the server does with a request after the first on connection 1,
    // and with requests on later connections.
    QTest::addColumn<bool>("closedWhileIdle");
    QTest::addColumn<bool>("laterConnectionsAnswer");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("connections");

    // The close is noticed before the second song is asked for, so that song goes straight to
    // connection 2 and nothing is sent again.
    QTest::newRow("closed while idle: a new one")
        << true << true << int(QNetworkReply::NoError) << 2;
    // Here the second request goes out on connection 1, which closes without a byte in answer. It
    // is sent once more on connection 2, and the caller sees only the good answer.
    QTest::newRow("closed as the request came: sent again")
        << false << true << int(QNetworkReply::NoError) << 2;
    // Connection 2 closes on the request as well. There is no third try: the caller gets the error
    // and the count stays at 2.
    QTest::newRow("closed before answering twice")
        << false << false << int(QNetworkReply::RemoteHostClosedError) << 2;
}

void TestDirectReply::closedConnection()
{
    QFETCH(bool, closedWhileIdle);
    QFETCH(bool, laterConnectionsAnswer);
    QFETCH(int, error);
    QFETCH(int, connections);

    RawServer server;
    QVERIFY(server.start());
    server.answer = [&](int connection, int request) {
        // Order matters: the first request is always answered, then later connections if the row
        // says so. What is left, above all a second request on connection 1, is closed without an
        // answer.
        if (connection == 1 && request == 1)
            return RawServer::Answer{okAnswer, closedWhileIdle};
        if (connection > 1 && laterConnectionsAnswer)
            return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain", false};
        return RawServer::Answer{QByteArray(), true};
    };
    NetworkManager manager;
    DirectLinks &links = DirectLinks::of(manager);
    const QUrl url = server.url();
    QCOMPARE(fetch(manager, url), QByteArray("ok"));
    if (closedWhileIdle)
        QTRY_COMPARE(links.idleCount(url.host(), quint16(url.port())), 0);
    else
        QCOMPARE(links.idleCount(url.host(), quint16(url.port())), 1);

    QNetworkReply::NetworkError got = QNetworkReply::UnknownNetworkError;
    const QByteArray body = fetch(manager, url, &got);
    QCOMPARE(int(got), error);
    // The body is compared only on success; a failed fetch is judged by its error alone.
    if (got == QNetworkReply::NoError)
        QCOMPARE(body, QByteArray("again"));
    QCOMPARE(server.connections(), connections);
}

void TestDirectReply::retryGoesOnANewConnection()
{
    // A server that closes its idle connections at once (a restart, a
    // reload) as a song goes out: the one retry is no use on another of them.
    RawServer server;
    QVERIFY(server.start());
    // Connections 1 and 2 answer their first request and close on their second; only a connection
    // from the third on gives \"again\".
    server.answer = [](int connection, int request) {
        if (request == 1 && connection <= 2)
            return RawServer::Answer{okAnswer, false};
        if (connection <= 2)
            return RawServer::Answer{QByteArray(), true};
        return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain", false};
    };
    NetworkManager manager;
    const QUrl url = server.url();
    // Both are asked for before either has ended, so they cannot share a connection. One after the
    // other they would use the same one and leave a single idle connection, not the two this test
    // needs.
    ReplyPtr one(manager.get(songRequest(url)));
    ReplyPtr two(manager.get(songRequest(url)));
    QVERIFY(waitFinished(one.get()));
    QVERIFY(waitFinished(two.get()));
    QCOMPARE(DirectLinks::of(manager).idleCount(url.host(), quint16(url.port())), 2);

    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QCOMPARE(fetch(manager, url, &error), QByteArray("again"));
    QCOMPARE(error, QNetworkReply::NoError);
    // The song goes out on one idle connection and is cut off, then goes on a third. A retry on
    // the other idle connection would be cut off too and end as an error.
    QCOMPARE(server.connections(), 3);
}

void TestDirectReply::badAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("body"); // what could be read of it

    // Two kinds of failure: the connection ended before the answer was complete, or the bytes that
    // came cannot be accepted as an answer. The rows that close expect the first, the malformed
    // ones that stay open the second.
    const int closed = QNetworkReply::RemoteHostClosedError;
    const int protocol = QNetworkReply::ProtocolFailure;
    // Ten bytes were promised and three came. The three may be read, but the error must tell the
    // caller that the song is not whole.
    QTest::newRow("length longer than the body")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << true << closed
        << QByteArray("abc");
    QTest::newRow("head cut") << QByteArray("HTTP/1.1 200 OK\r\nContent-Len") << true << closed
                              << QByteArray();
    // The second chunk announces five bytes and brings two. They are still given out, so a chunk
    // is passed on as it comes and not held back until it is complete.
    QTest::newRow("chunks cut") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n5\r\nde") << true
                                << closed << QByteArray("abcde");
    QTest::newRow("closed before a byte") << QByteArray() << true << closed << QByteArray();
    // The first chunk was good and is read before the bad size turns up. As its body is not empty,
    // this row is exempt from the check that no head was told.
    QTest::newRow("bad chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n")
        << false << protocol << QByteArray("abc");
    QTest::newRow("not HTTP") << QByteArray("ICY 200 OK\r\n\r\nmp3 bytes") << false << protocol
                              << QByteArray();
    // Taking either length would be a guess at where the answer ends, so nothing of the body is
    // given.
    QTest::newRow("lengths disagree")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd")
        << false << protocol << QByteArray();
    // The request asked for the body as it is. Passing compressed bytes on would put something
    // other than the song in the caller's hands.
    QTest::newRow("gzip content") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                                "Content-Length: 3\r\n\r\n\x1f\x8b\x08")
                                  << false << protocol << QByteArray();
    QTest::newRow("gzip transfer") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
                                                 "chunked\r\n\r\n3\r\n\x1f\x8b\x08\r\n0\r\n\r\n")
                                   << false << protocol << QByteArray();
    // Each of the twenty is valid by itself, but no final answer follows and the server stays
    // open. The reply must stop by itself instead of waiting for more.
    QTest::newRow("interim answers only")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(20) << false << protocol
        << QByteArray();
    // One field of 80 KiB takes the head past what is accepted, so a server cannot make the client
    // gather an endless head.
    QTest::newRow("head too long")
        << QByteArray("HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(80 * 1024, 'p') + "\r\n\r\n")
        << false << protocol << QByteArray();
    // A well-formed error answer: the error comes from the status, not from the connection, and
    // the page can be read like any body.
    QTest::newRow("500 with a page")
        << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops") << false
        << int(QNetworkReply::InternalServerError) << QByteArray("oops");
    QTest::newRow("403 chunked") << QByteArray(
        "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n")
                                 << false << int(QNetworkReply::ContentAccessDenied)
                                 << QByteArray("no");
}

void TestDirectReply::badAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(int, error);
    QFETCH(QByteArray, body);
    const int protocol = QNetworkReply::ProtocolFailure;

    RawServer server;
    QVERIFY(server.start());
    server.answer = [&](int, int) {
        return RawServer::Answer{answer, closeAfter};
    };
    NetworkManager manager;
    ReplyPtr reply(manager.get(songRequest(server.url())));
    // Made before the event loop runs, so the count below covers the reply's whole life, and a
    // second finished would be seen.
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QSignalSpy told(reply.get(), &QNetworkReply::metaDataChanged);
    QByteArray read;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { read += reply->readAll(); });
    QVERIFY(finished.wait());
    read += reply->readAll();
    QCOMPARE(int(reply->error()), error);
    QCOMPARE(read, body);
    QCOMPARE(finished.size(), 1);
    // An answer refused whole is never told as a head a reader might act on
    // (a song's reader starts its part file over on one).
    if (error == protocol && body.isEmpty())
        QCOMPARE(told.size(), 0);
    // An error page read to its end leaves its connection for the next
    // song; an answer that broke spoils it.
    const QUrl url = server.url();
    // Works by the order of Qt's error codes: the 403 (201) and the 500 (401) are at or above
    // ContentAccessDenied, a closed connection (2) is below it, and ProtocolFailure (399), which
    // lies between, is taken out by name.
    const bool page = error >= int(QNetworkReply::ContentAccessDenied)
        && error != int(QNetworkReply::ProtocolFailure);
    QCOMPARE(DirectLinks::of(manager).idleCount(url.host(), quint16(url.port())), page ? 1 : 0);
    // One connection in each row, even where it closed without a byte: a request that failed on a
    // new connection is not sent again, unlike one that failed on a kept connection.
    QCOMPARE(server.connections(), 1);
}

void TestDirectReply::fakeServiceFaults_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("short body") << int(Fault::ShortBody)
                                << int(QNetworkReply::RemoteHostClosedError);
    QTest::newRow("reset") << int(Fault::Reset) << int(QNetworkReply::RemoteHostClosedError);
    QTest::newRow("unrouted: 404") << int(Fault::None) << int(QNetworkReply::ContentNotFoundError);
}

void TestDirectReply::fakeServiceFaults()
{
    QFETCH(int, kind);
    QFETCH(int, error);
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    const QByteArray body(300000, 'm');
    server.route(QStringLiteral("/song"), [&](const Request &) {
        return Response::bytes(body).withFault({Fault::Kind(kind), 0, 1000, 0});
    });
    NetworkManager manager;
    // The row without a fault asks for a path that has no route, so the 404 is the server's own
    // and the handler above is not run.
    const QString path = kind == Fault::None ? QStringLiteral("/none") : QStringLiteral("/song");
    ReplyPtr reply(manager.get(songRequest(QUrl(server.base() + path))));
    QByteArray read;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { read += reply->readAll(); });
    QVERIFY(waitFinished(reply.get()));
    read += reply->readAll();
    QCOMPARE(int(reply->error()), error);
    if (kind == Fault::None) {
        // The error page is there to read, after its end.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        QVERIFY(!read.isEmpty());
        QCOMPARE(read.size(), reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    } else {
        // How much arrives before the break is a matter of timing, since a reset can lose bytes on
        // the way. What did arrive must be the start of the body, with nothing missing or added in
        // between.
        QVERIFY(read.size() <= 1000);
        QVERIFY(body.startsWith(read));
    }
}

void TestDirectReply::readBufferBound()
{
    // A song whose caller reads slowly holds the server back instead of
    // buffering the whole body in memory.
    constexpr qint64 bound = 64 * 1024;
    // 64 times the bound, so that a reply that ignored the bound would go far beyond it.
    constexpr qint64 size = 4 * 1024 * 1024;
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"),
                 [](const Request &) { return Response::generated(size); });
    // Made the same way as the server's answer, to have the bytes to compare with at the end.
    Response expected = Response::generated(size);
    NetworkManager manager;
    ReplyPtr reply(manager.get(songRequest(QUrl(server.base() + QStringLiteral("/song")))));
    // Set before the event loop has run, so no byte of the answer can have been taken in without
    // the bound.
    reply->setReadBufferSize(bound);
    // What the reply holds for its caller may pass the bound by what came
    // with the head, no more.
    constexpr qint64 slack = 64 * 1024;
    qint64 most = 0;
    // Connected before the reader below. Slots run in the order they were connected, so this one
    // sees the full amount before a bite is taken out of it.
    connect(reply.get(), &QNetworkReply::readyRead, this,
            [&] { most = std::max(most, reply->bytesAvailable()); });

    // Unread: it fills to the bound and stays there while the server writes on.
    QTRY_VERIFY(reply->bytesAvailable() >= bound);
    // The system's socket buffers take in more than the reply does, so the server gets past the
    // bound even when it is respected. At six times the bound sent, a reply without one would have
    // shown itself.
    QTRY_VERIFY(server.bodyBytesSent() >= 384 * 1024);
    QVERIFY2(reply->bytesAvailable() <= bound + slack,
             qPrintable(QString::number(reply->bytesAvailable())));
    QVERIFY(!reply->isFinished());

    // Read in small bites, fewer than come: still bounded, and byte-exact.
    QByteArray got;
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { got += reply->read(16 * 1024); });
    // The buffer is full by now, so a readyRead need not come by itself. This first bite makes
    // room and sets the transfer going again.
    got += reply->read(16 * 1024);
    QVERIFY(waitFinished(reply.get()));
    // Each readyRead took 16 KiB at most, so part of the body can still be waiting when the reply
    // ends.
    got += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY2(most <= bound + slack, qPrintable(QString::number(most)));
    QCOMPARE(got.size(), size);
    QVERIFY(got == expected.bodyChunk(0, size));
}

// A body that ends with the connection, read slowly under the read bound:
// what the socket still holds when the server's close is told is the body's
// end, read whole, not cut at the bound.
void TestDirectReply::untilCloseUnderTheBound()
{
    QByteArray body(4 * 1024 * 1024, Qt::Uninitialized);
    // Steps of 13 alone would repeat every 256 bytes, and a lost or doubled block could go
    // unnoticed among them. The second term shifts the pattern by one every 4099 bytes: at k =
    // 4099 the value is 40 instead of 39.
    for (qsizetype k = 0; k < body.size(); ++k)
        body[k] = char((k * 13 + k / 4099) & 0xff);
    RawServer server;
    QVERIFY(server.start());
    // Neither length nor chunks, so the close is the only end of the body. All 4 MiB are written
    // at once and the server closes as soon as they have gone out.
    server.answer = [&body](int, int) {
        return RawServer::Answer{"HTTP/1.1 200 OK\r\n\r\n" + body, true};
    };
    NetworkManager manager;
    ReplyPtr reply(manager.get(songRequest(server.url())));
    reply->setReadBufferSize(64 * 1024);
    QByteArray got;
    // Takes less than can come in, so the reply is often at its bound and much of the body is
    // still unread when the close arrives.
    connect(reply.get(), &QNetworkReply::readyRead, this, [&] { got += reply->read(16 * 1024); });
    QVERIFY(waitFinished(reply.get()));
    got += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(got.size(), body.size());
    QVERIFY(got == body);
}

void TestDirectReply::transferTimeout()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/held"), [](const Request &) {
        // Once the server holds the answer nothing more comes, so only the client's time-out can
        // end this reply.
        return Response::generated(100000).withFault({Fault::Hold, 0, 5000, 0});
    });
    // Slower in all than the time-out, never silent as long.
    server.route(QStringLiteral("/drip"), [](const Request &) {
        return Response::bytes(QByteArray(50, 'd')).withFault({Fault::Drip, 40, 0, 0});
    });
    NetworkManager manager;

    QNetworkRequest held = songRequest(QUrl(server.base() + QStringLiteral("/held")));
    held.setTransferTimeout(300);
    ReplyPtr reply(manager.get(held));
    QSignalSpy errors(reply.get(), &QNetworkReply::errorOccurred);
    QVERIFY(waitFinished(reply.get()));
    // A time-out ends like an abort, with the same error, and is told once.
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(errors.size(), 1);
    QTRY_COMPARE(server.heldCount(), 0); // the connection went with it

    // The manager's time-out when the request has none; silence is what counts.
    manager.setTransferTimeout(1500);
    ReplyPtr drip(manager.get(songRequest(QUrl(server.base() + QStringLiteral("/drip")))));
    QVERIFY(waitFinished(drip.get()));
    QCOMPARE(drip->error(), QNetworkReply::NoError);
    QCOMPARE(drip->readAll(), QByteArray(50, 'd'));
}

void TestDirectReply::cookies_data()
{
    // load is whether the jar's cookies go out with the request, save whether the answer's cookies
    // go into the jar. Each is switched off by itself, to show that one does not depend on the
    // other.
    QTest::addColumn<bool>("load");
    QTest::addColumn<bool>("save");
    QTest::newRow("automatic") << true << true;
    QTest::newRow("load manual") << false << true;
    QTest::newRow("save manual") << true << false;
}

void TestDirectReply::cookies()
{
    QFETCH(bool, load);
    QFETCH(bool, save);
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"), [](const Request &) {
        return Response::bytes("s").setCookie("a", "1").setCookie("b", "2", "; Max-Age=60");
    });
    NetworkManager manager;
    const QUrl url(server.base() + QStringLiteral("/song"));
    QNetworkCookie sid("sid", "abc");
    // insertCookie() takes the cookie as it is and fills in nothing, so without a domain and a
    // path the jar would not match it to the address.
    sid.setDomain(url.host());
    sid.setPath(QStringLiteral("/"));
    manager.cookieJar()->insertCookie(sid);

    QNetworkRequest request = songRequest(url);
    if (!load)
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    if (!save)
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    ReplyPtr reply(manager.get(request));
    QVERIFY(qobject_cast<DirectReply *>(reply.get()));
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    const Request sent = server.requests().value(0);
    // With loading set to manual there must be no Cookie field at all, not an empty one.
    QCOMPARE(sent.headers.contains("cookie"), load);
    if (load)
        QCOMPARE(sent.cookies.value("sid"), QByteArray("abc"));
    // The caller sees the field whatever the save setting is; manual only keeps the cookies out of
    // the jar.
    QCOMPARE(reply->rawHeader("Set-Cookie"), QByteArray("a=1; Path=/\nb=2; Path=/; Max-Age=60"));
    QList<QByteArray> inJar;
    for (const QNetworkCookie &c : manager.cookieJar()->cookiesForUrl(url))
        inJar << c.name() + '=' + c.value();
    // Sorted so that the comparison does not depend on the order in which the jar returns them.
    std::sort(inJar.begin(), inJar.end());
    QCOMPARE(inJar.join(' '), save ? QByteArray("a=1 b=2 sid=abc") : QByteArray("sid=abc"));
}

// As with Qt's own replies: the jar's cookies for the address, when it has
// any, go instead of a Cookie header the request brings, never beside it.
void TestDirectReply::jarCookiesStandForTheRequests()
{
    RawServer server;
    QVERIFY(server.start());
    server.answer = [](int, int) {
        return RawServer::Answer{okAnswer, false};
    };
    NetworkManager manager;
    QNetworkCookie sid("sid", "abc");
    sid.setDomain(server.url().host());
    sid.setPath(QStringLiteral("/"));
    manager.cookieJar()->insertCookie(sid);
    // Works on the raw head, since two Cookie fields would have to show up as two lines. Splitting
    // at the line feed leaves a carriage return at the end, which trimmed() removes.
    const auto cookieLines = [](const QByteArray &head) {
        QList<QByteArray> lines;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("cookie:"))
                lines << line.trimmed();
        }
        return lines;
    };

    // The request brings its own Cookie in both rounds. First the jar is in use and sid=abc
    // replaces it; then loading is manual and mine=1 goes out as given.
    for (const bool fromJar : {true, false}) {
        QNetworkRequest request = songRequest(server.url());
        request.setRawHeader("Cookie", "mine=1");
        if (!fromJar)
            request.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                 QNetworkRequest::Manual);
        ReplyPtr reply(manager.get(request));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // Comparing whole lists also checks the count: exactly one Cookie line, never both. last()
        // is this round's head, as both rounds use one server.
        QCOMPARE(cookieLines(server.heads.last()),
                 QList<QByteArray>{fromJar ? QByteArray("Cookie: sid=abc")
                                           : QByteArray("Cookie: mine=1")});
    }
}

void TestDirectReply::headerWithLineBreakNeverSent()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"), [](const Request &) { return Response::bytes("s"); });
    NetworkManager manager;
    const QUrl url(server.base() + QStringLiteral("/song"));
    // A full line break, a lone line feed and a zero byte. The last needs its length given, or the
    // text would end at the zero and be a harmless \"a\".
    for (const QByteArray &value : {QByteArray("a\r\nX-Injected: b"),
                                    QByteArray("a\nX-Injected: b"), QByteArray("a\0b", 3)}) {
        QNetworkRequest request = songRequest(url);
        request.setRawHeader("X-Title", value);
        ReplyPtr reply(manager.get(request));
        // The request still gets a DirectReply, which ends with an error by itself; it is not
        // passed to Qt's own code to be sent from there.
        QVERIFY(qobject_cast<DirectReply *>(reply.get()));
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::ProtocolInvalidOperationError);
    }
    // Only the good one that follows came.
    QCOMPARE(fetch(manager, url), QByteArray("s"));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().value(0).headers.contains("x-injected"));
    // The three refused requests opened no connections of their own.
    QCOMPARE(server.connectionsAccepted(), 1);
}

// Qt's own replies lose every field past its limit of 100 and keep only the
// status, which the redirect follower refuses as an unreadable head; an
// answer of the program's own connections with no field at all is an answer.
void TestDirectReply::headWithoutFieldsIsAnAnswer()
{
    RawServer server;
    QVERIFY(server.start());
    server.answer = [](int, int) {
        // The status line is followed at once by the blank line, so there are no fields, and the
        // close ends the body.
        return RawServer::Answer{"HTTP/1.1 200 OK\r\n\r\nthe song", true};
    };
    NetworkManager manager;
    Transport transport;
    transport.manager = &manager;
    RedirectFollower follower(transport, songRequest(server.url()));
    // Made before start(), so that done cannot be missed however early it comes.
    QSignalSpy done(&follower, &RedirectFollower::done);
    follower.start();
    QVERIFY(done.wait());
    // The answer now holds the reply. It is declared after the manager and so destroyed before it,
    // which matters because the manager made the reply.
    FinalAnswer answer = follower.take();
    QVERIFY2(answer.reply, qPrintable(answer.errorText));
    // done tells that a final answer was found, not that its body is complete, so the end is
    // awaited separately.
    QVERIFY(waitFinished(answer.reply.get()));
    QCOMPARE(answer.reply->error(), QNetworkReply::NoError);
    QCOMPARE(answer.reply->readAll(), QByteArray("the song"));
}

void TestDirectReply::refusedPort()
{
    // Listening for a moment gets a port that the system had free. Once closed, nobody listens on
    // it and a connection there is refused.
    QTcpServer gone;
    QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    const quint16 port = gone.serverPort();
    gone.close();
    NetworkManager manager;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // The returned text is of no interest. Should the reply never end, error stays NoError and the
    // comparison below fails.
    fetch(manager, QUrl(QStringLiteral("http://127.0.0.1:%1/song").arg(port)), &error);
    QCOMPARE(error, QNetworkReply::ConnectionRefusedError);
}

namespace {

// Names the same HTTP proxy for any query, standing for a proxy rule of the system or the user.
// Nothing has to listen there, as the test looks only at the kind of reply and then aborts it.
class OneProxy : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &) override
    {
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.9"), 9)};
    }
};

} // namespace

void TestDirectReply::whatGoesDirect_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("song");
    QTest::addColumn<QString>("proxy"); // "", "manager" or "factory"
    QTest::addColumn<bool>("direct");

    // No server is needed at this address: the event loop is not run before the reply is aborted.
    const QString plain = QStringLiteral("http://127.0.0.1:9/song");
    QTest::newRow("song, plain http") << plain << true << QString() << true;
    QTest::newRow("song, HTTP in capitals")
        << QStringLiteral("HTTP://127.0.0.1:9/song") << true << QString() << true;
    // The connections tested here are for plain HTTP, so an encrypted address is left to Qt's own
    // replies, even for a song.
    QTest::newRow("song, https") << QStringLiteral("https://127.0.0.1:9/song") << true << QString()
                                 << false;
    // With a proxy in force, set on the manager or given by a factory, a direct connection would
    // go around it. Both ways of setting one must therefore lead to Qt's own reply.
    QTest::newRow("song, manager's proxy") << plain << true << QStringLiteral("manager") << false;
    QTest::newRow("song, proxy rule") << plain << true << QStringLiteral("factory") << false;
    QTest::newRow("not a song") << plain << false << QString() << false;
}

void TestDirectReply::whatGoesDirect()
{
    QFETCH(QString, address);
    QFETCH(bool, song);
    QFETCH(QString, proxy);
    QFETCH(bool, direct);

    NetworkManager manager;
    if (proxy == QStringLiteral("manager"))
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.9"), 9));
    // The manager takes ownership of the factory, so it is not deleted here.
    if (proxy == QStringLiteral("factory"))
        manager.setProxyFactory(new OneProxy);
    QNetworkRequest request{QUrl(address)};
    if (song)
        request.setAttribute(songBodyAttribute, true);
    // The question and the deed are checked against the same column: goesDirect() must say
    // beforehand what get() then does.
    QCOMPARE(goesDirect(manager, request), direct);
    ReplyPtr reply(manager.get(request));
    QCOMPARE(qobject_cast<DirectReply *>(reply.get()) != nullptr, direct);
    reply->abort();
}

void TestDirectReply::warmedConnectionsAreUsed()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.route(QStringLiteral("/song"), [](const Request &r) {
        // The body is the request's own query, so each reply can be matched to its request. Held,
        // it keeps its connection busy until releaseHeld().
        return Response::bytes(r.query).withFault({Fault::Hold, 0, 0, 0});
    });
    NetworkManager manager;
    DirectLinks &links = DirectLinks::of(manager);
    const QUrl url(server.base() + QStringLiteral("/song"));
    links.warm(url.host(), quint16(url.port()), 3);
    // Counted at once, before the event loop has run and the server has seen them, so a connection
    // still being made already counts.
    QCOMPARE(links.idleCount(url.host(), quint16(url.port())), 3);
    QTRY_COMPARE(server.connectionsAccepted(), 3);
    // Asked again: no more than are wanted.
    links.warm(url.host(), quint16(url.port()), 3);

    // Three at once, each held until all three came: each on its own connection.
    std::vector<ReplyPtr> replies;
    for (int k = 0; k < 3; ++k) {
        QUrl one = url;
        one.setQuery(QString::number(k));
        replies.emplace_back(manager.get(songRequest(one)));
    }
    // Three held at the same time is only possible on three connections, as each holds one
    // unanswered request.
    QTRY_COMPARE(server.heldCount(), 3);
    server.releaseHeld();
    for (int k = 0; k < 3; ++k) {
        QVERIFY(waitFinished(replies[k].get()));
        QCOMPARE(replies[k]->readAll(), QByteArray::number(k));
    }
    // Still three: neither the second warm() nor the songs opened another.
    QCOMPARE(server.connectionsAccepted(), 3);
}

// Gives the tests an event loop without a GUI, so they run where there is no display.
QTEST_GUILESS_MAIN(TestDirectReply)
#include "tst_directreply.moc"
