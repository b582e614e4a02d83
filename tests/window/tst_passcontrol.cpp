// Steering a pass from the window: Enter starts the album download, "停止" and
// Esc stop the album download or the liked pass without closing the window.

#include "messageboxes.h"
#include "service/networkmanager.h"
#include "webtestmain.h"
#include "widgettexts.h"

#include "browser/cookiebridge.h"
#include "common/apperror.h"
#include "common/folders.h"
#include "fakeservice.h"
#include "support/filesnapshot.h"
#include "window/folderchoice.h"
#include "window/mainwindow.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <functional>
#include <memory>

using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

// Drives a real MainForm against fake servers on loopback addresses and checks what a pass leaves
// behind: the status and progress lines, the buttons and the files on disk. The servers and
// settings are set up once, while init and cleanup give each test its own window, browser profile
// and temporary folder. m_stallSecond decides whether the second song arrives whole or hangs in
// mid-transfer, and a hanging song is what gives a test the time to stop a pass. A pass runs
// inside the call that starts it, so a stop has to be arranged beforehand through WhenReady, and
// the checks after the call see the pass ended.
constexpr int loadTimeoutMs = 60000;

// A song of album 300, 晚风, served by the radio host under /mp3/file.
FakeService::PlaylistSong evening(const QString &base, const QString &title, const QString &file)
{
    return {QStringLiteral("300"), QStringLiteral("晚风"), title,
            base + QStringLiteral("/mp3/") + file, true};
}

bool hasPartFile(const QString &root)
{
    const QStringList files = TestFiles::filesUnder(root);
    return std::any_of(files.cbegin(), files.cend(),
                       [](const QString &f) { return f.endsWith(QStringLiteral(".part")); });
}

// Runs act once when ready() first holds, looking every 20 ms, while the
// window's own wait runs the event loop.
class WhenReady : public QObject
{
public:
    WhenReady(std::function<bool()> ready, std::function<void()> act)
        : m_ready(std::move(ready)), m_act(std::move(act))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (!done && m_ready()) {
                // Set before m_act runs: the act sends clicks and keys, and if these ran the event
                // loop, a further tick would otherwise start the act again.
                done = true;
                m_act();
            }
        });
        m_timer.start(20);
    }
    // Public so that a test can tell a pass that was really stopped from one that ended before the
    // condition held.
    bool done = false;

private:
    std::function<bool()> m_ready;
    std::function<void()> m_act;
    QTimer m_timer;
};

} // namespace

class TestPassControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void enterStarts_data();
    void enterStarts();
    void stopButtonOnlyWhilePassRuns();
    void stopEndsPassWindowStays_data();
    void stopEndsPassWindowStays();
    void likedPassEndsOnLocalPage();
    void browserMenuInUsersLanguage();
    void browserHeldWhileBoxShows_data();
    void browserHeldWhileBoxShows();

private:
    // The album download as a click starts it, or the liked pass over album 300,
    // run to its end.
    void runPass(bool liked);
    // Does what starts a pass and returns once that pass has ended.
    void untilPassEnds(const std::function<void()> &start);
    QString songFolder(bool liked) const
    {
        return liked ? Common::likedFolder(m_dir->path()) : m_dir->filePath(QStringLiteral("晚风"));
    }

    FakeService::Server m_radio;
    FakeService::Server m_catalogue;
    Common::Settings m_settings;
    QTemporaryDir *m_dir = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    Window::MainWindow *m_form = nullptr;
    // Read by the server's handler for b.mp3; init sets it back to true before each test.
    bool m_stallSecond = true;
};

