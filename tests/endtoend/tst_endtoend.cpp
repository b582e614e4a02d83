// Both workflows through the whole window: the real embedded browser, the real
// network manager with the shared cookie jar, and the demo service on loopback.

#include "browser/cookiebridge.h"
#include "common/folders.h"
#include "demoservice.h"
#include "fakeservice.h"
#include "service/networkmanager.h"
#include "songs/filename.h"
#include "window/mainwindow.h"
#include "window/messageboxes.h"
#include "window/webtestmain.h"
#include "window/widgettexts.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

namespace {

// Covers a whole pass, page loads and songs included. The waits end as soon as their condition
// holds, so a generous bound costs time only on failure.
constexpr int flowTimeoutMs = 90000;

struct Box
{
    QString title;
    QString text;
};

// Closes every modal box as soon as it opens and keeps what it said.
class BoxCloser : public BoxWatcher
{
public:
    QList<Box> boxes;
    std::function<void()> onBox;

    // The base is constructed before boxes and onBox, so the callback may touch them only once
    // this constructor is done. It notes title and text before accept(), which closes the box and
    // lets the window's code go on.
    BoxCloser()
        : BoxWatcher([this](QMessageBox *box) {
              boxes << Box{box->windowTitle(), box->text()};
              if (onBox)
                  onBox();
              box->accept();
          })
    { }
    // Matches a part of the text in any box so far, not just the last one.
    bool said(const QString &text) const
    {
        for (const Box &b : boxes)
            if (b.text.contains(text))
                return true;
        return false;
    }
};

// Looks for an MPEG frame header at the start of the data or right after an ID3v2 tag. Empty or
// short input gives false.
bool isMpegAudio(const QByteArray &bytes)
{
    int at = 0;
    if (bytes.startsWith("ID3") && bytes.size() > 10) {
        // The tag's length is stored as four groups of seven bits and leaves out the ten header
        // bytes. Length bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 267. The
        // masks also keep a negative char from spoiling the sum.
        at = 10
            + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7
               | (bytes[9] & 0x7f));
    }
    // The size is checked first, so a tag that claims more than the data holds gives false instead
    // of a read past the end. A frame starts with eleven set bits: 0xff and the top three of the
    // next byte.
    return bytes.size() > at + 4 && uchar(bytes[at]) == 0xff
        && (uchar(bytes[at + 1]) & 0xe0) == 0xe0;
}

// A decoder turns the song into at least a second of sound (16-bit mono at 44.1 kHz).
void checkPlayable(const QString &mp3)
{
    const QString mpg123 = QStandardPaths::findExecutable(QStringLiteral("mpg123"));
    // QSKIP leaves this helper only, not the test that called it. Call it as a test's last step,
    // as albumFromBox() does.
    if (mpg123.isEmpty())
        QSKIP("mpg123 is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString wav = out.filePath(QStringLiteral("song.wav"));
    QCOMPARE(QProcess::execute(mpg123, {QStringLiteral("-q"), QStringLiteral("-w"), wav, mp3}), 0);
    // One second is 44100 samples of 2 bytes, so 88200 bytes. The file's header counts towards the
    // size as well, a few bytes next to that.
    QVERIFY2(QFileInfo(wav).size() > 88200, qPrintable(QString::number(QFileInfo(wav).size())));
}

} // namespace

// Each test gets a fresh demo, browser profile and window. It works the real widgets or pages,
// waits for the status line or a message box to tell the end, and then checks what the demo was
// asked for and which files were saved. Demo and window share one thread, so a handler on a
// request sees the window as it stood at that moment.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void albumFromBox_data();
    void albumFromBox();
    void albumWithoutMatch();
    void albumPlaylistNotJson();
    void likedAfterSignIn();
    void signInLoopStops();
    void radioHomeWithoutSignIn();
    void likedPassWithBrokenAlbum();
    void albumInsideLikedDrain();

