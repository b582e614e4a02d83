#include "common/apperror.h"
#include "service/httptext.h"
#include "service/proxysettings.h"
#include "service/transport.h"
#include "support/passwait.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Service;
using TestSupport::httpGetText;

namespace {

QProcessEnvironment environmentOf(const QStringList &assignments)
{
    QProcessEnvironment environment;
    for (const QString &assignment : assignments) {
        const qsizetype equals = assignment.indexOf(QLatin1Char('='));
        environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return environment;
}

QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

// "direct", or the proxy's name with its user when it has one.
QString wayOf(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        return QStringLiteral("direct");
    const QString user = proxy.user().isEmpty()
        ? QString()
        : QStringLiteral(" as ") + proxy.user() + QLatin1Char('/') + proxy.password();
    return proxyName(proxy) + user;
}

// A proxy that answers each connection with what it is told to, then hangs up.
class BrokenProxy : public QTcpServer
{
public:
    explicit BrokenProxy(const QByteArray &answer) : m_answer(answer)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write(m_answer);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    QByteArray m_answer;
};

} // namespace

class TestProxySettings : public QObject
{
    Q_OBJECT
private slots:
    void parsesProxyAddresses_data();
    void parsesProxyAddresses();
    void passwordLeavesTheAddress_data();
    void passwordLeavesTheAddress();
    void directHosts_data();
    void directHosts();
    void readsTheEnvironment_data();
    void readsTheEnvironment();
    void givenChoiceOverTheEnvironment();
    void browserEngineGoesTheSameWay_data();
    void browserEngineGoesTheSameWay();
    void factoryAnswersForEachRequest();
    void failingProxyIsNamed_data();
    void failingProxyIsNamed();
};

void TestProxySettings::parsesProxyAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("way"); // empty: refused
    QTest::addColumn<bool>("namesByProxy");

    QTest::newRow("bare host and port is http") << "proxy.example:3128"
                                                << "http://proxy.example:3128" << true;
    QTest::newRow("curl's default port") << "http://proxy.example"
                                         << "http://proxy.example:1080" << true;
    QTest::newRow("user and password, percent-encoded")
        << "http://me:p%40ss%3Aword@10.1.2.3:8080/"
        << "http://10.1.2.3:8080 as me/p@ss:word" << true;
    QTest::newRow("socks5 resolves here") << "socks5://127.0.0.1:1080"
                                          << "socks5://127.0.0.1:1080" << false;
    QTest::newRow("socks5h resolves at the proxy") << "SOCKS5H://u:p@[::1]:9050"
                                                   << "socks5h://[::1]:9050 as u/p" << true;
    QTest::newRow("https proxy is not supported") << "https://proxy.example:443"
                                                  << "" << false;
    QTest::newRow("socks4 is not supported") << "socks4://proxy.example:1080"
                                             << "" << false;
    QTest::newRow("a path is no proxy") << "http://proxy.example:3128/pac"
                                        << "" << false;
    QTest::newRow("no host") << "http://:3128"
                             << "" << false;
}

void TestProxySettings::parsesProxyAddresses()
{
    QFETCH(QString, text);
    QFETCH(QString, way);
    QFETCH(bool, namesByProxy);
    QNetworkProxy proxy;
    QString error;
    const bool ok = parseProxy(text, &proxy, &error);
    if (way.isEmpty()) {
        QVERIFY(!ok);
        QVERIFY2(error.startsWith(QStringLiteral("代理地址无效")), qPrintable(error));
        QVERIFY2(error.contains(withoutPassword(text)), qPrintable(error));
        QVERIFY2(!error.contains(QStringLiteral("hush")), qPrintable(error));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(wayOf(proxy), way);
    QCOMPARE(proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability), namesByProxy);
    // A proxy as the user reads it never shows its password.
    QVERIFY(!proxyName(proxy).contains(QLatin1Char('@')));
}

