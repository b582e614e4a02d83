/*
 * Runs Qt Test cases that check how cookies pass between a web engine profile and the program's
 * own network requests through Browser::CookieBridge, the cookie jar of the network manager. Two
 * local HTTP servers with identical routes set the cookies and record the ones that come back, so
 * a case acts on one side and then reads what the other side sent. Cookies reach the jar or the
 * browser's store asynchronously, which is why many checks poll with a timeout before a request is
 * compared. The servers live through the whole run, while init() and cleanup() build and remove
 * the profile, view, manager, jar and temporary directory around each case. Some cases also follow
 * the file of lasting cookies, from reading it to the last write when the jar is destroyed.
 */
#include "webtestmain.h"

#include "browser/cookiebridge.h"
#include "common/settings.h"
#include "fakeservice.h"
#include "support/filesnapshot.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

using FakeService::Request;
using FakeService::Response;

namespace {
constexpr int loadTimeoutMs = 60000;

// Searches from the newest request backwards, because a path may be asked for several times in one
// case. A path that was not requested gives a marker entry instead of an empty map, so a check for
// "no cookies sent" cannot pass just because the request never arrived.
QMap<QByteArray, QByteArray> lastCookies(const FakeService::Server &server, const QString &path)
{
    const QList<Request> requests = server.requests();
    for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
        if (it->path == path)
            return it->cookies;
    }
    return {{"<no request>", ""}};
}

// QMap iterates in key order, so the joined names are sorted and the result does not depend on the
// order in which cookies were set or sent.
QByteArray names(const QMap<QByteArray, QByteArray> &cookies)
{
    return QList<QByteArray>(cookies.keyBegin(), cookies.keyEnd()).join(' ');
}

// The longest cookie the browser takes: name and value of 4096 bytes together.
QByteArray longValue(int nameValueBytes, const QByteArray &name)
{
    // For 4096 and "big" this gives 4093 bytes of value, which with the 3 bytes of name make 4096.
    return QByteArray(nameValueBytes - name.size(), 'v');
}
} // namespace

// Each case gets a fresh off-the-record profile, so no cookie leaks between cases.
// Host A is the service; host B is any other site.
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
    void serviceSites_data();
    void serviceSites();
    void otherSitesCookiesNotTakenNorKept();
    void sameSiteCookiesGoOnlyToTheService_data();
    void sameSiteCookiesGoOnlyToTheService();
    void browserLimitsApplyToTheJar_data();
    void browserLimitsApplyToTheJar();
    void sessionCookieNeverWritten();
    void keptCookiesAreReadWithinLimitsAndGivenToTheBrowser();
    void keptCookiesWithoutBrowser();

private:
    // Returns true if the page finished loading successfully within the timeout. Cookies it set
    // may still be on their way to the jar by then.
    bool load(const QString &address);
    // Sends a request through m_manager, so the jar both supplies its cookies and takes those of
    // the answer.
    bool get(const QString &address);
    QString jarValue(const QString &address, const QByteArray &name) const;
    // The cookies the browser sends to host A's /page.
    QMap<QByteArray, QByteArray> browserSendsToA();
    // The cookies the program sends to host's /api.
    QMap<QByteArray, QByteArray> programSendsTo(const FakeService::Server &host);

    // Only host A goes into the settings given to the jar, which is what makes it the service and
    // host B a foreign site.
    FakeService::Server m_hostA;
    FakeService::Server m_hostB;
    QTemporaryDir *m_storage = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    // Not an owning pointer: the jar belongs to m_manager and is destroyed with it.
    Browser::CookieBridge *m_jar = nullptr;
};

