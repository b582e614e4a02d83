/*
 * Runs the embedded browser over a real web view against small local HTTP servers and checks what
 * it reports: completed pages, failed loads and the links of a document. Each test or data row
 * gets a new view and adapter on one shared profile, navigates to an address routed in the set-up,
 * then spins the event loop until a signal or the links arrive. Page scripts that never return
 * show which links had been handed over before a page hung and which had to be asked for. Page
 * dialogs and the refusal to run as root are tried in separate processes, because a held window or
 * an early exit would take this test down too.
 */
#include "webtestmain.h"

#include "browser/browser.h"
#include "browser/linksscript.h"
#include "common/apperror.h"
#include "fakeservice.h"
#include "support/linkswait.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

using FakeService::Request;
using FakeService::Response;

namespace {
// The first page load starts the engine, which takes a while on a busy machine.
constexpr int loadTimeoutMs = 60000;
// Set in the child process that shows a page in a window of its own.
const char *const dialogPageAddress = "QINGFENG_TEST_DIALOG_PAGE";
} // namespace

// Qt Test runs the private slots in the order declared, calls init() and cleanup() around each
// data row, and takes the rows of a test from the slot of the same name ending in _data. A slot
// renamed without its _data partner loses its rows.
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
    void pageCompleteWhateverTheStatus_data();
    void pageCompleteWhateverTheStatus();
    void failedLoadGivesNoPageComplete_data();
    void failedLoadGivesNoPageComplete();
    void pageDialogsNeverHoldTheWindow();
    // Half of pageDialogsNeverHoldTheWindow(), which starts this same test program with the slot's
    // name as its argument. In an ordinary run the environment variable is not set and the slot
    // skips.
    void dialogPageWindow();
    void rootWithoutSandboxSettingRefusesToStart();
    void linksInDocumentOrder_data();
    void linksInDocumentOrder();
    void pageWithoutLinksGivesEmptyList();
    void linksAddedAtLoadAreRead();
    void onlyChosenPagesHandLinksOver();
    void busyPageIsUnreadable();

private:
    // Loads address and waits for its pageComplete; returns the address given.
    QString loadAndWait(const QString &address);

    FakeService::Server m_site;
    // Holds the page that tests hang on purpose. Its address differs from that of m_site, so it
    // also lies outside a pattern built from m_site.base().
    FakeService::Server m_busySite;
    // Shared by the views of all tests, so it has to outlive them: it is made in initTestCase()
    // and deleted only in cleanupTestCase(), after the last cleanup().
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    Browser::EmbeddedBrowser *m_browser = nullptr;
};

