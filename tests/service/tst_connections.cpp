// The network managers songs go out on: which manager a song gets, and that a
// manager made later goes out as the program's own does (its cookies, its
// proxy and whoever answers its questions). Requests go to the fake service,
// which also stands in for a proxy that wants a password.

#include "service/connections.h"
#include "service/proxysettings.h"

#include "fakeservice.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QtTest>

#include <memory>
#include <vector>

using namespace Service;
using FakeService::Request;
using FakeService::Response;

namespace {

const QUrl songHost(QStringLiteral("http://127.0.0.2:8421/mp3/1.mp3"));

// The reply, once finished.
std::unique_ptr<QNetworkReply> fetched(QNetworkAccessManager *manager, const QUrl &url)
{
    std::unique_ptr<QNetworkReply> reply(manager->get(QNetworkRequest(url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    return reply;
}

// An answer as the network layer hands it out once finished, over HTTP/2 or not.
class AnsweredReply : public QNetworkReply
{
public:
    AnsweredReply(const QUrl &url, bool http2)
    {
        setUrl(url);
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, http2);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override { }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

std::vector<Connections::Lease> take(Connections &pool, const QUrl &url, int count)
{
    std::vector<Connections::Lease> leases;
    for (int i = 0; i < count; ++i)
        leases.push_back(pool.take(url));
    return leases;
}

} // namespace

class TestConnections : public QObject
{
    Q_OBJECT

private slots:
    void songsFillManagersInTurn_data();
    void songsFillManagersInTurn();
    void placesGivenBackAreTakenAgain();
    void http2HostKeepsItsSongsOnTheFirst();
    void httpsSongsWaitForTheProtocol_data();
    void httpsSongsWaitForTheProtocol();
    void laterManagersAreSetUpAsTheFirst();
    void cookiesAreShared();
    void proxyPasswordOfTheFirstServesTheOthers_data();
    void proxyPasswordOfTheFirstServesTheOthers();
    void questionsOfLaterManagersReachTheFirst();
};

void TestConnections::songsFillManagersInTurn_data()
{
    QTest::addColumn<int>("songs");
    QTest::addColumn<QList<int>>("carried"); // by manager, in the order they were made

    QTest::newRow("one") << 1 << QList<int>{1};
    QTest::newRow("five: the first alone") << 5 << QList<int>{5};
    QTest::newRow("six: a second") << 6 << QList<int>{5, 1};
    QTest::newRow("eleven") << 11 << QList<int>{5, 6};
    QTest::newRow("twelve: a third") << 12 << QList<int>{5, 6, 1};
    QTest::newRow("sixteen") << 16 << QList<int>{5, 6, 5};
}

// Songs to one host fill the first manager (one connection left for its
// pages), then six to each later one, made only when all before are full.
void TestConnections::songsFillManagersInTurn()
{
    QFETCH(int, songs);
    QFETCH(QList<int>, carried);
    QNetworkAccessManager first;
    Connections pool(&first);
    const std::vector<Connections::Lease> leases = take(pool, songHost, songs);

    QCOMPARE(pool.managerCount(), carried.size());
    QCOMPARE(pool.manager(0), &first);
    for (int i = 0; i < carried.size(); ++i)
        QCOMPARE(pool.carrying(i, songHost), carried.at(i));
    for (std::size_t i = 0; i < leases.size(); ++i) {
        const int expected = i < 5 ? 0 : 1 + int(i - 5) / 6;
        QCOMPARE(leases[i].manager(), pool.manager(expected));
    }
    // Another host has the first's connections of its own.
    const QUrl other(QStringLiteral("http://127.0.0.3:8421/mp3/1.mp3"));
    const Connections::Lease elsewhere = pool.take(other);
    QCOMPARE(elsewhere.manager(), &first);
    QCOMPARE(pool.carrying(0, other), 1);
    QCOMPARE(pool.managerCount(), carried.size());
}

// A song that ends frees its place: the next goes there, no manager is made.
void TestConnections::placesGivenBackAreTakenAgain()
{
    QNetworkAccessManager first;
    Connections pool(&first);
    std::vector<Connections::Lease> leases = take(pool, songHost, 11);
    QCOMPARE(pool.managerCount(), 2);

    leases.erase(leases.begin() + 2); // one of the first's
    QCOMPARE(pool.carrying(0, songHost), 4);
    leases.push_back(pool.take(songHost));
    QCOMPARE(leases.back().manager(), &first);
    leases.push_back(pool.take(songHost));
    QCOMPARE(pool.managerCount(), 3);

    // A lease moved keeps its one place; an emptied one counts nowhere.
    Connections::Lease moved = std::move(leases.back());
    leases.pop_back();
    QCOMPARE(pool.carrying(2, songHost), 1);
    moved = Connections::Lease();
    QCOMPARE(pool.carrying(2, songHost), 0);
    leases.clear();
    for (int i = 0; i < pool.managerCount(); ++i)
        QCOMPARE(pool.carrying(i, songHost), 0);
}

// Over HTTP/2 songs are streams of one connection: a host that answered so
// keeps every song on the first manager; a host heard over HTTP/1.1 does not.
void TestConnections::http2HostKeepsItsSongsOnTheFirst()
{
    QNetworkAccessManager first;
    Connections pool(&first);
    const QUrl h2(QStringLiteral("https://songs.test/a.mp3"));
    const QUrl h1(QStringLiteral("https://other.test/a.mp3"));
    AnsweredReply overHttp2(QUrl(QStringLiteral("https://songs.test/playlist")), true);
    AnsweredReply overHttp1(QUrl(QStringLiteral("https://other.test/playlist")), false);
    emit first.finished(&overHttp2);
    emit first.finished(&overHttp1);
    QVERIFY(pool.speaksHttp2(h2));
    QVERIFY(!pool.speaksHttp2(h1));
    QVERIFY(!pool.speaksHttp2(QUrl(QStringLiteral("http://songs.test/a.mp3"))));

    const std::vector<Connections::Lease> streams = take(pool, h2, 16);
    for (const Connections::Lease &lease : streams)
        QCOMPARE(lease.manager(), &first);
    QCOMPARE(pool.managerCount(), 1);
    const std::vector<Connections::Lease> spread = take(pool, h1, 6);
    QCOMPARE(pool.managerCount(), 2);
    QCOMPARE(spread.back().manager(), pool.manager(1));

    // What a later manager hears counts as well.
    const QUrl late(QStringLiteral("https://late.test/a.mp3"));
    AnsweredReply lateAnswer(late, true);
    emit pool.manager(1)->finished(&lateAnswer);
    QVERIFY(pool.speaksHttp2(late));
}

void TestConnections::httpsSongsWaitForTheProtocol_data()
{
    QTest::addColumn<bool>("http2");
    QTest::newRow("it speaks HTTP/2") << true;
    QTest::newRow("it does not say HTTP/2") << false;
}

// Before an https host's first handshake tells its protocol, a song that
// would open a further manager's connection waits; once told, it goes where
// the protocol wants it. Plain http never waits.
void TestConnections::httpsSongsWaitForTheProtocol()
{
    QFETCH(bool, http2);
    QNetworkAccessManager first;
    Connections pool(&first);
    QSignalSpy settled(&pool, &Connections::settled);
    const QUrl song(QStringLiteral("https://songs.test/a.mp3"));
    std::vector<Connections::Lease> leases = take(pool, song, 5);
    QCOMPARE(leases.back().manager(), &first);
    QVERIFY(!leases.back().waits());
    Connections::Lease waiting = pool.take(song);
    QVERIFY(waiting.waits());
    QCOMPARE(waiting.manager(), nullptr);
    QCOMPARE(pool.managerCount(), 1);
    const std::vector<Connections::Lease> plain
        = take(pool, QUrl(QStringLiteral("http://songs.test/a.mp3")), 6);
    QVERIFY(!plain.back().waits());
    QCOMPARE(pool.managerCount(), 2);
    QCOMPARE(settled.size(), 0);

    AnsweredReply told(QUrl(QStringLiteral("https://songs.test/first.mp3")), http2);
    emit first.finished(&told);
    QCOMPARE(settled.size(), 1);
    waiting = pool.take(song);
    QVERIFY(!waiting.waits());
    QCOMPARE(waiting.manager(), http2 ? &first : pool.manager(1));
    // Told once is enough.
    emit first.finished(&told);
    QCOMPARE(settled.size(), 1);
}

void TestConnections::laterManagersAreSetUpAsTheFirst()
{
    auto first = std::make_unique<QNetworkAccessManager>();
    auto *jar = new QNetworkCookieJar;
    first->setCookieJar(jar);
    ProxyRules rules;
    rules.http = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.9"), 3128);
    rules.direct = NoProxyList(QStringLiteral("direct.test"));
    first->setProxyFactory(new ProxyFactory(rules));
    first->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    first->setTransferTimeout(4321);
    first->setAutoDeleteReplies(false);

    auto pool = std::make_unique<Connections>(first.get());
    const std::vector<Connections::Lease> leases = take(*pool, songHost, 6);
    QCOMPARE(pool->managerCount(), 2);
    QNetworkAccessManager *later = pool->manager(1);
    QCOMPARE(later->cookieJar(), jar);
    QCOMPARE(jar->parent(), first.get());
    QCOMPARE(later->redirectPolicy(), QNetworkRequest::NoLessSafeRedirectPolicy);
    QCOMPARE(later->transferTimeout(), 4321);
    QCOMPARE(later->autoDeleteReplies(), false);
    const auto *factory = dynamic_cast<const ProxyFactory *>(later->proxyFactory());
    QVERIFY(factory);
    QCOMPARE(factory->rules().http, rules.http);
    QVERIFY(factory->rules().direct.matches(QStringLiteral("direct.test"), 80));
    QVERIFY(factory != dynamic_cast<const ProxyFactory *>(first->proxyFactory()));

    // The jar stays the first's when the later managers go.
    const QPointer<QNetworkCookieJar> kept(jar);
    pool.reset();
    QVERIFY(kept);
    QCOMPARE(first->cookieJar(), jar);
}

// A cookie of the first's jar goes with a song on a later manager, and a
// cookie a later manager's answer sets lands in that one jar.
void TestConnections::cookiesAreShared()
{
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.routePrefix(QStringLiteral("/mp3/"), [](const Request &) {
        return Response::bytes("ID3 song").setCookie("played", "1", "; Max-Age=600");
    });
    QNetworkAccessManager first;
    const QUrl song(server.base() + QStringLiteral("/mp3/7.mp3"));
    first.cookieJar()->setCookiesFromUrl({QNetworkCookie("session", "signed-in")},
                                         QUrl(server.base() + QStringLiteral("/")));
    Connections pool(&first);
    const std::vector<Connections::Lease> leases = take(pool, song, 6);
    QNetworkAccessManager *later = leases.back().manager();
    QVERIFY(later != &first);

    const auto reply = fetched(later, song);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).cookies.value("session"), QByteArray("signed-in"));
    QStringList names;
    for (const QNetworkCookie &cookie : first.cookieJar()->cookiesForUrl(song))
        names << QString::fromLatin1(cookie.name());
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("played"), QStringLiteral("session")}));
}

