/*
 * Drives a real main window against fake HTTP servers on loopback addresses and checks its layout,
 * colours, texts, message boxes, shutdown, accessibility and environment set-up. Each test gets a
 * new folder, web profile, network manager and window, while the two servers and the settings are
 * shared by the whole run. Progress lines and the album queue are checked on two sides: the counts
 * and first entry the window answers at once, and the list widgets, which may follow later and so
 * are polled with QTRY macros. Message boxes hold up the call that shows them, so a closer or a
 * timer must be in place before the box is raised.
 */
#include "messageboxes.h"
#include "service/networkmanager.h"
#include "webtestmain.h"
#include "widgettexts.h"

#include "browser/cookiebridge.h"
#include "common/apperror.h"
#include "common/folders.h"
#include "fakeservice.h"
#include "window/mainwindow.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <unistd.h>

using FakeService::Request;
using FakeService::Response;

namespace {

// Upper limit for waits that depend on page loads or a whole download pass. The waits return as
// soon as their condition holds, so the length is only spent when something fails.
constexpr int loadTimeoutMs = 60000;

// Copies of what a box showed, taken while it is open, so that a test can compare them after the
// box has been answered.
struct BoxSeen
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Closes every message box that opens while it lives, recording what it showed.
class BoxCloser : public BoxWatcher
{
public:
    // In the order the boxes opened; tests check the size first and then index into it.
    QList<BoxSeen> seen;

