#include "mainwindow.h"

#include "app/keptproxy.h"
#include "common/apperror.h"
#include "common/folders.h"
#include "common/handlerguard.h"
#include "common/progressline.h"
#include "folderchoice.h"
#include "localwait.h"
#include "proxydialog.h"
#include "workflows/albumdownload.h"
#include "workflows/harvestrules.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTranslator>
#include <QWebEngineView>

#include <memory>
#include <utility>

namespace Window {

namespace {

QFont songTiFont()
{
    QFont font(QStringLiteral("宋体"));
    font.setPointSizeF(10.5);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// A font set on a frame passes to its children; these keep the default one.
QFont defaultFont()
{
    QFont font = QApplication::font();
    font.setResolveMask(QFont::AllPropertiesResolved);
    return font;
}

// Return on a focused button presses it, as in a dialog (outside one Qt's
// buttons take Space only).
class ReturnPresses : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button || (key != Qt::Key_Return && key != Qt::Key_Enter))
            return false;
        if (button->isEnabled())
            button->click();
        return true;
    }
};

// A screen reader announces the status line as a status, under its name, and
// reads its text as the value.
class StatusLineAccessible : public QAccessibleWidget
{
public:
    explicit StatusLineAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::StatusBar)
    { }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value || t == QAccessible::Description)
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *statusLineFactory(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    if (label && label->property("qingfengStatusLine").toBool())
        return new StatusLineAccessible(label);
    return nullptr;
}

// Qt's own texts (the browser's context menu, the folder dialog) in the user's
// language, from the translations Qt ships; none found leaves them in English.
void installQtTranslations()
{
    static const bool installed = [] {
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        for (const char *name : {"qtbase", "qtwebengine"}) {
            auto *translator = new QTranslator(QCoreApplication::instance());
            if (translator->load(QLocale(), QString::fromLatin1(name), QStringLiteral("_"), folder))
                QCoreApplication::installTranslator(translator);
            else
                delete translator;
        }
        return true;
    }();
    Q_UNUSED(installed)
}

// What the browser shows once the liked pass is through, made here, not fetched.
// failures: what failed, counted (", 2 首下载失败"); empty when nothing did.
QString passCompletePage(const QString &radioHome, const QString &failures)
{
    // Never "all saved" when some were not.
    const QString saved = failures.isEmpty() ? QStringLiteral("所有加红心的曲目都已下载.")
                                             : failures.mid(2).toHtmlEscaped() + QLatin1Char('.');
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                          "<title>加心音乐下载完毕</title></head>"
                          "<body style=\"font-family: sans-serif; margin: 2em; color: #333\">"
                          "<h3 style=\"color: rgb(192, 64, 0)\">加心音乐下载完毕!</h3>"
                          "<p>%2</p>"
                          "<p><a href=\"%1\">返回青枫电台首页</a></p></body></html>")
        .arg(radioHome.toHtmlEscaped(), saved);
}

// The browser frame may shrink to this many twips below its first height.
constexpr int minimumHeightTwips = 5970 - 1800;

const QColor frameTitleColor(192, 64, 0);
const QColor statusColor(255, 0, 0);

} // namespace

QIcon makeWindowIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(236, 112, 24));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    QPainterPath heart;
    heart.moveTo(32, 54);
    heart.cubicTo(4, 36, 8, 12, 22, 12);
    heart.cubicTo(28, 12, 31, 16, 32, 20);
    heart.cubicTo(33, 16, 36, 12, 42, 12);
    heart.cubicTo(56, 12, 60, 36, 32, 54);
    p.setBrush(Qt::white);
    p.drawPath(heart);

    // An eighth note inside the heart.
    const QColor noteColor(192, 64, 0);
    p.setBrush(noteColor);
    p.save();
    p.translate(28, 39);
    p.rotate(-20);
    p.drawEllipse(QRectF(-5, -3.5, 10, 7));
    p.restore();
    p.setPen(QPen(noteColor, 2.5, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(32.2, 38), QPointF(32.2, 21));
    p.drawLine(QPointF(32.2, 22), QPointF(39, 28));
    p.end();

    QIcon icon;
    icon.addPixmap(pixmap);
    return icon;
}

