// A page's alert, confirm and prompt shown in the bar over the browser without
// holding the window, answered by the user or cancelled, and a page's run of
// boxes cut after three.

#include "webtestmain.h"

#include "browser/browser.h"
#include "common/shutdown.h"
#include "fakeservice.h"
#include "window/pageboxbar.h"

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <functional>
#include <utility>

using FakeService::Request;
using FakeService::Response;

namespace {

// Runs small pages whose scripts call alert, confirm and prompt, and checks both what the bar
// shows and what each call returned to the page. A page writes its results into document.title, so
// a test waits on the view's title. The page server lives for the whole run, while init() builds a
// new profile, window, browser and bar for each test. A BarWatcher plays the user and is created
// before open(), so it hears the first box.
constexpr int loadTimeoutMs = 60000;

// Hands the bar to answer() each time a box shows in it, from the event loop.
class BarWatcher : public QObject
{
public:
    // Texts in the order shown. A box that was dropped leaves no entry, which is how the tests
    // tell it from one answered with cancel.
    QStringList seen;

    BarWatcher(Window::PageBoxBar *bar, std::function<void(Window::PageBoxBar *)> answer)
    {
        // Queued, so the answer runs after the code that emitted boxShown has returned, not in the
        // middle of showing the box. With the watcher as context, the connection ends with it,
        // before the test's locals that answer() refers to are gone.
        connect(
            bar, &Window::PageBoxBar::boxShown, this,
            [this, bar, answer] {
                seen << bar->text()->text();
                if (answer)
                    answer(bar);
            },
            Qt::QueuedConnection);
    }
};

} // namespace

class TestPageBoxes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answered_data();
    void answered();
    void unansweredCountsAsCancel();
    void runOfBoxesCutAfterThree();
    void cutBoxesStayCutAfterTheirSpell();
    void alertLeavesThePageRunning();
    void windowUsableWhileQuestionShows();

private:
    void open(const QString &path);

    FakeService::Server m_site;
    QWebEngineProfile *m_profile = nullptr;
    QWidget *m_window = nullptr;
    QWebEngineView *m_view = nullptr;
    Browser::EmbeddedBrowser *m_browser = nullptr;
    Common::Shutdown *m_shutdown = nullptr;
    Window::PageBoxBar *m_bar = nullptr;
};

