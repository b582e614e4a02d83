#include "webtestmain.h"

#include "fakeservice.h"
#include "window/cookiebridge.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

using FakeService::Request;
using FakeService::Response;

namespace {
constexpr int loadTimeoutMs = 60000;

QMap<QByteArray, QByteArray> lastCookies(const FakeService::Server &server, const QString &path)
{
    const QList<Request> requests = server.requests();
    for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
        if (it->path == path)
            return it->cookies;
    }
    return {{"<no request>", ""}};
}
} // namespace

// Each case gets a fresh off-the-record profile, so no cookie leaks between cases.
class TestCookies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void browserCookiesGoWithProgramRequests();
    void browserChangesReachProgram();
    void programCookiesGoWithBrowserLoads_data();
    void programCookiesGoWithBrowserLoads();

private:
    bool load(const QString &address);
    bool get(const QString &address);
    QString jarValue(const QString &address, const QByteArray &name) const;

    FakeService::Server m_hostA;
    FakeService::Server m_hostB;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    CookieBridge *m_jar = nullptr;
};

void TestCookies::initTestCase()
{
    QVERIFY(m_hostA.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(m_hostB.listen(QHostAddress(QStringLiteral("127.0.0.3"))));

    for (FakeService::Server *host : {&m_hostA, &m_hostB}) {
        host->route(QStringLiteral("/signin"), [](const Request &) {
            return Response::html("<html><body><script>document.cookie = 'fromScript=js1; path=/';</script>"
                                  "</body></html>")
                .setCookie("fromHeader", "h1", "; HttpOnly");
        });
        host->route(QStringLiteral("/change"), [](const Request &) {
            return Response::html("<html><body><script>"
                                  "document.cookie = 'fromScript=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/';"
                                  "</script></body></html>")
                .setCookie("fromHeader", "h2", "; HttpOnly");
        });
        host->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("<html><body>page</body></html>"); });
        host->route(QStringLiteral("/api"), [](const Request &) { return Response::json("{}"); });
        host->route(QStringLiteral("/api/login"),
                    [](const Request &) { return Response::json("{}").setCookie("fromProgram", "p1"); });
    }
}

void TestCookies::init()
{
    m_profile = new QWebEngineProfile; // off the record
    m_view = new QWebEngineView;
    m_view->setPage(new QWebEnginePage(m_profile, m_view));
    m_manager = new QNetworkAccessManager;
    m_jar = new CookieBridge(m_profile->cookieStore());
    m_manager->setCookieJar(m_jar);
    m_hostA.clearRequests();
    m_hostB.clearRequests();
}

void TestCookies::cleanup()
{
    delete m_view;
    delete m_manager; // owns the jar
    delete m_profile;
    m_view = nullptr;
    m_manager = nullptr;
    m_jar = nullptr;
    m_profile = nullptr;
}

bool TestCookies::load(const QString &address)
{
    QSignalSpy loaded(m_view->page(), &QWebEnginePage::loadFinished);
    m_view->load(QUrl(address));
    return loaded.wait(loadTimeoutMs) && loaded.constFirst().constFirst().toBool();
}

bool TestCookies::get(const QString &address)
{
    QNetworkReply *reply = m_manager->get(QNetworkRequest(QUrl(address)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool ok = finished.wait(30000) && reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
}

QString TestCookies::jarValue(const QString &address, const QByteArray &name) const
{
    const QList<QNetworkCookie> cookies = m_jar->cookiesForUrl(QUrl(address));
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == name)
            return QString::fromLatin1(cookie.value());
    }
    return QStringLiteral("<none>");
}

void TestCookies::browserCookiesGoWithProgramRequests()
{
    QVERIFY(load(m_hostA.base() + QStringLiteral("/signin")));
    // The store tells the jar a moment after the page has them.
    const QString api = m_hostA.base() + QStringLiteral("/api");
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromScript"), QStringLiteral("js1"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromHeader"), QStringLiteral("h1"), 10000);

    QVERIFY(get(api));
    const QMap<QByteArray, QByteArray> sentToA = lastCookies(m_hostA, QStringLiteral("/api"));
    QCOMPARE(sentToA.value("fromHeader"), QByteArray("h1"));
    QCOMPARE(sentToA.value("fromScript"), QByteArray("js1"));

    QVERIFY(get(m_hostB.base() + QStringLiteral("/api")));
    QCOMPARE(lastCookies(m_hostB, QStringLiteral("/api")), (QMap<QByteArray, QByteArray>()));
}

void TestCookies::browserChangesReachProgram()
{
    const QString api = m_hostA.base() + QStringLiteral("/api");
    QVERIFY(load(m_hostA.base() + QStringLiteral("/signin")));
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromScript"), QStringLiteral("js1"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromHeader"), QStringLiteral("h1"), 10000);

    // The page overwrites one cookie and deletes the other.
    QVERIFY(load(m_hostA.base() + QStringLiteral("/change")));
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromHeader"), QStringLiteral("h2"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(api, "fromScript"), QStringLiteral("<none>"), 10000);

    QVERIFY(get(api));
    const QMap<QByteArray, QByteArray> sent = lastCookies(m_hostA, QStringLiteral("/api"));
    QCOMPARE(sent, (QMap<QByteArray, QByteArray>{{"fromHeader", "h2"}}));
}

void TestCookies::programCookiesGoWithBrowserLoads_data()
{
    QTest::addColumn<bool>("browserStarted");
    // The engine keeps cookies given before its store is up and applies them once it is.
    QTest::newRow("before the browser's first page") << false;
    QTest::newRow("after the browser showed a page") << true;
}

void TestCookies::programCookiesGoWithBrowserLoads()
{
    QFETCH(bool, browserStarted);
    if (browserStarted)
        QVERIFY(load(m_hostB.base() + QStringLiteral("/page")));

    QSignalSpy added(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded);
    QVERIFY(get(m_hostA.base() + QStringLiteral("/api/login")));
    if (browserStarted) {
        // Handing the cookie over is asynchronous; a page loaded at once might miss it.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(added.cbegin(), added.cend(),
                                             [](const QList<QVariant> &args) {
                                                 return args.constFirst().value<QNetworkCookie>().name()
                                                     == "fromProgram";
                                             }),
                                 10000);
    }

    QVERIFY(load(m_hostA.base() + QStringLiteral("/page")));
    QCOMPARE(lastCookies(m_hostA, QStringLiteral("/page")).value("fromProgram"), QByteArray("p1"));

    QVERIFY(load(m_hostB.base() + QStringLiteral("/page")));
    QCOMPARE(lastCookies(m_hostB, QStringLiteral("/page")), (QMap<QByteArray, QByteArray>()));

    // The browser's echo of the cookie leaves the program with one copy of it.
    QVERIFY(get(m_hostA.base() + QStringLiteral("/api")));
    QCOMPARE(lastCookies(m_hostA, QStringLiteral("/api")), (QMap<QByteArray, QByteArray>{{"fromProgram", "p1"}}));
    int copies = 0;
    const QList<QNetworkCookie> held = m_jar->cookiesForUrl(QUrl(m_hostA.base() + QStringLiteral("/api")));
    for (const QNetworkCookie &cookie : held)
        copies += cookie.name() == "fromProgram" ? 1 : 0;
    QCOMPARE(copies, 1);
}

QINGFENG_WEB_TEST_MAIN(TestCookies)
#include "tst_cookies.moc"