    // The base is constructed before seen, so the callback may only run once this constructor is
    // done. It runs while the code that raised the box is still waiting, and answering the box is
    // what lets that code go on.
    BoxCloser()
        : BoxWatcher([this](QMessageBox *box) {
              // Recorded before the answer, since the click or reject ends the box.
              seen.append(
                  BoxSeen{box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
              // A box without an OK button is rejected instead, so that it cannot hold up the
              // test.
              if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                  ok->click();
              else
                  box->reject();
          })
    { }
};

// Brings different kinds of control down to one string, so that the table in controls_data needs a
// single text column. A list gives its number of entries, "0 items" when empty; a kind without a
// case here, such as the web view, gives an empty string.
QString textOf(const QWidget *widget)
{
    if (auto *box = qobject_cast<const QGroupBox *>(widget))
        return box->title();
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        return edit->text();
    if (auto *button = qobject_cast<const QPushButton *>(widget))
        return button->text();
    if (auto *list = qobject_cast<const QListWidget *>(widget))
        return QString::number(list->count()) + QStringLiteral(" items");
    return QString();
}

// The area is in pixels of the image and is clipped to it first, so a rectangle reaching over the
// edge is fine and one wholly outside counts 0.
int countPixels(const QImage &image, const QRect &area, const std::function<bool(QColor)> &test)
{
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// Ink of the caption colour rgb(192,64,0), also where anti-aliasing blends it with the background.
bool isOrangeInk(QColor c)
{
    // The full colour gives differences of 192, 64 and 128 and passes. Blended half and half with
    // a background of 240,240,240 it becomes 216,152,120, with differences of 96, 32 and 64, and
    // still passes. Pure red fails because its green and blue are equal.
    return c.red() - c.blue() > 70 && c.green() - c.blue() > 20 && c.red() - c.green() > 40;
}
// Green and blue must stay close together, which keeps the caption orange out: 192,64,0 has them
// 64 apart. Red blended half with 240,240,240 is 248,120,120 and still counts.
bool isRedInk(QColor c)
{
    return c.red() - c.green() > 70 && qAbs(c.green() - c.blue()) < 25;
}
// Dark and nearly colourless, as ordinary text is. The value is the largest channel, so light
// backgrounds, the orange captions (192) and the red status text (255) all fall outside.
bool isGreyInk(QColor c)
{
    return c.value() < 128 && c.saturation() < 40;
}

// Records what a widget held each time it was painted.
class PaintLog : public QObject
{
public:
    // Neighbouring equal texts are stored once, so a repaint without a change adds nothing.
    QStringList painted;

    // For an item view the widget to pass is its viewport, since that is what receives the paint
    // events. Whatever read refers to must stay alive as long as the log and the widget do.
    PaintLog(QWidget *widget, std::function<QString()> read) : m_read(std::move(read))
    {
        widget->installEventFilter(this);
    }

protected:
    // A filter sees the event before the widget does, so m_read returns the text that is about to
    // be drawn. Returning false lets the paint go ahead.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && (painted.isEmpty() || painted.last() != m_read()))
            painted << m_read();
        return false;
    }

private:
    std::function<QString()> m_read;
};

// Whether every text of shown appears in written, in the same order.
bool inWrittenOrder(const QStringList &shown, const QStringList &written)
{
    qsizetype next = 0;
    for (const QString &text : shown) {
        // The search starts at the last match itself, not behind it, so a text shown twice is
        // accepted, and so are written texts that were never painted. With a, b, c written, a, c
        // passes, while c, a fails because a is not found from index 2 on.
        next = written.indexOf(text, next);
        if (next < 0)
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs the private slots as test functions, with init before and cleanup after each of
// them and each row of its data. The _data functions run before init, so they must not use m_form.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void window();
    void colours();
    void windowPortOnEmptyListsIsHarmless();
    void windowPortLines();
    void windowPortAlbumQueueAndBox();
    void serviceTextsShownAsData();
    void repaintsShowWrittenTextsInOrder();
    void replacedLineAfterThousandOthers_data();
    void replacedLineAfterThousandOthers();
    void boxes();
    void startPageRequested();
    void failedPageLoadShownOnStatusLine();
    void startupCreatesLikedFolder_data();
    void startupCreatesLikedFolder();
    void unusableAppFolderShowsErrorAndWindowStays();
    void closeRaisesShutdown();
    void closeWhileBoxShownEndsTheWait_data();
    void closeWhileBoxShownEndsTheWait();
    void downloadButtonEnabledAfterClick();
    void enlargedAndShrunk();
    void accessibleNames();
    void tabOrder();
    void prepareEnvironment_data();
    void prepareEnvironment();

private:
    // Replaces the current window, so a test can call it again for another application folder.
    void makeForm(const QString &appFolder);
    // A twip is 1/1440 inch, so 15 twips make a pixel at 96 dpi; the second factor scales to the
    // window's real resolution. 6825 twips are 455 pixels at 96 dpi and 569 at 120 dpi, rounded
    // from 568.75.
    int px(int twips) const { return qRound(twips / 15.0 * m_form->logicalDpiX() / 96.0); }
    int py(int twips) const { return qRound(twips / 15.0 * m_form->logicalDpiY() / 96.0); }
    // Position and size are rounded separately, so the right and bottom edges follow from the
    // rounded values and are not rounded from twips themselves.
    QRect twipsRect(int left, int top, int width, int height) const
    {
        return QRect(px(left), py(top), px(width), py(height));
    }

    // The servers sit on different addresses, so requests for the start page are counted apart
    // from those to the service. They and the settings outlast the single tests.
    FakeService::Server m_start;
    FakeService::Server m_service;
    Common::Settings m_settings;
    // Owned by the fixture and null between tests; init fills them and cleanup deletes them.
    QTemporaryDir *m_dir = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    Window::MainWindow *m_form = nullptr;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(m_start.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    QVERIFY(m_service.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    m_start.route(QStringLiteral("/start"), [](const Request &) {
        return Response::html("<html><body><p>起始页</p></body></html>");
    });
    // Filled in after both servers listen and before any data function runs, since controls_data
    // reads the catalogue address from here.
    m_settings = Common::Settings{m_service.base(), m_service.base(), m_service.hostPort(),
                                  m_start.base() + QStringLiteral("/start")};
}

void TestMainWindow::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_profile = new QWebEngineProfile; // off the record
    m_manager = new Service::NetworkManager;
    // The manager takes ownership of the jar. The jar is built on the profile's cookie store, so
    // the profile has to be made before it and deleted after the manager.
    m_manager->setCookieJar(new Browser::CookieBridge(m_settings, m_profile->cookieStore()));
    makeForm(m_dir->path());
}

void TestMainWindow::makeForm(const QString &appFolder)
{
    // Null on the call from init, where the delete does nothing; on a second call within a test
    // the old window goes first, and the new one shares its profile and manager.
    delete m_form;
    m_form = new Window::MainWindow(m_settings, m_profile, m_manager, appFolder);
}

void TestMainWindow::cleanup()
{
    // The window goes first because it was built on the manager and the profile, and the manager
    // goes before the profile whose cookie store its jar uses. The pointers are then nulled so
    // that the next makeForm does not delete a dead window.
    delete m_form;
    delete m_manager;
    delete m_profile;
    delete m_dir;
    m_form = nullptr;
    m_manager = nullptr;
    m_profile = nullptr;
    m_dir = nullptr;
    // The server outlives the test, so its count has to start again from zero for the tests that
    // look for a start page request.
    m_start.clearRequests();
}

// The tag of each row is the object name of the control, which controls uses to find it. Positions
// are in twips and relative to the parent, so those inside a frame count from the frame's corner.
void TestMainWindow::controls_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("twips");
    // True where the control has the 10.5 point 宋体 font itself, false where it must keep the
    // application's font although its frame may have another.
    QTest::addColumn<bool>("songTi");

    const QString catalogue = m_settings.catalogueBase;
    QTest::newRow("albumFrame") << "QGroupBox"
                                << "MainWindow"
                                << " 1. 下载整张专辑 " << QRect(120, 120, 6615, 1815) << true;
    QTest::newRow("albumBoxLabel") << "QLabel"
                                   << "albumFrame"
                                   << "请输入专辑地址或ID" << QRect(240, 360, 2175, 255) << false;
    QTest::newRow("albumBox") << "QLineEdit"
                              << "albumFrame" << catalogue + QStringLiteral("/subject/1419363/")
                              << QRect(240, 720, 6255, 375) << true;
    QTest::newRow("downloadButton") << "QPushButton"
                                    << "albumFrame"
                                    << "开始下载" << QRect(240, 1200, 1575, 495) << false;
    QTest::newRow("browserFrame") << "QGroupBox"
                                  << "MainWindow"
                                  << " 2. 下载加红心曲目 " << QRect(120, 2160, 6615, 3375) << true;
    QTest::newRow("browserView") << "QWebEngineView"
                                 << "browserFrame"
                                 << "" << QRect(120, 360, 6375, 2895) << false;
    QTest::newRow("statusLine") << "QLabel"
                                << "MainWindow"
                                << "准备就绪 ... " << QRect(120, 5640, 12375, 255) << true;
    // The left edge of 8760 twips lies beyond the first window width of 6825, so both lists start
    // out of sight and come in only when the window is enlarged.
    QTest::newRow("progressList") << "QListWidget"
                                  << "MainWindow"
                                  << "0 items" << QRect(8760, 240, 4455, 5280) << false;
    QTest::newRow("albumQueue") << "QListWidget"
                                << "MainWindow"
                                << "0 items" << QRect(8760, 5760, 4455, 2220) << false;
}

void TestMainWindow::controls()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, text);
    QFETCH(QRect, twips);
    QFETCH(bool, songTi);

    const QString name = QString::fromLatin1(QTest::currentDataTag());
    auto *widget = m_form->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    // Compares the class the meta-object reports, not just the ancestry: a subclass with its own
    // Q_OBJECT would have a different name and fail here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parentWidget());
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(textOf(widget), text);
    // Geometry is read without showing the window, so the layout has to be in place once the
    // constructor is done.
    QCOMPARE(widget->geometry(), twipsRect(twips.x(), twips.y(), twips.width(), twips.height()));

    const QFont font = widget->font();
    if (songTi) {
        QCOMPARE(font.family(), QStringLiteral("宋体"));
        QCOMPARE(font.pointSizeF(), 10.5);
        QCOMPARE(font.weight(), QFont::Normal);
        QVERIFY(!font.italic());
    } else {
        // Not passed down from a frame.
        QCOMPARE(font.family(), QApplication::font().family());
        QCOMPARE(font.pointSizeF(), QApplication::font().pointSizeF());
    }
}

void TestMainWindow::window()
{
    QCOMPARE(m_form->windowTitle(), QStringLiteral("青枫音乐|青枫电台 下载工具"));
    QCOMPARE(m_form->caption(), m_form->windowTitle());
    QCOMPARE(m_form->size(), QSize(px(6825), py(5970)));
    // Different limits mean the user can resize the window.
    QVERIFY(m_form->minimumSize() != m_form->maximumSize());
    // 13215 is the right edge of the lists, 8760 + 4455 twips.
    QVERIFY(m_form->maximumWidth() > px(13215)); // wide enough to reveal the lists

    const QIcon icon = m_form->windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.availableSizes().contains(QSize(64, 64)));
    // The size is checked before the colours because the counts below are meant for 64 by 64, that
    // is 4096 pixels, and an icon may return a smaller pixmap than asked for.
    const QImage image = icon.pixmap(64, 64).toImage();
    QCOMPARE(image.size(), QSize(64, 64));
    // Drawn, not blank: an orange tile with white in it.
    QVERIFY(
        countPixels(image, image.rect(), [](QColor c) { return c.red() > 200 && c.blue() < 80; })
        > 500);
    QVERIFY(countPixels(image, image.rect(), [](QColor c) { return c == QColor(Qt::white); })
            > 200);