private:
    void startWindow();
    void signIn();
    int playlistRequests() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DemoService> m_demo;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<Service::NetworkManager> m_manager;
    std::unique_ptr<Window::MainWindow> m_form;
    std::unique_ptr<BoxCloser> m_boxes;
};

void TestEndToEnd::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_demo = std::make_unique<DemoService>();
    // Each server has an address of its own. Cookies are kept apart by host and not by port, so
    // one address with four ports would blur which server a cookie belongs to.
    QVERIFY2(m_demo->start(QHostAddress(QStringLiteral("127.0.0.2")),
                           QHostAddress(QStringLiteral("127.0.0.3")),
                           QHostAddress(QStringLiteral("127.0.0.4")),
                           QHostAddress(QStringLiteral("127.0.0.5"))),
             qPrintable(m_demo->errorString()));
    // Has to be in place before the window exists: a modal box that nobody closes would hold up
    // the test.
    m_boxes = std::make_unique<BoxCloser>();
    startWindow();
}

void TestEndToEnd::startWindow()
{
    m_profile = std::make_unique<QWebEngineProfile>(); // off the record: nothing kept
    m_manager = std::make_unique<Service::NetworkManager>();
    // The manager takes ownership of the jar. The jar works on the profile's cookie store, which
    // is how a sign-in in the browser also counts for the downloads.
    m_manager->setCookieJar(
        new Browser::CookieBridge(m_demo->settings(), m_profile->cookieStore()));
    m_form = std::make_unique<Window::MainWindow>(m_demo->settings(), m_profile.get(),
                                                  m_manager.get(), m_dir->path());
    m_form->show();
    // Set up before the page is opened, so that its completion can't be missed.
    QSignalSpy started(&m_form->browser, &Browser::EmbeddedBrowser::pageComplete);
    m_form->openStartPage();
    QVERIFY(started.wait(30000));
    QCOMPARE(started.first().first().toString(), m_demo->settings().startPageUrl);
}

void TestEndToEnd::cleanup()
{
    // The order matters: the window uses the manager and the profile, and the manager's cookie jar
    // uses the profile's store, so each goes before what it depends on. The box closer stays until
    // the window is gone. The window is null if init() failed early.
    if (m_form)
        m_form->close();
    m_form.reset();
    m_manager.reset();
    m_profile.reset();
    m_boxes.reset();
    m_demo.reset();
    m_dir.reset();
}

int TestEndToEnd::playlistRequests() const
{
    return m_demo->radioServer().requestCount(QStringLiteral("/j/mine/playlist"));
}

// Signs in through the demo's real form in the embedded browser.
void TestEndToEnd::signIn()
{
    // Leads to the liked pass without waiting for it: runJavaScript() only hands the click over.
    // The callers wait for the box that ends the pass.
    QSignalSpy loaded(&m_form->browser, &Browser::EmbeddedBrowser::pageComplete);
    m_form->browser.navigate(QStringLiteral("http://") + m_demo->settings().accountsHost
                             + QStringLiteral("/login"));
    QVERIFY(loaded.wait(30000));
    m_form->browserView->page()->runJavaScript(
        QStringLiteral("document.getElementById('login').click();"));
}

void TestEndToEnd::albumFromBox_data()
{
    // The data function runs before init(), when there is no demo to ask for its address yet. The
    // test itself puts the catalogue's base in place of %1.
    QTest::addColumn<QString>("boxText");
    QTest::newRow("page address") << QStringLiteral("%1/subject/1419363/");
    QTest::newRow("without trailing slash") << QStringLiteral("%1/subject/1419363");
    QTest::newRow("bare ID") << QStringLiteral("1419363");
}

