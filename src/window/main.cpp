#include "commandline.h"
#include "common/settings.h"
#include "cookiebridge.h"
#include "demolauncher.h"
#include "filesystem.h"
#include "mainform.h"
#include "signalclose.h"
#include "startup.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QWebEngineProfile>

int main(int argc, char *argv[])
{
    const int answered = CommandLine::answerBeforeStart(argc, argv);
    if (answered >= 0)
        return answered;
    if (!Startup::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qingfeng-downloader"));
    QApplication::setDesktopFileName(QStringLiteral("qingfeng-downloader"));
    const int refused = CommandLine::refuseTheRest(QApplication::arguments());
    if (refused >= 0)
        return refused;

    const Common::Settings settings = Common::Settings::fromBuild();
    QWebEngineProfile *profile = Startup::makeBrowserProfile(Startup::browserStoragePath(), &app);
    QNetworkAccessManager manager;
    auto *cookies = new CookieBridge(settings, profile->cookieStore());
    cookies->keepLastingCookies(Startup::browserStoragePath() + QStringLiteral("/program-cookies"));
    manager.setCookieJar(cookies);

    // Declared before the window, so it stops after the window is gone.
    DemoLauncher demo;
    if (DemoLauncher::builtForDemo())
        demo.startUnlessServed(DemoLauncher::programPath(QApplication::applicationDirPath()),
                               settings);
    MainForm form(settings, profile, &manager, FileSystem::songsFolder());
    const SignalClose signalClose(&form);
    form.show();
    form.Form_Load();
    return app.exec();
}
