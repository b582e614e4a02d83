#include "webtestmain.h"

#include "browser/cookiebridge.h"
#include "browser/signalclose.h"
#include "common/settings.h"
#include "fakeservice.h"
#include "support/filesnapshot.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <memory>
#include <utility>

using FakeService::Request;
using FakeService::Response;

namespace {
// Set in the child process that plays the program's next run.
const char *const nextRunStorage = "QINGFENG_TEST_NEXT_RUN_STORAGE";
const char *const nextRunBase = "QINGFENG_TEST_NEXT_RUN_BASE";

// Set in the child process that plays a run of the program: "close" signs in and
// closes the window, "wait" signs in and waits for the window to be closed,
// "lost" signs in, ends cleanly as far as the program's own copy goes and then
// dies before the browser has written its database.
const char *const programRun = "QINGFENG_TEST_PROGRAM_RUN";

QString programCookies(const QString &storage)
{
    return storage + QStringLiteral("/program-cookies");
}

Common::Settings serviceAt(const QString &base)
{
    return Common::Settings{base, base, QUrl(base).authority(), base + QStringLiteral("/page")};
}

bool isChild()
{
    return qEnvironmentVariableIsSet(nextRunStorage) || qEnvironmentVariableIsSet(programRun);
}

// Name and SameSite (-1 unspecified, 0 None, 1 Lax, 2 Strict) of each cookie
// in the browser's own database under storage, one "name|samesite" a line.
QByteArray browserSameSites(const QString &storage)
{
    QDirIterator files(storage, {QStringLiteral("Cookies")}, QDir::Files,
                       QDirIterator::Subdirectories);
    if (!files.hasNext())
        return "no Cookies database";
    QProcess query;
    query.start(QStringLiteral("sqlite3"),
                {QStringLiteral("-readonly"), files.next(),
                 QStringLiteral("SELECT name, samesite FROM cookies ORDER BY name;")});
    if (!query.waitForFinished(30000) || query.exitCode() != 0)
        return "sqlite3 failed: " + query.readAllStandardError();
    return query.readAllStandardOutput();
}

// True while this process has a file of the browser's cookie database under
// storage open.
bool holdsBrowserDatabase(const QString &storage)
{
    const QString folder = QFileInfo(storage).canonicalFilePath() + QLatin1Char('/');
    const QFileInfoList open
        = QDir(QStringLiteral("/proc/self/fd"))
              .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(open.cbegin(), open.cend(), [&](const QFileInfo &fd) {
        const QString target = fd.symLinkTarget();
        return target.startsWith(folder)
            && QFileInfo(target).fileName().startsWith(QLatin1String("Cookies"));
    });
}

// The browser writes its cookie database on a thread of its own, batched, and
// last after its profile has gone; a process that ends before that write has
// lost it. A run of the program in these tests therefore lets its profile go
// and waits until the browser has closed its database. It watches the open
// file, not the rows: a reader's lock could stand in the way of that last write.
void waitForBrowserDatabase(const QString &storage)
{
    QTRY_VERIFY_WITH_TIMEOUT(!holdsBrowserDatabase(storage), 60000);
}

// This test program again, as a process of its own, running only the test
// function named slot with the variables given set.
void startChild(QProcess &run, const char *slot,
                std::initializer_list<std::pair<const char *, QString>> variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : variables)
        environment.insert(QString::fromLatin1(name), value);
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(slot)});
}

void startNextRun(QProcess &run, const QString &storage, const QString &base)
{
    startChild(run, "nextRun", {{nextRunStorage, storage}, {nextRunBase, base}});
}

// A run of the program that signs in, then closes ("close") or waits to be closed ("wait").
void startProgramRun(QProcess &run, const QString &mode, const QString &storage,
                     const QString &base)
{
    startChild(run, "runOfTheProgram",
               {{programRun, mode}, {nextRunBase, base}, {"QINGFENG_TEST_STORAGE", storage}});
}

// The radio host's three pages: the sign-in that sets the session, the
// program's own request and the page the next run's browser loads.
void serveSignIn(
    FakeService::Server &radio, FakeService::Handler signIn,
    FakeService::Handler api = [](const Request &) { return Response::json("{}"); })
{
    radio.route(QStringLiteral("/signin"), std::move(signIn));
    radio.route(QStringLiteral("/api"), std::move(api));
    radio.route(QStringLiteral("/page"),
                [](const Request &) { return Response::html("<html></html>"); });
}