void TestCookies::initTestCase()
{
    // The hosts differ by address and not just by port, because cookies are not kept apart by
    // port. Two ports on one address would share them.
    QVERIFY(m_hostA.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(m_hostB.listen(QHostAddress(QStringLiteral("127.0.0.3"))));

    // Both hosts answer the same paths in the same way, so a difference in the cookies comes from
    // the host and not from the answer.
    for (FakeService::Server *host : {&m_hostA, &m_hostB}) {
        // Sets one cookie from script and one by header. The second is HttpOnly, so page script
        // cannot read it and it can reach the jar only through the browser's cookie store.
        host->route(QStringLiteral("/signin"), [](const Request &) {
            return Response::html(
                       "<html><body><script>document.cookie = 'fromScript=js1; path=/';</script>"
                       "</body></html>")
                .setCookie("fromHeader", "h1", "; HttpOnly");
        });
        // An expiry date in the past deletes fromScript. The path is the same as in /signin, since
        // a cookie is replaced or deleted only when name, domain and path all match. fromHeader
        // gets a new value instead.
        host->route(QStringLiteral("/change"), [](const Request &) {
            return Response::
                html("<html><body><script>"
                     "document.cookie = 'fromScript=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/';"
                     "</script></body></html>")
                    .setCookie("fromHeader", "h2", "; HttpOnly");
        });
        host->route(QStringLiteral("/page"), [](const Request &) {
            return Response::html("<html><body>page</body></html>");
        });
        host->route(QStringLiteral("/api"), [](const Request &) { return Response::json("{}"); });
        host->route(QStringLiteral("/api/login"), [](const Request &) {
            return Response::json("{}").setCookie("fromProgram", "p1");
        });
        // One cookie with a lifetime and one without, so a case can tell what belongs in the kept
        // file from what must stay in memory.
        host->route(QStringLiteral("/lasting"), [](const Request &) {
            return Response::html("<html><body>lasting</body></html>")
                .setCookie("pageLasting", "l1", "; Max-Age=3600; SameSite=Strict; HttpOnly")
                .setCookie("pageSession", "s1");
        });
        host->route(QStringLiteral("/api/samesite"), [](const Request &) {
            return Response::json("{}")
                .setCookie("lax", "1", "; SameSite=Lax")
                .setCookie("strict", "1", "; SameSite=Strict")
                .setCookie("none", "1", "; SameSite=None")
                .setCookie("plain", "1");
        });
        // Max-Age=0 expires the cookie at once, which deletes the pageLasting that /lasting has
        // set.
        host->route(QStringLiteral("/api/forget"), [](const Request &) {
            return Response::json("{}").setCookie("pageLasting", "", "; Max-Age=0");
        });
        host->route(QStringLiteral("/api/session"), [](const Request &) {
            return Response::json("{}")
                .setCookie("programSession", "s2")
                .setCookie("programLasting", "l2", "; Max-Age=3600");
        });
        // Cookies of a size or number given in the query: "size=N" ("small" and one
        // of N bytes), or "from=F" for c<F> to
        // c<F+49> (a few at a time: Qt takes at most 100 header lines of an answer).
        host->route(QStringLiteral("/api/many"), [](const Request &r) {
            // "size=0" sets just "small", "size=4097" sets "small" and a "big" of 4097 bytes, and
            // "from=50" sets c50 to c99.
            Response response = Response::json("{}");
            const QList<QByteArray> query = r.query.split('=');
            if (query.value(0) == "size")
                response.setCookie("small", "1", "; Max-Age=3600");
            if (query.value(0) == "size" && query.value(1).toInt() > 0)
                response.setCookie("big", longValue(query.value(1).toInt(), "big"),
                                   "; Max-Age=3600");
            // Without "from" the start is -1, and the loop's first condition then keeps it from
            // running at all.
            const int from = query.value(0) == "from" ? query.value(1).toInt() : -1;
            for (int i = from; from >= 0 && i < from + 50; ++i)
                response.setCookie("c" + QByteArray::number(i), "1", "; Max-Age=3600");
            return response;
        });
    }
}

void TestCookies::init()
{
    m_profile = new QWebEngineProfile; // off the record
    m_view = new QWebEngineView;
    // The view is the page's parent, so deleting the view deletes the page too. cleanup() relies
    // on this to have the page gone before its profile.
    m_view->setPage(new QWebEnginePage(m_profile, m_view));
    m_manager = new QNetworkAccessManager;
    const Common::Settings service{m_hostA.base(), m_hostA.base(), m_hostA.hostPort(),
                                   m_hostA.base() + QStringLiteral("/page")};
    m_jar = new Browser::CookieBridge(service, m_profile->cookieStore());
    // The manager takes ownership of the jar here.
    m_manager->setCookieJar(m_jar);
    m_storage = new QTemporaryDir;
    QVERIFY(m_storage->isValid());
    // The servers outlast the case, and lastCookies() would otherwise find a request that an
    // earlier case made to the same path.
    m_hostA.clearRequests();
    m_hostB.clearRequests();
}

void TestCookies::cleanup()
{
    // The order matters: the page must go before its profile, and the jar goes with the manager
    // while the profile's cookie store and the storage directory still exist, because the jar
    // writes its file once more as it ends. A case may have deleted the manager already and set it
    // to null, which delete accepts.
    delete m_view;
    delete m_manager; // owns the jar
    delete m_profile;
    delete m_storage;
    m_storage = nullptr;
    m_view = nullptr;
    m_manager = nullptr;
    m_jar = nullptr;
    m_profile = nullptr;
}

bool TestCookies::load(const QString &address)
{
    // The spy is connected before the load starts, so the signal cannot be missed. Its one
    // argument tells whether the load succeeded, and a timeout counts as failure.
    QSignalSpy loaded(m_view->page(), &QWebEnginePage::loadFinished);
    m_view->load(QUrl(address));
    return loaded.wait(loadTimeoutMs) && loaded.constFirst().constFirst().toBool();
}

bool TestCookies::get(const QString &address)
{
    QNetworkReply *reply = m_manager->get(QNetworkRequest(QUrl(address)));
    // A reply finishes from the event loop, so connecting the spy after get() has returned is
    // early enough.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool ok = finished.wait(30000) && reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
}

QString TestCookies::jarValue(const QString &address, const QByteArray &name) const
{
    // Asks the jar directly for what it would send to this address. No request is made, so polling
    // this leaves the servers' records unchanged.
    const QList<QNetworkCookie> cookies = m_jar->cookiesForUrl(QUrl(address));
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == name)
            return QString::fromLatin1(cookie.value());
    }
    // A marker that differs from an empty value, so a deleted cookie can be told from one that was
    // set to nothing.
    return QStringLiteral("<none>");
}

