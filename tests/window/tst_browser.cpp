#include "webtestmain.h"

#include "common/apperror.h"
#include "fakeservice.h"
#include "window/browser.h"

#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>
#include <optional>

using FakeService::Request;
using FakeService::Response;

namespace {
// The first page load starts the engine, which takes a while on a busy machine.
constexpr int loadTimeoutMs = 60000;
}

class TestBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void pageCompleteGivesFinalAddressAfterLoad_data();
    void pageCompleteGivesFinalAddressAfterLoad();
    void failedLoadGivesNoPageComplete();
    void linksInDocumentOrder();
    void pageWithoutLinksGivesEmptyList();
    void busyPageIsUnreadable();

private:
    // Loads address and waits for its pageComplete; returns the address given.
    QString loadAndWait(const QString &address);

    FakeService::Server m_site;
    FakeService::Server m_busySite;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    Browser *m_browser = nullptr;
};

void TestBrowser::initTestCase()
{
    QVERIFY(m_site.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(m_busySite.listen(QHostAddress(QStringLiteral("127.0.0.7"))));

    m_site.route(QStringLiteral("/old"), [](const Request &) { return Response::redirect("/new?from=old"); });
    m_site.route(QStringLiteral("/new"),
                 [](const Request &) { return Response::html("<html><body><p>新的一页</p></body></html>"); });
    m_site.route(QStringLiteral("/dir/page.html"), [](const Request &) {
        return Response::html(
            "<html><head><title>links</title></head><body>\n"
            "<a id=\"first\" class=\"nbg cover\" href=\"/subject/1419363/\">专辑 一</a>\n"
            "<a name=\"anchor\">no href, not a link</a>\n"
            "<p><a href=\"relative/path?q=1\">相对地址</a></p>\n"
            "<a id=\"last\" class=\"\" href=\"http://127.0.0.9:1/x\">Other host</a>\n"
            // Page scripts that would spoil a reader running in the page's own world.
            "<script>\n"
            "  Object.defineProperty(document, 'links', { get: function () { return []; } });\n"
            "  Array.prototype.push = function () { return 0; };\n"
            "</script>\n"
            "</body></html>");
    });
    m_site.route(QStringLiteral("/empty"), [](const Request &) {
        return Response::html("<html><body><p>没有链接</p><span id=\"x\">text</span></body></html>");
    });
    m_busySite.route(QStringLiteral("/busy"), [](const Request &) {
        return Response::html("<html><body><a href=\"/a\">a</a></body></html>");
    });

    m_profile = new QWebEngineProfile(this); // off the record
}

void TestBrowser::init()
{
    m_view = new QWebEngineView;
    m_browser = new Browser(m_view, m_profile);
}

void TestBrowser::cleanup()
{
    delete m_browser;
    m_browser = nullptr;
    delete m_view;
    m_view = nullptr;
}

void TestBrowser::cleanupTestCase()
{
    delete m_profile;
    m_profile = nullptr;
}

QString TestBrowser::loadAndWait(const QString &address)
{
    QSignalSpy spy(m_browser, &Browser::pageComplete);
    m_browser->navigate(address);
    if (!spy.wait(loadTimeoutMs) && spy.isEmpty())
        return QStringLiteral("<no pageComplete>");
    return spy.constFirst().constFirst().toString();
}

void TestBrowser::pageCompleteGivesFinalAddressAfterLoad_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");

    const QString base = m_site.base();
    QTest::newRow("after a 302 redirect") << base + QStringLiteral("/old") << base + QStringLiteral("/new?from=old");
    QTest::newRow("plain page") << base + QStringLiteral("/new") << base + QStringLiteral("/new");
    QTest::newRow("about:blank") << QStringLiteral("about:blank") << QStringLiteral("about:blank");
}

