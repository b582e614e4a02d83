// The window's progress line for known passes.

#include "common/progressline.h"

#include <QTest>

class TestProgressLine : public QObject
{
    Q_OBJECT

private slots:
    void running_data();
    void running();
    void ended_data();
    void ended();
    void speedOfTheLastSeconds_data();
    void speedOfTheLastSeconds();
    void timeLeftNeverRisesDuringASong_data();
    void timeLeftNeverRisesDuringASong();
};

namespace {

// A pass of known songs of which done ended (failed of them not saved), with
// bytesPerSecond arriving evenly over ten seconds.
Common::PassMeter meterOf(int known, int done, int failed, qint64 bytesPerSecond)
{
    Common::PassMeter meter;
    meter.songsQueued(known);
    for (int i = 0; i < done; ++i)
        meter.songEnded(i >= failed);
    if (bytesPerSecond > 0) {
        for (qint64 ms = 0; ms <= 10000; ms += 500)
            meter.bytesArrived(bytesPerSecond / 2, ms);
    }
    return meter;
}

} // namespace

void TestProgressLine::running_data()
{
    QTest::addColumn<int>("known");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("failed");
    QTest::addColumn<qint64>("bytesPerSecond");
    QTest::addColumn<QString>("line");

    // 21 half-second samples of 1.1 MB: 23.1 MB for 37 songs, so some 726 MB still to come
    // at 2.2 MB/s: 5.5 minutes, said as 6.
    QTest::newRow("many songs, minutes left")
        << 1200 << 37 << 0 << qint64(2200 * 1024)
        << QStringLiteral("37/1200 首 · 2.1 MB/s · 约 6 分钟");
    QTest::newRow("failures counted apart")
        << 10 << 4 << 2 << qint64(100 * 1024)
        << QStringLiteral("4/10 首 (2 首失败) · 100 KB/s · 约 16 秒");
    QTest::newRow("nothing yet") << 3 << 0 << 0 << qint64(0) << QStringLiteral("0/3 首");
    QTest::newRow("songs up to date, no bytes")
        << 5 << 5 << 0 << qint64(0) << QStringLiteral("5/5 首");
    // Songs that ended without being queued first still count among those known.
    QTest::newRow("more ended than queued") << 1 << 3 << 0 << qint64(0) << QStringLiteral("3/3 首");
}

void TestProgressLine::running()
{
    QFETCH(int, known);
    QFETCH(int, done);
    QFETCH(int, failed);
    QFETCH(qint64, bytesPerSecond);
    QFETCH(QString, line);
    QCOMPARE(ProgressLine::running(meterOf(known, done, failed, bytesPerSecond)), line);
}

void TestProgressLine::ended_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("failed");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("line");
    QTest::newRow("through") << 12 << 0 << false
                             << QStringLiteral("12/12 首 · 已保存到 ~/Music/晚风");
    QTest::newRow("with failures")
        << 12 << 3 << false << QStringLiteral("12/12 首 (3 首失败) · 已保存到 ~/Music/晚风");
    QTest::newRow("stopped") << 5 << 1 << true << QStringLiteral("已停止: 5/12 首 (1 首失败)");
}

void TestProgressLine::ended()
{
    QFETCH(int, done);
    QFETCH(int, failed);
    QFETCH(bool, stopped);
    QFETCH(QString, line);
    QCOMPARE(
        ProgressLine::ended(meterOf(12, done, failed, 0), stopped, QStringLiteral("~/Music/晚风")),
        line);
}

void TestProgressLine::speedOfTheLastSeconds_data()
{
    QTest::addColumn<QList<qint64>>("chunks"); // from 0 ms
    QTest::addColumn<qint64>("everyMs");
    QTest::addColumn<QString>("line");
    QTest::newRow("one chunk: no speed yet")
        << QList<qint64>{51200} << qint64(500) << QStringLiteral("0/2 首");
    // 150 KB over one second: the first chunk counts as well.
    QTest::newRow("first chunk counts")
        << QList<qint64>{51200, 51200, 51200} << qint64(500) << QStringLiteral("0/2 首 · 150 KB/s");
    // 200 KB/s for five seconds, then 50 KB/s: what came before the window is forgotten.
    QList<qint64> slower(11, 102400);
    slower += QList<qint64>(10, 25600);
    QTest::newRow("only the last seconds")
        << slower << qint64(500) << QStringLiteral("0/2 首 · 50 KB/s");
    // The same in chunks of a few KB, as a slow link hands them over.
    QList<qint64> small(500, 2048);
    small += QList<qint64>(1000, 512);
    QTest::newRow("only the last seconds, in small chunks")
        << small << qint64(10) << QStringLiteral("0/2 首 · 50 KB/s");
}

void TestProgressLine::speedOfTheLastSeconds()
{
    QFETCH(QList<qint64>, chunks);
    QFETCH(qint64, everyMs);
    QFETCH(QString, line);
    Common::PassMeter meter;
    meter.songsQueued(2);
    meter.songStarted(1);
    qint64 ms = 0;
    for (const qint64 count : chunks) {
        meter.bytesArrived(1, count, ms);
        ms += everyMs;
    }
    QCOMPARE(ProgressLine::running(meter), line);
}

void TestProgressLine::timeLeftNeverRisesDuringASong_data()
{
    QTest::addColumn<qint64>("lastLength"); // announced by the last song; -1: none
    QTest::addColumn<qint64>("leftAtStart"); // ms, once its first bytes came
    QTest::newRow("length announced") << qint64(100000) << qint64(900);
    // Taken as long as the song done.
    QTest::newRow("no length") << qint64(-1) << qint64(900);
}

// Two songs of 100 KB at 100 KB/s, one after the other: during the last one
// the time left runs down from what it still lacks, and never rises while
// its bytes come, as they would if bytes in transfer swelled the total.
void TestProgressLine::timeLeftNeverRisesDuringASong()
{
    QFETCH(qint64, lastLength);
    QFETCH(qint64, leftAtStart);
    Common::PassMeter meter;
    meter.songsQueued(2);
    meter.songStarted(1);
    meter.songLength(1, 100000);
    for (qint64 ms = 0; ms <= 1000; ms += 100)
        meter.bytesArrived(1, ms == 0 ? 0 : 10000, ms);
    meter.songEnded(1, true);
    meter.songStarted(2);
    if (lastLength >= 0)
        meter.songLength(2, lastLength);
    meter.bytesArrived(2, 10000, 1100);
    QCOMPARE(meter.msLeft(), leftAtStart);
    qint64 before = meter.msLeft();
    for (qint64 ms = 1200; ms <= 2000; ms += 100) {
        meter.bytesArrived(2, 10000, ms);
        const qint64 left = meter.msLeft();
        QVERIFY2(
            left <= before,
            qPrintable(QStringLiteral("%1 ms at %2, %3 before").arg(left).arg(ms).arg(before)));
        before = left;
    }
    QCOMPARE(before, qint64(0));
    // What is learnt may raise it again: a third song is queued.
    meter.songsQueued(1);
    QVERIFY(meter.msLeft() > 0);
}

QTEST_APPLESS_MAIN(TestProgressLine)
#include "tst_progressline.moc"