MainWindow::MainWindow(const Common::Settings &settings, QWebEngineProfile *profile,
                       QNetworkAccessManager *manager, const QString &appFolder, QWidget *parent)
    : QWidget(parent),
      frames{new QGroupBox(this), new QGroupBox(this)},
      albumBoxLabel(new QLabel(frames[0])),
      albumBox(new QLineEdit(frames[0])),
      downloadButton(new QPushButton(frames[0])),
      stopButton(new QPushButton(frames[0])),
      folderLabel(new QLabel(frames[0])),
      folderButton(new QPushButton(frames[0])),
      proxyButton(new QPushButton(frames[0])),
      songTagsBox(new QCheckBox(frames[0])),
      progressLabel(new QLabel(frames[0])),
      openFolderButton(new QPushButton(frames[0])),
      browserView(new QWebEngineView(frames[1])),
      statusLine(new QLabel(this)),
      progressList(new QListWidget(this)),
      albumQueue(new QListWidget(this)),
      progressListCaption(new QLabel(this)),
      albumQueueCaption(new QLabel(this)),
      browser(browserView, profile, Workflows::likedListPagesPattern(settings)),
      session(settings, manager, *this, browser, appFolder),
      context(session.context),
      shutdown(session.shutdown),
      m_pageBoxes(new PageBoxBar(browserView, shutdown)),
      m_progress(*this, statusLine, progressList, albumQueue, &session.albumQueue),
      m_box(this, shutdown)
{
    installQtTranslations();
    browser.setShutdown(&shutdown);
    browser.setPageBoxes(m_pageBoxes);
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(Common::caption());
    setWindowIcon(makeWindowIcon());
    resize(twipsToPixelsX(6825), twipsToPixelsY(5970));
    // The album frame and the status line stay whole; the browser keeps a few lines.
    setMinimumSize(twipsToPixelsX(6825), twipsToPixelsY(minimumHeightTwips));

    nameControls();
    setInitialTexts(settings);
    styleControls();
    placeControls();
    connectControls();
    showFolder();
}

MainWindow::~MainWindow() = default;

int MainWindow::twipsToPixelsX(int twips) const
{
    return qRound(twips / 15.0 * logicalDpiX() / 96.0);
}

int MainWindow::twipsToPixelsY(int twips) const
{
    return qRound(twips / 15.0 * logicalDpiY() / 96.0);
}

void MainWindow::nameControls()
{
    frames[0]->setObjectName(QStringLiteral("albumFrame"));
    frames[1]->setObjectName(QStringLiteral("browserFrame"));
    albumBoxLabel->setObjectName(QStringLiteral("albumBoxLabel"));
    albumBox->setObjectName(QStringLiteral("albumBox"));
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    stopButton->setObjectName(QStringLiteral("stopButton"));
    folderLabel->setObjectName(QStringLiteral("folderLabel"));
    folderButton->setObjectName(QStringLiteral("folderButton"));
    proxyButton->setObjectName(QStringLiteral("proxyButton"));
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    progressListCaption->setObjectName(QStringLiteral("progressListCaption"));
    albumQueueCaption->setObjectName(QStringLiteral("albumQueueCaption"));
    browserView->setObjectName(QStringLiteral("browserView"));
    statusLine->setObjectName(QStringLiteral("statusLine"));
    progressList->setObjectName(QStringLiteral("progressList"));
    albumQueue->setObjectName(QStringLiteral("albumQueue"));

    // Names a screen reader gives; the album box takes its label's text as a buddy.
    // The status line's own interface must be there before anything asks for one.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(statusLineFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled)
    statusLine->setProperty("qingfengStatusLine", true);
    statusLine->setAccessibleName(QStringLiteral("状态"));
    albumBoxLabel->setBuddy(albumBox);
    progressList->setAccessibleName(QStringLiteral("下载进度"));
    albumQueue->setAccessibleName(QStringLiteral("专辑队列"));
    folderButton->setAccessibleName(QStringLiteral("更改保存位置"));
    songTagsBox->setObjectName(QStringLiteral("songTagsBox"));
    songTagsBox->setAccessibleName(QStringLiteral("写入标签、封面和播放列表"));
    songTagsBox->setToolTip(QStringLiteral("写入标签、封面和播放列表; 不选则按原样保存歌曲"));
    progressLabel->setAccessibleName(QStringLiteral("进度"));
    browserView->setAccessibleName(QStringLiteral("青枫电台网页"));
    setTabOrder(albumBox, downloadButton);
    setTabOrder(downloadButton, stopButton);
    setTabOrder(stopButton, openFolderButton);
    setTabOrder(openFolderButton, proxyButton);
    setTabOrder(proxyButton, folderButton);
    setTabOrder(folderButton, songTagsBox);
    setTabOrder(songTagsBox, browserView);
    setTabOrder(browserView, progressList);
    setTabOrder(progressList, albumQueue);
}

