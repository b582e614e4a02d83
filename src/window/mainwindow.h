#pragma once

#include "browser/browser.h"
#include "common/ports.h"
#include "common/settings.h"
#include "common/shutdown.h"
#include "desktopsignals.h"
#include "destroyedwindow.h"
#include "pageboxbar.h"
#include "progressview.h"
#include "windowbox.h"
#include "workflows/context.h"
#include "workflows/session.h"

#include "common/passmeter.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QTimer>
#include <QWidget>

class QCheckBox;

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QPushButton;
class QWebEngineProfile;
class QWebEngineView;

namespace Window {

// The program's icon, drawn at run time: an orange tile with a heart and a note.
QIcon makeWindowIcon();

// The one window. Controls sit at fixed places given in twips, as the form
// was first laid out; the two lists lie beyond the initial client area and
// show only when the user enlarges the window.
class MainWindow : public QWidget, public Common::WindowPort
{
    Q_OBJECT
public:
    MainWindow(const Common::Settings &settings, QWebEngineProfile *profile,
               QNetworkAccessManager *manager, const QString &appFolder, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Opens the start page and makes sure the liked-songs folder exists.
    void openStartPage();

    // Twips of the form's layout to pixels at this window's logical DPI.
    int twipsToPixelsX(int twips) const;
    int twipsToPixelsY(int twips) const;

    // Common::WindowPort
    void setStatus(const QString &text) override;
    int appendLine(const QString &text) override;
    void replaceLine(int key, const QString &text) override;
    void selectLastLine() override;
    void clearLines() override;
    int lineCount() const override;
    QString userName() const override;
    void setUserName(const QString &name) override;
    // passEnded: the error ended a pass, whose status line then says so.
    void showError(const Common::AppError &error, bool passEnded) override;

    QString caption() const;
    // A box with text, titled with the caption; returns when the user closed it.
    void showInformation(const QString &text);

    // The size and place the window had when it was last closed, clamped to a
    // screen; from now on its close keeps them for the next start.
    void keepPlaceAcrossRuns();

    // What a folder picked in the folder dialog leads to: refused in a box when no
    // file can be made there, otherwise songs go there from now on and in later runs.
    void chooseFolder(const QString &folder);
    // Whether songs get tags, covers and playlists: kept is the setting of
    // earlier runs, notThisRun the command line's --no-tags, which turns them
    // off for this run without changing the setting.
    void setSongTags(bool kept, bool notThisRun);

    // An album download or the liked pass runs (and is not being stopped).
    // An album download or the liked pass is under way (perhaps stopping).
    bool anyPass() const;
    bool passRunning() const;

    QGroupBox *frames[2];
    QLabel *albumBoxLabel;
    QLineEdit *albumBox;
    QPushButton *downloadButton;
    QPushButton *stopButton;
    // Where songs go, and how far a pass is.
    QLabel *folderLabel;
    QPushButton *folderButton;
    // "代理…": the way out to the service, for the next start.
    QPushButton *proxyButton;
    // Tags, covers and playlists on or off, kept with the folder choice.
    QCheckBox *songTagsBox;
    QLabel *progressLabel;
    QPushButton *openFolderButton;
    QWebEngineView *browserView;
    QLabel *statusLine;
    QListWidget *progressList;
    QListWidget *albumQueue;
    // The lists' names, shown above them once the window is wide enough to show them.
    QLabel *progressListCaption;
    QLabel *albumQueueCaption;
    Browser::EmbeddedBrowser browser;
    Workflows::Session session;
    Workflows::Context &context;
    Common::Shutdown &shutdown;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void nameControls();
    void setInitialTexts(const Common::Settings &settings);
    void styleControls();
    void placeControls();
    void connectControls();
    void downloadAlbum();
    void stopPass();
    void pickFolder();
    void chooseProxy();
    // Songs go to folder from now on; it is shown above the album box.
    void useFolder(const QString &folder);
    void showFolder();
    // A pass began: the progress line starts again when no other pass runs.
    void passBeginning();
    // A pass ended: the progress line's end once no pass is left, the liked pass's box.
    void passFinished(Workflows::Pass *pass);
    void showProgress();
    // The buttons follow the passes under way.
    void updateStopButton();

    QString m_userName;
    bool m_keepsPlace = false;
    QTimer m_progressTimer;
    // The folder the latest saved song went to.
    QString m_savedIn;
    DesktopSignals m_desktop{QDBusConnection::sessionBus()};
    PageBoxBar *m_pageBoxes;
    ProgressView m_progress;
    WindowBox m_box;
    DestroyedWindowClose m_destroyedClose;
};

} // namespace Window
