#include "mainform.h"

#include "common/apperror.h"
#include "common/folders.h"
#include "common/handlerguard.h"
#include "workflows/albumdownload.h"
#include "workflows/harvestrules.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QWebEngineView>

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

ModXmlHttp::Transport transportOf(QNetworkAccessManager *manager, const Common::Shutdown *shutdown)
{
    ModXmlHttp::Transport transport;
    transport.manager = manager;
    transport.shutdown = shutdown;
    return transport;
}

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

MainForm::MainForm(const Common::Settings &settings, QWebEngineProfile *profile,
                   QNetworkAccessManager *manager, const QString &appFolder, QWidget *parent)
    : QWidget(parent),
      Frame{new QGroupBox(this), new QGroupBox(this)},
      Label1(new QLabel(Frame[0])),
      txtAlbumID(new QLineEdit(Frame[0])),
      cmdDown(new QPushButton(Frame[0])),
      WebBrowser1(new QWebEngineView(Frame[1])),
      lblStatus(new QLabel(this)),
      lstSongs(new QListWidget(this)),
      lstID(new QListWidget(this)),
      browser(WebBrowser1, profile, Workflows::likedListPagesPattern(settings)),
      context{settings, transportOf(manager, &shutdown), *this, browser, appFolder},
      likedSongs(context),
      m_progress(*this, lblStatus, lstSongs, lstID),
      m_box(this, shutdown)
{
    browser.setShutdown(&shutdown);
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("青枫音乐|青枫电台 下载工具"));
    setWindowIcon(makeWindowIcon());
    resize(twipsToPixelsX(6825), twipsToPixelsY(5970));

    nameControls();
    setInitialTexts(settings);
    styleControls();
    placeControls();
    connectControls();
}

MainForm::~MainForm() = default;

int MainForm::twipsToPixelsX(int twips) const
{
    return qRound(twips / 15.0 * logicalDpiX() / 96.0);
}

int MainForm::twipsToPixelsY(int twips) const
{
    return qRound(twips / 15.0 * logicalDpiY() / 96.0);
}

void MainForm::nameControls()
{
    Frame[0]->setObjectName(QStringLiteral("Frame0"));
    Frame[1]->setObjectName(QStringLiteral("Frame1"));
    Label1->setObjectName(QStringLiteral("Label1"));
    txtAlbumID->setObjectName(QStringLiteral("txtAlbumID"));
    cmdDown->setObjectName(QStringLiteral("cmdDown"));
    WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lstSongs->setObjectName(QStringLiteral("lstSongs"));
    lstID->setObjectName(QStringLiteral("lstID"));
}

void MainForm::setInitialTexts(const Common::Settings &settings)
{
    Frame[0]->setTitle(QStringLiteral(" 1. 下载整张专辑 "));
    Frame[1]->setTitle(QStringLiteral(" 2. 下载加红心曲目 "));
    Label1->setText(QStringLiteral("请输入专辑地址或ID"));
    txtAlbumID->setText(settings.catalogueBase + QStringLiteral("/subject/1419363/"));
    cmdDown->setText(QStringLiteral("开始下载"));
    lblStatus->setText(QStringLiteral("准备就绪 ... "));
}

void MainForm::styleControls()
{
    for (QGroupBox *frame : Frame) {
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
    txtAlbumID->setFont(songTiFont());
    lblStatus->setFont(songTiFont());
    Label1->setFont(defaultFont());
    cmdDown->setFont(defaultFont());
    WebBrowser1->setFont(defaultFont());

    QPalette statusPalette = lblStatus->palette();
    statusPalette.setColor(QPalette::WindowText, statusColor);
    lblStatus->setPalette(statusPalette);

    // A style sheet, so the colour shows under every widget style.
    cmdDown->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: rgb(255, 224, 192); border: 1px solid rgb(160, 120, 90);"
        " border-radius: 3px; }"
        "QPushButton:hover { border-color: rgb(192, 64, 0); }"
        "QPushButton:pressed { background-color: rgb(240, 196, 152); }"
        "QPushButton:disabled { color: rgb(150, 140, 130); }"));

    // Every line is one line of text high, so a long list is never measured line by line.
    lstSongs->setUniformItemSizes(true);
    lstID->setUniformItemSizes(true);
}

