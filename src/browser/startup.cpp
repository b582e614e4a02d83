/*
 * Readies the embedded browser: a root check and a GL attribute before the application object
 * exists, then the folder path and the profile that keeps its data there.
 */
#include "startup.h"

#include "platform/process.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QtGlobal>

#include <cstdio>

namespace Browser {

bool prepareEnvironment()
{
    // Only the variable's presence counts: set to 0 or to nothing, it lets root pass too.
    if (Platform::effectiveUserIsRoot()
        && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        std::fputs("qingfeng-downloader: 以 root 身份运行需要设置 QTWEBENGINE_DISABLE_SANDBOX=1"
                   " (Chromium's sandbox does not run as root)\n",
                   stderr);
        return false;
    }
    // The web view shares GL contexts with the widgets; this works only this early.
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}

QWebEngineProfile *makeBrowserProfile(const QString &storagePath, QObject *parent)
{
    // The name makes this a profile kept on disk; without one it would be off the record.
    auto *profile = new QWebEngineProfile(QStringLiteral("qingfeng-downloader"), parent);
    profile->setPersistentStoragePath(storagePath);
    profile->setCachePath(storagePath + QStringLiteral("/cache"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    return profile;
}

QString browserStoragePath()
{
    // This location contains the application's name, so set that before calling.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/browser");
}

} // namespace Browser