// Routes are set once, before any page is loaded. A failed listen() ends the set-up at once, since
// every address below is built from a listening server.
void TestBrowser::initTestCase()
{
    QVERIFY(m_site.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(m_busySite.listen(QHostAddress(QStringLiteral("127.0.0.7"))));

    m_site.route(QStringLiteral("/old"),
                 [](const Request &) { return Response::redirect("/new?from=old"); });
    m_site.route(QStringLiteral("/new"), [](const Request &) {
        return Response::html("<html><body><p>新的一页</p></body></html>");
    });
    // Holds four links in document order: two anchors with a path on this server, one with another
    // host, and an area of an image map. The anchor that has only a name must not be counted.
    // Together they cover a missing id, a missing class, an empty class and an address relative to
    // /dir/.
    m_site.route(QStringLiteral("/dir/page.html"), [](const Request &) {
        return Response::html(
            "<html><head><title>links</title></head><body>\n"
            "<a id=\"first\" class=\"nbg cover\" href=\"/subject/1419363/\">专辑 一</a>\n"
            "<a name=\"anchor\">no href, not a link</a>\n"
            "<p><a href=\"relative/path?q=1\">相对地址</a></p>\n"
            "<a id=\"last\" class=\"\" href=\"http://127.0.0.9:1/x\">Other host</a>\n"
            "<img usemap=\"#m\" alt=\"\"><map name=\"m\">"
            "<area id=\"spot\" class=\"hot\" href=\"/area?x=1\" alt=\"区域\"></map>\n"
            // Page scripts that would spoil a reader running in the page's own world: they
            // replace the getters and functions a reader needs, then every function on
            // window; the title says they ran to the end.
            "<script>\n"
            "  Object.defineProperty(document, 'links', { get: function () { return []; } });\n"
            "  Array.prototype.push = function () { return 0; };\n"
            "  Object.defineProperty(Array.prototype, '0', { set: function () {} });\n"
            "  Object.prototype.get = function () { return 'spoilt'; };\n"
            "  var spoilt = { get: function () { return 'spoilt'; } };\n"
            "  Object.defineProperty(HTMLElement.prototype, 'innerText', spoilt);\n"
            "  Object.defineProperty(Element.prototype, 'id', spoilt);\n"
            "  Object.defineProperty(HTMLAnchorElement.prototype, 'href', spoilt);\n"
            "  Element.prototype.getAttribute = function () { return 'spoilt'; };\n"
            "  Reflect.apply = function () { return 'spoilt'; };\n"
            "  Object.setPrototypeOf = function () {};\n"
            "  Function.prototype.call = Function.prototype.apply = Reflect.apply;\n"
            "  Array.prototype.toJSON = function () { return ['x', 'x', 'x', 'x']; };\n"
            "  JSON.stringify = function () { return '[]'; };\n"
            "  console.log = function () {};\n"
            "  EventTarget.prototype.addEventListener = function () {};\n"
            "  Object.getOwnPropertyNames(window).forEach(function (name) {\n"
            "    if (typeof window[name] !== 'function') return;\n"
            "    try { window[name] = function () { return [['x', 'x', 'x', 'x']]; }; } catch (e) {}\n"
            "    try { delete window[name]; } catch (e) {}\n"
            "  });\n"
            "  document.title = 'spoilt';\n"
            "</script>\n"
            "</body></html>");
    });
    m_site.route(QStringLiteral("/empty"), [](const Request &) {
        return Response::html(
            "<html><body><p>没有链接</p><span id=\"x\">text</span></body></html>");
    });
    m_site.route(QStringLiteral("/busy503"), [](const Request &) {
        return Response::html(
            "<html><body><a href=\"/mine?type=liked&start=15\">后页</a></body></html>", 503);
    });
    m_site.route(QStringLiteral("/gone404"), [](const Request &) {
        return Response::html("<html><body><a href=\"/start\">首页</a></body></html>", 404);
    });
    m_site.route(QStringLiteral("/bare500"),
                 [](const Request &) { return Response::html("", 500); });
    m_site.route(QStringLiteral("/moved"),
                 [](const Request &) { return Response::redirect("/busy503"); });
    // With its boxes cancelled, the third round sets the title "answered false null 3", which is
    // the first title the child process accepts as proof that the page keeps running.
    m_site.route(QStringLiteral("/dialogs"), [](const Request &) {
        // Box after box for as long as the page lives; the title tells how the last ones were
        // answered.
        return Response::html("<html><head><title>dialogs</title></head><body><script>\n"
                              "var n = 0;\n"
                              "function loop() {\n"
                              "  alert('alert');\n"
                              "  var c = confirm('confirm');\n"
                              "  var p = prompt('prompt', 'default');\n"
                              "  document.title = 'answered ' + c + ' ' + p + ' ' + (++n);\n"
                              "  setTimeout(loop, 0);\n"
                              "}\n"
                              "setTimeout(loop, 0);\n"
                              "</script></body></html>");
    });
    // The page therefore has one link while it is parsed and two once its load event has been
    // handled.
    m_site.route(QStringLiteral("/late"), [](const Request &) {
        // Adds a link when it has loaded, after the program's reader has had its turn.
        return Response::html("<html><body><a href=\"/a\">一</a><script>\n"
                              "addEventListener('load', function () {\n"
                              "  var b = document.createElement('a');\n"
                              "  b.href = '/b';\n"
                              "  b.textContent = '二';\n"
                              "  document.body.appendChild(b);\n"
                              "});\n"
                              "</script></body></html>");
    });
    m_busySite.route(QStringLiteral("/busy"), [](const Request &) {
        return Response::html("<html><body><a href=\"/a\">a</a></body></html>");
    });

    m_profile = new QWebEngineProfile(this); // off the record
}

// A new view and adapter for each data row keep titles, scripts, timeouts and hung pages of one
// row out of the next.
void TestBrowser::init()
{
    m_view = new QWebEngineView;
    m_browser = new Browser::EmbeddedBrowser(m_view, m_profile);
}

// The adapter goes before the view it was built on. Tests connect lambdas that capture their
// locals by reference; deleting the sender straight after each row ends those connections. A test
// may put another adapter into m_browser, as onlyChosenPagesHandLinksOver() does, and that one is
// deleted here.
void TestBrowser::cleanup()
{
    delete m_browser;
    m_browser = nullptr;
    delete m_view;
    m_view = nullptr;
}

// Qt WebEngine requires the pages of a profile to be gone before the profile is, which the last
// cleanup() has seen to.
void TestBrowser::cleanupTestCase()
{
    delete m_profile;
    m_profile = nullptr;
}

QString TestBrowser::loadAndWait(const QString &address)
{
    // Made before navigate(), so that a signal sent during that call is counted as well.
    QSignalSpy spy(m_browser, &Browser::EmbeddedBrowser::pageComplete);
    m_browser->navigate(address);
    // wait() looks only for a further signal. Had pageComplete come during navigate(), wait()
    // would return false after its full time, yet the spy would not be empty and the address would
    // still be returned. The placeholder text equals no address, so a caller's comparison fails
    // and shows it.
    if (!spy.wait(loadTimeoutMs) && spy.isEmpty())
        return QStringLiteral("<no pageComplete>");
    return spy.constFirst().constFirst().toString();
}

// The expected address is the one the browser ends at, not the one asked for: /old answers with a
// redirect, so its row expects /new with the query from=old.
void TestBrowser::pageCompleteGivesFinalAddressAfterLoad_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");

    const QString base = m_site.base();
    QTest::newRow("after a 302 redirect")
        << base + QStringLiteral("/old") << base + QStringLiteral("/new?from=old");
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
    connect(m_browser, &Browser::EmbeddedBrowser::pageComplete, this,
            [&events](const QString &a) { events << QStringLiteral("pageComplete ") + a; });

    m_browser->navigate(address);
    // Both signals arrive through the event loop, which this macro keeps running. Only the first
    // two events are compared, so their order is what counts: for /new they must be "loadFinished
    // 1", the 1 being true, and then "pageComplete" with the address.
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 2, loadTimeoutMs);
    QCOMPARE(events.mid(0, 2),
             (QStringList{QStringLiteral("loadFinished 1"),
                          QStringLiteral("pageComplete ") + expected}));
    QCOMPARE(m_browser->view(), m_view);
}