QMap<QByteArray, QByteArray> TestCookies::browserSendsToA()
{
    // A failed load gives its own marker, so a comparison fails with the cause visible instead of
    // showing the cookies of an earlier request.
    if (!load(m_hostA.base() + QStringLiteral("/page")))
        return {{"<page not loaded>", ""}};
    return lastCookies(m_hostA, QStringLiteral("/page"));
}

QMap<QByteArray, QByteArray> TestCookies::programSendsTo(const FakeService::Server &host)
{
    if (!get(host.base() + QStringLiteral("/api")))
        return {{"<request failed>", ""}};
    return lastCookies(host, QStringLiteral("/api"));
}

// Goes from browser to program: a page sets the cookies, the jar is polled until it has them, and
// then a plain request must carry them to host A and nothing to host B.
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
    // The extra parentheses keep the comma between the template arguments from being read as a
    // separator of macro arguments.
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
    // Compares the whole map, so a deleted cookie that was still sent with an empty value would
    // fail here.
    QCOMPARE(sent, (QMap<QByteArray, QByteArray>{{"fromHeader", "h2"}}));
}

void TestCookies::programCookiesGoWithBrowserLoads_data()
{
    QTest::addColumn<bool>("browserStarted");
    // The engine keeps cookies given before its store is up and applies them once it is.
    QTest::newRow("before the browser's first page") << false;
    QTest::newRow("after the browser showed a page") << true;
}

