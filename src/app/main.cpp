#include "browser/cookiebridge.h"
#include "browser/proxypasswords.h"
#include "browser/signalclose.h"
#include "browser/startup.h"
#include "cli/commandrun.h"
#include "commandline.h"
#include "common/settings.h"
#include "demolauncher.h"
#include "filesystem.h"
#include "keptproxy.h"
#include "profilelock.h"
#include "service/networkmanager.h"
#include "window/folderchoice.h"
#include "window/mainwindow.h"
#include "window/proxydialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QWebEngineProfile>

#include <cstdio>
#include <optional>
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

void quietUnlessAsked()
{
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qInstallMessageHandler(onlyGraveMessages);
}

void nameTheProgram()
{
    QCoreApplication::setApplicationName(QStringLiteral("qingfeng-downloader"));
}

// One program per profile, window or command alike: the exit status when
// another holds it or it cannot be written (said on stderr), nothing when taken.
std::optional<int> refusedProfile(App::ProfileLock &lock, const QString &storage)
{
    switch (lock.take()) {
    case App::ProfileLock::Outcome::Taken:
        return std::nullopt;
    case App::ProfileLock::Outcome::CannotWrite:
        std::fprintf(stderr, "qingfeng-downloader: 无法写入 %s (cannot write there: %s)\n",
                     QFile::encodeName(lock.unwritablePath()).constData(),
                     lock.unwritablePath() == storage ? "the browser profile is kept there"
                                                      : "the profile's lock is not a file");
        return 1;
    case App::ProfileLock::Outcome::HeldByAnother: {
        const QByteArray holder = lock.holder() > 0
            ? ", process " + QByteArray::number(lock.holder()) + ','
            : QByteArray();
        std::fprintf(stderr,
                     "qingfeng-downloader: 另一个 qingfeng-downloader 正在运行 (another"
                     " qingfeng-downloader%s is using the profile %s); try again when it has"
                     " ended\n",
                     holder.constData(), QFile::encodeName(storage).constData());
        return 1;
    }
    }
    return 1;
}

// Where this run's songs go; nothing (said on stderr) when --output cannot be made.
std::optional<QString> songsFolderOfRun(const CommandLine::Options &options)
{
    if (options.output.isEmpty())
        return FileSystem::songsFolder();
    const QString folder = QDir(options.output).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "qingfeng-downloader: 无法创建文件夹 (cannot make the folder) %s\n",
                     QFile::encodeName(folder).constData());
        return std::nullopt;
    }
    return folder;
}

// The profile taken and the run's songs folder made (into appFolder); the
// exit status when either cannot be had (said on stderr), nothing otherwise.
std::optional<int> refusedStart(App::ProfileLock &lock, const QString &storage,
                                const CommandLine::Options &options, QString *appFolder)
{
    if (const std::optional<int> refused = refusedProfile(lock, storage))
        return refused;
    const std::optional<QString> folder = songsFolderOfRun(options);
    if (!folder)
        return Common::NothingHad;
    *appFolder = *folder;
    return std::nullopt;
}

// The program's own requests: the lasting cookies of program-cookies (shared
// with the browser's store when one runs), the proxy rules of the run and the
// proxy's password.
class ProgramRequests
{
public:
    ProgramRequests(const Common::Settings &settings, QWebEngineCookieStore *browserCookies,
                    const QString &storage, const Service::ProxyRules &proxyRules)
        : passwords(namedProxy(proxyRules).user(), namedProxy(proxyRules).password())
    {
        auto *cookies = new Browser::CookieBridge(settings, browserCookies);
        cookies->keepLastingCookies(storage + QStringLiteral("/program-cookies"));
        manager.setCookieJar(cookies);
        manager.setProxyFactory(new Service::ProxyFactory(proxyRules));
        // The browser engine goes by its switches (an application proxy would
        // override them); this lets its failures name the proxy.
        Service::keepRulesOfRun(proxyRules);
        passwords.watch(&manager);
    }

    Service::NetworkManager manager;
    Browser::ProxyPasswords passwords;

private:
    static const QNetworkProxy &namedProxy(const Service::ProxyRules &rules)
    {
        return rules.https.user().isEmpty() ? rules.http : rules.https;
    }
};

Cli::Request requestOf(const CommandLine::Options &options)
{
    Cli::Request request;
    request.album = options.album;
    request.jobs = options.jobs;
    request.printPaths = options.printPaths;
    request.quiet = options.quiet;
    request.noTags = options.noTags;
    return request;
}