void MainWindow::setInitialTexts(const Common::Settings &settings)
{
    frames[0]->setTitle(QStringLiteral(" 1. 下载整张专辑 "));
    frames[1]->setTitle(QStringLiteral(" 2. 下载加红心曲目 "));
    albumBoxLabel->setText(QStringLiteral("请输入专辑地址或ID"));
    albumBox->setText(settings.catalogueBase + QStringLiteral("/subject/1419363/"));
    downloadButton->setText(QStringLiteral("开始下载"));
    stopButton->setText(QStringLiteral("停止"));
    stopButton->setEnabled(false);
    folderButton->setText(QStringLiteral("更改..."));
    proxyButton->setText(QStringLiteral("代理…"));
    songTagsBox->setText(QStringLiteral("标签和封面"));
    // Covers the frame's line behind it.
    songTagsBox->setAutoFillBackground(true);
    songTagsBox->setChecked(context.songTags);
    openFolderButton->setText(QStringLiteral("打开文件夹"));
    openFolderButton->hide();
    progressListCaption->setText(QStringLiteral("下载进度"));
    albumQueueCaption->setText(QStringLiteral("专辑队列"));
    statusLine->setText(QStringLiteral("准备就绪 ... "));
}

void MainWindow::styleControls()
{
    for (QGroupBox *frame : frames) {
        frame->setFont(songTiFont());
        // Only the caption is coloured; a palette would pass to the children. The
        // caption sits in the top line of the frame, left-aligned.
        frame->setStyleSheet(
            QStringLiteral(
                "QGroupBox { border: 1px solid rgb(180, 180, 180); border-radius: 2px;"
                " margin-top: 0.6em; }"
                "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                " left: 6px; color: rgb(%1, %2, %3); }")
                .arg(frameTitleColor.red())
                .arg(frameTitleColor.green())
                .arg(frameTitleColor.blue()));
    }
    albumBox->setFont(songTiFont());
    statusLine->setFont(songTiFont());
    albumBoxLabel->setFont(defaultFont());
    downloadButton->setFont(defaultFont());
    stopButton->setFont(defaultFont());
    for (QWidget *widget :
         {static_cast<QWidget *>(folderLabel), static_cast<QWidget *>(folderButton),
          static_cast<QWidget *>(songTagsBox), static_cast<QWidget *>(progressLabel),
          static_cast<QWidget *>(openFolderButton)})
        widget->setFont(defaultFont());
    progressLabel->setWordWrap(true);
    progressLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    browserView->setFont(defaultFont());

    QPalette statusPalette = statusLine->palette();
    statusPalette.setColor(QPalette::WindowText, statusColor);
    statusLine->setPalette(statusPalette);

    // A style sheet, so the colour shows under every widget style.
    // The focused button gets a frame twice as thick, in the captions' colour.
    const QString buttonStyle = QStringLiteral(
        "QPushButton { background-color: rgb(%1); border: 1px solid rgb(160, 120, 90);"
        " border-radius: 3px; }"
        "QPushButton:hover { border-color: rgb(192, 64, 0); }"
        "QPushButton:focus { border: 2px solid rgb(192, 64, 0); }"
        "QPushButton:pressed { background-color: rgb(240, 196, 152); }"
        "QPushButton:disabled { color: rgb(150, 140, 130); }");
    downloadButton->setStyleSheet(buttonStyle.arg(QStringLiteral("255, 224, 192")));
    for (QPushButton *button : {stopButton, folderButton, proxyButton, openFolderButton})
        button->setStyleSheet(buttonStyle.arg(QStringLiteral("240, 240, 240")));

    // Every line is one line of text high, so a long list is never measured line by line.
    progressList->setUniformItemSizes(true);
    albumQueue->setUniformItemSizes(true);
}