// Goes the other way, from program to browser: an answer to a program request sets the cookie, and
// the next page load from host A must send it.
void TestCookies::programCookiesGoWithBrowserLoads()
{
    QFETCH(bool, browserStarted);
    if (browserStarted)
        QVERIFY(load(m_hostB.base() + QStringLiteral("/page")));

    QSignalSpy added(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded);
    QVERIFY(get(m_hostA.base() + QStringLiteral("/api/login")));
    // Before the first page there is no announcement to wait for, so that row goes straight to the
    // load and relies on the engine applying the pending cookie in time.
    if (browserStarted) {
        // Handing the cookie over is asynchronous; a page loaded at once might miss it.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(added.cbegin(), added.cend(),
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
    QCOMPARE(lastCookies(m_hostA, QStringLiteral("/api")),
             (QMap<QByteArray, QByteArray>{{"fromProgram", "p1"}}));
    // The map of sent cookies holds one value per name and would hide a duplicate, so the copies
    // are counted in the jar itself.
    int copies = 0;
    const QList<QNetworkCookie> held
        = m_jar->cookiesForUrl(QUrl(m_hostA.base() + QStringLiteral("/api")));
    for (const QNetworkCookie &cookie : held)
        copies += cookie.name() == "fromProgram" ? 1 : 0;
    QCOMPARE(copies, 1);
}

void TestCookies::serviceSites_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("service");

    // The settings below: hosts under qingfeng.com and a start page under qingfeng.com.cn.
    QTest::newRow("a settings host") << QStringLiteral("radio.qingfeng.com") << true;
    // This one stands in the settings as a bare host name, while the other three are full
    // addresses.
    QTest::newRow("accounts host") << QStringLiteral("accounts.qingfeng.com") << true;
    QTest::newRow("another host of the same domain") << QStringLiteral("img3.qingfeng.com") << true;
    QTest::newRow("the registrable domain") << QStringLiteral("qingfeng.com") << true;
    QTest::newRow("upper case") << QStringLiteral("Radio.QingFeng.com") << true;
    // Here the public suffix is com.cn, so the registrable domain has three labels. Taking the
    // last two would make every site under com.cn part of the service, which the next two rows
    // rule out.
    QTest::newRow("under a two-label suffix") << QStringLiteral("www.qingfeng.com.cn") << true;
    QTest::newRow("that suffix alone") << QStringLiteral("com.cn") << false;
    QTest::newRow("another site under it") << QStringLiteral("music.other.com.cn") << false;
    QTest::newRow("a public suffix") << QStringLiteral("com") << false;
    // The match must fall on a label boundary; comparing just the ends of the strings would accept
    // this host.
    QTest::newRow("same ending, other name") << QStringLiteral("notqingfeng.com") << false;
    QTest::newRow("the name inside another") << QStringLiteral("qingfeng.com.evil.net") << false;
    QTest::newRow("a CDN") << QStringLiteral("cdn.example.net") << false;
    // Host A's address is the service in the other cases, but the jar of this case has settings of
    // its own that do not name it.
    QTest::newRow("an address") << QStringLiteral("127.0.0.2") << false;
}

void TestCookies::serviceSites()
{
    QFETCH(QString, host);
    QFETCH(bool, service);
    // Declared before the jar so that it is destroyed after it, as the jar is given the profile's
    // cookie store.
    QWebEngineProfile profile;
    // The settings mix a plain address, one with a port, a bare host and one with a path, and the
    // sites have to be derived from the host part of each.
    const Browser::CookieBridge jar(
        Common::Settings{QStringLiteral("https://radio.qingfeng.com"),
                         QStringLiteral("https://music.qingfeng.com:8443"),
                         QStringLiteral("accounts.qingfeng.com"),
                         QStringLiteral("https://www.qingfeng.com.cn/start")},
        profile.cookieStore());
    QCOMPARE(jar.isServiceHost(host), service);
}