void TestProxySettings::passwordLeavesTheAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("kept");
    QTest::newRow("none") << QStringLiteral("http://proxy.test:3128")
                          << QStringLiteral("http://proxy.test:3128");
    QTest::newRow("user only") << QStringLiteral("me@proxy.test:3128")
                               << QStringLiteral("me@proxy.test:3128");
    QTest::newRow("no scheme") << QStringLiteral("me:pw@proxy.test:3128")
                               << QStringLiteral("me@proxy.test:3128");
    QTest::newRow("@ in the password") << QStringLiteral("socks5h://me:p@ss@proxy.test:1080")
                                       << QStringLiteral("socks5h://me@proxy.test:1080");
}

void TestProxySettings::passwordLeavesTheAddress()
{
    QFETCH(QString, address);
    QTEST(withoutPassword(address), "kept");
}

void TestProxySettings::directHosts_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("direct");

    QTest::newRow("name itself") << "example.com"
                                 << "example.com" << 80 << true;
    QTest::newRow("name covers subdomains") << "example.com"
                                            << "radio.example.com" << 80 << true;
    QTest::newRow("not a longer name") << "example.com"
                                       << "badexample.com" << 80 << false;
    QTest::newRow("leading dot covers the domain too") << ".example.com"
                                                       << "example.com" << 80 << true;
    QTest::newRow("leading dot, subdomain") << ".example.com"
                                            << "a.b.example.com" << 443 << true;
    QTest::newRow("wildcard dot") << "*.example.com"
                                  << "a.example.com" << 443 << true;
    QTest::newRow("case and closing dot") << "Example.COM"
                                          << "RADIO.example.com." << 80 << true;
    QTest::newRow("address") << "localhost, 127.0.0.2"
                             << "127.0.0.2" << 8421 << true;
    QTest::newRow("address is itself only") << "0.0.2"
                                            << "127.0.0.2" << 8421 << false;
    QTest::newRow("another address") << "127.0.0.2"
                                     << "127.0.0.3" << 8421 << false;
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "::1" << 80 << true;
    QTest::newRow("port limits the entry") << "example.com:8080"
                                           << "example.com" << 80 << false;
    QTest::newRow("port matches") << "example.com:8080"
                                  << "example.com" << 8080 << true;
    QTest::newRow("star is everything") << "*"
                                        << "anything.test" << 80 << true;
    QTest::newRow("blank separated") << "a.test b.test"
                                     << "b.test" << 80 << true;
    QTest::newRow("empty list") << ""
                                << "example.com" << 80 << false;
}

void TestProxySettings::directHosts()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, direct);
    QCOMPARE(NoProxyList(list).matches(host, port), direct);
}

void TestProxySettings::readsTheEnvironment_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("way");

    const QString http = QStringLiteral("http://radio.example.com/j/mine/playlist");
    const QString https = QStringLiteral("https://radio.example.com/j/mine/playlist");
    QTest::newRow("nothing set") << texts({}) << http << "direct";
    QTest::newRow("http_proxy for http")
        << texts({"http_proxy=h.test:1"}) << http << "http://h.test:1";
    QTest::newRow("http_proxy not for https")
        << texts({"http_proxy=h.test:1"}) << https << "direct";
    QTest::newRow("HTTP_PROXY in upper case")
        << texts({"HTTP_PROXY=h.test:2"}) << http << "http://h.test:2";
    QTest::newRow("lower case first")
        << texts({"HTTP_PROXY=h.test:2", "http_proxy=h.test:1"}) << http << "http://h.test:1";
    QTest::newRow("https_proxy for https")
        << texts({"http_proxy=h.test:1", "https_proxy=s.test:2"}) << https << "http://s.test:2";
    QTest::newRow("all_proxy for both")
        << texts({"all_proxy=socks5h://s.test:9"}) << https << "socks5h://s.test:9";
    QTest::newRow("ALL_PROXY in upper case")
        << texts({"ALL_PROXY=socks5://s.test:9"}) << http << "socks5://s.test:9";
    QTest::newRow("http_proxy over all_proxy")
        << texts({"all_proxy=socks5h://s.test:9", "http_proxy=h.test:1"}) << http
        << "http://h.test:1";
    QTest::newRow("with a password")
        << texts({"https_proxy=http://u:pw@h.test:3"}) << https << "http://h.test:3 as u/pw";
    QTest::newRow("no_proxy holds")
        << texts({"all_proxy=h.test:1", "no_proxy=example.com"}) << http << "direct";
    QTest::newRow("NO_PROXY holds")
        << texts({"all_proxy=h.test:1", "NO_PROXY=.example.com"}) << https << "direct";
    QTest::newRow("no_proxy for other hosts")
        << texts({"all_proxy=h.test:1", "no_proxy=other.com"}) << http << "http://h.test:1";
}

