#include "common/apperror.h"
#include "common/shutdown.h"
#include "service/httptext.h"
#include "service/transport.h"

#include "fakeservice.h"

#include <QNetworkAccessManager>
#include <QTimer>
#include <QtTest>

#include <optional>

using namespace ModXmlHttp;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

// The error number a call ended with, or nothing when it returned.
template <typename Call> std::optional<int> errorOf(Call call)
{
    try {
        call();
        return std::nullopt;
    } catch (const Common::AppError &e) {
        return e.number();
    }
}

} // namespace

class TestHttpText : public QObject {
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
    void nestedFetchesGetTheirOwnBodies();
    void noAnswerIsANetworkError_data();
    void noAnswerIsANetworkError();
    void refusedConnection();
    void shutdownEndsTheWait();
    void shutdownBeforeTheWait();

private:
    QString url(const char *path) const { return m_server->base() + QLatin1String(path); }
    // The fetched text, or the error it ended with, so a failure shows in the comparison.
    QString get(const QString &charset, const QString &address, const QString &body = QString())
    {
        try {
            return httpGetText(m_transport, charset, address, body);
        } catch (const Common::AppError &e) {
            return QStringLiteral("AppError %1: %2").arg(e.number()).arg(e.description());
        }
    }

    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    Transport m_transport;
};

void TestHttpText::init()
{
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<QNetworkAccessManager>();
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 5000;
}

void TestHttpText::cleanup()
{
    m_manager.reset();
    m_server.reset();
}

void TestHttpText::emptyBodyIsNotDecoded()
{
    m_server->route(QStringLiteral("/empty"),
                    [](const Request &) { return Response::bytes(QByteArray(), "text/plain"); });
    // An empty answer never reaches the decoder, so even an unknown charset is no error.
    QCOMPARE(get(QStringLiteral("no-such-charset"), url("/empty")), QString());
    QCOMPARE(get(QStringLiteral("UTF-8"), url("/empty")), QString());
}

void TestHttpText::statusIsNotExamined_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("path");

    QTest::newRow("200") << 200 << QStringLiteral("/page");
    QTest::newRow("403") << 403 << QStringLiteral("/page");
    QTest::newRow("500") << 500 << QStringLiteral("/page");
    QTest::newRow("unrouted 404") << 404 << QStringLiteral("/nowhere");
}

void TestHttpText::statusIsNotExamined()
{
    QFETCH(int, status);
    QFETCH(QString, path);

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

void TestHttpText::requestAsTheServerSees()
{
    QFETCH(QString, body);
    m_server->route(QStringLiteral("/echo"), [](const Request &) { return Response::html("ok"); });

    QCOMPARE(get(QStringLiteral("UTF-8"), url("/echo?q=1"), body), QStringLiteral("ok"));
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
    QTest::newRow("gbk read as utf-8")
        << QByteArray("\xb3\xbf") << QStringLiteral("UTF-8") << QString(2, QChar(0xFFFD));
    QTest::newRow("byte order mark dropped")
        << QByteArray("\xef\xbb\xbf{}") << QStringLiteral("UTF-8") << QStringLiteral("{}");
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

    m_server->route(QStringLiteral("/text"),
                    [=](const Request &) { return Response::bytes(bytes, "text/plain"); });
    QCOMPARE(get(charset, url("/text")), text);
}

void TestHttpText::unknownCharset()
{
    QCOMPARE(errorOf([] { bytesToText("abc", QStringLiteral("no-such-charset")); }),
             std::optional<int>(Common::BadCharset));
    m_server->route(QStringLiteral("/text"), [](const Request &) { return Response::html("abc"); });
    QCOMPARE(errorOf([&] {
                 httpGetText(m_transport, QStringLiteral("klingon"), url("/text"), QString());
             }),
             std::optional<int>(Common::BadCharset));
}

void TestHttpText::redirects_data()
{
    QTest::addColumn<bool>("loop");
    QTest::newRow("followed") << false;
    QTest::newRow("endless loop") << true;
}

void TestHttpText::redirects()
{
    QFETCH(bool, loop);
    m_server->route(QStringLiteral("/from"),
                    [=](const Request &) { return Response::redirect(loop ? "/from" : "/to"); });
    m_server->route(QStringLiteral("/to"),
                    [](const Request &) { return Response::html("arrived"); });

    const auto fetch = [&] {
        return httpGetText(m_transport, QStringLiteral("UTF-8"), url("/from"), QString());
    };
    if (loop) {
        QCOMPARE(errorOf(fetch), std::optional<int>(Common::NetworkError));
        QVERIFY(m_server->requestCount(QStringLiteral("/from")) > 1);
    } else {
        QString text;
        QCOMPARE(errorOf([&] { text = fetch(); }), std::optional<int>());
        QCOMPARE(text, QStringLiteral("arrived"));
    }
}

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
    QTimer::singleShot(100, this, [&] {
        try {
            inner = httpGetText(m_transport, QStringLiteral("UTF-8"), url("/fast"), QString());
        } catch (const Common::AppError &e) {
            inner = QStringLiteral("error ") + e.description();
        }
        order << QStringLiteral("inner");
    });
    const QString outer = get(QStringLiteral("UTF-8"), url("/slow"));
    order << QStringLiteral("outer");

    QCOMPARE(outer, QStringLiteral("slow body"));
    QCOMPARE(inner, QStringLiteral("fast body"));
    QCOMPARE(order, (QStringList { QStringLiteral("inner"), QStringLiteral("outer") }));
}