void TestCookies::otherSitesCookiesNotTakenNorKept()
{
    const QString kept = m_storage->filePath(QStringLiteral("program-cookies"));
    m_jar->keepLastingCookies(kept);
    QSignalSpy added(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded);
    QVERIFY(load(m_hostB.base() + QStringLiteral("/lasting")));
    QVERIFY(load(m_hostA.base() + QStringLiteral("/lasting")));
    // The browser has both sites' cookies; once the service's are in the jar, the other's had their
    // turn.
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(m_hostA.base(), "pageLasting"), QStringLiteral("l1"), 10000);
    // Proves that the browser did announce a cookie of host B. Without this, the jar could lack it
    // merely because it was never offered.
    QVERIFY(std::any_of(added.cbegin(), added.cend(), [this](const QList<QVariant> &args) {
        return args.constFirst().value<QNetworkCookie>().domain() == m_hostB.address().toString();
    }));
    QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readFile(kept).contains("pageLasting=l1"), 10000);

    QCOMPARE(m_jar->cookiesForUrl(QUrl(m_hostB.base() + QStringLiteral("/api"))),
             QList<QNetworkCookie>());
    QCOMPARE(programSendsTo(m_hostB), (QMap<QByteArray, QByteArray>()));
    // A kept line names the cookie's domain, so host B's address in the file would reveal one of
    // its cookies. The file's content is printed if the check fails.
    QVERIFY2(!TestFiles::readFile(kept).contains(m_hostB.address().toString().toLatin1()),
             TestFiles::readFile(kept).constData());
    // The session cookie is sent along with the lasting one, although it is not meant for the
    // file.
    QCOMPARE(names(programSendsTo(m_hostA)), QByteArray("pageLasting pageSession"));
}

void TestCookies::sameSiteCookiesGoOnlyToTheService_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QByteArray>("sent");
    // The names stand in sorted order, as names() returns them.
    QTest::newRow("the service's host") << true << QByteArray("lax none plain strict");
    QTest::newRow("another site (a CDN)") << false << QByteArray("none plain");
}

void TestCookies::sameSiteCookiesGoOnlyToTheService()
{
    QFETCH(bool, service);
    QFETCH(QByteArray, sent);
    const FakeService::Server &host = service ? m_hostA : m_hostB;
    // Set by an answer to the program's own request, so the jar holds them under the usual rules.
    QVERIFY(get(host.base() + QStringLiteral("/api/samesite")));
    // Host B gets back the two cookies that are not limited to their own site, although all four
    // were set by its own answer.
    QCOMPARE(names(programSendsTo(host)), sent);
}

void TestCookies::browserLimitsApplyToTheJar_data()
{
    QTest::addColumn<int>("size"); // name and value of one cookie, 0 for none
    QTest::addColumn<int>("count"); // cookies c<n> after it
    QTest::addColumn<int>("sentByBoth"); // cookies that both stores send back ("small" is one)

    // The expected 2 are "small" and "big". One byte more and "big" is refused, which leaves 1.
    QTest::newRow("4096 bytes of name and value") << 4096 << 0 << 2;
    QTest::newRow("4097 bytes") << 4097 << 0 << 1;
    QTest::newRow("5000 bytes") << 5000 << 0 << 1;
    // The 150 numbered cookies and "small" make 151, all within the limit for a domain.
    QTest::newRow("150 for a domain") << 0 << 150 << 151;
    // Here 201 cookies are set and 180 remain in both stores.
    QTest::newRow("200 for a domain") << 0 << 200 << 180;
}