void TestPageBoxes::initTestCase()
{
    QVERIFY(m_site.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    // The title joins both results: OK with 小红 typed gives "answered true 小红", cancelling both
    // gives "answered false null", since a cancelled prompt returns null.
    m_site.route(QStringLiteral("/ask"), [](const Request &) {
        return Response::html("<html><body><script>\n"
                              "setTimeout(function () {\n"
                              "  alert('密码错误');\n"
                              "  var c = confirm('继续吗?');\n"
                              "  var p = prompt('名字', '小青');\n"
                              "  document.title = 'answered ' + c + ' ' + p;\n"
                              "}, 0);\n"
                              "</script></body></html>");
    });
    // With three boxes allowed, i = 0 to 2 get an answer and i = 3 to 5 get false without a box.
    // The title is set after the final alert, so it also shows that the dropped alert returned.
    m_site.route(QStringLiteral("/loop"), [](const Request &) {
        return Response::html("<html><body><script>\n"
                              "setTimeout(function () {\n"
                              "  var a = [];\n"
                              "  for (var i = 0; i < 6; ++i) a.push(confirm('问 ' + i));\n"
                              "  alert('no more');\n"
                              "  document.title = 'answered ' + a.join(',');\n"
                              "}, 0);\n"
                              "</script></body></html>");
    });
    // Three questions, then one more once those three no longer count.
    m_site.route(QStringLiteral("/later"), [](const Request &) {
        // The second title comes eleven seconds after the first, which leaves a test time to see
        // "cut ..." before "later ..." replaces it.
        return Response::html("<html><body><script>\n"
                              "setTimeout(function () {\n"
                              "  var a = [];\n"
                              "  for (var i = 0; i < 4; ++i) a.push(confirm('问 ' + i));\n"
                              "  document.title = 'cut ' + a.join(',');\n"
                              "  setTimeout(function () {\n"
                              "    document.title = 'later ' + confirm('再问');\n"
                              "  }, 11000);\n"
                              "}, 0);\n"
                              "</script></body></html>");
    });
    m_site.route(QStringLiteral("/alert"), [](const Request &) {
        return Response::html("<html><body><script>\n"
                              "setTimeout(function () {\n"
                              "  alert('已保存');\n"
                              "  document.title = 'after alert';\n"
                              "}, 0);\n"
                              "</script></body></html>");
    });
}

void TestPageBoxes::init()
{
    m_profile = new QWebEngineProfile;
    m_window = new QWidget;
    m_window->resize(600, 440);
    m_view = new QWebEngineView(m_window);
    // The view ends at y = 390 in a window 440 high, which leaves a free strip below it for a
    // test's own button.
    m_view->setGeometry(10, 10, 580, 380);
    m_browser = new Browser::EmbeddedBrowser(m_view, m_profile);
    m_shutdown = new Common::Shutdown;
    m_bar = new Window::PageBoxBar(m_view, *m_shutdown);
    m_browser->setPageBoxes(m_bar);
    // The window must be shown, because isVisible() is false for any child of a hidden window.
    m_window->show();
}

void TestPageBoxes::cleanup()
{
    // The browser goes before the view it was built on, which dies with the window. The profile
    // goes last, as pages must not outlive the profile they use.
    delete m_browser;
    delete m_window;
    delete m_shutdown;
    delete m_profile;
    m_browser = nullptr;
    m_window = nullptr;
    m_shutdown = nullptr;
    m_profile = nullptr;
}

void TestPageBoxes::open(const QString &path)
{
    // The path is appended as it is, so it needs its leading slash.
    m_browser->navigate(m_site.base() + path);
}

void TestPageBoxes::answered_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("title");
    QTest::newRow("OK, a name typed")
        << true << QStringLiteral("小红") << QStringLiteral("answered true 小红");
    QTest::newRow("cancel") << false << QString() << QStringLiteral("answered false null");
}

void TestPageBoxes::answered()
{
    QFETCH(bool, ok);
    QFETCH(QString, typed);
    QFETCH(QString, title);
    bool promptHadDefault = false;
    QColor background;
    BarWatcher watcher(m_bar, [&](Window::PageBoxBar *bar) {
        // Just inside the border, where the bar's own style sheet paints.
        background = bar->grab().toImage().pixelColor(3, 3);
        // The default has to be read before setText() replaces it. In the cancel row the alert
        // still gets OK, as its cancel button is hidden; confirm and prompt get cancel.
        if (bar->value()->isVisible()) {
            promptHadDefault = bar->value()->text() == QStringLiteral("小青");
            bar->value()->setText(typed);
        }
        (ok || bar->cancelButton()->isHidden() ? bar->okButton() : bar->cancelButton())->click();
    });
    open(QStringLiteral("/ask"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), title, loadTimeoutMs);
    QCOMPARE(watcher.seen,
             (QStringList{QStringLiteral("密码错误"), QStringLiteral("继续吗?"),
                          QStringLiteral("名字")}));
    QVERIFY(promptHadDefault);
    // A style sheet whose selector misses the class leaves the bar plain grey.
    QCOMPARE(background, QColor(255, 248, 220));
    // Over the browser, not beside it.
    QVERIFY(m_view->geometry().contains(m_bar->geometry().topLeft()));
}