    QCOMPARE(m_form->userName(), QString());
    m_form->setUserName(QStringLiteral("小明"));
    QCOMPARE(m_form->userName(), QStringLiteral("小明"));
    QCOMPARE(m_form->lineCount(), 0);
    QCOMPARE(m_form->session.albumQueue.count(), 0);
    QVERIFY(m_form->downloadButton->isEnabled());
    QCOMPARE(m_form->frames[0]->objectName(), QStringLiteral("albumFrame"));
    QCOMPARE(m_form->frames[1]->objectName(), QStringLiteral("browserFrame"));
}

void TestMainWindow::colours()
{
    // 13500 twips is a little more than the 13215 where the lists end, so the whole width of the
    // form is on show.
    m_form->resize(px(13500), py(8200));
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));

    // Frame captions: orange ink in the title strip, none in the children.
    for (QGroupBox *frame : m_form->frames) {
        const QImage image = frame->grab().toImage();
        // The strip is 300 twips high, while the first children of both frames start at 360, so
        // ink found here can only be the caption's.
        const QRect titleStrip(0, 0, image.width() / 2, py(300));
        QVERIFY2(countPixels(image, titleStrip, isOrangeInk) > 20, qPrintable(frame->objectName()));
    }
    const QImage frame0 = m_form->frames[0]->grab().toImage();
    // The label's geometry is relative to the frame, and so is the grabbed image, so the rectangle
    // can be used on it as it is.
    const QRect label = m_form->albumBoxLabel->geometry();
    QVERIFY(countPixels(frame0, label, isGreyInk) > 20);
    QCOMPARE(countPixels(frame0, label, isOrangeInk), 0);
    QCOMPARE(m_form->albumBoxLabel->palette().color(QPalette::WindowText),
             QApplication::palette(m_form->albumBoxLabel).color(QPalette::WindowText));

    // Status line in red.
    QCOMPARE(m_form->statusLine->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    const QImage status = m_form->statusLine->grab().toImage();
    QVERIFY(countPixels(status, status.rect(), isRedInk) > 20);
    // No dark grey pixel at all: the text is drawn in red alone and not partly in the default
    // colour.
    QCOMPARE(countPixels(status, status.rect(), isGreyInk), 0);

    // Start button background.
    const QImage button = m_form->downloadButton->grab().toImage();
    // Both points lie a few pixels inside the edge and away from the centred caption, since an
    // exact colour match would fail on a border or on blended text.
    QCOMPARE(button.pixelColor(6, button.height() / 2), QColor(255, 224, 192));
    QCOMPARE(button.pixelColor(button.width() - 7, 6), QColor(255, 224, 192));
}

void TestMainWindow::windowPortOnEmptyListsIsHarmless()
{
    // No line was appended in this window, so the key belongs to nothing and must be ignored.
    m_form->replaceLine(1, QStringLiteral("x"));
    m_form->selectLastLine();
    m_form->clearLines();
    Workflows::AlbumQueue &queue = m_form->session.albumQueue;
    queue.removeFirst();
    QCOMPARE(m_form->lineCount(), 0);
    QCOMPARE(queue.count(), 0);
    // An empty queue answers with an empty string, which is how a caller can tell that there is
    // nothing left.
    QCOMPARE(queue.first(), QString());
}