void TestCookies::browserLimitsApplyToTheJar()
{
    QFETCH(int, size);
    QFETCH(int, count);
    QFETCH(int, sentByBoth);
    const QString kept = m_storage->filePath(QStringLiteral("program-cookies"));
    m_jar->keepLastingCookies(kept);

    // With the browser's store running, what the jar hands over is announced back.
    QVERIFY(load(m_hostB.base() + QStringLiteral("/page")));
    // Connected after host B's page and before the first request to host A, so the count covers
    // what the jar hands over from here on.
    QSignalSpy added(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded);
    QVERIFY(get(m_hostA.base() + QStringLiteral("/api/many?size=") + QString::number(size)));
    // Taken in turns; the last ones are one too many.
    for (int from = 0; from < count; from += 50)
        QVERIFY(get(m_hostA.base() + QStringLiteral("/api/many?from=") + QString::number(from)));
    QTRY_VERIFY_WITH_TIMEOUT(added.count() >= sentByBoth, 10000);

    const QMap<QByteArray, QByteArray> byProgram = programSendsTo(m_hostA);
    const QMap<QByteArray, QByteArray> byBrowser = browserSendsToA();
    QCOMPARE(byProgram.size(), sentByBoth);
    // Comparing names and not just numbers shows that both sides kept the same cookies when there
    // were too many.
    QCOMPARE(names(byBrowser), names(byProgram));
    QVERIFY(byProgram.contains("small"));
    // The file has one line for each kept cookie, and no closing lines while the jar is still in
    // use.
    QTRY_COMPARE_WITH_TIMEOUT(TestFiles::readFile(kept).count('\n'), sentByBoth, 10000);
}

void TestCookies::sessionCookieNeverWritten()
{
    const QString kept = m_storage->filePath(QStringLiteral("program-cookies"));
    m_jar->keepLastingCookies(kept);
    QVERIFY(load(m_hostA.base() + QStringLiteral("/lasting")));
    QVERIFY(get(m_hostA.base() + QStringLiteral("/api/session")));
    // A browser cookie has to be waited for, while programSession in the next check is in the jar
    // as soon as the request has finished.
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(m_hostA.base(), "pageSession"), QStringLiteral("s1"), 10000);
    QCOMPARE(jarValue(m_hostA.base(), "programSession"), QStringLiteral("s2"));
    QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readFile(kept).contains("pageLasting=l1")
                                 && TestFiles::readFile(kept).contains("programLasting=l2"),
                             10000);

    // Also the copy written when the jar goes.
    for (int pass = 0; pass < 2; ++pass) {
        const QByteArray written = TestFiles::readFile(kept);
        // Both session cookies have "Session" in their names and the lasting ones do not, so one
        // search covers the two.
        QVERIFY2(!written.contains("Session"), written.constData());
        // A clean end adds the browser's last change and its mark after the cookies.
        QCOMPARE(written.count('\n'), pass == 0 ? 2 : 4);
        if (pass == 0) {
            // Changes the jar just before it ends. The cookie has no expiry, so it must not add a
            // line: the 4 lines are the 2 lasting cookies and the 2 closing ones.
            QVERIFY(m_jar->insertCookie(
                QNetworkCookie::parseCookies("late=1; Domain=127.0.0.2; Path=/").value(0)));
            // Destroys the jar with its manager and so causes the last write. The pointers are
            // cleared because cleanup() deletes m_manager again.
            delete m_manager;
            m_manager = nullptr;
            m_jar = nullptr;
        }
    }
}