void TestPageBoxes::unansweredCountsAsCancel()
{
    // Short, so the two unanswered questions cost about 200 ms. The bar is new for each test, so
    // the value does not carry over.
    m_bar->setAnswerTimeout(100);
    BarWatcher watcher(m_bar, [](Window::PageBoxBar *bar) {
        // The alert is dismissed; the questions are left alone.
        if (bar->cancelButton()->isHidden())
            bar->okButton()->click();
    });
    open(QStringLiteral("/ask"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), QStringLiteral("answered false null"),
                              loadTimeoutMs);
    QCOMPARE(watcher.seen.size(), 3);
    QVERIFY(!m_bar->isVisible());
}

void TestPageBoxes::runOfBoxesCutAfterThree()
{
    // Everything shown gets OK, so a false in the title can only come from a box that was not
    // shown.
    BarWatcher watcher(m_bar, [](Window::PageBoxBar *bar) { bar->okButton()->click(); });
    open(QStringLiteral("/loop"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(),
                              QStringLiteral("answered true,true,true,false,false,false"),
                              loadTimeoutMs);
    // The alert after them was dropped too.
    QCOMPARE(watcher.seen,
             (QStringList{QStringLiteral("问 0"), QStringLiteral("问 1"), QStringLiteral("问 2")}));

    // A new document may ask again.
    open(QStringLiteral("/loop"));
    // Three texts from the first load plus three from the second. The title cannot tell the loads
    // apart, as both end with the same one.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.seen.size(), 6, loadTimeoutMs);
}

void TestPageBoxes::cutBoxesStayCutAfterTheirSpell()
{
    BarWatcher watcher(m_bar, [](Window::PageBoxBar *bar) { bar->okButton()->click(); });
    open(QStringLiteral("/later"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), QStringLiteral("cut true,true,true,false"),
                              loadTimeoutMs);
    // The page itself asks again once ten seconds are over; the same document
    // still gets no box.
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), QStringLiteral("later false"), loadTimeoutMs);
    // Still the first three: the question asked after eleven seconds returned false without
    // showing.
    QCOMPARE(watcher.seen.size(), 3);
}

void TestPageBoxes::alertLeavesThePageRunning()
{
    // Nobody dismisses the alert: the page goes on while it shows.
    BarWatcher watcher(m_bar, nullptr);
    // The watcher has no answer function, so it only records, and the title can change only if
    // alert() returns by itself.
    open(QStringLiteral("/alert"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), QStringLiteral("after alert"), loadTimeoutMs);
    QVERIFY(m_bar->isVisible());
    QCOMPARE(m_bar->text()->text(), QStringLiteral("已保存"));
    QVERIFY(m_bar->cancelButton()->isHidden());
}

void TestPageBoxes::windowUsableWhileQuestionShows()
{
    auto *button = new QPushButton(m_window);
    button->setGeometry(10, 400, 100, 30);
    button->show();
    bool clickedWhileAsked = false;
    // Records whether the bar was still showing when the click was handled, not merely that a
    // click came.
    connect(button, &QPushButton::clicked, this, [&] { clickedWhileAsked = m_bar->isVisible(); });
    bool asked = false;
    BarWatcher watcher(m_bar, [&](Window::PageBoxBar *bar) {
        // The alert gets OK and, by short circuit, leaves asked false. The confirm finds it false,
        // sets it and goes on to the click and the shutdown. Any later question would get OK.
        if (bar->cancelButton()->isHidden() || std::exchange(asked, true)) {
            bar->okButton()->click();
            return;
        }
        // The window answers its own controls while the page waits for an answer;
        // then the shutdown of a close ends the wait.
        QTest::mouseClick(button, Qt::LeftButton);
        m_shutdown->request();
    });
    open(QStringLiteral("/ask"));
    // The prompt must give null without being answered: had it shown, OK would have returned its
    // default 小青 and the title would differ.
    QTRY_COMPARE_WITH_TIMEOUT(m_view->title(), QStringLiteral("answered false null"),
                              loadTimeoutMs);
    QVERIFY(clickedWhileAsked);
}

QINGFENG_WEB_TEST_MAIN(TestPageBoxes)
#include "tst_pageboxes.moc"