void TestMainWindow::windowPortLines()
{
    QListWidget *list = m_form->progressList;
    // The returned key stands for the line itself and stays valid while other lines are added,
    // until the lines are cleared.
    const int first = m_form->appendLine(QStringLiteral("一"));
    const int second = m_form->appendLine(QStringLiteral("二"));
    const int third = m_form->appendLine(QStringLiteral("三"));
    QCOMPARE(m_form->lineCount(), 3);

    // A routine rewrites its own line after others were appended.
    m_form->replaceLine(second, QStringLiteral("二 完成"));
    m_form->replaceLine(first, QStringLiteral("一 完成"));
    // Polled, because the list widget may show a change later than lineCount reports it.
    QTRY_COMPARE(
        listItems(list),
        (QStringList{QStringLiteral("一 完成"), QStringLiteral("二 完成"), QStringLiteral("三")}));

    m_form->replaceLine(third, QStringLiteral("三 完成"));
    QTRY_COMPARE(listItems(list).last(), QStringLiteral("三 完成"));

    m_form->selectLastLine();
    QTRY_COMPARE(list->currentRow(), 2);

    // After a clear, the old keys reach nothing, not even the new lines.
    m_form->clearLines();
    QCOMPARE(m_form->lineCount(), 0);
    const int fresh = m_form->appendLine(QStringLiteral("四"));
    // Keys must not start over after a clear; otherwise a routine still holding an old key would
    // overwrite a line that is not its own.
    QVERIFY(fresh != first && fresh != second);
    m_form->replaceLine(first, QStringLiteral("错"));
    m_form->replaceLine(second, QStringLiteral("错"));
    QTRY_COMPARE(listItems(list), QStringList{QStringLiteral("四")});
    m_form->replaceLine(fresh, QStringLiteral("四 完成"));
    QTRY_COMPARE(listItems(list), QStringList{QStringLiteral("四 完成")});
}

void TestMainWindow::windowPortAlbumQueueAndBox()
{
    Workflows::AlbumQueue &queue = m_form->session.albumQueue;
    queue.append(QStringLiteral("1419363"));
    queue.append(QStringLiteral("27"));
    QCOMPARE(queue.count(), 2);
    // The queue has the count at once, the widget may need a turn of the event loop.
    QTRY_COMPARE(m_form->albumQueue->count(), 2);
    QCOMPARE(queue.first(), QStringLiteral("1419363"));
    queue.removeFirst();
    QCOMPARE(queue.first(), QStringLiteral("27"));
    queue.removeFirst();
    QCOMPARE(queue.first(), QString());
    // One removal more than there are entries: the count must stay at 0 and not go below it.
    queue.removeFirst();
    QCOMPARE(queue.count(), 0);
    QTRY_COMPARE(m_form->albumQueue->count(), 0);

    // Taken and added in one burst: the queue answers at once, the list follows.
    queue.append(QStringLiteral("1"));
    queue.append(QStringLiteral("2"));
    queue.removeFirst();
    queue.append(QStringLiteral("3"));
    // 1 and 2 are added, 1 is taken and 3 is added, which leaves 2 and 3. The list must arrive at
    // the same two, in that order, although it may not have shown the steps between.
    QCOMPARE(queue.first(), QStringLiteral("2"));
    QCOMPARE(queue.count(), 2);
    QTRY_COMPARE(m_form->albumQueue->count(), 2);
    QCOMPARE(m_form->albumQueue->item(0)->text(), QStringLiteral("2"));
    QCOMPARE(m_form->albumQueue->item(1)->text(), QStringLiteral("3"));

    m_form->setStatus(QStringLiteral("正在下载"));
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("正在下载"));
}

// Titles and IDs from the service show with their control and bidi
// characters written out, and as text, not markup; the queue still hands the
// workflows each ID as it came.
void TestMainWindow::serviceTextsShownAsData()
{
    // Holds an escape sequence, a bell, a line break, a right-to-left override and a control
    // character above 0x7f, so both the low and the high control range are covered.
    const QString hostile = QStringLiteral("晨\x1b]0;x\x07光\r\n") + QChar(0x202e) + QChar(0x9b);
    const QString shown = QStringLiteral("晨\\x1b]0;x\\x07光\\x0d\\x0a\\u202e\\x9b");
    m_form->setStatus(QStringLiteral("正在下载曲目:  ") + hostile);
    const int key = m_form->appendLine(QStringLiteral("DownLoading: ") + hostile);
    m_form->appendLine(hostile);
    // Replacing a line must escape its text just as appending does; the first line takes this way,
    // the second only the append.
    m_form->replaceLine(key, hostile + QStringLiteral("... ... 100%"));
    const QString id = QStringLiteral("14") + QChar(0x202e) + QStringLiteral("19");
    m_form->session.albumQueue.append(id);
    QTRY_COMPARE(listItems(m_form->progressList),
                 (QStringList{shown + QStringLiteral("... ... 100%"), shown}));
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("正在下载曲目:  ") + shown);
    QTRY_COMPARE(listItems(m_form->albumQueue), QStringList{QStringLiteral("14\\u202e19")});
    // Escaping is for display only. A written-out ID would name another album when the workflows
    // ask the service for it.
    QCOMPARE(m_form->session.albumQueue.first(), id);

    // Markup that would draw nothing as rich text draws its characters.
    m_form->setStatus(QStringLiteral("<b></b>"));
    QTRY_COMPARE(m_form->statusLine->text(), QStringLiteral("<b></b>"));
    const QImage status = m_form->statusLine->grab().toImage();
    // Taken as rich text, the empty bold element would leave the label without any ink, so red
    // pixels show that the characters themselves were drawn.
    QVERIFY(countPixels(status, status.rect(), isRedInk) > 20);
}