void TestPassControl::initTestCase()
{
    // A user whose language is Chinese, before the first window loads Qt's translations.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QVERIFY(m_radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(m_catalogue.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    m_radio.route(QStringLiteral("/start"), [](const Request &) {
        return Response::html("<html><body>起始页</body></html>");
    });
    m_radio.route(QStringLiteral("/j/mine/playlist"), [this](const Request &) {
        return Response::json(FakeService::playlist(
            {evening(m_radio.base(), QStringLiteral("一"), QStringLiteral("a.mp3")),
             evening(m_radio.base(), QStringLiteral("二"), QStringLiteral("b.mp3"))}));
    });
    m_radio.route(QStringLiteral("/mp3/a.mp3"),
                  [](const Request &) { return Response::bytes("ID3 song a"); });
    // Stalls after its first bytes, so the stop comes while it transfers.
    m_radio.route(QStringLiteral("/mp3/b.mp3"), [this](const Request &) {
        if (!m_stallSecond)
            return Response::bytes("ID3 song b");
        return Response::generated(4 * 1024 * 1024).withFault(Fault{Fault::Stall, 0, 100000});
    });
    m_settings = Common::Settings{m_radio.base(), m_catalogue.base(), QStringLiteral("127.0.0.4:1"),
                                  m_radio.base() + QStringLiteral("/start")};
}

void TestPassControl::init()
{
    m_stallSecond = true;
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(Common::likedFolder(m_dir->path())));
    m_profile = new QWebEngineProfile;
    m_manager = new Service::NetworkManager;
    m_manager->setCookieJar(new Browser::CookieBridge(m_settings, m_profile->cookieStore()));
    m_form = new Window::MainWindow(m_settings, m_profile, m_manager, m_dir->path());
    m_form->albumBox->setText(QStringLiteral("300"));
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
}

// Takes things down in the reverse of the order init made them: the window uses the manager and
// the profile, the manager's jar was given the profile's cookie store, and the folder goes last,
// when nothing is left to write to it.
void TestPassControl::cleanup()
{
    delete m_form;
    delete m_manager;
    delete m_profile;
    delete m_dir;
    // Nulled so that an init which fails partway leaves null pointers, harmless to delete, instead
    // of ones already deleted.
    m_form = nullptr;
    m_manager = nullptr;
    m_profile = nullptr;
    m_dir = nullptr;
    // The servers outlive the tests. Without this, the b.mp3 request of an earlier row would
    // satisfy the wait in stopEndsPassWindowStays at once, before its own song was being
    // transferred.
    m_radio.clearRequests();
}

void TestPassControl::untilPassEnds(const std::function<void()> &start)
{
    QSignalSpy ended(&m_form->session, &Workflows::Session::passEnded);
    start();
    QVERIFY(ended.count() > 0 || ended.wait(loadTimeoutMs));
}

void TestPassControl::runPass(bool liked)
{
    untilPassEnds([this, liked] {
        if (liked) {
            m_form->session.albumQueue.append(QStringLiteral("300"));
            m_form->session.drainQueue();
        } else {
            m_form->downloadButton->click();
        }
    });
}

void TestPassControl::enterStarts_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("Enter in the album box") << QStringLiteral("albumBox");
    QTest::newRow("Return on the start button") << QStringLiteral("downloadButton");
}

void TestPassControl::enterStarts()
{
    QFETCH(QString, focus);
    m_stallSecond = false;
    auto *widget = m_form->findChild<QWidget *>(focus);
    QVERIFY(widget);
    widget->setFocus();
    untilPassEnds([&] {
        QTest::keyClick(widget,
                        focus == QStringLiteral("downloadButton") ? Qt::Key_Return : Qt::Key_Enter);
    });
    // The key press started the download.
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("专辑《晚风》下载完毕"));
    QCOMPARE(TestFiles::filesUnder(songFolder(false)),
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("二.mp3")}));
    // The progress line names where they went, and the button beside it opens that folder.
    QCOMPARE(m_form->progressLabel->text(),
             QStringLiteral("2/2 首 · 已保存到 ") + FolderChoice::shown(songFolder(false)));
    QVERIFY(m_form->openFolderButton->isVisible());
    QVERIFY(!m_form->openFolderButton->geometry().intersects(m_form->progressLabel->geometry()));
}