void TestBrowser::pageCompleteGivesFinalAddressAfterLoad()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);

    // Connected after the adapter's own slot: if the adapter emitted from
    // inside loadFinished, its pageComplete would come first.
    QStringList events;
    connect(m_view->page(), &QWebEnginePage::loadFinished, this,
            [&events](bool ok) { events << QStringLiteral("loadFinished %1").arg(ok); });
    connect(m_browser, &Browser::pageComplete, this,
            [&events](const QString &a) { events << QStringLiteral("pageComplete ") + a; });

    m_browser->navigate(address);
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 2, loadTimeoutMs);
    QCOMPARE(events.mid(0, 2),
             (QStringList{QStringLiteral("loadFinished 1"), QStringLiteral("pageComplete ") + expected}));
    QCOMPARE(m_browser->view(), m_view);
}

void TestBrowser::failedLoadGivesNoPageComplete()
{
    // An address nobody listens on.
    FakeService::Server gone;
    QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    const QString address = gone.base() + QStringLiteral("/nothing");
    gone.close();

    QSignalSpy loaded(m_view->page(), &QWebEnginePage::loadFinished);
    QSignalSpy complete(m_browser, &Browser::pageComplete);
    m_browser->navigate(address);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), loadTimeoutMs);
    QCOMPARE(loaded.constFirst().constFirst().toBool(), false);
    // A queued pageComplete would have been posted by now; let it through.
    QCoreApplication::processEvents();
    QCOMPARE(complete.count(), 0);
}

void TestBrowser::linksInDocumentOrder()
{
    // Read from inside the page-complete handler, nested, as the harvest does.
    std::optional<QList<Common::PageLink>> links;
    QString error;
    connect(m_browser, &Browser::pageComplete, this, [&](const QString &) {
        try {
            links = m_browser->links();
        } catch (const Common::AppError &e) {
            error = e.description();
        }
    });
    m_browser->navigate(m_site.base() + QStringLiteral("/dir/page.html"));
    QTRY_VERIFY_WITH_TIMEOUT(links || !error.isEmpty(), loadTimeoutMs);
    QCOMPARE(error, QString());

    QCOMPARE(links->size(), 3);
    const Common::PageLink &first = links->at(0);
    QCOMPARE(first.id, QStringLiteral("first"));
    QCOMPARE(first.innerText, QStringLiteral("专辑 一"));
    QCOMPARE(first.href, m_site.base() + QStringLiteral("/subject/1419363/"));
    QCOMPARE(first.className, QStringLiteral("nbg cover"));

    const Common::PageLink &relative = links->at(1);
    QCOMPARE(relative.id, QString());
    QCOMPARE(relative.innerText, QStringLiteral("相对地址"));
    QCOMPARE(relative.href, m_site.base() + QStringLiteral("/dir/relative/path?q=1"));
    QCOMPARE(relative.className, QString());

    const Common::PageLink &last = links->at(2);
    QCOMPARE(last.id, QStringLiteral("last"));
    QCOMPARE(last.innerText, QStringLiteral("Other host"));
    QCOMPARE(last.href, QStringLiteral("http://127.0.0.9:1/x"));
    QCOMPARE(last.className, QString());
}

void TestBrowser::pageWithoutLinksGivesEmptyList()
{
    QCOMPARE(loadAndWait(m_site.base() + QStringLiteral("/empty")), m_site.base() + QStringLiteral("/empty"));
    try {
        QCOMPARE(m_browser->links().size(), 0);
    } catch (const Common::AppError &e) {
        QFAIL(qPrintable(e.description()));
    }
}

void TestBrowser::busyPageIsUnreadable()
{
    const QString address = m_busySite.base() + QStringLiteral("/busy");
    QCOMPARE(loadAndWait(address), address);

    // The page's own script never returns, so the reader's turn never comes.
    m_view->page()->runJavaScript(QStringLiteral("for (;;) {}"));
    m_browser->setLinksTimeout(1000);
    int number = 0;
    try {
        m_browser->links();
    } catch (const Common::AppError &e) {
        number = e.number();
    }
    QCOMPARE(number, int(Common::PageUnreadable));
}

QINGFENG_WEB_TEST_MAIN(TestBrowser)
#include "tst_browser.moc"