void TestCookies::keptCookiesAreReadWithinLimitsAndGivenToTheBrowser()
{
    const QString kept = m_storage->filePath(QStringLiteral("program-cookies"));
    const QByteArray a = m_hostA.address().toString().toLatin1();
    const QByteArray b = m_hostB.address().toString().toLatin1();
    const QByteArray later = "; expires="
        + QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::RFC2822Date).toLatin1();
    const QByteArray earlier = "; expires=Thu, 01 Jan 1970 00:00:00 GMT";
    QByteArray lines;
    // The lines cover, in turn, a cookie without expiry, an expired one, one a byte too long, the
    // same cookie twice, one of another host, and more cookies than a domain may have.
    lines += "session=old; HttpOnly; domain=" + a + "; path=/\n"; // written by an older version
    lines += "gone=1" + earlier + "; domain=" + a + "; path=/\n";
    lines += "big=" + longValue(4097, "big") + later + "; domain=" + a + "; path=/\n";
    lines += "qf_session=first; HttpOnly" + later + "; domain=" + a + "; path=/\n";
    lines += "qf_session=second; HttpOnly" + later + "; domain=" + a + "; path=/\n";
    lines += "other=1" + later + "; domain=" + b + "; path=/\n";
    for (int i = 0; i < 250; ++i)
        lines += "c" + QByteArray::number(i) + "=1" + later + "; domain=" + a + "; path=/\n";
    QFile file(kept);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lines);
    file.close();

    QVERIFY(load(m_hostB.base() + QStringLiteral("/page")));
    QSignalSpy added(m_profile->cookieStore(), &QWebEngineCookieStore::cookieAdded);
    m_jar->keepLastingCookies(kept);
    // The file is read within keepLastingCookies(), so no waiting is needed, and of two lines for
    // the same cookie the later one wins.
    QCOMPARE(jarValue(m_hostA.base(), "qf_session"), QStringLiteral("second"));
    // The limit counts for each domain: host A's full share and the single cookie of host B are
    // handed over.
    QTRY_VERIFY_WITH_TIMEOUT(added.count() >= Browser::CookieBridge::maxPerDomain + 1, 10000);
    const QMap<QByteArray, QByteArray> byProgram = programSendsTo(m_hostA);
    QCOMPARE(byProgram.size(), Browser::CookieBridge::maxPerDomain);
    QVERIFY(!byProgram.contains("session") && !byProgram.contains("gone")
            && !byProgram.contains("big"));
    // qf_session takes one of the 180 places, which leaves 179 for c0 to c178. The dropped lines
    // use up no place.
    QVERIFY(byProgram.contains("c178") && !byProgram.contains("c179"));

    // The browser starts with the same sign-in as the program.
    const QMap<QByteArray, QByteArray> byBrowser = browserSendsToA();
    QCOMPARE(byBrowser.value("qf_session"), QByteArray("second"));
    QCOMPARE(names(byBrowser), names(byProgram));

    // The file is written again with what the jar holds.
    QTRY_COMPARE_WITH_TIMEOUT(TestFiles::readFile(kept).count('\n'),
                              Browser::CookieBridge::maxPerDomain + 1, 10000);
    // The repeated line is gone from the rewritten file, which now has host A's 180 lines and the
    // one of host B.
    QVERIFY(!TestFiles::readFile(kept).contains("qf_session=first"));
}