void TestPassControl::stopButtonOnlyWhilePassRuns()
{
    QVERIFY(!m_form->stopButton->isEnabled());
    QCOMPARE(m_form->stopButton->text(), QStringLiteral("停止"));
    // Esc with nothing running changes nothing.
    QTest::keyClick(m_form->albumBox, Qt::Key_Escape);
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("准备就绪 ... "));

    m_stallSecond = false;
    bool stopDuring = false;
    untilPassEnds([&] {
        m_form->downloadButton->click();
        stopDuring = m_form->stopButton->isEnabled();
    });
    QVERIFY(stopDuring);
    QVERIFY(!m_form->stopButton->isEnabled());
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("专辑《晚风》下载完毕"));
}

void TestPassControl::stopEndsPassWindowStays_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QString>("how");
    for (const bool liked : {false, true}) {
        for (const char *how : {"停止", "Esc", "Return on 停止"})
            QTest::addRow("%s, %s", liked ? "liked" : "album", how)
                << liked << QString::fromUtf8(how);
    }
}

void TestPassControl::stopEndsPassWindowStays()
{
    QFETCH(bool, liked);
    QFETCH(QString, how);
    const QString folder = songFolder(liked);
    QStringList boxes;
    BoxWatcher closer([&boxes](QMessageBox *box) {
        boxes << box->text();
        box->button(QMessageBox::Ok)->click();
    });

    // Stopped while the second song transfers: it stalls for good (its part file may
    // have no name yet). Songs go side by side, so the stop waits for the first one
    // to be saved as well.
    bool stopEnabledDuring = false;
    bool startEnabledDuring = false;
    bool folderEnabledDuring = true;
    bool stopEnabledWhileStopping = true;
    WhenReady stop(
        [&] {
            return m_radio.requestCount(QStringLiteral("/mp3/b.mp3")) > 0
                && QFile::exists(folder + QStringLiteral("/一.mp3"));
        },
        [&] {
            stopEnabledDuring = m_form->stopButton->isEnabled();
            startEnabledDuring = m_form->downloadButton->isEnabled();
            folderEnabledDuring = m_form->folderButton->isEnabled();
            if (how == QStringLiteral("Esc")) {
                QTest::keyClick(m_form->albumBox, Qt::Key_Escape);
            } else if (how == QStringLiteral("Return on 停止")) {
                m_form->stopButton->setFocus();
                QTest::keyClick(m_form->stopButton, Qt::Key_Return);
            } else {
                m_form->stopButton->click();
            }
            // The pass is still winding down here.
            stopEnabledWhileStopping = m_form->stopButton->isEnabled();
        });
    runPass(liked);

    QVERIFY(stop.done);
    QVERIFY(stopEnabledDuring);
    QVERIFY(!stopEnabledWhileStopping);
    // A pass keeps the folder it began with.
    QVERIFY(!folderEnabledDuring);
    QVERIFY(m_form->folderButton->isEnabled());
    QVERIFY(!hasPartFile(m_dir->path()));
    // The liked pass leaves the album download usable; the album download holds it off.
    QCOMPARE(startEnabledDuring, liked);
    QVERIFY(m_form->isVisible());
    QVERIFY(!m_form->shutdown.requested());
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("下载已停止."));
    QVERIFY(m_form->downloadButton->isEnabled());
    QVERIFY(!m_form->stopButton->isEnabled());
    // The finished song stays, the cut one leaves nothing, and no box told of an end.
    QCOMPARE(TestFiles::filesUnder(folder), QStringList{QStringLiteral("一.mp3")});
    QVERIFY2(m_form->progressLabel->text().startsWith(QStringLiteral("已停止: ")),
             qPrintable(m_form->progressLabel->text()));
    // What was saved of what was known; the song the stop cut off is left, not failed.
    QCOMPARE(m_form->progressLabel->text(), QStringLiteral("已停止: 1/2 首"));
    // Nor does the cut song's own line call it failed.
    if (liked) {
        QTRY_COMPARE(
            listItems(m_form->progressList),
            (QStringList{QStringLiteral("一... ... 100%"), QStringLiteral("二... ... 已停止")}));
    }
    QVERIFY(!m_form->openFolderButton->isVisible());
    QCOMPARE(boxes, QStringList());

    // A new download starts at once and runs to its end.
    m_stallSecond = false;
    untilPassEnds([this] { m_form->downloadButton->click(); });
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("专辑《晚风》下载完毕"));
    QCOMPARE(TestFiles::filesUnder(songFolder(false)),
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("二.mp3")}));
}