void TestEndToEnd::albumFromBox()
{
    QObject scope; // ends the connections below with this test
    QFETCH(QString, boxText);
    const Common::Settings settings = m_demo->settings();
    if (boxText.contains(QStringLiteral("%1")))
        boxText = boxText.arg(settings.catalogueBase);
    m_form->albumBox->setText(boxText);

    // The button stays disabled while songs transfer.
    QList<bool> enabledDuringSongs;
    connect(&m_demo->radioServer(), &FakeService::Server::requestReceived, &scope,
            [&](const FakeService::Request &r) {
                // Noted when the song's request arrives, so while the pass is under way.
                if (r.path.startsWith(QStringLiteral("/mp3/")))
                    enabledDuringSongs << m_form->downloadButton->isEnabled();
            });

    m_form->downloadButton->click();
    // Waits for the beginning only and compares the whole line afterwards. A wrong title then
    // shows up as a difference at once, not as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(m_form->statusLine->text().startsWith(QStringLiteral("专辑《")),
                             flowTimeoutMs);

    QCOMPARE(m_form->statusLine->text(), QStringLiteral("专辑《青枫 晨曦集 Vol1》下载完毕"));
    QVERIFY(m_form->downloadButton->isEnabled());
    // One entry for each song request, so this also proves that exactly three songs were fetched.
    QCOMPARE(enabledDuringSongs, QList<bool>({false, false, false}));

    const QList<FakeService::Request> requests = m_demo->radioServer().requests();
    const auto playlist
        = std::find_if(requests.cbegin(), requests.cend(), [](const FakeService::Request &r) {
              return r.path == QStringLiteral("/j/mine/playlist");
          });
    QVERIFY(playlist != requests.cend());
    QVERIFY2(playlist->query.contains("subject_id:1419363&from=mainsite"),
             playlist->query.constData());

    const QDir folder(m_dir->path() + QStringLiteral("/青枫 晨曦集 Vol1"));
    // The names are in sorted order, which need not be the album's. The list is complete, so a
    // leftover partial file would fail the test too.
    QCOMPARE(folder.entryList(QDir::Files, QDir::Name),
             QStringList({QStringLiteral("晨光序曲.mp3"), QStringLiteral("薄雾微风.mp3"),
                          QStringLiteral("问.mp3")}));
    QFile song(folder.filePath(QStringLiteral("晨光序曲.mp3")));
    QVERIFY(song.open(QIODevice::ReadOnly));
    QVERIFY(isMpegAudio(song.readAll()));
    checkPlayable(song.fileName());
}

void TestEndToEnd::albumWithoutMatch()
{
    m_form->albumBox->setText(QStringLiteral("999999"));
    // Compared with the state before the click, not with an empty list, so folders made while the
    // window started don't matter.
    const QStringList before = QDir(m_dir->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    m_form->downloadButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLine->text(),
                              QStringLiteral("抱歉,没找到对应曲目,下载失败!"), flowTimeoutMs);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    QVERIFY(m_form->downloadButton->isEnabled());
}

void TestEndToEnd::albumPlaylistNotJson()
{
    // Replaces the demo's own answer for this test; the next one has a new demo. The handler
    // ignores the request, so it does not matter which album the box holds.
    m_demo->radioServer().route(
        QStringLiteral("/j/mine/playlist"), [](const FakeService::Request &) {
            return FakeService::Response::html("<html><body>维护中</body></html>");
        });
    m_form->downloadButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!m_boxes->boxes.isEmpty(), flowTimeoutMs);
    QVERIFY2(m_boxes->boxes.first().text.contains(QStringLiteral("1002")),
             qPrintable(m_boxes->boxes.first().text));
    // The box is noted while it is still open, before the window's code has gone on and enabled
    // the button. Hence the wait, here and after the second click.
    QTRY_VERIFY(m_form->downloadButton->isEnabled());
    QVERIFY(m_form->isVisible());

    // The window is still usable: the next click runs and reports again.
    m_form->downloadButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 2, flowTimeoutMs);
    QTRY_VERIFY(m_form->downloadButton->isEnabled());
    // Two clicks, two requests: an unreadable answer is not asked for again by itself.
    QCOMPARE(playlistRequests(), 2);
}