void TestProxySettings::readsTheEnvironment()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, url);
    QFETCH(QString, way);
    const ProxyRules rules = rulesFor(ProxyChoice{}, environmentOf(environment));
    QVERIFY2(rules.isUsable(), qPrintable(rules.error));
    QCOMPARE(wayOf(rules.proxyFor(QUrl(url))), way);
}

void TestProxySettings::givenChoiceOverTheEnvironment()
{
    const QProcessEnvironment environment = environmentOf(
        {QStringLiteral("all_proxy=h.test:1"), QStringLiteral("no_proxy=radio.example.com")});
    const QUrl radio(QStringLiteral("http://radio.example.com/"));
    const QUrl catalogue(QStringLiteral("https://catalogue.example.com/subject/1/"));

    const ProxyRules none = rulesFor({ProxyChoice::Mode::None, {}, {}}, environment);
    QCOMPARE(wayOf(none.proxyFor(catalogue)), QStringLiteral("direct"));

    // A given proxy takes its own list of direct hosts, not no_proxy.
    const ProxyRules given
        = rulesFor({ProxyChoice::Mode::Given, QStringLiteral("socks5h://g.test:5"),
                    QStringLiteral("catalogue.example.com")},
                   environment);
    QCOMPARE(wayOf(given.proxyFor(radio)), QStringLiteral("socks5h://g.test:5"));
    QCOMPARE(wayOf(given.proxyFor(catalogue)), QStringLiteral("direct"));

    // A list given for the environment's proxy takes no_proxy's place.
    const ProxyRules listed = rulesFor(
        {ProxyChoice::Mode::FromEnvironment, {}, QStringLiteral("catalogue.example.com")},
        environment);
    QCOMPARE(wayOf(listed.proxyFor(radio)), QStringLiteral("http://h.test:1"));
    QCOMPARE(wayOf(listed.proxyFor(catalogue)), QStringLiteral("direct"));

    const ProxyRules broken
        = rulesFor(ProxyChoice{}, environmentOf({QStringLiteral("https_proxy=ftp://x.test")}));
    QVERIFY(!broken.isUsable());
    QVERIFY2(broken.error.contains(QStringLiteral("ftp://x.test")), qPrintable(broken.error));
}

void TestProxySettings::browserEngineGoesTheSameWay_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("switches");

    QTest::newRow("none") << texts({}) << texts({"--no-proxy-server"});
    QTest::newRow("one proxy for both, loopback through it too")
        << texts({"all_proxy=http://u:pw@127.0.0.1:3128"})
        << texts({"--proxy-server=http://127.0.0.1:3128", "--proxy-bypass-list=<-loopback>"});
    QTest::newRow("socks5h") << texts({"all_proxy=socks5h://127.0.0.1:1080"})
                             << texts({"--proxy-server=socks5://127.0.0.1:1080",
                                       "--proxy-bypass-list=<-loopback>"});
    QTest::newRow("http only") << texts({"http_proxy=h.test:1"})
                               << texts({"--proxy-server=http=http://h.test:1;https=direct://",
                                         "--proxy-bypass-list=<-loopback>"});
    QTest::newRow("no_proxy names cover their subdomains")
        << texts({"all_proxy=h.test:1", "no_proxy=.example.com,10.0.0.1,[::1]:8080"})
        << texts({"--proxy-server=http://h.test:1",
                  "--proxy-bypass-list=<-loopback>;example.com;*.example.com;10.0.0.1;"
                  "[::1]:8080"});
    QTest::newRow("no_proxy star")
        << texts({"all_proxy=h.test:1", "no_proxy=*"})
        << texts({"--proxy-server=http://h.test:1", "--proxy-bypass-list=*"});
}