void TestConnections::proxyPasswordOfTheFirstServesTheOthers_data()
{
    QTest::addColumn<bool>("firstAskedBefore");
    QTest::newRow("the first asked before") << true;
    QTest::newRow("a later manager asks first") << false;
}

// The proxy wants a password that only the first's watcher knows. A later
// manager's question reaches it (the first's signal) when nothing is known
// yet; an answer the first was given serves the later one without a second
// question, which its watcher would take for the proxy's refusal.
void TestConnections::proxyPasswordOfTheFirstServesTheOthers()
{
    QFETCH(bool, firstAskedBefore);
    const QByteArray credentials = "Basic " + QByteArray("qing:s3cret").toBase64();
    FakeService::Server proxy;
    QVERIFY(proxy.listen(QHostAddress(QStringLiteral("127.0.0.9"))));
    proxy.routePrefix(QStringLiteral("/"), [credentials](const Request &request) {
        if (request.headers.value("proxy-authorization") != credentials)
            return Response::html("<p>who?</p>", 407)
                .setHeader("Proxy-Authenticate", "Basic realm=\"fake proxy\"");
        return Response::bytes("ID3 through the proxy");
    });
    QNetworkAccessManager first;
    ProxyRules rules;
    rules.http = QNetworkProxy(QNetworkProxy::HttpProxy, proxy.address().toString(), proxy.port());
    first.setProxyFactory(new ProxyFactory(rules));
    int asked = 0;
    connect(&first, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [&asked](const QNetworkProxy &, QAuthenticator *authenticator) {
                ++asked;
                authenticator->setUser(QStringLiteral("qing"));
                authenticator->setPassword(QStringLiteral("s3cret"));
            });
    Connections pool(&first);
    const QUrl song(QStringLiteral("http://songs.test/mp3/1.mp3"));
    if (firstAskedBefore) {
        const auto reply = fetched(&first, song);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(asked, 1);
    }
    const std::vector<Connections::Lease> leases = take(pool, song, 6);
    QNetworkAccessManager *later = leases.back().manager();
    QVERIFY(later != &first);
    proxy.clearRequests();

    const auto reply = fetched(later, song);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("ID3 through the proxy"));
    QCOMPARE(asked, 1);
    const QList<Request> requests = proxy.requests();
    QVERIFY(!requests.isEmpty());
    QCOMPARE(requests.last().target, QByteArray("http://songs.test/mp3/1.mp3"));
    QCOMPARE(requests.last().headers.value("proxy-authorization"), credentials);
}