void TestEndToEnd::likedAfterSignIn()
{
    QObject scope; // ends the connections below with this test
    // The count message of each page, as it stood when the browser asked for
    // the next page or the drain for its first playlist; and the queue then.
    QStringList countMessages;
    QStringList queueAtDrain;
    // The handler reads the window at two kinds of moments: when a further page of the liked list
    // is asked for, and when the drain asks for its first playlist. By then the page before has
    // been counted.
    connect(&m_demo->radioServer(), &FakeService::Server::requestReceived, &scope,
            [&](const FakeService::Request &r) {
                // The first page is asked for without "start=", so only the second and later ones
                // match.
                const bool nextPage
                    = r.path == QStringLiteral("/mine") && r.query.contains("start=");
                // An empty queueAtDrain means that no playlist has been asked for yet. It is
                // filled below on the first one, which shuts out the later ones.
                const bool firstPlaylist
                    = r.path == QStringLiteral("/j/mine/playlist") && queueAtDrain.isEmpty();
                if (nextPage || firstPlaylist)
                    countMessages << m_form->statusLine->text();
                if (firstPlaylist)
                    queueAtDrain = listItems(m_form->albumQueue);
            });

    signIn();
    // The blank after the exclamation mark matters. A pass with failed albums ends in "!, 1
    // 个专辑下载失败" instead, so it would not match.
    QTRY_VERIFY_WITH_TIMEOUT(m_boxes->said(QStringLiteral("加心音乐下载完毕! ")), flowTimeoutMs);

    const Box done = m_boxes->boxes.last();
    QCOMPARE(done.title, QStringLiteral("青枫音乐|青枫电台 下载工具"));
    QCOMPARE(done.text, QStringLiteral("加心音乐下载完毕! "));
    QCOMPARE(m_form->userName(), QStringLiteral("小青"));
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("小青, 加心音乐下载完毕! "));
    QCOMPARE(m_form->progressList->item(m_form->progressList->count() - 1)->text(),
             QStringLiteral("加心音乐下载完毕! "));
    QCOMPARE(m_form->progressList->currentRow(), m_form->progressList->count() - 1);
    QCOMPARE(m_form->albumQueue->count(), 0);

    // Three pages, in order, icon links skipped; the album on two pages is queued twice.
    QStringList expectedQueue;
    for (const QStringList &page : DemoService::likedPages())
        expectedQueue << page;
    QCOMPARE(queueAtDrain, expectedQueue);
    // Requests for the second and third page catch the counts 3 and 6, and the first playlist
    // catches 8. The pages thus hold 3, 3 and 2 albums, with the repeated one counted both times.
    QCOMPARE(countMessages,
             QStringList({QStringLiteral("小青, 已为您收集红心专辑 3 个"),
                          QStringLiteral("小青, 已为您收集红心专辑 6 个"),
                          QStringLiteral("小青, 已为您收集红心专辑 8 个")}));

    // Every liked song once (the cookie made them liked), nothing else.
    QSet<QString> expectedFiles;
    // A set, so a song file that several albums share is expected once. The count below then shows
    // that it was fetched once, although its album was queued twice.
    QSet<QString> likedPaths;
    for (const DemoService::Album &album : DemoService::albums()) {
        for (const DemoService::Song &song : album.songs) {
            if (song.liked) {
                expectedFiles << Songs::cleanFileName(song.title, false) + QStringLiteral(".mp3");
                likedPaths << QStringLiteral("/mp3/") + song.file + QStringLiteral(".mp3");
            }
        }
    }
    const QStringList saved = QDir(Common::likedFolder(m_dir->path())).entryList(QDir::Files);
    QCOMPARE(QSet<QString>(saved.cbegin(), saved.cend()), expectedFiles);
    for (const QString &path : likedPaths)
        QCOMPARE(m_demo->radioServer().requestCount(path), 1);
    // Names one file outright, so that this check does not lean on cleanFileName(), which the
    // expected names above are made with.
    QVERIFY(QFile::exists(Common::likedFolder(m_dir->path()) + QStringLiteral("/同一首歌.mp3")));
}

