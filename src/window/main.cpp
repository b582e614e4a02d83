#include "cli/commandrun.h"
#include "commandline.h"
#include "common/settings.h"
#include "cookiebridge.h"
#include "demolauncher.h"
#include "filesystem.h"
#include "folderchoice.h"
#include "mainform.h"
#include "signalclose.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QWebEngineProfile>

#include <cstdio>
#include <vector>

namespace {

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A command's stderr carries what the window would show, so the toolkit's and
// the browser engine's notes about the missing display stay out of it; what
// ends the program still shows, and QT_LOGGING_RULES brings them all back.
void onlyGraveMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    const int answered = CommandLine::answerBeforeStart(argc, argv);
    if (answered >= 0)
        return answered;
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine::Options options = CommandLine::parse(arguments);
    if (!options.error.isEmpty())
        return CommandLine::refuse(options.error);
    const bool windowless = options.command != CommandLine::Command::Window;

    if (!Startup::prepareEnvironment())
        return 1;
    const bool platformChosen
        = options.platformGiven || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if ((windowless || options.quiet) && !qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qInstallMessageHandler(onlyGraveMessages);
    if (windowless && !platformChosen) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!windowless && !platformChosen && !hasDisplay()) {
        // Qt would abort here, telling the user to reinstall.
        std::fputs("qingfeng-downloader: no display (neither DISPLAY nor WAYLAND_DISPLAY is set);"
                   " serve the window with -platform vnc, or run --album ID or --liked\n",
                   stderr);
        return 1;
    }

    // Only Qt's own options reach the toolkit (and, through it, the browser engine).
    std::vector<char *> toolkitArgv;
    for (const int i : options.toolkit)
        toolkitArgv.push_back(argv[i]);
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = int(toolkitArgv.size()) - 1;
    QApplication app(toolkitArgc, toolkitArgv.data());
    QApplication::setApplicationName(QStringLiteral("qingfeng-downloader"));
    QApplication::setDesktopFileName(QStringLiteral("qingfeng-downloader"));

    // Two browser engines on one profile can corrupt it, and both would write
    // program-cookies: one program per profile, window or command alike.
    const QString storage = Startup::browserStoragePath();
    QDir().mkpath(storage);
    QLockFile lock(storage + QStringLiteral("/qingfeng-downloader.lock"));
    lock.setStaleLockTime(0); // held as long as its process lives, however long that is
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        lock.getLockInfo(&pid, &host, &application);
        std::fprintf(stderr,
                     "qingfeng-downloader: 另一个 qingfeng-downloader 正在运行 (another"
                     " qingfeng-downloader, process %lld, is using the profile %s); try again"
                     " when it has ended\n",
                     static_cast<long long>(pid), QFile::encodeName(storage).constData());
        return 1;
    }

    QString appFolder = FileSystem::songsFolder();
    if (!options.output.isEmpty()) {
        appFolder = QDir(options.output).absolutePath();
        if (!QDir().mkpath(appFolder)) {
            std::fprintf(stderr,
                         "qingfeng-downloader: 无法创建文件夹 (cannot make the folder) %s\n",
                         QFile::encodeName(appFolder).constData());
            return CommandLine::NothingHad;
        }
    }

    const Common::Settings settings = Common::Settings::fromBuild();
    QWebEngineProfile *profile = Startup::makeBrowserProfile(storage, &app);
    QNetworkAccessManager manager;
    auto *cookies = new Window::CookieBridge(settings, profile->cookieStore());
    cookies->keepLastingCookies(storage + QStringLiteral("/program-cookies"));
    manager.setCookieJar(cookies);

    // Declared before the window, so it stops after the window is gone.
    Window::DemoLauncher demo;
    if (Window::DemoLauncher::builtForDemo())
        demo.startUnlessServed(
            Window::DemoLauncher::programPath(QApplication::applicationDirPath()), settings);
    if (windowless)
        return Cli::runCommand(options, settings, profile, &manager, appFolder);

    // The window's own choice of folder holds unless --output names one for this run.
    Window::MainForm form(settings, profile, &manager,
                          options.output.isEmpty() ? FolderChoice::kept(appFolder) : appFolder);
    form.context.jobs = options.jobs;
    const Window::SignalClose signalClose(&form);
    form.keepPlaceAcrossRuns();
    form.show();
    form.Form_Load();
    return app.exec();
}