void TestMainWindow::repaintsShowWrittenTextsInOrder()
{
    m_form->resize(px(13500), py(8200)); // the progress list shows
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));

    // Starts with the text already there, because the first paint recorded may still show it.
    QStringList statusWritten{m_form->statusLine->text()};
    const QString start = QStringLiteral("DownLoading: 晨光序曲... ...");
    QStringList lineWritten{start};
    const int key = m_form->appendLine(start);
    const int row = m_form->lineCount() - 1;
    PaintLog status(m_form->statusLine, [this] { return m_form->statusLine->text(); });
    // Watches the viewport, where the list paints its rows. The row may have no item yet when a
    // paint comes, which is recorded as an empty string.
    PaintLog line(m_form->progressList->viewport(), [this, row] {
        const QListWidgetItem *item = m_form->progressList->item(row);
        return item ? item->text() : QString();
    });

    // As a transfer reports: one text at every percent, events between them.
    for (int percent = 0; percent <= 100; ++percent) {
        statusWritten << QStringLiteral("正在下载曲目:  晨光序曲... %1%").arg(percent);
        m_form->setStatus(statusWritten.last());
        lineWritten << start + QStringLiteral(" %1%").arg(percent);
        m_form->replaceLine(key, lineWritten.last());
        // What the workflows read is the latest state, at once.
        QCOMPARE(m_form->statusLine->text(), statusWritten.last());
        QCOMPARE(m_form->lineCount(), row + 1);
        // Lets the event loop run so that paints can happen between the writes. Several writes may
        // still share one paint, so the check below asks for the right order and not for each
        // text.
        QTest::qWait(2);
    }
    statusWritten << QStringLiteral("专辑《青枫 晨曦集 Vol1》下载完毕");
    m_form->setStatus(statusWritten.last());
    lineWritten << QStringLiteral("晨光序曲... ... 100%");
    m_form->replaceLine(key, lineWritten.last());

    // When the pass is over, the last texts written are the ones on screen.
    QTRY_VERIFY(!status.painted.isEmpty() && status.painted.last() == statusWritten.last());
    QTRY_VERIFY(!line.painted.isEmpty() && line.painted.last() == lineWritten.last());
    // An empty string was never written, so leaving it in would make inWrittenOrder fail.
    line.painted.removeAll(QString()); // painted before the line was in the list
    QVERIFY2(inWrittenOrder(status.painted, statusWritten),
             qPrintable(status.painted.join(QLatin1Char('|'))));
    QVERIFY2(inWrittenOrder(line.painted, lineWritten),
             qPrintable(line.painted.join(QLatin1Char('|'))));
    QCOMPARE(m_form->statusLine->text(), statusWritten.last());
    QCOMPARE(m_form->progressList->item(row)->text(), lineWritten.last());
}

// The rows vary where the kept line stands and what went before it: nothing, seven other lines,
// seven lines cleared straight after being appended, or seven cleared once the list had shown
// them.
void TestMainWindow::replacedLineAfterThousandOthers_data()
{
    QTest::addColumn<int>("linesBefore");
    QTest::addColumn<bool>("clearFirst");
    QTest::addColumn<bool>("shownBeforeClear");
    QTest::newRow("first line") << 0 << false << false;
    QTest::newRow("after other lines") << 7 << false << false;
    QTest::newRow("first line after a clear") << 7 << true << false;
    QTest::newRow("first line after the shown lines were cleared") << 7 << true << true;
}

void TestMainWindow::replacedLineAfterThousandOthers()
{
    QFETCH(int, linesBefore);
    QFETCH(bool, clearFirst);
    QFETCH(bool, shownBeforeClear);
    m_form->resize(px(13500), py(8200));
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));

    QList<int> oldKeys;
    QStringList expected;
    for (int i = 0; i < linesBefore; ++i) {
        oldKeys << m_form->appendLine(QStringLiteral("旧 %1").arg(i));
        expected << QStringLiteral("旧 %1").arg(i);
    }
    // Makes sure the old lines have reached the widget, so that the clear has to remove real items
    // and not only lines still waiting to be shown.
    if (shownBeforeClear)
        QTRY_COMPARE(m_form->progressList->count(), linesBefore);
    if (clearFirst) {
        m_form->clearLines();
        expected.clear();
    }
    const QString mine = QStringLiteral("DownLoading: 问... ...");
    const int key = m_form->appendLine(mine);
    expected << QStringLiteral("问... ... 100%");
    // The kept key must outlast a thousand appends, replacements and selections made without
    // returning to the event loop. That gives 1008 lines with seven others before it, and 1001
    // after a clear or without any.
    for (int i = 0; i < 1000; ++i) {
        const QString other = QStringLiteral("DownLoading: 歌 %1... ...").arg(i);
        const int otherKey = m_form->appendLine(other);
        m_form->replaceLine(otherKey, other + QStringLiteral(" 50%"));
        m_form->selectLastLine();
        expected << other + QStringLiteral(" 50%");
    }
    // Two replacements in a row on the same line; only the second text is expected to remain.
    m_form->replaceLine(key, mine + QStringLiteral(" 重试 1"));
    m_form->replaceLine(key, QStringLiteral("问... ... 100%"));
    // Keys from before a clear reach nothing, not even the lines now in their rows.
    if (clearFirst) {
        // If keys were row numbers, these would be 0 to 6 and would overwrite the new lines now in
        // those rows.
        for (int old : std::as_const(oldKeys))
            m_form->replaceLine(old, QStringLiteral("错"));
    }

    QCOMPARE(m_form->lineCount(), expected.size());

    QListWidget *list = m_form->progressList;
    QTRY_COMPARE(listItems(list), expected);
    // The last line ends up current and in view.
    QTRY_COMPARE(list->currentRow(), list->count() - 1);
    // Being current does not by itself mean being visible, so the item's rectangle is checked
    // against the viewport as well.
    QTRY_VERIFY(
        list->viewport()->rect().contains(list->visualItemRect(list->item(list->count() - 1))));
}