void TestProxySettings::browserEngineGoesTheSameWay()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, switches);
    const QStringList made = rulesFor(ProxyChoice{}, environmentOf(environment)).engineSwitches();
    QCOMPARE(made, switches);
    // The engine's switches are seen by other processes: never a password.
    QVERIFY(!made.join(QLatin1Char(' ')).contains(QStringLiteral("pw")));
}

void TestProxySettings::factoryAnswersForEachRequest()
{
    ProxyFactory factory(rulesFor(ProxyChoice{},
                                  environmentOf({QStringLiteral("http_proxy=h.test:1"),
                                                 QStringLiteral("https_proxy=socks5h://s.test:2"),
                                                 QStringLiteral("no_proxy=direct.test")})));
    const auto way = [&factory](const QString &url) {
        const QList<QNetworkProxy> proxies = factory.queryProxy(QNetworkProxyQuery(QUrl(url)));
        return proxies.size() == 1 ? wayOf(proxies.first()) : QStringLiteral("none at all");
    };
    QCOMPARE(way(QStringLiteral("http://radio.test/")), QStringLiteral("http://h.test:1"));
    QCOMPARE(way(QStringLiteral("https://radio.test/")), QStringLiteral("socks5h://s.test:2"));
    QCOMPARE(way(QStringLiteral("https://direct.test/")), QStringLiteral("direct"));

    QNetworkAccessManager manager;
    manager.setProxyFactory(new ProxyFactory(factory.rules()));
    QCOMPARE(wayOf(proxyFor(&manager, QUrl(QStringLiteral("https://radio.test/")))),
             QStringLiteral("socks5h://s.test:2"));
}

void TestProxySettings::failingProxyIsNamed_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("fault");

    QTest::newRow("http, nobody listens") << "http"
                                          << "refused";
    QTest::newRow("socks5h, nobody listens") << "socks5h"
                                             << "refused";
    QTest::newRow("socks5h, handshake fails") << "socks5h"
                                              << "garbage";
    QTest::newRow("socks5h, hangs up") << "socks5h"
                                       << "closed";
}

void TestProxySettings::failingProxyIsNamed()
{
    QFETCH(QString, scheme);
    QFETCH(QString, fault);

    BrokenProxy proxy(fault == QStringLiteral("garbage") ? QByteArray("HTTP/1.0 200 OK\r\n\r\n")
                                                         : QByteArray());
    QVERIFY(proxy.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    const quint16 port = proxy.serverPort();
    if (fault == QStringLiteral("refused"))
        proxy.close();
    const QString proxyAddress = scheme + QStringLiteral("://127.0.0.1:") + QString::number(port);

    QNetworkAccessManager manager;
    manager.setProxyFactory(
        new ProxyFactory(rulesFor({ProxyChoice::Mode::Given, proxyAddress, {}})));
    Transport transport;
    transport.manager = &manager;
    // A proxy that goes silent ends the request by this time-out.
    transport.inactivityTimeoutMs = 3000;
    // No server of any kind at the service's address: only the proxy can fail.
    const QString url = QStringLiteral("http://radio.proxied.test/j/mine/playlist");
    try {
        httpGetText(transport, QStringLiteral("UTF-8"), url, QString());
        QFAIL("the request went through a broken proxy");
    } catch (const Common::AppError &e) {
        QCOMPARE(e.number(), int(Common::NetworkError));
        QVERIFY2(e.description().startsWith(QStringLiteral("代理服务器错误: ") + proxyAddress),
                 qPrintable(e.description()));
        QVERIFY2(e.description().contains(url), qPrintable(e.description()));
    }
}

QTEST_GUILESS_MAIN(TestProxySettings)
#include "tst_proxysettings.moc"