void MainWindow::connectControls()
{
    connect(downloadButton, &QPushButton::clicked, this, &MainWindow::downloadAlbum);
    connect(stopButton, &QPushButton::clicked, this, &MainWindow::stopPass);
    connect(folderButton, &QPushButton::clicked, this, &MainWindow::pickFolder);
    connect(proxyButton, &QPushButton::clicked, this, &MainWindow::chooseProxy);
    connect(songTagsBox, &QCheckBox::toggled, this, [this](bool on) {
        context.songTags = on;
        FolderChoice::keepSongTags(on);
    });
    connect(openFolderButton, &QPushButton::clicked, this, [this] {
        if (!m_savedIn.isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(m_savedIn));
    });
    // Twice a second is enough to read; the songs' own events come far more often.
    m_progressTimer.setInterval(500);
    connect(&m_progressTimer, &QTimer::timeout, this, &MainWindow::showProgress);
    // Enter in the album box starts, as a click on the start button does.
    connect(albumBox, &QLineEdit::returnPressed, this, [this] {
        if (downloadButton->isEnabled() && downloadButton->isVisibleTo(this))
            downloadButton->click();
    });
    auto *returnPresses = new ReturnPresses(this);
    downloadButton->installEventFilter(returnPresses);
    stopButton->installEventFilter(returnPresses);
    downloadButton->setDefault(true);
    // Esc anywhere in the window stops, while there is something to stop.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (stopButton->isEnabled())
            stopButton->click();
    });
    connect(&browser, &Browser::EmbeddedBrowser::pageComplete, this,
            [this](const QString &address) { session.pageLoaded(address); });
    connect(&session.scheduler, &Workflows::PassScheduler::passStarted, this,
            &MainWindow::passBeginning);
    connect(&session.scheduler, &Workflows::PassScheduler::stateChanged, this,
            &MainWindow::updateStopButton);
    connect(&session, &Workflows::Session::passEnded, this, &MainWindow::passFinished);
    connect(&session, &Workflows::Session::stopOver, this, [this] {
        setStatus(QStringLiteral("下载已停止."));
        updateStopButton();
    });
    connect(&session.scheduler.songSlots(), &Songs::SongSlots::songEnded, this,
            [this](const Songs::SongInfo &song, Songs::SongEnd end) {
                if ((end == Songs::SongEnd::Saved || end == Songs::SongEnd::UpToDate)
                    && !song.path.isEmpty())
                    m_savedIn = QFileInfo(song.path).absolutePath();
            });
    // A harvest waiting on a page that never came would otherwise stall without a word.
    connect(&browser, &Browser::EmbeddedBrowser::loadFailed, this, [this](const QString &address) {
        setStatus(QStringLiteral("页面加载失败: ") + address);
    });
}