// The last column is the number of links on the page finally shown. The row for /moved expects the
// address and the one link of /busy503, as both the redirect and the error status have to be
// passed through.
void TestBrowser::pageCompleteWhateverTheStatus_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("finalPath");
    QTest::addColumn<int>("links");

    // The server's own page is shown, and its links are what a harvest reads.
    QTest::newRow("503 with links")
        << QStringLiteral("/busy503") << QStringLiteral("/busy503") << 1;
    QTest::newRow("404 with links")
        << QStringLiteral("/gone404") << QStringLiteral("/gone404") << 1;
    QTest::newRow("500 without a body")
        << QStringLiteral("/bare500") << QStringLiteral("/bare500") << 0;
    QTest::newRow("redirect to a 503")
        << QStringLiteral("/moved") << QStringLiteral("/busy503") << 1;
}

void TestBrowser::pageCompleteWhateverTheStatus()
{
    QFETCH(QString, path);
    QFETCH(QString, finalPath);
    QFETCH(int, links);

    // Watches from before the load until after the links are read, so an error status reported as
    // a failed load at any point in between is noticed.
    QSignalSpy failed(m_browser, &Browser::EmbeddedBrowser::loadFailed);
    QCOMPARE(loadAndWait(m_site.base() + path), m_site.base() + finalPath);
    // linksOf() throws when the browser reports an error or no links come. Caught here, that
    // becomes an ordinary test failure with the error's text instead of an exception leaving the
    // slot.
    try {
        QCOMPARE(TestSupport::linksOf(*m_browser).size(), links);
    } catch (const Common::AppError &e) {
        QFAIL(qPrintable(e.description()));
    }
    QCOMPARE(failed.count(), 0);
}