void TestEndToEnd::signInLoopStops()
{
    // A service that keeps answering the liked list with its front page.
    const QByteArray root = m_demo->settings().radioBase.toUtf8() + '/';
    // The browser is sent from the liked list to the front page. It has to count its tries, or it
    // would go round for ever.
    m_demo->radioServer().route(QStringLiteral("/mine"), [root](const FakeService::Request &) {
        return FakeService::Response::redirect(root);
    });
    m_form->browser.navigate(m_demo->settings().radioBase + QLatin1Char('/'));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLine->text(), QStringLiteral("登录未成功,请重新登录."),
                              flowTimeoutMs);
    const int likedRequests = m_demo->radioServer().requestCount(QStringLiteral("/mine"));
    QCOMPARE(likedRequests, 4);
    // The message alone does not prove that the loop has ended. A second without another request
    // does.
    QTest::qWait(1000);
    QCOMPARE(m_demo->radioServer().requestCount(QStringLiteral("/mine")), likedRequests);
}

void TestEndToEnd::radioHomeWithoutSignIn()
{
    // The start page's link to the radio home, pressed by a visitor who is not signed in.
    const QString failed = QStringLiteral("登录未成功,请重新登录.");
    // Finds the link by its text and clicks it in the page, so the address under test is the one
    // the start page really carries.
    m_form->browserView->page()->runJavaScript(QStringLiteral(
        "Array.from(document.links).find(a => a.textContent.includes('青枫电台首页')).click();"));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLine->text(), failed, flowTimeoutMs);
    QCOMPARE(m_demo->radioServer().requestCount(QStringLiteral("/mine")), 4);
    QVERIFY(m_boxes->boxes.isEmpty());
    QCOMPARE(playlistRequests(), 0);
    // A folder that does not exist gives an empty list too, so this asks for no songs and leaves
    // open whether the folder was made.
    QCOMPARE(QDir(Common::likedFolder(m_dir->path())).entryList(QDir::Files), QStringList());
    // The browser rests on the sign-in page...
    const QString shown = m_form->browserView->url().toString();
    QVERIFY2(shown.startsWith(QStringLiteral("http://") + m_demo->settings().accountsHost
                              + QStringLiteral("/service/account/")),
             qPrintable(shown));

    // ...where signing in starts the liked pass.
    m_form->browserView->page()->runJavaScript(
        QStringLiteral("document.getElementById('login').click();"));
    // The failed tries before must not stand in the way: the same window has to go through to the
    // end once the visitor has signed in.
    QTRY_VERIFY_WITH_TIMEOUT(m_boxes->said(QStringLiteral("加心音乐下载完毕! ")), flowTimeoutMs);
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("小青, 加心音乐下载完毕! "));
    QVERIFY(QFile::exists(Common::likedFolder(m_dir->path()) + QStringLiteral("/燕归来.mp3")));
}

