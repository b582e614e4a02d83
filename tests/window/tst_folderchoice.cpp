// Choosing where songs go in the window: the choice shows, holds for later
// runs, and a folder that cannot take files is refused when chosen.

#include "messageboxes.h"
#include "service/networkmanager.h"
#include "webtestmain.h"

#include "browser/cookiebridge.h"
#include "common/folders.h"
#include "window/folderchoice.h"
#include "window/mainwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>

namespace {

QFileDialog *shownFolderDialog()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *dialog = qobject_cast<QFileDialog *>(window);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace

class TestFolderChoice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialogOpensModeless();
    void closeEndsTheDialog();
    void chosenFolderKeptForLaterRuns();
    void unwritableFolderRefused_data();
    void unwritableFolderRefused();
    void songTagsSetting_data();
    void songTagsSetting();
    void placeKeptAcrossRuns_data();
    void placeKeptAcrossRuns();
    void folderShownFromHome_data();
    void folderShownFromHome();

private:
    QTemporaryDir m_config;
    Common::Settings m_settings;
    QTemporaryDir *m_dir = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    Window::MainWindow *m_form = nullptr;
};

void TestFolderChoice::initTestCase()
{
    // The program's settings go here, not into the user's own.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    const QString nowhere = QStringLiteral("http://127.0.0.1:9");
    m_settings = Common::Settings{nowhere, nowhere, QStringLiteral("127.0.0.1:9"),
                                  nowhere + QStringLiteral("/start")};
}

void TestFolderChoice::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_profile = new QWebEngineProfile;
    m_manager = new Service::NetworkManager;
    m_manager->setCookieJar(new Browser::CookieBridge(m_settings, m_profile->cookieStore()));
    m_form = new Window::MainWindow(m_settings, m_profile, m_manager, m_dir->path());
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
}

void TestFolderChoice::cleanup()
{
    delete m_form;
    delete m_manager;
    delete m_profile;
    delete m_dir;
    m_form = nullptr;
    m_manager = nullptr;
    m_profile = nullptr;
    m_dir = nullptr;
    QFile::remove(m_config.filePath(QStringLiteral("qingfeng-downloader/qingfeng-downloader.ini")));
}

void TestFolderChoice::dialogOpensModeless()
{
    bool modeless = false;
    bool startedIn = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        QFileDialog *dialog = shownFolderDialog();
        if (!dialog)
            return;
        // A modal one would keep the window manager's close from the window.
        modeless = dialog->windowModality() == Qt::NonModal && !dialog->isModal();
        startedIn = dialog->directory().absolutePath() == m_dir->path();
        dialog->reject();
    });
    watch.start(20);
    m_form->folderButton->click();
    QVERIFY(modeless);
    QVERIFY(startedIn);
    // Cancelled: nothing changed, nothing kept.
    QCOMPARE(m_form->context.appFolder, m_dir->path());
    QCOMPARE(FolderChoice::kept(QStringLiteral("/fallback")), QStringLiteral("/fallback"));
    QVERIFY(m_form->folderButton->isEnabled());
}

void TestFolderChoice::closeEndsTheDialog()
{
    bool closed = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (closed || !shownFolderDialog())
            return;
        closed = true;
        m_form->close();
    });
    watch.start(20);
    // Returns only once the close has ended the dialog's wait.
    m_form->folderButton->click();
    watch.stop();
    QVERIFY(closed);
    QVERIFY(m_form->shutdown.requested());
    QCOMPARE(shownFolderDialog(), nullptr);
    QCOMPARE(m_form->context.appFolder, m_dir->path());
}

void TestFolderChoice::chosenFolderKeptForLaterRuns()
{
    const QString fallback = m_dir->path();
    QCOMPARE(FolderChoice::kept(fallback), fallback);
    QVERIFY(m_form->folderLabel->text().startsWith(QStringLiteral("保存到: ")));

    const QString chosen = m_dir->filePath(QStringLiteral("歌"));
    QVERIFY(QDir().mkdir(chosen));
    // As the dialog hands it on.
    m_form->chooseFolder(chosen);
    QCOMPARE(m_form->context.appFolder, chosen);
    QCOMPARE(m_form->folderLabel->toolTip(), chosen);
    QVERIFY(m_form->folderLabel->text().endsWith(QStringLiteral("/歌")));
    // Ready for the liked pass at once.
    QVERIFY(QFileInfo(Common::likedFolder(chosen)).isDir());
    // A later run starts with it; a folder gone since falls back.
    QCOMPARE(FolderChoice::kept(fallback), chosen);
    QVERIFY(QDir(chosen).removeRecursively());
    QCOMPARE(FolderChoice::kept(fallback), fallback);
}

void TestFolderChoice::unwritableFolderRefused_data()
{
    QTest::addColumn<QString>("folder");
    // Root writes anywhere the modes say no, so only places no file can go.
    QTest::newRow("a regular file") << QStringLiteral("afile");
    QTest::newRow("the kernel's process folder") << QStringLiteral("/proc");
}