void TestPassControl::likedPassEndsOnLocalPage()
{
    m_stallSecond = false;
    m_form->browser.navigate(QStringLiteral("about:blank"));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->browserView->url(), QUrl(QStringLiteral("about:blank")),
                              loadTimeoutMs);
    BoxWatcher closer([](QMessageBox *box) { box->button(QMessageBox::Ok)->click(); });
    const int requestsBefore = m_radio.requestCount(QStringLiteral("/"));
    runPass(true);
    QCOMPARE(TestFiles::filesUnder(songFolder(true)),
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("二.mp3")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->browserView->title(), QStringLiteral("加心音乐下载完毕"),
                              loadTimeoutMs);
    QString html;
    m_form->browserView->page()->toHtml([&html](const QString &page) { html = page; });
    QTRY_VERIFY_WITH_TIMEOUT(!html.isEmpty(), loadTimeoutMs);
    QVERIFY2(html.contains(QStringLiteral("href=\"") + m_radio.base() + QStringLiteral("/\"")),
             qPrintable(html));
    // Made by the program: the radio was not asked for it.
    QCOMPARE(m_radio.requestCount(QStringLiteral("/")), requestsBefore);
}

void TestPassControl::browserMenuInUsersLanguage()
{
    const QString copy = m_form->browserView->page()->action(QWebEnginePage::Copy)->text();
    QVERIFY2(copy.contains(QStringLiteral("复制")), qPrintable(copy));
}

void TestPassControl::browserHeldWhileBoxShows_data()
{
    QTest::addColumn<bool>("error");
    QTest::newRow("information box") << false;
    QTest::newRow("error box") << true;
}

// While a box shows, the whole window waits for it, the browser included: a
// click on a link of the page is not taken (after the liked pass such a click
// started a second harvest). Once the box is answered the browser takes clicks again.
void TestPassControl::browserHeldWhileBoxShows()
{
    QFETCH(bool, error);
    // A link over the whole page that counts its clicks instead of leaving.
    QSignalSpy loaded(m_form->browserView, &QWebEngineView::loadFinished);
    m_form->browserView->setHtml(QStringLiteral(
        "<html><body style=\"margin:0\"><a id=\"home\" href=\"/\" style=\"display:block;"
        "width:100vw;height:100vh\" onclick=\"window.clicks=(window.clicks||0)+1;return false\">"
        "返回青枫电台首页</a></body></html>"));
    QVERIFY(loaded.wait(loadTimeoutMs));
    QWidget *page = m_form->browserView->focusProxy();
    QVERIFY(page);
    const QPoint middle = page->rect().center();

    bool clickedWhileShown = false;
    BoxWatcher closer([&](QMessageBox *box) {
        if (!clickedWhileShown) {
            clickedWhileShown = true;
            QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, middle);
        }
        box->button(QMessageBox::Ok)->click();
    });
    if (error)
        m_form->showError(Common::AppError(Common::NetworkError, QStringLiteral("网络不通")),
                          false);
    else
        m_form->showInformation(QStringLiteral("加心音乐下载完毕! "));
    QVERIFY(clickedWhileShown);

    // The click after the box reaches the page after the one before would have.
    QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, middle);
    // Answers may still come after the test, so they go where its end does not reach.
    const auto clicks = std::make_shared<int>(0);
    const auto readClicks = [this, clicks] {
        m_form->browserView->page()->runJavaScript(
            QStringLiteral("window.clicks || 0"),
            [clicks](const QVariant &v) { *clicks = v.toInt(); });
        return *clicks;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readClicks() > 0, loadTimeoutMs);
    QCOMPARE(*clicks, 1);
}

QINGFENG_WEB_TEST_MAIN(TestPassControl)
#include "tst_passcontrol.moc"