void MainForm::connectControls()
{
    connect(cmdDown, &QPushButton::clicked, this, &MainForm::cmdDown_Click);
    connect(&browser, &Browser::pageComplete, this, &MainForm::WebBrowser1_DocumentComplete);
    // A harvest waiting on a page that never came would otherwise stall without a word.
    connect(&browser, &Browser::loadFailed, this, [this](const QString &address) {
        setStatus(QStringLiteral("页面加载失败: ") + address);
    });
}

void MainForm::placeControls()
{
    const auto place = [this](QWidget *widget, int left, int top, int width, int height) {
        widget->setGeometry(twipsToPixelsX(left), twipsToPixelsY(top), twipsToPixelsX(width),
                            twipsToPixelsY(height));
    };
    place(Frame[0], 120, 120, 6615, 1815);
    place(Label1, 240, 360, 2175, 255);
    place(txtAlbumID, 240, 720, 6255, 375);
    place(cmdDown, 240, 1200, 1575, 495);
    place(Frame[1], 120, 2160, 6615, 3375);
    place(WebBrowser1, 120, 360, 6375, 2895);
    place(lblStatus, 120, 5640, 12375, 255);
    place(lstSongs, 8760, 240, 4455, 5280);
    place(lstID, 8760, 5760, 4455, 2220);
}

void MainForm::Form_Load()
{
    browser.navigate(context.settings.startPageUrl);
    Common::runGuarded(*this, [this] {
        const QString folder = Common::likedFolder(context.appFolder);
        if (!Common::folderExists(folder))
            Common::createFolder(folder);
    });
}

void MainForm::cmdDown_Click()
{
    if (shutdown.requested())
        return;
    // Disabled at once, so a second click cannot start a second download inside the first.
    cmdDown->setEnabled(false);
    Common::runGuarded(*this, [this] { Workflows::cmdDown_Click(context); });
    cmdDown->setEnabled(true);
}

void MainForm::WebBrowser1_DocumentComplete(const QString &address)
{
    if (shutdown.requested())
        return;
    Common::runGuarded(*this,
                       [this, &address] { likedSongs.WebBrowser1_DocumentComplete(address); });
}

void MainForm::closeEvent(QCloseEvent *event)
{
    // Every network wait ends now, so the handlers nested below this one unwind.
    shutdown.request();
    event->accept();
}

void MainForm::setStatus(const QString &text)
{
    m_progress.setStatus(text);
}

int MainForm::appendLine(const QString &text)
{
    return m_progress.appendLine(text);
}

void MainForm::replaceLine(int key, const QString &text)
{
    m_progress.replaceLine(key, text);
}

void MainForm::selectLastLine()
{
    m_progress.selectLastLine();
}

void MainForm::clearLines()
{
    m_progress.clearLines();
}

int MainForm::lineCount() const
{
    return m_progress.lineCount();
}

void MainForm::appendAlbumId(const QString &id)
{
    m_progress.appendAlbumId(id);
}

QString MainForm::firstAlbumId() const
{
    return m_progress.firstAlbumId();
}

void MainForm::removeFirstAlbumId()
{
    m_progress.removeFirstAlbumId();
}

int MainForm::albumIdCount() const
{
    return m_progress.albumIdCount();
}

QString MainForm::albumBoxText() const
{
    return txtAlbumID->text();
}

void MainForm::setDownloadEnabled(bool enabled)
{
    cmdDown->setEnabled(enabled);
}

QString MainForm::caption() const
{
    return windowTitle();
}

QString MainForm::userName() const
{
    return m_userName;
}

void MainForm::setUserName(const QString &name)
{
    m_userName = name;
}

void MainForm::showInformation(const QString &text)
{
    // After the window closed, the handlers still unwinding have nobody to tell.
    if (shutdown.requested())
        return;
    // What the box reports is on screen behind it.
    m_progress.showNow();
    m_box.show(QMessageBox::Information, caption(), text);
}

void MainForm::showError(const Common::AppError &error)
{
    if (shutdown.requested())
        return;
    // The box says why; the line behind it should not go on saying "ready" or a percentage.
    setStatus(QStringLiteral("下载已停止."));
    m_progress.showNow();
    m_box.show(QMessageBox::Critical, caption(),
               QStringLiteral("错误 ") + QString::number(error.number()) + QStringLiteral(": ")
                   + error.description());
}