void TestFolderChoice::unwritableFolderRefused()
{
    QFETCH(QString, folder);
    if (!folder.startsWith(QLatin1Char('/'))) {
        folder = m_dir->filePath(folder);
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(!FolderChoice::refusal(folder).isEmpty());

    QStringList boxes;
    BoxWatcher closer([&boxes](QMessageBox *box) {
        boxes << box->text();
        box->button(QMessageBox::Ok)->click();
    });
    // As the dialog hands it on.
    m_form->chooseFolder(folder);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.constFirst().startsWith(QStringLiteral("歌曲不能保存到 ") + folder),
             qPrintable(boxes.constFirst()));
    QCOMPARE(m_form->context.appFolder, m_dir->path());
    QCOMPARE(FolderChoice::kept(m_dir->path()), m_dir->path());
}

void TestFolderChoice::songTagsSetting_data()
{
    QTest::addColumn<bool>("notThisRun"); // --no-tags on the command line

    QTest::newRow("as kept") << false;
    QTest::newRow("--no-tags") << true;
}

void TestFolderChoice::songTagsSetting()
{
    QFETCH(bool, notThisRun);
    // Whole on the frame's top line, clear of the folder row below it.
    const QCheckBox *box = m_form->songTagsBox;
    QVERIFY(box->isVisible());
    QVERIFY(m_form->frames[0]->rect().contains(box->geometry()));
    QVERIFY(box->width() >= box->sizeHint().width());
    QVERIFY(!box->geometry().intersects(m_form->folderLabel->geometry()));
    QVERIFY(!box->geometry().intersects(m_form->folderButton->geometry()));
    // On until the user says otherwise.
    QVERIFY(FolderChoice::songTagsKept());
    m_form->setSongTags(FolderChoice::songTagsKept(), notThisRun);
    QCOMPARE(m_form->context.songTags, !notThisRun);
    QCOMPARE(m_form->songTagsBox->isChecked(), !notThisRun);
    // The command line's word is for this run only.
    QVERIFY(FolderChoice::songTagsKept());

    m_form->songTagsBox->click();
    QCOMPARE(m_form->context.songTags, notThisRun);
    QCOMPARE(FolderChoice::songTagsKept(), notThisRun);
    // A later run starts with what the box was left at.
    m_form->setSongTags(FolderChoice::songTagsKept(), false);
    QCOMPARE(m_form->songTagsBox->isChecked(), notThisRun);
    FolderChoice::keepSongTags(true);
}

void TestFolderChoice::folderShownFromHome_data()
{
    QTest::addColumn<QString>("underHome"); // appended to the home folder's path
    QTest::addColumn<QString>("shownUnderHome"); // what follows "~", or empty: shown in full
    QTest::newRow("home") << QString() << QString();
    QTest::newRow("a folder in it")
        << QStringLiteral("/Music/晚风") << QStringLiteral("/Music/晚风");
    QTest::newRow("a sibling whose name goes on") << QStringLiteral("2/x") << QString();
}

// The folder line speaks of the home folder as "~", and only of that folder.
void TestFolderChoice::folderShownFromHome()
{
    QFETCH(QString, underHome);
    QFETCH(QString, shownUnderHome);
    const QString home = QDir::homePath();
    QVERIFY(home.size() > 1);
    const QString folder = home + underHome;
    const bool inHome = underHome.isEmpty() || underHome.startsWith(QLatin1Char('/'));
    QCOMPARE(FolderChoice::shown(folder), inHome ? QStringLiteral("~") + shownUnderHome : folder);
    QCOMPARE(FolderChoice::shown(QStringLiteral("/srv/music")), QStringLiteral("/srv/music"));
}

void TestFolderChoice::placeKeptAcrossRuns_data()
{
    QTest::addColumn<QRect>("left"); // where the window was when it closed
    QTest::addColumn<QRect>("expected"); // where the next start puts it; empty: anywhere on screen
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect onScreen(room.topLeft() + QPoint(30, 20), QSize(520, 430));
    QTest::newRow("on the screen") << onScreen << onScreen;
    QTest::newRow("moved off the screen")
        << QRect(room.bottomRight() + QPoint(2000, 1500), QSize(520, 430))
        << QRect(room.bottomRight() - QPoint(519, 429), QSize(520, 430));
    QTest::newRow("larger than the screen now is")
        << QRect(room.topLeft() - QPoint(100, 100), room.size() * 2) << room;
}

// The window's size and place are kept with the folder choice when it closes
// and are where the next start puts it, whole on a screen that is there.
void TestFolderChoice::placeKeptAcrossRuns()
{
    QFETCH(QRect, left);
    QFETCH(QRect, expected);
    const QSize firstSize = m_form->size();
    m_form->keepPlaceAcrossRuns(); // nothing kept yet: the first size stays
    QCOMPARE(m_form->size(), firstSize);
    m_form->setGeometry(left);
    QVERIFY(m_form->close());
    QVERIFY(!FolderChoice::keptGeometry().isEmpty());

    Window::MainWindow next(m_settings, m_profile, m_manager, m_dir->path());
    next.keepPlaceAcrossRuns();
    QCOMPARE(next.geometry(), expected);
}

QINGFENG_WEB_TEST_MAIN(TestFolderChoice)
#include "tst_folderchoice.moc"