void TestEndToEnd::likedPassWithBrokenAlbum()
{
    // An album in the middle of the queue, on one page only, whose playlist fails.
    const QString broken = QStringLiteral("4100256");
    // Set before signIn(), as the pass starts by itself after the sign-in.
    m_demo->setBrokenAlbums({broken});
    QStringList queue;
    for (const QStringList &page : DemoService::likedPages())
        queue << page;
    // Guards the demo's data, not the program. The counts below need the album to be queued
    // exactly once, and only a place in the middle shows that the pass goes on after a failure.
    QCOMPARE(queue.count(broken), 1);
    QVERIFY(queue.indexOf(broken) > 0 && queue.indexOf(broken) < queue.size() - 1);

    signIn();
    const QString ending = QStringLiteral("加心音乐下载完毕!, 1 个专辑下载失败");
    QTRY_VERIFY_WITH_TIMEOUT(m_boxes->said(ending), flowTimeoutMs);

    // The pass went on without an error box and says what it could not do, in
    // the box, the status line, the list and the page it ends on.
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().text, ending);
    QCOMPARE(m_form->statusLine->text(),
             QStringLiteral("小青, 加心音乐下载完毕!, 1 个专辑下载失败"));
    const QStringList lines = listItems(m_form->progressList);
    QCOMPARE(lines.count(QStringLiteral("专辑 4100256 下载失败")), 1);
    QCOMPARE(lines.last(), ending);
    // The page loads on its own after the box has been noted, so its title is waited for before
    // its text is read.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->browserView->title(), QStringLiteral("加心音乐下载完毕"),
                              flowTimeoutMs);
    QString page;
    // The text arrives later through the callback, so page stays empty until then and the next
    // line waits for it.
    m_form->browserView->page()->toPlainText([&page](const QString &text) { page = text; });
    QTRY_VERIFY_WITH_TIMEOUT(!page.isEmpty(), flowTimeoutMs);
    QVERIFY2(page.contains(QStringLiteral("1 个专辑下载失败.")), qPrintable(page));
    QVERIFY2(!page.contains(QStringLiteral("所有加红心的曲目都已下载.")), qPrintable(page));
    QCOMPARE(m_form->albumQueue->count(), 0);
    // One request for each queue entry, the repeated album included, and no second try for the
    // broken one.
    QCOMPARE(playlistRequests(), queue.size());

    // Every liked song of every other album was saved.
    const QString liked = Common::likedFolder(m_dir->path());
    for (const DemoService::Album &album : DemoService::albums()) {
        for (const DemoService::Song &song : album.songs) {
            const QString file = liked + QLatin1Char('/') + Songs::cleanFileName(song.title, false)
                + QStringLiteral(".mp3");
            // A liked song of the broken album is left out here, yet it is still checked if
            // another album carries it too.
            if (album.id != broken && song.liked) {
                QVERIFY2(QFile::exists(file), qPrintable(file));
                QFile f(file);
                QVERIFY(f.open(QIODevice::ReadOnly));
                QVERIFY(isMpegAudio(f.readAll()));
            }
        }
    }
    // The broken album's song that no other playlist carries was not.
    QVERIFY(!QFile::exists(liked + QStringLiteral("/湖心.mp3")));
}

void TestEndToEnd::albumInsideLikedDrain()
{
    QObject scope; // ends the connections below with this test
    // While the drain's first song transfers, the user starts an album download.
    bool clicked = false;
    connect(&m_demo->radioServer(), &FakeService::Server::requestReceived, &scope,
            [&](const FakeService::Request &r) {
                // The album's own songs come from the same path, so without the flag each of them
                // would press the button again.
                if (!clicked && r.path.startsWith(QStringLiteral("/mp3/"))) {
                    clicked = true;
                    m_form->albumBox->setText(QStringLiteral("2250117"));
                    // Puts the click off until the event loop runs again. Pressed right here, it
                    // would start the download inside the server's handler, before this request is
                    // answered.
                    QTimer::singleShot(0, m_form->downloadButton, &QPushButton::click);
                }
            });
    signIn();
    QTRY_VERIFY_WITH_TIMEOUT(m_boxes->said(QStringLiteral("加心音乐下载完毕! ")), flowTimeoutMs);
    QVERIFY(clicked);
    const QDir album(m_dir->path() + QStringLiteral("/山间小调"));
    // The album started in between is complete, and the check after it shows that the liked pass
    // still saved its own songs.
    QCOMPARE(album.entryList(QDir::Files, QDir::Name),
             QStringList({QStringLiteral("山 风.mp3"), QStringLiteral("溪水 潺潺.mp3")}));
    QVERIFY(QFile::exists(Common::likedFolder(m_dir->path()) + QStringLiteral("/燕归来.mp3")));
    QVERIFY(m_form->downloadButton->isEnabled());
}

QINGFENG_WEB_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
