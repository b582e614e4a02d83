/*
 * Runs App::DemoLauncher against shell scripts that play the service, and checks when it starts
 * one, leaves one alone or gives up on one. The tests that start a script use a temporary folder
 * of their own, where the script leaves its pid; that file tells the test whether the script ran
 * and which process to probe. Settings come from quietSettings(), whose addresses answer nothing,
 * and a test that wants a served address puts a listening socket behind one of them. The last test
 * checks only which program path is picked.
 */
#include "app/demolauncher.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A free port on a loopback host of the tests, with nothing listening on it afterwards.
QString freeAddress(const char *host)
{
    // Port 0 lets the system pick a free port. The probe closes when it goes out of scope, so the
    // address is unserved once the caller has it.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QLatin1String(host)), 0))
        return QString();
    return QLatin1String(host) + u':' + QString::number(probe.serverPort());
}

// Each probe is closed before the next opens, so a port number could come up twice; the different
// loopback hosts keep the four addresses distinct even then.
Common::Settings quietSettings()
{
    return {QStringLiteral("http://") + freeAddress("127.0.0.6"),
            QStringLiteral("http://") + freeAddress("127.0.0.7"), freeAddress("127.0.0.8"),
            QStringLiteral("http://") + freeAddress("127.0.0.9") + u'/'};
}

// A stand-in for the demo service: a shell script that notes its pid, and prints
// its ready line after a pause unless told to end at once.
QString writeScript(const QTemporaryDir &dir, const QByteArray &body)
{
    const QString path = dir.filePath(QStringLiteral("qingfeng-demo-service"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    // The pid is written before the body runs, and exec keeps it, so after "exec sleep 60" the
    // noted pid is that of the sleep itself.
    script.write("#!/bin/sh\necho $$ > \"" + QFile::encodeName(dir.path()) + "/pid\"\n" + body);
    script.close();
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return path;
}

// Gives 0 for a missing file and also for one the shell has created but not yet filled.
pid_t notedPid(const QTemporaryDir &dir)
{
    QFile file(dir.filePath(QStringLiteral("pid")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return pid_t(file.readAll().trimmed().toInt());
}

// Signal 0 delivers nothing and only tests for existence; an error other than ESRCH, such as
// EPERM, still means the process is there. The pid > 0 guard matters because kill(0, 0) addresses
// the caller's own process group and would succeed. A child that has ended but was not waited for
// still counts as alive.
bool alive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

} // namespace

class TestDemoLauncher : public QObject
{
    Q_OBJECT

private slots:
    void startsWhenNothingAnswersAndStopsAfterwards()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = writeScript(dir, "sleep 0.3\necho serving\nexec sleep 60\n");
        pid_t pid = 0;
        {
            App::DemoLauncher demo;
            QVERIFY(demo.startUnlessServed(program, quietSettings()));
            QVERIFY(demo.running());
            pid = notedPid(dir);
            QVERIFY(alive(pid));
        }
        // The launcher waited for the end, so the process is gone, not only told to go.
        QVERIFY(!alive(pid));
    }

    void leavesAServiceThatAlreadyAnswers_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("radio") << 0;
        QTest::newRow("catalogue") << 1;
        QTest::newRow("accounts") << 2;
        QTest::newRow("start page") << 3;
    }

    void leavesAServiceThatAlreadyAnswers()
    {
        QFETCH(int, which);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = writeScript(dir, "echo serving\nexec sleep 60\n");
        QTcpServer existing;
        QVERIFY(existing.listen(QHostAddress(QStringLiteral("127.0.0.6")), 0));
        const QString hostPort
            = QStringLiteral("127.0.0.6:") + QString::number(existing.serverPort());
        Common::Settings settings = quietSettings();
        // Only the chosen field is pointed at the listener; the other three stay quiet, so that
        // one address must be enough. Row 2 is written as a bare host:port, row 3 as a URL with a
        // closing slash.
        QString *fields[] = {&settings.radioBase, &settings.catalogueBase, &settings.accountsHost,
                             &settings.startPageUrl};
        *fields[which] = which == 2
            ? hostPort
            : QStringLiteral("http://") + hostPort + (which == 3 ? u"/" : u"");

        App::DemoLauncher demo;
        QVERIFY(App::DemoLauncher::anyAnswers(settings));
        QVERIFY(!demo.startUnlessServed(program, settings));
        QVERIFY(!demo.running());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pid"))));
    }

    void aServiceThatNeverComesUpIsNotKept_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("ends at once") << QByteArray("exit 1\n");
        QTest::newRow("stays silent") << QByteArray("exec sleep 60\n");
    }

    void aServiceThatNeverComesUpIsNotKept()
    {
        QFETCH(QByteArray, body);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = writeScript(dir, body);
        App::DemoLauncher demo;
        QVERIFY(!demo.startUnlessServed(program, quietSettings(), 1500));
        QVERIFY(!demo.running());
        // Waits for a real pid first: with 0, alive() is false anyway and the next check would
        // prove nothing.
        QTRY_VERIFY(notedPid(dir) != 0);
        QVERIFY(!alive(notedPid(dir)));
    }

    void findsTheServiceBesideTheProgramFirst()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The folder is still empty here, so the installed path comes back; once the script
        // exists, the same call returns the script.
        const QString installed = App::DemoLauncher::programPath(dir.path());
        QVERIFY(installed.endsWith(QStringLiteral("/qingfeng-downloader/qingfeng-demo-service")));
        QVERIFY(!installed.startsWith(dir.path()));

        const QString beside = writeScript(dir, "exit 0\n");
        QCOMPARE(App::DemoLauncher::programPath(dir.path()), beside);
    }
};

QTEST_GUILESS_MAIN(TestDemoLauncher)
#include "tst_demolauncher.moc"