void TestMainWindow::boxes()
{
    m_form->show();
    // In place before the first box, since each show call returns only after its box is answered.
    BoxCloser closer;
    m_form->showInformation(QStringLiteral("下载完成!"));
    m_form->showError(Common::AppError(Common::NetworkError, QStringLiteral("网络不通")), false);

    QCOMPARE(closer.seen.size(), 2);
    const BoxSeen &info = closer.seen.at(0);
    QCOMPARE(info.title, m_form->caption());
    QCOMPARE(info.text, QStringLiteral("下载完成!"));
    QCOMPARE(info.icon, QMessageBox::Information);
    QCOMPARE(info.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    const BoxSeen &error = closer.seen.at(1);
    QCOMPARE(error.title, m_form->caption());
    QCOMPARE(error.text, QStringLiteral("错误 1001: 网络不通"));
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(error.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // No download ran, so none stopped: the line says what it said.
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("准备就绪 ... "));
    // The controls held off while a box showed are usable again.
    QVERIFY(m_form->downloadButton->isEnabled());
    QVERIFY(m_form->albumBox->isEnabled());
}

void TestMainWindow::startPageRequested()
{
    BoxCloser closer;
    m_form->openStartPage();
    // The load runs on after openStartPage returns, so both the request at the server and the
    // address in the view are waited for.
    QTRY_VERIFY_WITH_TIMEOUT(m_start.requestCount(QStringLiteral("/start")) >= 1, loadTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->browserView->url(), QUrl(m_settings.startPageUrl),
                              loadTimeoutMs);
    QCOMPARE(closer.seen.size(), 0);
}

void TestMainWindow::failedPageLoadShownOnStatusLine()
{
    // An address nobody listens on.
    FakeService::Server gone;
    // Listening first yields an address with a real port; closing the server afterwards makes a
    // connection to it fail. The address is read while the server still listens.
    QVERIFY(gone.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    const QString address = gone.base() + QStringLiteral("/mine?type=liked");
    gone.close();
    BoxCloser closer;
    m_form->browser.navigate(address);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLine->text(),
                              QStringLiteral("页面加载失败: ") + address, loadTimeoutMs);
    QCOMPARE(closer.seen.size(), 0);
}

void TestMainWindow::startupCreatesLikedFolder_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("first start") << false;
    QTest::newRow("folder and a file already there") << true;
}

void TestMainWindow::startupCreatesLikedFolder()
{
    QFETCH(bool, existing);
    const QString liked = Common::likedFolder(m_dir->path());
    // Stands for a song saved by an earlier run; start-up must leave its content untouched.
    const QString song = liked + QStringLiteral("/歌手 - 歌.mp3");
    if (existing) {
        QVERIFY(QDir().mkdir(liked));
        QFile file(song);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ID3 already saved");
    }

    BoxCloser closer;
    m_form->openStartPage();
    // Checked without waiting: the folder has to exist by the time openStartPage returns, whatever
    // the page load is still doing.
    QCOMPARE(closer.seen.size(), 0);
    QVERIFY(QFileInfo(liked).isDir());
    if (existing) {
        QFile file(song);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("ID3 already saved"));
    }
    // One entry when the song was there before, none on a first start, so start-up puts nothing of
    // its own into the folder.
    QCOMPARE(QDir(liked).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(),
             existing ? 1 : 0);
}

