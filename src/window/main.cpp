#include "common/settings.h"
#include "cookiebridge.h"
#include "filesystem.h"
#include "mainform.h"
#include "startup.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QWebEngineProfile>

int main(int argc, char *argv[])
{
    Startup::prepareEnvironment();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qingfeng-downloader"));
    QApplication::setDesktopFileName(QStringLiteral("qingfeng-downloader"));

    QWebEngineProfile *profile = Startup::makeBrowserProfile(Startup::browserStoragePath(), &app);
    QNetworkAccessManager manager;
    auto *cookies = new CookieBridge(profile->cookieStore());
    cookies->keepIn(Startup::browserStoragePath() + QStringLiteral("/program-cookies"));
    manager.setCookieJar(cookies);

    const Common::Settings settings = Common::Settings::fromBuild();
    MainForm form(settings, profile, &manager, FileSystem::appFolder());
    form.show();
    form.Form_Load();
    return app.exec();
}