void TestHttpText::noAnswerIsANetworkError_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("afterBytes");

    QTest::newRow("reset before the body") << int(Fault::Reset) << qint64(0);
    QTest::newRow("reset mid-body") << int(Fault::Reset) << qint64(100);
    QTest::newRow("stall past the time-out") << int(Fault::Stall) << qint64(100);
    QTest::newRow("body cut short") << int(Fault::ShortBody) << qint64(100);
}

void TestHttpText::noAnswerIsANetworkError()
{
    QFETCH(int, kind);
    QFETCH(qint64, afterBytes);

    m_server->route(QStringLiteral("/broken"), [=](const Request &) {
        Fault fault;
        fault.kind = Fault::Kind(kind);
        fault.afterBytes = afterBytes;
        return Response::html(QByteArray(1000, 'x')).withFault(fault);
    });
    m_transport.inactivityTimeoutMs = 300;

    QCOMPARE(errorOf([&] {
                 httpGetText(m_transport, QStringLiteral("UTF-8"), url("/broken"), QString());
             }),
             std::optional<int>(Common::NetworkError));
    QCOMPARE(m_server->requestCount(QStringLiteral("/broken")), 1);
}

void TestHttpText::refusedConnection()
{
    // A port that was free a moment ago and has nobody listening now.
    FakeService::Server gone;
    QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    const QString address = gone.base() + QStringLiteral("/x");
    gone.close();

    try {
        httpGetText(m_transport, QStringLiteral("UTF-8"), address, QString());
        QFAIL("a refused connection returned text");
    } catch (const Common::AppError &e) {
        QCOMPARE(e.number(), int(Common::NetworkError));
        QVERIFY2(e.description().contains(address), qPrintable(e.description()));
    }
}

void TestHttpText::shutdownEndsTheWait()
{
    m_server->route(QStringLiteral("/slow"), [](const Request &) {
        Fault stall;
        stall.kind = Fault::Stall;
        return Response::html(QByteArray(1000, 'x')).withFault(stall);
    });
    // No inactivity limit: only the shutdown can end this wait.
    m_transport.inactivityTimeoutMs = 0;
    Common::Shutdown shutdown;
    m_transport.shutdown = &shutdown;

    QTimer::singleShot(200, &shutdown, &Common::Shutdown::request);
    QCOMPARE(errorOf([&] {
                 httpGetText(m_transport, QStringLiteral("UTF-8"), url("/slow"), QString());
             }),
             std::optional<int>(Common::NetworkError));
    QVERIFY(shutdown.requested());
}

void TestHttpText::shutdownBeforeTheWait()
{
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("page"); });
    Common::Shutdown shutdown;
    shutdown.request();
    m_transport.shutdown = &shutdown;

    QCOMPARE(errorOf([&] {
                 httpGetText(m_transport, QStringLiteral("UTF-8"), url("/page"), QString());
             }),
             std::optional<int>(Common::NetworkError));
}

QTEST_GUILESS_MAIN(TestHttpText)
#include "tst_httptext.moc"