void TestBrowser::failedLoadGivesNoPageComplete_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("connection refused") << QStringLiteral("refused");
    QTest::newRow("closed without an answer") << QStringLiteral("no answer");
    QTest::newRow("TLS to a plain HTTP server") << QStringLiteral("tls");
}

// Each kind builds a server that fails at a different stage: no listener at all, a connection
// closed without a byte, and an answer that is not TLS. The servers are locals, so they last until
// the checks are done.
void TestBrowser::failedLoadGivesNoPageComplete()
{
    QFETCH(QString, kind);

    FakeService::Server gone;
    QTcpServer silent;
    QString address;
    if (kind == QStringLiteral("refused")) {
        // An address nobody listens on.
        QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        // The address is taken while the server listens, because it contains the port; closing the
        // server then leaves a port that refuses connections.
        address = gone.base() + QStringLiteral("/nothing");
        gone.close();
    } else if (kind == QStringLiteral("no answer")) {
        QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
            // One newConnection signal can stand for several waiting connections, so they are
            // taken until none is left. One left open would keep the browser waiting instead of
            // failing.
            while (QTcpSocket *socket = silent.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
            }
        });
        address = QStringLiteral("http://127.0.0.2:%1/nothing").arg(silent.serverPort());
    } else {
        // Answers the TLS greeting in plain HTTP, at once.
        QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
            while (QTcpSocket *socket = silent.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    socket->disconnectFromHost();
                });
                // The socket is deleted only once it has disconnected, so the answer written above
                // can still go out.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        address = QStringLiteral("https://127.0.0.2:%1/new").arg(silent.serverPort());
    }

    QSignalSpy complete(m_browser, &Browser::EmbeddedBrowser::pageComplete);
    QSignalSpy failed(m_browser, &Browser::EmbeddedBrowser::loadFailed);
    m_browser->navigate(address);
    QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), loadTimeoutMs);
    // The signal must carry the address that was asked for, not that of an error page. The pause
    // after it gives a late pageComplete, or a second loadFailed, time to arrive before both are
    // counted.
    QCOMPARE(failed.constFirst().constFirst().toString(), address);
    // Whatever the engine shows instead (its error page) is no page-complete.
    QTest::qWait(500);
    QCOMPARE(complete.count(), 0);
    QCOMPARE(failed.count(), 1);
}

