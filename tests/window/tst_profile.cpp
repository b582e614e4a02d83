#include "webtestmain.h"

#include "fakeservice.h"

#include <QProcess>
#include <QSignalSpy>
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
} // namespace

// The browser's profile keeps the sign-in on disk, so the next run of the
// program is still signed in.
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
        QTemporaryDir storage;
        QVERIFY(storage.isValid());

        {
            const std::unique_ptr<QWebEngineProfile> profile(
                Startup::makeBrowserProfile(storage.path(), nullptr));
            QWebEnginePage page(profile.get());
            QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
            page.load(QUrl(radio.base() + QStringLiteral("/signin")));
            QVERIFY(loaded.wait(60000));
            QVERIFY(loaded.first().first().toBool());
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

        const QList<Request> requests = radio.requests();
        const auto api = std::find_if(requests.cbegin(), requests.cend(),
                                      [](const Request &r) { return r.path == QStringLiteral("/api"); });
        QVERIFY(api != requests.cend());
        QCOMPARE(api->cookies.value("qf_session"), QByteArray("s3cr3t"));
    }

    // The next run: the browser opens the radio host again, still signed in.
    void nextRun()
    {
        if (!qEnvironmentVariableIsSet(nextRunStorage))
            QSKIP("runs in the next-run process only");
        const std::unique_ptr<QWebEngineProfile> profile(
            Startup::makeBrowserProfile(qEnvironmentVariable(nextRunStorage), nullptr));
        QWebEnginePage page(profile.get());
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(QUrl(qEnvironmentVariable(nextRunBase) + QStringLiteral("/api")));
        QVERIFY(loaded.wait(30000));
    }
};

QINGFENG_WEB_TEST_MAIN(TestProfile)
#include "tst_profile.moc"