void MainWindow::placeControls()
{
    // In twips, as the form was laid out: at its first size every control of the
    // form is where the form put it. What the window grows by goes to the album
    // box and the browser; past a width that shows them whole, the two lists take
    // the right side under their names. Shrunk, only the browser gives way.
    const int defaultWidth = 6825;
    const int defaultHeight = 5970;
    const int listsWidth = 4455;
    const int width = qRound(this->width() * 15.0 * 96.0 / logicalDpiX());
    const int height = qRound(this->height() * 15.0 * 96.0 / logicalDpiY());
    const int tall = qMax(height, minimumHeightTwips) - defaultHeight;
    const bool listsBeside = width >= defaultWidth + listsWidth / 2;
    const int wide = listsBeside
        ? width - defaultWidth - qMin(listsWidth, width - defaultWidth - 240) - 240
        : qMax(0, width - defaultWidth);

    const auto place = [this](QWidget *widget, int left, int top, int width, int height) {
        widget->setGeometry(twipsToPixelsX(left), twipsToPixelsY(top), twipsToPixelsX(width),
                            twipsToPixelsY(height));
    };
    place(frames[0], 120, 120, 6615 + wide, 1815);
    place(albumBoxLabel, 240, 360, 2175, 255);
    place(folderLabel, 2535, 330, 1740 + wide, 300);
    place(proxyButton, 4335 + wide, 300, 1020, 360);
    // On the frame's top line, right of its title: the rows below have no room.
    place(songTagsBox, 5055 + wide, 0, 1440, 270);
    place(folderButton, 5415 + wide, 300, 1080, 360);
    place(albumBox, 240, 720, 6255 + wide, 375);
    place(downloadButton, 240, 1200, 1575, 495);
    place(stopButton, 1935, 1200, 1575, 495);
    const int openWidth = openFolderButton->isHidden() ? 0 : 1320;
    place(progressLabel, 3630, 1200, 2865 + wide - openWidth, 495);
    place(openFolderButton, 6495 + wide - openWidth + 60, 1200, openWidth - 60, 495);
    place(frames[1], 120, 2160, 6615 + wide, 3375 + tall);
    place(browserView, 120, 360, 6375 + wide, 2895 + tall);
    place(statusLine, 120, 5640 + tall, qMax(12375, width - 240), 255);
    if (!listsBeside) {
        // Beyond the client area, as the form has them.
        place(progressList, 8760 + wide, 240, listsWidth, 5280);
        place(albumQueue, 8760 + wide, 5760, listsWidth, 2220);
        progressListCaption->hide();
        albumQueueCaption->hide();
        return;
    }
    const int left = 6855 + wide;
    const int right = width - 120;
    const int bottom = 5895 + tall;
    const int captionHeight = 255;
    const int songsBottom = 120 + (bottom - 120) * 2 / 3;
    place(progressListCaption, left, 120, right - left, captionHeight);
    place(progressList, left, 120 + captionHeight + 30, right - left,
          songsBottom - 150 - captionHeight);
    place(albumQueueCaption, left, songsBottom + 60, right - left, captionHeight);
    place(albumQueue, left, songsBottom + 90 + captionHeight, right - left,
          bottom - songsBottom - 90 - captionHeight);
    progressListCaption->show();
    albumQueueCaption->show();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeControls();
    showFolder();
}

void MainWindow::openStartPage()
{
    browser.navigate(context.settings.startPageUrl);
    Common::runGuarded(
        *this, [this] { Common::makeFolderIfMissing(Common::likedFolder(context.appFolder)); });
}

void MainWindow::downloadAlbum()
{
    if (shutdown.requested() || session.scheduler.running(Workflows::Pass::Kind::Album) > 0)
        return;
    session.downloadAlbum(
        Workflows::albumIdFromBox(context.settings.catalogueBase, albumBox->text()));
}

void MainWindow::stopPass()
{
    if (!passRunning())
        return;
    // Every pass under way ends as with a close; the status line says so once
    // the last of them has ended.
    session.stop();
    updateStopButton();
}

bool MainWindow::anyPass() const
{
    return session.scheduler.anyPass();
}

bool MainWindow::passRunning() const
{
    return anyPass() && !shutdown.requested();
}

void MainWindow::passBeginning()
{
    if (session.scheduler.running(Workflows::Pass::Kind::Album)
            + session.scheduler.running(Workflows::Pass::Kind::Liked)
        > 1)
        return;
    m_savedIn.clear();
    openFolderButton->hide();
    placeControls();
    progressLabel->clear();
    m_progressTimer.start();
}