// The time limits are nested: the child closes its window after 90 seconds at the latest, gives up
// waiting for that after 100, and is killed from here after 120. A change to one has to keep that
// order, or the child is killed before it can tell what happened.
void TestBrowser::pageDialogsNeverHoldTheWindow()
{
    if (qEnvironmentVariableIsSet(dialogPageAddress))
        QSKIP("runs in the parent process only");
    // The window is a process of its own: a box that held it would hold this test too.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child loads the page from this process's server, and the variable that carries the
    // address is also what tells the child which half of the test it is.
    environment.insert(QString::fromLatin1(dialogPageAddress),
                       m_site.base() + QStringLiteral("/dialogs"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("dialogPageWindow")});
    QSignalSpy finished(&child, &QProcess::finished);
    QVERIFY(child.waitForStarted());
    // Waits with the event loop running: the page comes from this process's server.
    const bool ended = finished.wait(120000);
    // A child that hangs is killed and waited for before the checks, because each failed check
    // returns at once and would leave it running.
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    // Read before the checks so that their failure messages can quote its last 2000 bytes.
    const QByteArray output = child.readAllStandardOutput();
    QVERIFY2(ended, "the window could not be closed");
    // A crash while the child shuts down counts as a failure too, even if its window had closed in
    // time.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, output.right(2000).constData());
    // confirm() and prompt() were answered as cancelled, and more than once.
    const QRegularExpressionMatch answered
        = QRegularExpression(QStringLiteral("title: answered false null (\\d+)\n"))
              .match(QString::fromUtf8(output));
    // The line "title: answered false null 3" gives the capture "3". At least three rounds show
    // that the page went on after its boxes and was not merely let through once.
    QVERIFY2(answered.hasMatch() && answered.captured(1).toInt() >= 3,
             output.right(2000).constData());
}

// The child: a window showing the page; once the page runs it closes, and the
// program must then end.
void TestBrowser::dialogPageWindow()
{
    if (!qEnvironmentVariableIsSet(dialogPageAddress))
        QSKIP("runs in the child process only");
    // Locals are destroyed in reverse order: the adapter first, then the window together with its
    // child, the view.
    QWidget window;
    auto *view = new QWebEngineView(&window);
    Browser::EmbeddedBrowser browser(view, m_profile);
    QString lastTitle;
    connect(view, &QWebEngineView::titleChanged, this, [&](const QString &title) {
        lastTitle = title;
        // The last word of the title is the round: "answered false null 3" gives 3 and closes the
        // window, while "answered false null 2" does not.
        if (title.startsWith(QStringLiteral("answered"))
            && title.section(QLatin1Char(' '), -1).toInt() >= 3)
            window.close();
    });
    window.show();
    // The engine's own first start is slow; a box that holds the page stops
    // the titles, and then only the time limit closes the window.
    QTimer::singleShot(90000, &window, &QWidget::close);
    browser.navigate(qEnvironmentVariable(dialogPageAddress));
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 100000);
    // The parent judges by this line. When the time limit closed the window, this slot still
    // passes, but the title printed is then an earlier one that the parent's pattern or count
    // rejects.
    std::printf("title: %s\n", qPrintable(lastTitle));
    std::fflush(stdout);
}

