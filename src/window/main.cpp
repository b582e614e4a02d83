#include "common/settings.h"
#include "cookiebridge.h"
#include "filesystem.h"
#include "mainform.h"
#include "signalclose.h"
#include "startup.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QWebEngineProfile>

int main(int argc, char *argv[])
{
    if (!Startup::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qingfeng-downloader"));
    QApplication::setDesktopFileName(QStringLiteral("qingfeng-downloader"));

    const Common::Settings settings = Common::Settings::fromBuild();
    QWebEngineProfile *profile = Startup::makeBrowserProfile(Startup::browserStoragePath(), &app);
    QNetworkAccessManager manager;
    auto *cookies = new CookieBridge(settings, profile->cookieStore());
    cookies->keepIn(Startup::browserStoragePath() + QStringLiteral("/program-cookies"));
    manager.setCookieJar(cookies);

    MainForm form(settings, profile, &manager, FileSystem::appFolder());
    const SignalClose signalClose(&form);
    form.show();
    form.Form_Load();
    return app.exec();
}
