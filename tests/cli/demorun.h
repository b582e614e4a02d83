#pragma once

// What the tests that run the built program against the demo share: the demo
// on the addresses the program was built for, the environment of a run with a
// home of its own, and a sign-in kept where the window keeps it.

#include "common/settings.h"
#include "demoservice.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QUrl>

#include <optional>
#include <unistd.h>

namespace DemoRun {

enum class Started { Yes, OtherService, Failed };

// The demo on the program's built addresses; OtherService when the program
// was built for another service, Failed (demo.errorString() says why) otherwise.
inline Started startOnBuiltAddresses(DemoService &demo)
{
    const Common::Settings built = Common::Settings::fromBuild();
    const QUrl radio(built.radioBase);
    const QUrl catalogue(built.catalogueBase);
    const QUrl accounts(QStringLiteral("http://") + built.accountsHost);
    const QUrl startPage(built.startPageUrl);
    if (radio.port() != catalogue.port() || radio.port() != accounts.port()
        || radio.port() != startPage.port())
        return Started::OtherService;
    if (!demo.start(QHostAddress(radio.host()), QHostAddress(catalogue.host()),
                    QHostAddress(accounts.host()), QHostAddress(startPage.host()),
                    quint16(radio.port())))
        return Started::Failed;
    if (demo.settings().radioBase != built.radioBase
        || demo.settings().startPageUrl != built.startPageUrl)
        return Started::OtherService;
    return Started::Yes;
}

// The environment of a run in home: no display, no proxy and none of the
// user's own folders or logging rules leak in.
inline QProcessEnvironment programEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
          "XDG_CACHE_HOME", "XDG_MUSIC_DIR", "QT_LOGGING_RULES", "http_proxy", "HTTP_PROXY",
          "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    if (::geteuid() == 0)
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return env;
}

// Where the program of a run in home keeps its browser profile.
inline QString storage(const QString &home)
{
    return home + QStringLiteral("/.local/share/qingfeng-downloader/browser");
}

// Signs the demo user in as the window would (the form, then the radio's
// return address); the session cookie the demo set, or why there is none.
inline std::optional<QNetworkCookie> signIn(const Common::Settings &settings, QString *why)
{
    QNetworkAccessManager manager;
    const auto fetch = [&manager](QNetworkRequest request, const QByteArray &form) {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = nullptr;
        if (form.isEmpty()) {
            reply = manager.get(request);
        } else {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/x-www-form-urlencoded"));
            reply = manager.post(request, form);
        }
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(30000);
        reply->deleteLater();
        return reply;
    };
    QNetworkReply *login
        = fetch(QNetworkRequest(QUrl(QStringLiteral("http://") + settings.accountsHost
                                     + QStringLiteral("/login"))),
                "username=tester&password=demo");
    const QUrl back = login->header(QNetworkRequest::LocationHeader).toUrl();
    if (!back.toString().contains(QStringLiteral("sig="))) {
        *why = QStringLiteral("the sign-in sent the browser to ") + back.toString();
        return std::nullopt;
    }
    QNetworkReply *home = fetch(QNetworkRequest(back), QByteArray());
    const QList<QNetworkCookie> cookies
        = home->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    if (cookies.size() != 1) {
        *why = QStringLiteral("the radio set %1 cookies, not one").arg(cookies.size());
        return std::nullopt;
    }
    QNetworkCookie session = cookies.first();
    session.setDomain(back.host());
    return session;
}

// Keeps session where the window keeps its sign-in (program-cookies), for the
// next run in home to find.
inline bool keepSignIn(const QString &home, const QNetworkCookie &session)
{
    const QString folder = storage(home);
    QFile kept(folder + QStringLiteral("/program-cookies"));
    return QDir().mkpath(folder) && kept.open(QIODevice::WriteOnly)
        && kept.write(session.toRawForm(QNetworkCookie::Full) + '\n') > 0;
}

} // namespace DemoRun