// A server's password and a certificate's errors met by a later manager are
// the first's signals, with the same reply and the same answer object.
void TestConnections::questionsOfLaterManagersReachTheFirst()
{
    const QByteArray credentials = "Basic " + QByteArray("fan:pw").toBase64();
    FakeService::Server server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    server.routePrefix(QStringLiteral("/mp3/"), [credentials](const Request &request) {
        if (request.headers.value("authorization") != credentials)
            return Response::html("<p>sign in</p>", 401)
                .setHeader("WWW-Authenticate", "Basic realm=\"songs\"");
        return Response::bytes("ID3 for members");
    });
    QNetworkAccessManager first;
    QList<QNetworkReply *> askedFor;
    connect(&first, &QNetworkAccessManager::authenticationRequired, this,
            [&askedFor](QNetworkReply *reply, QAuthenticator *authenticator) {
                askedFor << reply;
                authenticator->setUser(QStringLiteral("fan"));
                authenticator->setPassword(QStringLiteral("pw"));
            });
    QList<QNetworkReply *> certificateReplies;
    int certificateErrors = 0;
    connect(&first, &QNetworkAccessManager::sslErrors, this,
            [&](QNetworkReply *reply, const QList<QSslError> &errors) {
                certificateReplies << reply;
                certificateErrors += int(errors.size());
            });
    Connections pool(&first);
    const QUrl song(server.base() + QStringLiteral("/mp3/1.mp3"));
    const std::vector<Connections::Lease> leases = take(pool, song, 6);
    QNetworkAccessManager *later = leases.back().manager();
    QVERIFY(later != &first);

    const auto reply = fetched(later, song);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("ID3 for members"));
    QCOMPARE(askedFor, QList<QNetworkReply *>{reply.get()});

    // The fake speaks no TLS: the later manager's signal is raised by hand.
    emit later->sslErrors(reply.get(), {QSslError(QSslError::SelfSignedCertificate)});
    QCOMPARE(certificateReplies, QList<QNetworkReply *>{reply.get()});
    QCOMPARE(certificateErrors, 1);
}

QTEST_MAIN(TestConnections)
#include "tst_connections.moc"