void TestBrowser::rootWithoutSandboxSettingRefusesToStart()
{
    if (geteuid() != 0)
        QSKIP("only root runs without Chromium's sandbox");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A test run as root may have this variable set for its own browser, and the program would
    // inherit it and start.
    environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    // Should it start after all, it keeps nothing of the user's.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PROGRAM), QStringList());
    QVERIFY(program.waitForStarted());
    // Blocking without an event loop is enough here, because the program needs nothing from this
    // process's servers.
    const bool ended = program.waitForFinished(60000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY2(ended, "the program started");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    // The whole of the error output is compared, so any further line printed before the exit fails
    // the test as well.
    QCOMPARE(
        QString::fromUtf8(program.readAllStandardError()),
        QStringLiteral("qingfeng-downloader: 以 root 身份运行需要设置 QTWEBENGINE_DISABLE_SANDBOX=1"
                       " (Chromium's sandbox does not run as root)\n"));
}

void TestBrowser::linksInDocumentOrder_data()
{
    QTest::addColumn<bool>("withReader");
    QTest::newRow("reader in the page's world") << true;
    // A document the reader never reached is read from the isolated world.
    QTest::newRow("isolated world") << false;
}

void TestBrowser::linksInDocumentOrder()
{
    QFETCH(bool, withReader);
    // The reader has to be removed before navigate(), since scripts of the collection are put into
    // documents as they load. A reader is built here only for its name, by which the installed one
    // is found; the count of one makes sure that this name really matches it.
    if (!withReader) {
        QWebEngineScriptCollection &scripts = m_view->page()->scripts();
        const QList<QWebEngineScript> readers
            = scripts.find(Browser::pageLinksReader(QString()).name());
        QCOMPARE(readers.size(), 1);
        scripts.remove(readers.first());
    }

    // Read from inside the page-complete handler, nested, as the harvest does.
    std::optional<QList<Common::PageLink>> links;
    // An exception must not leave the slot connected below, so an error is kept here as text and
    // checked after the wait.
    QString error, titleAtLoad;
    connect(m_browser, &Browser::EmbeddedBrowser::pageComplete, this, [&](const QString &) {
        // The reader's links came with the load: a page busy ever after cannot hold
        // them back, nor can the fallback read them instead.
        titleAtLoad = m_view->page()->title();
        // Only the row with the reader hangs the page. The other row needs the page to answer,
        // because its links are asked for after the load.
        if (withReader) {
            m_view->page()->runJavaScript(QStringLiteral("for (;;) {}"));
            m_browser->setLinksTimeout(1000);
        }
        try {
            links = TestSupport::linksOf(*m_browser);
        } catch (const Common::AppError &e) {
            error = e.description();
        }
    });
    m_browser->navigate(m_site.base() + QStringLiteral("/dir/page.html"));
    // Ends on links or on an error, whichever comes. Checking the error first guarantees that
    // links holds a value when it is dereferenced further down.
    QTRY_VERIFY_WITH_TIMEOUT(links || !error.isEmpty(), loadTimeoutMs);
    QCOMPARE(error, QString());
    // The title is set by the last statement of the page's script, so this proves that the getters
    // and functions had already been replaced when the links were taken. Without it, a script that
    // stopped early would let the test pass for nothing.
    QCOMPARE(titleAtLoad, QStringLiteral("spoilt"));

    struct Expected
    {
        QString id, innerText, href, className;
    };
    // The addresses are expected in resolved form: relative/path?q=1 on /dir/page.html becomes
    // /dir/relative/path?q=1, while /area?x=1 starts at the server's root. A missing attribute and
    // an empty one both count as an empty string, since QCOMPARE treats null and empty QStrings as
    // equal.
    const QList<Expected> expected{
        {QStringLiteral("first"), QStringLiteral("专辑 一"),
         m_site.base() + QStringLiteral("/subject/1419363/"), QStringLiteral("nbg cover")},
        {QString(), QStringLiteral("相对地址"),
         m_site.base() + QStringLiteral("/dir/relative/path?q=1"), QString()},
        {QStringLiteral("last"), QStringLiteral("Other host"),
         QStringLiteral("http://127.0.0.9:1/x"), QString()},
        // An area is never rendered: its text is its (empty) content.
        {QStringLiteral("spot"), QString(), m_site.base() + QStringLiteral("/area?x=1"),
         QStringLiteral("hot")},
    };
    QCOMPARE(links->size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const Common::PageLink &link = links->at(i);
        QCOMPARE(link.id, expected.at(i).id);
        QCOMPARE(link.innerText, expected.at(i).innerText);
        QCOMPARE(link.href, expected.at(i).href);
        QCOMPARE(link.className, expected.at(i).className);
    }
}

void TestBrowser::pageWithoutLinksGivesEmptyList()
{
    QCOMPARE(loadAndWait(m_site.base() + QStringLiteral("/empty")),
             m_site.base() + QStringLiteral("/empty"));
    try {
        // No links is a result and not an error: linksOf() returns an empty list here and throws
        // only when the reading failed or never ended.
        QCOMPARE(TestSupport::linksOf(*m_browser).size(), 0);
    } catch (const Common::AppError &e) {
        QFAIL(qPrintable(e.description()));
    }
}

void TestBrowser::linksAddedAtLoadAreRead()
{
    const QString address = m_site.base() + QStringLiteral("/late");
    QCOMPARE(loadAndWait(address), address);
    QStringList texts;
    try {
        for (const Common::PageLink &link : TestSupport::linksOf(*m_browser))
            texts << link.innerText + QLatin1Char(' ') + link.href;
    } catch (const Common::AppError &e) {
        QFAIL(qPrintable(e.description()));
    }
    // The added link must come second, in document order, and with its address resolved from /b to
    // the full one.
    QCOMPARE(texts,
             (QStringList{QStringLiteral("一 ") + m_site.base() + QStringLiteral("/a"),
                          QStringLiteral("二 ") + m_site.base() + QStringLiteral("/b")}));
}

// Needs an adapter of its own, because the address pattern that chooses the pages is given to the
// constructor.
void TestBrowser::onlyChosenPagesHandLinksOver()
{
    delete m_browser;
    m_browser
        = new Browser::EmbeddedBrowser(m_view, m_profile, m_site.base() + QStringLiteral("/dir/*"));
    // A hung page never answers, so this is how long the refused reading takes. It has to stay
    // well below the 60 seconds of linksOf(), so that the browser's own error ends the wait.
    m_browser->setLinksTimeout(1000);
    // A page busy for ever after its load can be read only if it handed its links over.
    const auto linksOfBusyPage = [this](const QString &address) -> std::optional<int> {
        if (loadAndWait(address) != address)
            return std::nullopt;
        // Started only after pageComplete, so links handed over with the load are already here and
        // nothing can be read from the page afterwards.
        m_view->page()->runJavaScript(QStringLiteral("for (;;) {}"));
        try {
            return int(TestSupport::linksOf(*m_browser).size());
        } catch (const Common::AppError &) {
            return std::nullopt;
        }
    };
    QCOMPARE(linksOfBusyPage(m_site.base() + QStringLiteral("/dir/page.html")),
             std::optional<int>(4));
    // The page does have a link, so an empty result here means that it was not handed over, not
    // that there was none.
    QCOMPARE(linksOfBusyPage(m_busySite.base() + QStringLiteral("/busy")), std::nullopt);
}

// Waits for the page to run source; its earlier messages have arrived by then.
static void runAndWait(QWebEnginePage *page, const QString &source)
{
    // The callback comes through the event loop, which QTRY_VERIFY runs. Should it not come, the
    // macro records the failure but returns from this helper only, and the calling test goes on.
    bool done = false;
    page->runJavaScript(source, [&done](const QVariant &) { done = true; });
    QTRY_VERIFY(done);
}

void TestBrowser::busyPageIsUnreadable()
{
    const QString address = m_busySite.base() + QStringLiteral("/busy");
    QCOMPARE(loadAndWait(address), address);

    // Changed after its load, the page must be read again; its own script never
    // returns, so the reader's turn never comes.
    runAndWait(m_view->page(),
               QStringLiteral("document.body.appendChild(document.createElement('p'))"));
    // One more round trip gives messages set off by the change above time to arrive before the
    // endless script blocks the page. Without it, the links kept from the load might still be
    // taken as current.
    runAndWait(m_view->page(), QStringLiteral("1"));
    m_view->page()->runJavaScript(QStringLiteral("for (;;) {}"));
    m_browser->setLinksTimeout(1000);
    int number = 0;
    try {
        TestSupport::linksOf(*m_browser);
    } catch (const Common::AppError &e) {
        number = e.number();
    }
    // The error number tells the browser's own timeout from the UnexpectedError that linksOf()
    // throws when nothing was reported at all. If the links were read after all, number is still
    // 0.
    QCOMPARE(number, int(Common::PageUnreadable));
}

QINGFENG_WEB_TEST_MAIN(TestBrowser)
#include "tst_browser.moc"