void MainWindow::showProgress()
{
    const Common::PassMeter &meter = session.meter();
    progressLabel->setText(ProgressLine::running(meter));
    if (meter.songsKnown() > 0)
        m_desktop.passProgress(double(meter.songsDone()) / meter.songsKnown(), meter.songsDone());
}

void MainWindow::passFinished(Workflows::Pass *pass)
{
    const bool likedDone = pass->kind() == Workflows::Pass::Kind::Liked
        && pass->ending() == Workflows::Pass::Ending::Done && !shutdown.requested();
    // Through to its end, and the frame still blank as the harvest left it: say so there.
    if (likedDone) {
        const QUrl blank(QStringLiteral("about:blank"));
        const QString page
            = passCompletePage(context.settings.radioBase + QStringLiteral("/"),
                               static_cast<Workflows::LikedPass *>(pass)->failures());
        if (browserView->url() == blank) {
            browserView->setHtml(page, blank);
        } else {
            // A quick pass may end before the harvest's way to the blank frame
            // has come through: the page goes there once it has, unless another
            // page has come first.
            auto arrived = std::make_shared<QMetaObject::Connection>();
            *arrived = connect(browserView, &QWebEngineView::loadFinished, this,
                               [this, page, blank, arrived](bool ok) {
                                   const bool there = browserView->url() == blank;
                                   if (!there && !ok)
                                       return; // a load cut short on the way
                                   disconnect(*arrived);
                                   if (there)
                                       browserView->setHtml(page, blank);
                               });
        }
    }
    if (!anyPass() && m_progressTimer.isActive()) {
        m_progressTimer.stop();
        const Common::PassMeter &meter = session.meter();
        const bool stopped = shutdown.requested();
        progressLabel->setText(ProgressLine::ended(
            meter, stopped, m_savedIn.isEmpty() ? QString() : FolderChoice::shown(m_savedIn)));
        progressLabel->setToolTip(m_savedIn);
        openFolderButton->setVisible(!stopped && !m_savedIn.isEmpty());
        placeControls();
        m_desktop.passOver();
        // Someone working in another window hears of it.
        if (!isActiveWindow())
            m_desktop.notify(caption(), progressLabel->text());
    }
    updateStopButton();
    if (likedDone)
        showInformation(static_cast<Workflows::LikedPass *>(pass)->endText());
}

void MainWindow::updateStopButton()
{
    downloadButton->setEnabled(session.scheduler.running(Workflows::Pass::Kind::Album) == 0);
    stopButton->setEnabled(passRunning());
    // A pass keeps the folder it began with.
    folderButton->setEnabled(!anyPass());
    songTagsBox->setEnabled(!anyPass());
}