// --album: the playlist and the songs over the program's own requests. No
// browser engine, profile or view is made, so no browser process starts, and
// a QCoreApplication is all it needs (no fonts, no platform, no boxes).
int albumCommand(char *programName, const CommandLine::Options &options)
{
    quietUnlessAsked();
    const Service::ProxyRules proxyRules
        = Service::rulesFor(KeptProxy::forRun(options, KeptProxy::kept()));
    if (!proxyRules.isUsable())
        return CommandLine::refuse(proxyRules.error);

    // Qt's own event loop costs less per network chunk than glib's (a fifth of
    // the CPU on a slow link), and an album run needs nothing glib brings: no
    // browser, no desktop bus. Its network threads take the same loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    int coreArgc = 1;
    char *coreArgv[] = {programName, nullptr};
    const QCoreApplication app(coreArgc, coreArgv);
    nameTheProgram();

    // The profile's lock still keeps a window or --liked off the same cookies.
    const QString storage = Browser::browserStoragePath();
    App::ProfileLock lock(storage);
    QString appFolder;
    if (const std::optional<int> refused = refusedStart(lock, storage, options, &appFolder))
        return *refused;

    const Common::Settings settings = Common::Settings::fromBuild();
    ProgramRequests requests(settings, nullptr, storage, proxyRules);
    App::DemoLauncher demo;
    if (App::DemoLauncher::builtForDemo())
        demo.startUnlessServed(
            App::DemoLauncher::programPath(QCoreApplication::applicationDirPath()), settings);
    return Cli::runAlbum(requestOf(options), settings, &requests.manager, appFolder);
}

// The window, or --liked with the browser unseen: both on the browser engine.
int withBrowser(char *argv[], const CommandLine::Options &options)
{
    const bool windowless = options.command != CommandLine::Command::Window;
    if (!Browser::prepareEnvironment())
        return 1;
    const bool platformChosen
        = options.platformGiven || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if (windowless || options.quiet)
        quietUnlessAsked();
    if (windowless && !platformChosen) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!windowless && !platformChosen && !hasDisplay()) {
        // Qt would abort here, telling the user to reinstall. Qt's own vnc
        // platform is no way out: it listens on every interface, whatever its
        // options say, and shows the signed-in browser to anyone without a password.
        std::fputs("qingfeng-downloader: no display (neither DISPLAY nor WAYLAND_DISPLAY is set);"
                   " log in with ssh -X, or serve a display on loopback only: Xvnc :1 -localhost"
                   " -SecurityTypes None & (tigervnc-standalone-server), run with DISPLAY=:1 and"
                   " reach it with ssh -L 5901:127.0.0.1:5901 HOST and a viewer on"
                   " 127.0.0.1::5901; or run --album ID or --liked\n",
                   stderr);
        return 1;
    }

    // One way out for the program's requests and the browser's, settled before
    // the engine starts: it takes its proxy from its switches only.
    const Service::ProxyRules proxyRules
        = Service::rulesFor(KeptProxy::forRun(options, KeptProxy::kept()));
    if (!proxyRules.isUsable())
        return CommandLine::refuse(proxyRules.error);
    std::vector<QByteArray> engineSwitches{QByteArrayLiteral("--webEngineArgs")};
    for (const QString &engineSwitch : proxyRules.engineSwitches())
        engineSwitches.push_back(engineSwitch.toLocal8Bit());

    // Only Qt's own options reach the toolkit (and, through it, the browser engine).
    std::vector<char *> toolkitArgv;
    for (const int i : options.toolkit)
        toolkitArgv.push_back(argv[i]);
    for (QByteArray &engineSwitch : engineSwitches)
        toolkitArgv.push_back(engineSwitch.data());
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = int(toolkitArgv.size()) - 1;
    QApplication app(toolkitArgc, toolkitArgv.data());
    nameTheProgram();
    QApplication::setDesktopFileName(QStringLiteral("qingfeng-downloader"));

    const QString storage = Browser::browserStoragePath();
    App::ProfileLock lock(storage);
    QString appFolder;
    if (const std::optional<int> refused = refusedStart(lock, storage, options, &appFolder))
        return *refused;

    const Common::Settings settings = Common::Settings::fromBuild();
    QWebEngineProfile *profile = Browser::makeBrowserProfile(storage, &app);
    ProgramRequests requests(settings, profile->cookieStore(), storage, proxyRules);

    // Declared before the window, so it stops after the window is gone.
    App::DemoLauncher demo;
    if (App::DemoLauncher::builtForDemo())
        demo.startUnlessServed(App::DemoLauncher::programPath(QApplication::applicationDirPath()),
                               settings);
    if (windowless)
        return Cli::runLiked(requestOf(options), settings, profile, &requests.manager, appFolder);

    // The window's own choice of folder holds unless --output names one for this run.
    Window::MainWindow form(settings, profile, &requests.manager,
                            options.output.isEmpty() ? FolderChoice::kept(appFolder) : appFolder);
    form.session.setJobs(options.jobs);
    // Only the window asks for the proxy's password; commands take it from --proxy.
    requests.passwords.setAsker([&form](const QString &proxy, QString *user, QString *password) {
        return Window::askProxyPassword(&form, proxy, user, password);
    });
    form.setSongTags(FolderChoice::songTagsKept(), options.noTags);
    const Browser::SignalClose signalClose(&form);
    form.keepPlaceAcrossRuns();
    form.session.keepSongHostAcrossRuns();
    form.show();
    form.openStartPage();
    return app.exec();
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
    if (options.command == CommandLine::Command::Album)
        return albumCommand(argv[0], options);
    return withBrowser(argv, options);
}