// A command that starts no browser has the kept file alone: what the browser
// gave goes with its requests, and what their answers set or delete reaches
// the browser of a later run, while the marks of what the browser's own
// database holds stay.
void TestCookies::keptCookiesWithoutBrowser()
{
    // The browser of an earlier run holds a cookie that the command's answer deletes.
    QVERIFY(load(m_hostA.base() + QStringLiteral("/lasting")));
    QTRY_COMPARE_WITH_TIMEOUT(jarValue(m_hostA.base(), "pageLasting"), QStringLiteral("l1"), 10000);
    const QString kept = m_storage->filePath(QStringLiteral("program-cookies"));
    const QByteArray a = m_hostA.address().toString().toLatin1();
    const QByteArray later = "; expires="
        + QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::RFC2822Date).toLatin1();
    const QByteArray browserChanged = "#browser-changed 1700000000000\n";
    QFile file(kept);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The prefix "browser " marks a cookie that the browser's own database holds too. The last two
    // lines are those of a run that ended cleanly.
    file.write("browser qf_session=signed; HttpOnly" + later + "; domain=" + a + "; path=/\n"
               + "browser pageLasting=l1" + later + "; domain=" + a + "; path=/\n" + browserChanged
               + "#ended\n");
    file.close();

    const Common::Settings service{m_hostA.base(), m_hostA.base(), m_hostA.hostPort(),
                                   m_hostA.base() + QStringLiteral("/page")};
    {
        // The block sets the jar's lifetime: the manager owns it, so leaving the block destroys
        // both and writes the file. The case's own jar is not given this file until later and so
        // cannot write to it meanwhile.
        QNetworkAccessManager alone;
        auto *jar = new Browser::CookieBridge(service, nullptr);
        jar->keepLastingCookies(kept);
        alone.setCookieJar(jar);
        // Does the same as get(), which cannot be used here because it sends through m_manager and
        // its jar.
        const auto fetch = [&alone](const QString &address) {
            QNetworkReply *reply = alone.get(QNetworkRequest(QUrl(address)));
            QSignalSpy finished(reply, &QNetworkReply::finished);
            const bool ok = finished.wait(30000) && reply->error() == QNetworkReply::NoError;
            reply->deleteLater();
            return ok;
        };
        QVERIFY(fetch(m_hostA.base() + QStringLiteral("/api")));
        const QMap<QByteArray, QByteArray> sent = lastCookies(m_hostA, QStringLiteral("/api"));
        QCOMPARE(sent.value("qf_session"), QByteArray("signed"));
        QCOMPARE(sent.value("pageLasting"), QByteArray("l1"));
        QVERIFY(fetch(m_hostA.base() + QStringLiteral("/api/session")));
        QVERIFY(fetch(m_hostA.base() + QStringLiteral("/api/forget")));
        // With no cookie store there is nobody to hand cookies to, so the count is 0.
        QCOMPARE(jar->handToBrowserAgain(QUrl(m_hostA.base())), 0);
    } // the jar ends as a command does

    const QByteArray written = TestFiles::readFile(kept);
    // Returns the first line that contains the text, or a marker that fails the prefix checks
    // below.
    const auto lineWith = [&written](const QByteArray &part) {
        for (const QByteArray &line : written.split('\n')) {
            if (line.contains(part))
                return line;
        }
        return QByteArray("<no line>");
    };
    // An untouched cookie keeps its prefix, because the browser's database still holds it.
    QVERIFY2(lineWith("qf_session=signed").startsWith("browser "), written.constData());
    // Set by an answer now: not in the browser's database.
    QCOMPARE(written.count("programLasting=l2"), 1);
    QVERIFY2(lineWith("programLasting=l2").startsWith("programLasting="), written.constData());
    QVERIFY(!written.contains("programSession"));
    // The deletion is written down instead of the line just being dropped, since the browser still
    // has the cookie and a later run must remove it there.
    QVERIFY2(lineWith("pageLasting").startsWith("#gone "), written.constData());
    // No browser took part, so the time of its last change is carried over as it was.
    QVERIFY2(written.endsWith(QByteArray(browserChanged + "#ended\n")), written.constData());

    // The next run with a browser hands it what the command's answers set and deleted.
    m_jar->keepLastingCookies(kept);
    // Each try loads the page again, so the wait lasts until the browser really sends the cookie
    // and not just until it was handed over.
    QTRY_COMPARE_WITH_TIMEOUT(browserSendsToA().value("programLasting"), QByteArray("l2"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!browserSendsToA().contains("pageLasting"), 10000);
    const QMap<QByteArray, QByteArray> byBrowser = browserSendsToA();
    QCOMPARE(byBrowser.value("qf_session"), QByteArray("signed"));
    QCOMPARE(names(programSendsTo(m_hostA)), names(byBrowser));
    // Handed over, the deletion leaves the file.
    QTRY_VERIFY_WITH_TIMEOUT(!TestFiles::readFile(kept).contains("pageLasting"), 10000);
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here after the definition.
QINGFENG_WEB_TEST_MAIN(TestCookies)
#include "tst_cookies.moc"