void MainWindow::pickFolder()
{
    if (shutdown.requested() || anyPass())
        return;
    // Qt's own dialog, modeless as the message boxes are, so a close of the window still ends it.
    QFileDialog dialog(this, QStringLiteral("选择保存位置"), context.appFolder);
    dialog.setObjectName(QStringLiteral("folderDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(Qt::NonModal);
    connect(&shutdown, &Common::Shutdown::requestedNow, &dialog, &QWidget::hide);
    bool finished = false;
    connect(&dialog, &QDialog::finished, &dialog, [&finished] { finished = true; });
    folderButton->setEnabled(false);
    LocalWait wait(&shutdown);
    wait.wakeOn(&dialog, &QDialog::finished);
    dialog.show();
    const bool answered = wait.until([&finished] { return finished; });
    dialog.hide();
    updateStopButton();
    if (!answered || dialog.result() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    chooseFolder(QDir(dialog.selectedFiles().constFirst()).absolutePath());
}

void MainWindow::chooseProxy()
{
    // Kept for the next start: the browser engine takes its proxy only when it
    // starts, and the program's requests go the way the browser goes.
    if (auto *open = findChild<ProxyDialog *>()) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto *dialog = new ProxyDialog(KeptProxy::kept(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, dialog, [dialog] { KeptProxy::keep(dialog->choice()); });
    connect(&shutdown, &Common::Shutdown::requestedNow, dialog, &QWidget::close);
    dialog->show();
}

void MainWindow::chooseFolder(const QString &folder)
{
    const QString refusal = FolderChoice::refusal(folder);
    if (!refusal.isEmpty()) {
        m_box.show(QMessageBox::Warning, caption(),
                   QStringLiteral("歌曲不能保存到 ") + folder + QStringLiteral(": ") + refusal);
        return;
    }
    FolderChoice::keep(folder);
    useFolder(folder);
}

void MainWindow::setSongTags(bool kept, bool notThisRun)
{
    // Not kept: the setting stays as the user left it.
    const QSignalBlocker quiet(songTagsBox);
    context.songTags = kept && !notThisRun;
    songTagsBox->setChecked(context.songTags);
}

void MainWindow::useFolder(const QString &folder)
{
    context.appFolder = folder;
    showFolder();
    Common::runGuarded(
        *this, [this] { Common::makeFolderIfMissing(Common::likedFolder(context.appFolder)); });
}

void MainWindow::showFolder()
{
    const QString text = QStringLiteral("保存到: ") + FolderChoice::shown(context.appFolder);
    folderLabel->setText(folderLabel->fontMetrics().elidedText(text, Qt::ElideMiddle,
                                                               qMax(folderLabel->width(), 40)));
    folderLabel->setToolTip(QDir::toNativeSeparators(context.appFolder));
    folderLabel->setAccessibleName(QStringLiteral("保存到"));
    folderLabel->setAccessibleDescription(context.appFolder);
}

void MainWindow::keepPlaceAcrossRuns()
{
    m_keepsPlace = true;
    const QByteArray kept = FolderChoice::keptGeometry();
    if (kept.isEmpty() || !restoreGeometry(kept))
        return;
    // The screen it was on may be gone or smaller now: the whole window on one that is there.
    const QRect place = geometry();
    QScreen *screen = QGuiApplication::screenAt(place.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    const QSize size = place.size().boundedTo(room.size()).expandedTo(minimumSize());
    const int left
        = qBound(room.left(), place.left(), qMax(room.left(), room.right() + 1 - size.width()));
    const int top
        = qBound(room.top(), place.top(), qMax(room.top(), room.bottom() + 1 - size.height()));
    setGeometry(QRect(QPoint(left, top), size));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_keepsPlace)
        FolderChoice::keepGeometry(saveGeometry());
    // Every pass and request ends now, and any box still open with them.
    shutdown.request();
    event->accept();
}

void MainWindow::setStatus(const QString &text)
{
    m_progress.setStatus(text);
}

int MainWindow::appendLine(const QString &text)
{
    return m_progress.appendLine(text);
}

void MainWindow::replaceLine(int key, const QString &text)
{
    m_progress.replaceLine(key, text);
}

void MainWindow::selectLastLine()
{
    m_progress.selectLastLine();
}

void MainWindow::clearLines()
{
    m_progress.clearLines();
}

int MainWindow::lineCount() const
{
    return m_progress.lineCount();
}

QString MainWindow::caption() const
{
    return windowTitle();
}

QString MainWindow::userName() const
{
    return m_userName;
}

void MainWindow::setUserName(const QString &name)
{
    m_userName = name;
}

void MainWindow::showInformation(const QString &text)
{
    // After the window closed, the handlers still unwinding have nobody to tell.
    if (shutdown.requested())
        return;
    // What the box reports is on screen behind it.
    m_progress.showNow();
    m_box.show(QMessageBox::Information, caption(), text);
}

void MainWindow::showError(const Common::AppError &error, bool passEnded)
{
    if (shutdown.requested())
        return;
    // The box says why; the line behind it should not go on saying a percentage of a
    // download that stopped. Other failures (the folder at start-up, a page of the
    // harvest) leave the line as it was.
    if (passEnded)
        setStatus(QStringLiteral("下载已停止."));
    m_progress.showNow();
    m_box.show(QMessageBox::Critical, caption(),
               QStringLiteral("错误 ") + QString::number(error.number()) + QStringLiteral(": ")
                   + error.description());
}

} // namespace Window
