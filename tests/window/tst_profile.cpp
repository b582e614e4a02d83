#include "webtestmain.h"

#include "fakeservice.h"
#include "window/cookiebridge.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <algorithm>
#include <memory>

using FakeService::Request;
using FakeService::Response;

namespace {
// Set in the child process that plays the program's next run.
const char *const nextRunStorage = "QINGFENG_TEST_NEXT_RUN_STORAGE";
const char *const nextRunBase = "QINGFENG_TEST_NEXT_RUN_BASE";

QString programCookies(const QString &storage)
{
    return storage + QStringLiteral("/program-cookies");
}
} // namespace

// The sign-in is kept on disk, so in the next run of the program both the
// browser and the program's own requests are still signed in.
class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void signInSurvivesRestart()
    {
        if (qEnvironmentVariableIsSet(nextRunStorage))
            QSKIP("runs as the next run only");
        FakeService::Server radio;
        QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        radio.route(QStringLiteral("/signin"), [](const Request &) {
            return Response::html("<html><body>signed in</body></html>")
                .setCookie("qf_session", "s3cr3t", "; Max-Age=3600; HttpOnly");
        });
        radio.route(QStringLiteral("/api"), [](const Request &) { return Response::json("{}"); });
        radio.route(QStringLiteral("/page"), [](const Request &) { return Response::html("<html></html>"); });
        QTemporaryDir storage;
        QVERIFY(storage.isValid());

        {
            const std::unique_ptr<QWebEngineProfile> profile(
                Startup::makeBrowserProfile(storage.path(), nullptr));
            QNetworkAccessManager manager;
            auto *jar = new CookieBridge(profile->cookieStore());
            jar->keepIn(programCookies(storage.path()));
            manager.setCookieJar(jar);
            QWebEnginePage page(profile.get());
            QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
            page.load(QUrl(radio.base() + QStringLiteral("/signin")));
            QVERIFY(loaded.wait(60000));
            QVERIFY(loaded.first().first().toBool());
            QTRY_VERIFY(!jar->cookiesForUrl(QUrl(radio.base())).isEmpty());
        }

        // The next run is a process of its own, as a restart is.
        QProcess nextRun;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(nextRunStorage), storage.path());
        environment.insert(QString::fromLatin1(nextRunBase), radio.base());
        nextRun.setProcessEnvironment(environment);
        nextRun.setProcessChannelMode(QProcess::ForwardedChannels);
        nextRun.start(QCoreApplication::applicationFilePath(), {QStringLiteral("nextRun")});
        QTRY_VERIFY_WITH_TIMEOUT(nextRun.state() == QProcess::NotRunning, 120000);
        QCOMPARE(nextRun.exitCode(), 0);

        // The browser's page load, then the program's own request.
        QStringList sent;
        for (const Request &r : radio.requests()) {
            if (r.path == QStringLiteral("/page") || r.path == QStringLiteral("/api"))
                sent << r.path + QLatin1Char(' ') + QString::fromUtf8(r.cookies.value("qf_session"));
        }
        QCOMPARE(sent, QStringList({QStringLiteral("/page s3cr3t"), QStringLiteral("/api s3cr3t")}));
        QVERIFY(!(QFileInfo(programCookies(storage.path())).permissions()
                  & (QFile::ReadGroup | QFile::ReadOther)));
    }

    // The next run: the browser opens the radio host, then the program asks it.
    void nextRun()
    {
        if (!qEnvironmentVariableIsSet(nextRunStorage))
            QSKIP("runs in the next-run process only");
        const QString storage = qEnvironmentVariable(nextRunStorage);
        const QString base = qEnvironmentVariable(nextRunBase);
        const std::unique_ptr<QWebEngineProfile> profile(Startup::makeBrowserProfile(storage, nullptr));
        QNetworkAccessManager manager;
        auto *jar = new CookieBridge(profile->cookieStore());
        jar->keepIn(programCookies(storage));
        manager.setCookieJar(jar);

        QWebEnginePage page(profile.get());
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(QUrl(base + QStringLiteral("/page")));
        QVERIFY(loaded.wait(30000));

        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(base + QStringLiteral("/api")))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
    }
};

QINGFENG_WEB_TEST_MAIN(TestProfile)
#include "tst_profile.moc"
