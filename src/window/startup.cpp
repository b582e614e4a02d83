/*
 * Prepares the process for the web engine and creates the browser's on-disk profile.
 */
#include "startup.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QtGlobal>

#include <unistd.h>

namespace Startup {

void prepareEnvironment()
{
    // A variable that is already set, to whatever value, is left alone.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The web view shares GL contexts with the widgets; this works only this early.
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

QWebEngineProfile *makeBrowserProfile(const QString &storagePath, QObject *parent)
{
    // A profile with a storage name keeps its data on disk; one made without a name would live in
    // memory only.
    auto *profile = new QWebEngineProfile(QStringLiteral("qingfeng-downloader"), parent);
    profile->setPersistentStoragePath(storagePath);
    profile->setCachePath(storagePath + QStringLiteral("/cache"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    return profile;
}

QString browserStoragePath()
{
    // Qt builds this path from the application's and organization's names, so set those before
    // calling.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/browser");
}

} // namespace Startup