void TestMainWindow::unusableAppFolderShowsErrorAndWindowStays()
{
    // A path below a regular file: no folder can be made there, not even by root.
    const QString appFolder = m_dir->filePath(QStringLiteral("afile"));
    {
        // The inner scope closes the file before the window is built on its path.
        QFile file(appFolder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    makeForm(appFolder);
    m_form->show();

    BoxCloser closer;
    m_form->openStartPage();
    QCOMPARE(closer.seen.size(), 1);
    const BoxSeen &error = closer.seen.constFirst();
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(error.title, m_form->caption());
    // Only the number and its prefix are fixed; the rest of the message is left open.
    QVERIFY2(error.text.startsWith(QStringLiteral("错误 %1: ").arg(int(Common::FolderNotCreated))),
             qPrintable(error.text));

    QVERIFY(m_form->isVisible());
    QVERIFY(!m_form->shutdown.requested());
    QVERIFY(m_form->downloadButton->isEnabled());
    // No download was stopped by it.
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("准备就绪 ... "));
    QVERIFY(QFileInfo(appFolder).isFile());
    // The start page was asked for all the same.
    QTRY_VERIFY_WITH_TIMEOUT(m_start.requestCount(QStringLiteral("/start")) >= 1, loadTimeoutMs);
}

void TestMainWindow::closeRaisesShutdown()
{
    m_form->show();
    // Connected before the close, since the signal comes while close() runs, and it must come
    // exactly once.
    QSignalSpy raised(&m_form->shutdown, &Common::Shutdown::requestedNow);
    QVERIFY(m_form->close());
    QCOMPARE(raised.count(), 1);
    QVERIFY(m_form->shutdown.requested());
    QVERIFY(!m_form->isVisible());
    // The transport refers to the window's own shutdown object, not to another one, so closing the
    // window reaches transfers too.
    QCOMPARE(m_form->context.transport.shutdown, &m_form->shutdown);

    // Handlers still unwinding after the close show no more boxes.
    BoxCloser closer;
    m_form->showInformation(QStringLiteral("下载完成!"));
    m_form->showError(Common::AppError(Common::NetworkError, QStringLiteral("x")), false);
    QCOMPARE(closer.seen.size(), 0);
}

void TestMainWindow::closeWhileBoxShownEndsTheWait_data()
{
    QTest::addColumn<bool>("error");
    QTest::newRow("information") << false;
    QTest::newRow("error") << true;
}

void TestMainWindow::closeWhileBoxShownEndsTheWait()
{
    QFETCH(bool, error);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    QSignalSpy raised(&m_form->shutdown, &Common::Shutdown::requestedNow);

    // The close comes the way the window manager's does; should it be lost, the
    // box is answered later so that the call still returns.
    bool controlsOffBehindBox = false;
    // Set only if the box had to be answered by hand, which would mean that the close did not end
    // the wait.
    bool answeredLate = false;
    QTimer closer;
    int ticks = 0;
    // Runs inside the event loop of the show call further down. Ticks without a box return early
    // and are not counted, so tick 1 is the first with the box on screen.
    connect(&closer, &QTimer::timeout, this, [&] {
        QMessageBox *box = shownBox();
        if (!box)
            return;
        if (++ticks == 1) {
            // Has to be read before the close, while the box still holds the controls off.
            controlsOffBehindBox
                = !m_form->downloadButton->isEnabled() && !m_form->albumBox->isEnabled();
            // Goes through the QWindow, so the close arrives as a window system event and not as a
            // direct call on the widget.
            m_form->windowHandle()->close();
        } else if (ticks == 100) {
            // Reached about two seconds after the first counted tick, at 20 ms each.
            answeredLate = true;
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    if (error)
        m_form->showError(Common::AppError(Common::NetworkError, QStringLiteral("网络不通")),
                          false);
    else
        m_form->showInformation(QStringLiteral("加心音乐下载完毕! "));

    QVERIFY(!answeredLate);
    QCOMPARE(raised.count(), 1);
    QVERIFY(!m_form->isVisible());
    QCOMPARE(shownBox(), nullptr);
    // The box was still modal for the user.
    QVERIFY(controlsOffBehindBox);
}

void TestMainWindow::downloadButtonEnabledAfterClick()
{
    // Every service request fails; whatever the download makes of that, the
    // button must be usable again once the click is over.
    m_service.routePrefix(QStringLiteral("/"), [](const Request &) {
        return Response::html("<html><body>gone</body></html>", 404);
    });
    m_form->show();
    BoxCloser closer;
    // The pass goes on after click() returns, so its end is awaited through the signal. The wait
    // needs an emission that comes after it has started.
    QSignalSpy ended(&m_form->session, &Workflows::Session::passEnded);
    m_form->downloadButton->click();
    QVERIFY(ended.wait(loadTimeoutMs));
    QVERIFY(m_form->downloadButton->isEnabled());
    QVERIFY(!m_form->stopButton->isEnabled());
    QVERIFY(m_form->isVisible());
    // The playlist could not be had: the download stopped, and the line says so behind the box.
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(m_form->statusLine->text(), QStringLiteral("下载已停止."));
}

void TestMainWindow::enlargedAndShrunk()
{
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    const QSize first = m_form->size();
    // Kept to check later that shrinking back leaves no rounding or drift behind.
    const QRect browserFirst = m_form->browserView->geometry();
    QVERIFY(m_form->progressList->geometry().left() >= first.width());

    // Enlarged: the browser grows both ways, the lists come in beside it under their names.
    m_form->resize(first.width() + 600, first.height() + 300);
    QTRY_COMPARE(m_form->size(), QSize(first.width() + 600, first.height() + 300));
    const QRect client = m_form->rect();
    QVERIFY(m_form->browserView->width() > browserFirst.width());
    // The browser takes the whole extra height, while the extra width is shared with the lists;
    // that is why the width is only required to grow.
    QCOMPARE(m_form->browserView->height(), browserFirst.height() + 300);
    const QRect frame1 = m_form->frames[1]->geometry();
    for (QWidget *widget :
         {static_cast<QWidget *>(m_form->progressList), static_cast<QWidget *>(m_form->albumQueue),
          static_cast<QWidget *>(m_form->progressListCaption),
          static_cast<QWidget *>(m_form->albumQueueCaption)}) {
        QVERIFY2(client.contains(widget->geometry()), widget->objectName().toLatin1());
        QVERIFY2(widget->isVisible(), widget->objectName().toLatin1());
        QVERIFY(widget->geometry().left() > frame1.right());
    }
    QVERIFY(m_form->progressList->width() > 200);
    QVERIFY(!m_form->progressList->geometry().intersects(m_form->albumQueue->geometry()));
    QVERIFY(m_form->progressListCaption->geometry().bottom()
            < m_form->progressList->geometry().top());
    QVERIFY(m_form->albumQueueCaption->geometry().bottom() < m_form->albumQueue->geometry().top());
    QCOMPARE(m_form->progressListCaption->text(), m_form->progressList->accessibleName());
    QCOMPARE(m_form->albumQueueCaption->text(), m_form->albumQueue->accessibleName());
    QVERIFY(client.contains(m_form->statusLine->geometry().topLeft()));
    // Only the top left corner and the bottom edge are held to the window; the line's right edge
    // is not checked.
    QVERIFY(m_form->statusLine->geometry().bottom() <= client.bottom());

    // Back to the first size: every control where it first was.
    m_form->resize(first);
    QTRY_COMPARE(m_form->size(), first);
    QCOMPARE(m_form->browserView->geometry(), browserFirst);
    QVERIFY(m_form->progressList->geometry().left() >= first.width());

    // Shrunk as far as it goes: the album frame and the status line stay whole.
    m_form->resize(50, 50);
    QTRY_COMPARE(m_form->size(), m_form->minimumSize());
    QVERIFY(m_form->rect().contains(m_form->frames[0]->geometry()));
    const QRect status = m_form->statusLine->geometry();
    QVERIFY(status.top() > m_form->frames[1]->geometry().bottom());
    // Asks for room for one line of text, not for the label's full height.
    QVERIFY(status.top() + m_form->statusLine->fontMetrics().height() <= m_form->height());
    QVERIFY(m_form->browserView->height() > 50);
}

void TestMainWindow::accessibleNames()
{
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    // Looks at whatever can be reached with the Tab key, so a control added later without a name
    // fails here too. The browser view itself is included, only the widgets inside it are left
    // out.
    const QList<QWidget *> widgets = m_form->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // The page's own controls are the page's business.
        if (m_form->browserView->isAncestorOf(widget) || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible);
        QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                 widget->objectName().toLatin1());
    }
    // The album box by its label, not by its frame's caption.
    QCOMPARE(m_form->albumBoxLabel->buddy(), m_form->albumBox);
    QCOMPARE(QAccessible::queryAccessibleInterface(m_form->albumBox)->text(QAccessible::Name),
             m_form->albumBoxLabel->text());
    QCOMPARE(QAccessible::queryAccessibleInterface(m_form->progressList)->text(QAccessible::Name),
             QStringLiteral("下载进度"));
    QCOMPARE(QAccessible::queryAccessibleInterface(m_form->albumQueue)->text(QAccessible::Name),
             QStringLiteral("专辑队列"));
    // "更改..." alone does not say what it changes.
    QCOMPARE(QAccessible::queryAccessibleInterface(m_form->folderButton)->text(QAccessible::Name),
             QStringLiteral("更改保存位置"));
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(m_form->statusLine);
    QCOMPARE(status->role(), QAccessible::StatusBar);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("状态"));
    // The name stays 状态 and the changing text is exposed as the value, so a screen reader can tell
    // the two apart.
    m_form->setStatus(QStringLiteral("正在下载曲目:  一..."));
    QCOMPARE(status->text(QAccessible::Value), QStringLiteral("正在下载曲目:  一..."));
}

void TestMainWindow::tabOrder()
{
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    // The stop button takes part only while enabled; here it is, as during a pass.
    m_form->stopButton->setEnabled(true);
    const QList<QWidget *> expected{m_form->albumBox, m_form->downloadButton, m_form->stopButton,
                                    m_form->folderButton, m_form->browserView};
    QList<QWidget *> chain;
    QWidget *widget = m_form->albumBox;
    // The focus chain is a ring through the window's widgets, including ones that take no focus,
    // so the walk keeps only the expected controls and ends when it is back at the album box.
    do {
        if (expected.contains(widget) && !chain.contains(widget))
            chain << widget;
        widget = widget->nextInFocusChain();
    } while (widget != m_form->albumBox);
    QCOMPARE(chain, expected);
}

void TestMainWindow::prepareEnvironment_data()
{
    QTest::addColumn<bool>("setBefore");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("expected");

    // Never switched off by the program, as root neither (it refuses to start then).
    QTest::newRow("unset") << false << QByteArray() << QByteArray();
    QTest::newRow("user kept the sandbox") << true << QByteArray("0") << QByteArray("0");
}

void TestMainWindow::prepareEnvironment()
{
    QFETCH(bool, setBefore);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, expected);

    const QByteArray name("QTWEBENGINE_DISABLE_SANDBOX");
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for an empty one.
    const bool wasSet = qEnvironmentVariableIsSet(name.constData());
    const QByteArray saved = qgetenv(name.constData());

    if (setBefore)
        qputenv(name.constData(), before);
    else
        qunsetenv(name.constData());
    Browser::prepareEnvironment();
    const QByteArray after = qgetenv(name.constData());
    const bool setAfter = qEnvironmentVariableIsSet(name.constData());

    // Restored before the comparisons, since a failed QCOMPARE returns from the function at once
    // and would leave the changed variable to later tests.
    if (wasSet)
        qputenv(name.constData(), saved);
    else
        qunsetenv(name.constData());

    QCOMPARE(after, expected);
    // For the unset row this is false, so the variable must still be absent and not merely empty;
    // for the other row it is true.
    QCOMPARE(setAfter, setBefore || !expected.isEmpty());
}

QINGFENG_WEB_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