// The session cookie the next run's page load and its own request carried.
QStringList sessionsSent(const FakeService::Server &radio)
{
    QStringList sent;
    for (const Request &r : radio.requests()) {
        if (r.path == QStringLiteral("/page") || r.path == QStringLiteral("/api"))
            sent << r.path + QLatin1Char(' ') + QString::fromUtf8(r.cookies.value("qf_session"));
    }
    return sent;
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
        if (isChild())
            QSKIP("runs in the parent process only");
        FakeService::Server radio;
        QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        serveSignIn(radio, [](const Request &) {
            return Response::html("<html><body>signed in</body></html>")
                .setCookie("qf_session", "s3cr3t", "; Max-Age=3600; HttpOnly");
        });
        QTemporaryDir storage;
        QVERIFY(storage.isValid());

        {
            const std::unique_ptr<QWebEngineProfile> profile(
                Browser::makeBrowserProfile(storage.path(), nullptr));
            QNetworkAccessManager manager;
            auto *jar = new Browser::CookieBridge(serviceAt(radio.base()), profile->cookieStore());
            jar->keepLastingCookies(programCookies(storage.path()));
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
        startNextRun(nextRun, storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(nextRun.state() == QProcess::NotRunning, 120000);
        QCOMPARE(nextRun.exitCode(), 0);

        // The browser's page load, then the program's own request.
        QCOMPARE(sessionsSent(radio),
                 QStringList({QStringLiteral("/page s3cr3t"), QStringLiteral("/api s3cr3t")}));
        QVERIFY(!(QFileInfo(programCookies(storage.path())).permissions()
                  & (QFile::ReadGroup | QFile::ReadOther)));
    }

    // However a run ends, the next one is signed in as the last one was: the
    // browser and the program's requests carry the newest session. A run that
    // ends without writing the browser's database leaves an older session there.
    void anyEndingLeavesNextRunSignedIn_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("a crash (SIGKILL)") << int(SIGKILL);
    }

    void anyEndingLeavesNextRunSignedIn()
    {
        if (isChild())
            QSKIP("runs in the parent process only");
        QFETCH(int, signal);
        FakeService::Server radio;
        QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        int signIns = 0;
        serveSignIn(radio, [&signIns](const Request &) {
            return Response::html("<html><body>signed in</body></html>")
                .setCookie("qf_session", "s" + QByteArray::number(++signIns),
                           "; Max-Age=3600; HttpOnly");
        });
        QTemporaryDir storage;
        QVERIFY(storage.isValid());
        const QString kept = programCookies(storage.path());

        // A run that ends well leaves the first session in both stores.
        QProcess first;
        startProgramRun(first, QStringLiteral("close"), storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning, 120000);
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(TestFiles::readFile(kept).contains("qf_session=s1"));

        // The second signs in anew and is ended from outside.
        QProcess second;
        startProgramRun(second, QStringLiteral("wait"), storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readFile(kept).contains("qf_session=s2"), 120000);
        QVERIFY(second.state() == QProcess::Running);
        ::kill(pid_t(second.processId()), signal);
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
        if (signal == SIGKILL) {
            QCOMPARE(second.exitStatus(), QProcess::CrashExit);
        } else {
            // Ended as closing the window ends it.
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
        }

        QProcess next;
        radio.clearRequests();
        startNextRun(next, storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(next.state() == QProcess::NotRunning, 120000);
        QCOMPARE(next.exitCode(), 0);

        QCOMPARE(sessionsSent(radio),
                 QStringList({QStringLiteral("/page s2"), QStringLiteral("/api s2")}));
    }

    // A run that wrote its clean end but died before the browser wrote its last
    // cookies leaves an older session in the browser's database; the next run
    // is signed in with the newer one all the same.
    void browsersLostLastWriteIsMadeUp()
    {
        if (isChild())
            QSKIP("runs in the parent process only");
        FakeService::Server radio;
        QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        int signIns = 0;
        serveSignIn(radio, [&signIns](const Request &) {
            return Response::html("<html><body>signed in</body></html>")
                .setCookie("qf_session", "s" + QByteArray::number(++signIns),
                           "; Max-Age=3600; HttpOnly");
        });
        QTemporaryDir storage;
        QVERIFY(storage.isValid());
        const QString kept = programCookies(storage.path());

        QProcess first;
        startProgramRun(first, QStringLiteral("close"), storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning, 120000);
        QCOMPARE(first.exitCode(), 0);

        QProcess second;
        startProgramRun(second, QStringLiteral("lost"), storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 120000);
        QCOMPARE(second.exitStatus(), QProcess::CrashExit);
        QVERIFY2(TestFiles::readFile(kept).contains("qf_session=s2")
                     && TestFiles::readFile(kept).contains("#ended"),
                 TestFiles::readFile(kept).constData());

        QProcess next;
        radio.clearRequests();
        startNextRun(next, storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(next.state() == QProcess::NotRunning, 120000);
        QCOMPARE(next.exitCode(), 0);
        QCOMPARE(sessionsSent(radio),
                 QStringList({QStringLiteral("/page s2"), QStringLiteral("/api s2")}));
    }

    // The browser's database keeps what a cookie's SameSite said however often
    // the program starts again, for a cookie the sign-in page set in the browser
    // and for one an answer to the program's request set.
    void sameSiteSurvivesRestarts()
    {
        if (isChild())
            QSKIP("runs in the parent process only");
        FakeService::Server radio;
        QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        serveSignIn(
            radio,
            [](const Request &) {
                return Response::html("<html><body>signed in</body></html>")
                    .setCookie("qf_session", "s1", "; Max-Age=3600; HttpOnly; SameSite=Lax");
            },
            [](const Request &) {
                return Response::json("{}").setCookie("qf_prog", "p1",
                                                      "; Max-Age=3600; SameSite=Strict");
            });
        QTemporaryDir storage;
        QVERIFY(storage.isValid());

        QProcess signIn;
        startProgramRun(signIn, QStringLiteral("close"), storage.path(), radio.base());
        QTRY_VERIFY_WITH_TIMEOUT(signIn.state() == QProcess::NotRunning, 120000);
        QCOMPARE(signIn.exitCode(), 0);
        QCOMPARE(browserSameSites(storage.path()), QByteArray("qf_session|1\n"));

        for (int run = 1; run <= 3; ++run) {
            QProcess next;
            startNextRun(next, storage.path(), radio.base());
            QTRY_VERIFY_WITH_TIMEOUT(next.state() == QProcess::NotRunning, 120000);
            QCOMPARE(next.exitCode(), 0);
            QCOMPARE(browserSameSites(storage.path()), QByteArray("qf_prog|2\nqf_session|1\n"));
        }
        // The program's own copy says it too, for the cookie it got from an answer.
        QVERIFY2(TestFiles::readFile(programCookies(storage.path()))
                     .contains("qf_prog=p1; SameSite=Strict"),
                 TestFiles::readFile(programCookies(storage.path())).constData());
    }

    // A run of the program: a window with the browser signs in, the signals
    // end it as closing the window does.
    void runOfTheProgram()
    {
        if (!qEnvironmentVariableIsSet(programRun))
            QSKIP("runs in a child process only");
        const QString storage = qEnvironmentVariable("QINGFENG_TEST_STORAGE");
        const QString base = qEnvironmentVariable(nextRunBase);
        {
            const std::unique_ptr<QWebEngineProfile> profile(
                Browser::makeBrowserProfile(storage, nullptr));
            QNetworkAccessManager manager;
            auto *jar = new Browser::CookieBridge(serviceAt(base), profile->cookieStore());
            jar->keepLastingCookies(programCookies(storage));
            manager.setCookieJar(jar);
            QWidget window;
            auto *view = new QWebEngineView(&window);
            view->setPage(new QWebEnginePage(profile.get(), view));
            const Browser::SignalClose signalClose(&window);
            QVERIFY(signalClose.isActive());
            window.show();
            view->load(QUrl(base + QStringLiteral("/signin")));
            const QString mode = qEnvironmentVariable(programRun);
            const int signIns = mode == QStringLiteral("close") ? 1 : 2;
            QTRY_COMPARE_WITH_TIMEOUT(jar->cookiesForUrl(QUrl(base)).value(0).value(),
                                      "s" + QByteArray::number(signIns), 60000);
            if (mode == QStringLiteral("lost")) {
                delete jar; // writes its clean end
                ::raise(SIGKILL);
            }
            if (signIns == 1)
                window.close();
            QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 100000);
        }
        waitForBrowserDatabase(storage);
    }

    // The next run: the browser opens the radio host, then the program asks it.
    void nextRun()
    {
        if (!qEnvironmentVariableIsSet(nextRunStorage))
            QSKIP("runs in the next-run process only");
        const QString storage = qEnvironmentVariable(nextRunStorage);
        const QString base = qEnvironmentVariable(nextRunBase);
        {
            const std::unique_ptr<QWebEngineProfile> profile(
                Browser::makeBrowserProfile(storage, nullptr));
            QNetworkAccessManager manager;
            auto *jar = new Browser::CookieBridge(serviceAt(base), profile->cookieStore());
            jar->keepLastingCookies(programCookies(storage));
            manager.setCookieJar(jar);

            QWebEnginePage page(profile.get());
            QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
            page.load(QUrl(base + QStringLiteral("/page")));
            QVERIFY(loaded.wait(30000));

            std::unique_ptr<QNetworkReply> reply(
                manager.get(QNetworkRequest(QUrl(base + QStringLiteral("/api")))));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            QVERIFY(finished.wait(30000));
        }
        waitForBrowserDatabase(storage);
    }
};

QINGFENG_WEB_TEST_MAIN(TestProfile)
#include "tst_profile.moc"
