// Connections opened ahead of the requests that take them: to the host, or
// to the proxy the requests go through, never around it.

#include "common/shutdown.h"
#include "fakeservice.h"
#include "service/httptext.h"
#include "service/preconnect.h"
#include "service/proxysettings.h"
#include "service/transport.h"
#include "support/passwait.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Service;

namespace {

// Notes the connections asked of it ("preconnect-https://host:port"), as
// they are asked; they go on as usual.
class NotingManager : public QNetworkAccessManager
{
public:
    QStringList asked;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        if (request.url().scheme().startsWith(QStringLiteral("preconnect-")))
            asked << request.url().toString();
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

QNetworkProxy httpProxy(quint16 port)
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.9"), port);
}

// An HTTP proxy that answers every request itself, so a test sees what came
// to it and on how many connections.
class AnsweringProxy : public QObject
{
public:
    QTcpServer server;
    int connections = 0;
    QList<QByteArray> requestLines;

    bool start()
    {
        if (!server.listen(QHostAddress(QStringLiteral("127.0.0.9"))))
            return false;
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_in[socket] += socket->readAll();
                    QByteArray &in = m_in[socket];
                    const qsizetype end = in.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    requestLines << in.left(in.indexOf("\r\n"));
                    in.remove(0, end + 4);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 7\r\n\r\nproxied");
                });
            }
        });
        return true;
    }
    QString address() const
    {
        return QStringLiteral("http://127.0.0.9:") + QString::number(server.serverPort());
    }

private:
    QHash<QTcpSocket *, QByteArray> m_in;
};

} // namespace

class TestPreconnect : public QObject
{
    Q_OBJECT

private slots:
    void originOfAddresses_data();
    void originOfAddresses();
    void asksForConnections_data();
    void asksForConnections();
    void opensToHost();
    void opensToProxyNotHost();
};

void TestPreconnect::originOfAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("origin");
    QTest::newRow("http, port of the scheme")
        << QStringLiteral("http://mr1.example.com/a/b.mp3?x=1")
        << QStringLiteral("http://mr1.example.com:80");
    QTest::newRow("https, port of its own, upper case")
        << QStringLiteral("HTTPS://Mr1.Example.com:8443/b.mp3")
        << QStringLiteral("https://mr1.example.com:8443");
    QTest::newRow("https, port of the scheme")
        << QStringLiteral("https://127.0.0.2/x") << QStringLiteral("https://127.0.0.2:443");
    QTest::newRow("another scheme") << QStringLiteral("ftp://example.com/b.mp3") << QString();
    QTest::newRow("no host") << QStringLiteral("/mp3/b.mp3") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestPreconnect::originOfAddresses()
{
    QFETCH(QString, address);
    QFETCH(QString, origin);
    QCOMPARE(Service::originOf(address).toString(), origin);
}

void TestPreconnect::asksForConnections_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("httpProxyPort"); // 0: none
    QTest::addColumn<int>("httpsProxyPort");
    QTest::addColumn<bool>("stopping");
    QTest::addColumn<int>("asked");
    const QString http = QStringLiteral("http://127.0.0.2:8080");
    const QString https = QStringLiteral("https://127.0.0.2:8443");
    QTest::newRow("http, direct") << http << 3 << 0 << 0 << false << 3;
    QTest::newRow("never over the first manager's songs")
        << http << 9 << 0 << 0 << false << Service::songsOnFirstManager;
    QTest::newRow("https, direct") << https << 2 << 0 << 0 << false << 2;
    QTest::newRow("http through its proxy") << http << 3 << 3128 << 0 << false << 3;
    QTest::newRow("https, one proxy for both") << https << 3 << 3128 << 3128 << false << 3;
    // The manager would ask the http proxy for a connection https takes elsewhere.
    QTest::newRow("https direct, http proxied") << https << 3 << 3128 << 0 << false << 0;
    QTest::newRow("https and http, two proxies") << https << 3 << 3128 << 3129 << false << 0;
    QTest::newRow("while the program stops") << http << 3 << 0 << 0 << true << 0;
    QTest::newRow("no http address") << QString() << 3 << 0 << 0 << false << 0;
}

// What the manager is asked for, as the program calls: one connection a
// song at once, to the host and port given, or none where it would not serve.
void TestPreconnect::asksForConnections()
{
    QFETCH(QString, origin);
    QFETCH(int, count);
    QFETCH(int, httpProxyPort);
    QFETCH(int, httpsProxyPort);
    QFETCH(bool, stopping);
    QFETCH(int, asked);
    NotingManager manager;
    ProxyRules rules;
    if (httpProxyPort > 0)
        rules.http = httpProxy(quint16(httpProxyPort));
    if (httpsProxyPort > 0)
        rules.https = httpProxy(quint16(httpsProxyPort));
    manager.setProxyFactory(new ProxyFactory(rules));
    Common::Shutdown shutdown;
    if (stopping)
        shutdown.stop();
    Transport transport;
    transport.manager = &manager;
    transport.shutdown = &shutdown;

    preconnect(transport, Service::originOf(origin), count);

    const QString expected = QStringLiteral("preconnect-") + origin;
    QCOMPARE(manager.asked, QStringList(asked, expected));
}

// The server sees a connection before any request is made; the request then
// takes one of those opened.
void TestPreconnect::opensToHost()
{
    FakeService::Server host;
    QVERIFY(host.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    host.route(QStringLiteral("/x"), [](const FakeService::Request &) {
        return FakeService::Response::html(QByteArrayLiteral("x"));
    });
    QNetworkAccessManager manager;
    Transport transport;
    transport.manager = &manager;

    preconnect(transport, Service::originOf(host.base()), 3);

    QTRY_VERIFY(host.connectionsAccepted() >= 1);
    QCOMPARE(host.requests().size(), 0);
    QCOMPARE(TestSupport::httpGetText(transport, QStringLiteral("UTF-8"),
                                      host.base() + QStringLiteral("/x"), QString()),
             QStringLiteral("x"));
    QVERIFY2(host.connectionsAccepted() <= 3,
             qPrintable(QString::number(host.connectionsAccepted())));
}

// Under a proxy the connections go to the proxy, and the request goes on one
// of them; the host itself is never reached around the proxy.
void TestPreconnect::opensToProxyNotHost()
{
    FakeService::Server host;
    QVERIFY(host.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    AnsweringProxy proxy;
    QVERIFY(proxy.start());
    QNetworkAccessManager manager;
    manager.setProxyFactory(
        new ProxyFactory(rulesFor({ProxyChoice::Mode::Given, proxy.address(), QString()})));
    Transport transport;
    transport.manager = &manager;

    preconnect(transport, Service::originOf(host.base()), 3);

    QTRY_VERIFY(proxy.connections >= 1);
    QCOMPARE(proxy.requestLines.size(), 0);
    QCOMPARE(TestSupport::httpGetText(transport, QStringLiteral("UTF-8"),
                                      host.base() + QStringLiteral("/x"), QString()),
             QStringLiteral("proxied"));
    QCOMPARE(proxy.requestLines,
             QList<QByteArray>{"GET " + host.base().toLatin1() + "/x HTTP/1.1"});
    QVERIFY2(proxy.connections <= 3, qPrintable(QString::number(proxy.connections)));
    QCOMPARE(host.connectionsAccepted(), 0);
}

QTEST_GUILESS_MAIN(TestPreconnect)
#include "tst_preconnect.moc"
