// Closing the window, or an ending signal, while the album download waits on
// the network: the real window runs in a child process (faults_closehelper),
// which must end by itself with exit code 0, keep the songs already saved in
// that pass, and leave no temporary file behind.

#include "faultrig.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>

using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

// Both times are upper limits: the waits that use them end as soon as their condition holds or the
// child is gone.
constexpr int startTimeoutMs = 120000;
constexpr int exitTimeoutMs = 60000;
// The same number places the stall in /mp3/b.mp3 and tells the test when to send a signal. It has
// to stay below the 4 MB that song announces, or the song would be complete before the signal
// came.
constexpr int stalledAfterBytes = 100000;

// A song of album 300, 晚风.
FakeService::PlaylistSong evening(const QString &title, const QString &url)
{
    return {QStringLiteral("300"), QStringLiteral("晚风"), title, url, false};
}

} // namespace

class TestCloseFaults : public QObject
{
    Q_OBJECT

private slots:
    void closeWhileWaiting_data();
    void closeWhileWaiting();
};

void TestCloseFaults::closeWhileWaiting_data()
{
    QTest::addColumn<QString>("waitingOn");
    QTest::addColumn<bool>("firstSongSaved");
    QTest::addColumn<int>("endingSignal"); // 0: the window is closed

    // The path is the request the test waits for before it ends the child. The second song is used
    // so that the first is already saved by then, as the helper runs one job at a time.
    const QString song = QStringLiteral("/mp3/b.mp3");
    QTest::newRow("song body stalled after some bytes") << song << true << 0;
    QTest::newRow("pause before retrying a 500") << song << true << 0;
    QTest::newRow("playlist answer stalled") << QStringLiteral("/j/mine/playlist") << false << 0;
    // The signals meet the song midway, part of its body sent.
    QTest::newRow("song body stalled, SIGTERM") << song << true << int(SIGTERM);
    QTest::newRow("song body stalled, SIGINT") << song << true << int(SIGINT);
    QTest::newRow("song body stalled, SIGHUP") << song << true << int(SIGHUP);
}

void TestCloseFaults::closeWhileWaiting()
{
    QFETCH(QString, waitingOn);
    QFETCH(bool, firstSongSaved);
    QFETCH(int, endingSignal);
    // The row's name steers the service: "playlist" in front stalls the playlist answer and
    // "pause" makes the second song answer 500. Other names get the stalled song body, so a
    // renamed row can change what is tested.
    const QByteArray row = QTest::currentDataTag();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeService::Server service;
    QVERIFY(service.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    const QByteArray first(50000, 'a');
    service.route(QStringLiteral("/start"), [](const Request &) {
        return Response::html("<html><body>起始页</body></html>");
    });
    service.route(QStringLiteral("/j/mine/playlist"), [&](const Request &) {
        Response r = Response::json(FakeService::playlist({
            evening(QStringLiteral("一"), service.base() + QStringLiteral("/mp3/a.mp3")),
            evening(QStringLiteral("二"), service.base() + QStringLiteral("/mp3/b.mp3")),
            evening(QStringLiteral("三"), service.base() + QStringLiteral("/mp3/c.mp3")),
        }));
        // Ten bytes are too few for a whole playlist, so the child knows of no song yet and none
        // can be saved.
        if (row.startsWith("playlist"))
            r.withFault(Fault{Fault::Stall, 0, 10});
        return r;
    });
    service.route(QStringLiteral("/mp3/a.mp3"),
                  [&](const Request &) { return Response::bytes(first); });
    service.route(QStringLiteral("/mp3/b.mp3"), [&](const Request &) {
        if (row.startsWith("pause"))
            return Response::html("<p>busy</p>", 500);
        return Response::generated(4 * 1024 * 1024)
            .withFault(Fault{Fault::Stall, 0, stalledAfterBytes});
    });
    // The song nobody should ask for: a request here would mean the child went on to the next song
    // after it was told to end.
    service.route(QStringLiteral("/mp3/c.mp3"),
                  [](const Request &) { return Response::bytes("ID3 c"); });

    // A song of an earlier pass under the name of the one that will be cut off.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("晚风"))));
    QVERIFY(FaultRig::writeFile(dir.filePath(QStringLiteral("晚风/二.mp3")), "ID3 old 二"));
    // Taken before the child starts, so whatever the child adds, replaces or leaves behind shows
    // as a difference.
    const QMap<QString, QByteArray> before = TestFiles::snapshot(dir.path());

    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child opens a real window; this platform plugin lets it do so without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(environment);
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.start(QStringLiteral(CLOSE_HELPER),
                 {service.base(), service.base(), service.hostPort(),
                  service.base() + QStringLiteral("/start"), dir.path(), QStringLiteral("300")});
    QVERIFY2(window.waitForStarted(), qPrintable(window.errorString()));
    // A failed check returns from the function at once, so the guard is what keeps a child that is
    // still running from outliving the test.
    const auto stop = qScopeGuard([&] {
        if (window.state() != QProcess::NotRunning) {
            window.kill();
            window.waitForFinished();
        }
    });

    // A child that died early also ends this wait, so the check of its state below reports it
    // without sitting out the whole time limit.
    QTRY_VERIFY_WITH_TIMEOUT(service.requestCount(waitingOn) >= 1
                                 || window.state() == QProcess::NotRunning,
                             startTimeoutMs);
    // A request is counted before its body has gone out, so the signal rows also wait for the
    // bytes up to the stall.
    if (endingSignal != 0) {
        QTRY_VERIFY_WITH_TIMEOUT(service.bodyBytesSent(waitingOn) >= stalledAfterBytes
                                     || window.state() == QProcess::NotRunning,
                                 startTimeoutMs);
    }
    QCOMPARE(window.state(), QProcess::Running);
    if (endingSignal != 0)
        ::kill(pid_t(window.processId()), endingSignal);
    else
        window.write("close\n");
    QVERIFY2(window.waitForFinished(exitTimeoutMs),
             endingSignal != 0 ? "the program did not end on the signal"
                               : "the program did not end after its window closed");
    // A signal left to its default action would kill the process and show here as a crash exit, so
    // this also proves that the signal was handled.
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);

    // Nothing was asked for after the close.
    QCOMPARE(service.requestCount(QStringLiteral("/mp3/c.mp3")), 0);

    QMap<QString, QByteArray> expected = before;
    // This folder appears in each row, even where no song is saved. A snapshot gives a folder the
    // value "<folder>" in place of file contents.
    expected.insert(QStringLiteral("青枫FM.加心"), "<folder>");
    if (firstSongSaved)
        expected.insert(QStringLiteral("晚风/一.mp3"), first);
    // The old 二.mp3 is still in the expected map with its old bytes, so a half-written replacement
    // shows as changed and a temporary file as unexpected.
    const QString differences = FaultRig::differences(expected, TestFiles::snapshot(dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

QTEST_GUILESS_MAIN(TestCloseFaults)
#include "tst_closefaults.moc"
