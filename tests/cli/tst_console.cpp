#include "cli/console.h"
#include "common/passmeter.h"
#include "common/progressline.h"

#include "common/apperror.h"

#include <QTest>

namespace {

// A Console over captured output and a clock the test moves.
struct Rig
{
    QByteArray err;
    QByteArray out;
    QByteArray screen; // both, as one terminal shows them
    qint64 now = 0;
    Common::PassMeter meter;
    Cli::Console console;

    explicit Rig(bool terminal, bool printPaths = false, bool quiet = false)
        : console(Cli::Console::Output{[this](const QByteArray &b) {
                                           err += b;
                                           screen += b;
                                       },
                                       [this](const QByteArray &b) {
                                           out += b;
                                           screen += b;
                                       },
                                       [this] { return now; }, terminal, printPaths, quiet},
                  &meter)
    { }
    // What the session's meter hears, and the console with it.
    void songsQueued(int count)
    {
        meter.songsQueued(count);
        console.countsChanged();
    }
    void bytesArrived(qint64 count)
    {
        meter.bytesArrived(count, now);
        console.bytesArrived();
    }
    void songEnded(const QString &path, bool saved)
    {
        meter.songEnded(saved);
        console.songEnded(path, saved);
    }
    // A song's running percentage on the status line.
    void percent(const QString &text, int value)
    {
        console.showPercent(-1, text + QStringLiteral(" %1%").arg(value), value);
    }
    QStringList lines() const
    {
        QStringList all = QString::fromUtf8(err).split(QLatin1Char('\n'));
        all.removeLast(); // after the last newline
        return all;
    }
};

const QString songText = QStringLiteral("正在下载曲目:  晨光/序曲...");

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    // Off a terminal a song's percentages are lines at most once a second and
    // only when changed; the texts around them come at once and in order.
    void percentagesAtMostOncePerSecond()
    {
        Rig rig(false);
        rig.console.setStatus(songText);
        for (int percent = 1; percent <= 30; ++percent) {
            rig.now += 100;
            rig.percent(songText, percent);
        }
        rig.now += 2000; // a stalled transfer says its last percentage again: no line
        rig.percent(songText, 30);
        rig.console.setStatus(QStringLiteral("专辑《青枫 晨曦集 Vol1》下载完毕"));
        QCOMPARE(rig.lines(),
                 (QStringList{songText, songText + QStringLiteral(" 10%"),
                              songText + QStringLiteral(" 20%"), songText + QStringLiteral(" 30%"),
                              QStringLiteral("专辑《青枫 晨曦集 Vol1》下载完毕")}));
        QVERIFY(rig.out.isEmpty());
    }

    // Two songs of one title, one after the other: each says it starts, the
    // status text the same as the one before or not, at any speed.
    void repeatedTextsAreLinesToo()
    {
        Rig rig(false);
        const QString intro = QStringLiteral("正在下载曲目:  Intro...");
        rig.console.setStatus(intro);
        rig.percent(intro, 100);
        rig.console.setStatus(intro);
        rig.console.setStatus(intro);
        const int key = rig.console.appendLine(QStringLiteral("Intro... ... 100%"));
        rig.console.replaceLine(key, QStringLiteral("Intro... ... 100%"));
        QCOMPARE(rig.lines(),
                 (QStringList{intro, intro, intro, QStringLiteral("Intro... ... 100%"),
                              QStringLiteral("Intro... ... 100%")}));
    }

    // A liked song's list line: its percentages are limited, but the line that
    // ends it ("... 100%" under the cleaned title) is a new text and always shows.
    void listLineEndingAlwaysShows()
    {
        Rig rig(false);
        const int key = rig.console.appendLine(QStringLiteral("DownLoading: 问?... ..."));
        rig.now += 200;
        rig.console.showPercent(key, QStringLiteral("DownLoading: 问?... ... 50%"), 50);
        rig.now += 200;
        rig.console.replaceLine(key, QStringLiteral("DownLoading: 问?... ... 重试 1"));
        rig.now += 200;
        rig.console.showPercent(key, QStringLiteral("DownLoading: 问?... ... 重试 1 70%"), 70);
        rig.console.replaceLine(key, QStringLiteral("问... ... 100%"));
        rig.console.replaceLine(key + 5, QStringLiteral("a line that is not there"));
        QCOMPARE(rig.lines(),
                 (QStringList{QStringLiteral("DownLoading: 问?... ..."),
                              QStringLiteral("DownLoading: 问?... ... 重试 1"),
                              QStringLiteral("问... ... 100%")}));
    }

    // After the last word nothing that unwinding handlers say is shown.
    void nothingAfterTheEnd()
    {
        Rig rig(false);
        rig.console.setStatus(QStringLiteral("登录成功.正在跳转..."));
        rig.console.end(QStringLiteral("未登录"));
        rig.console.setStatus(QStringLiteral("登录成功.正在跳转..."));
        rig.console.appendLine(QStringLiteral("x"));
        QCOMPARE(rig.lines(),
                 (QStringList{QStringLiteral("登录成功.正在跳转..."), QStringLiteral("未登录")}));
    }

    // The last word says how many songs failed for lack of room, and only then.
    void endNamesAFullDisk_data()
    {
        QTest::addColumn<int>("lackedRoom");
        QTest::addColumn<QStringList>("expected");
        const QString end = QStringLiteral("专辑《晚风》下载完毕, 2 首下载失败");
        QTest::newRow("none") << 0 << QStringList{end};
        QTest::newRow("one") << 1 << QStringList{end, QStringLiteral("1 首下载失败: 磁盘空间不足")};
        QTest::newRow("two") << 2 << QStringList{end, QStringLiteral("2 首下载失败: 磁盘空间不足")};
    }

    void endNamesAFullDisk()
    {
        QFETCH(int, lackedRoom);
        QFETCH(QStringList, expected);
        Rig rig(false);
        for (int i = 0; i < lackedRoom; ++i) {
            rig.console.songLackedRoom();
            rig.console.songEnded(QStringLiteral("/f/a.mp3"), false);
        }
        rig.console.setStatus(expected.first());
        rig.console.end(QString());
        QCOMPARE(rig.lines(), expected);
    }

    // An error ends the run in two lines: what went wrong, then that it stopped.
    void errorThenStopped()
    {
        Rig rig(false);
        const Common::AppError error(Common::NetworkError, QStringLiteral("网络不通"));
        rig.console.showError(error, true);
        QCOMPARE(rig.lines(),
                 (QStringList{QStringLiteral("错误 %1: ").arg(error.number()) + error.description(),
                              QStringLiteral("下载已停止.")}));
    }

    void pathsOfSavedSongsOnly()
    {
        Rig rig(false, true);
        rig.songsQueued(3);
        rig.songEnded(QStringLiteral("/m/a.mp3"), true);
        rig.songEnded(QStringLiteral("/m/b.mp3"), false);
        rig.songEnded(QStringLiteral("/m/c d.mp3"), true);
        QCOMPARE(rig.out, QByteArray("/m/a.mp3\n/m/c d.mp3\n"));
        QCOMPARE(rig.meter.songsDone(), 3);
        QCOMPARE(rig.meter.songsFailed(), 1);
        Rig quiet(false, false);
        quiet.songEnded(QStringLiteral("/m/a.mp3"), true);
        QVERIFY(quiet.out.isEmpty());
    }

    // A path printed on the terminal that shows the progress line starts a
    // line of its own: the progress line goes first.
    void pathClearsTheProgressLine()
    {
        Rig rig(true, true);
        rig.songsQueued(2);
        rig.bytesArrived(1000);
        QVERIFY2(rig.screen.contains("[0/2]"), rig.screen.constData());
        rig.songEnded(QStringLiteral("/m/a.mp3"), true);
        QVERIFY2(rig.screen.contains("\r\033[K/m/a.mp3\n"), rig.screen.constData());
    }

    // On a terminal: no percentage lines; one line rewritten in place under the
    // texts, and gone at the end, the texts staying.
    void terminalProgressLine()
    {
        Rig rig(true);
        rig.songsQueued(3);
        rig.console.setStatus(songText);
        rig.now += 500;
        rig.percent(songText, 40);
        QCOMPARE(rig.console.progressLine(), QStringLiteral("[0/3] 40% 0:00"));
        rig.songEnded(QStringLiteral("/m/a.mp3"), true);
        rig.now += 1500;
        rig.console.setStatus(QStringLiteral("专辑《x》下载完毕"));
        rig.console.end(QString());
        rig.console.finish();
        QCOMPARE(rig.console.progressLine(), QStringLiteral("[1/3] 0:02"));

        const QString shown = QString::fromUtf8(rig.err);
        QVERIFY(!shown.contains(QStringLiteral("40%\n")));
        QVERIFY(shown.contains(QStringLiteral("\r\033[K[0/3] 40% 0:00")));
        // The texts are whole lines, each begun on a cleared line.
        QVERIFY(shown.contains(QStringLiteral("\r\033[K") + songText + QLatin1Char('\n')));
        QVERIFY(shown.contains(QStringLiteral("\r\033[K专辑《x》下载完毕\n")));
        QVERIFY(shown.endsWith(QStringLiteral("\r\033[K")));
    }

    // Once the transfers report bytes, the line shows them with the speed and,
    // once a song is done, the time left (the songs to come at the average
    // size of those done).
    void terminalBytesSpeedAndTimeLeft()
    {
        Rig rig(true);
        rig.songsQueued(3);
        rig.bytesArrived(0);
        rig.now += 1000;
        rig.bytesArrived(500000);
        QCOMPARE(rig.console.progressLine(), QStringLiteral("[0/3] 488 KB 488 KB/s 0:01"));
        rig.now += 1000;
        rig.bytesArrived(500000);
        rig.songEnded(QStringLiteral("/m/a.mp3"), true);
        // 1 MB in 2 s; two songs of 1 MB to come.
        QCOMPARE(rig.console.progressLine(),
                 QStringLiteral("[1/3] 977 KB 488 KB/s 0:04 left 0:02"));
    }

    // Quiet, stderr carries errors only: a failed run's last word (or, without
    // one, the status it ended on), an error box, never the texts or the
    // progress line; the saved songs' paths still go to stdout.
    void quietSaysOnlyErrors_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QString>("lastStatus");
        QTest::addColumn<bool>("errorBox");
        QTest::addColumn<QString>("lastWord");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QByteArray>("err");

        const QString done = QStringLiteral("专辑《x》下载完毕");
        const QString someFailed = QStringLiteral("专辑《x》下载完毕, 1 首下载失败");
        const QString notSignedIn = QStringLiteral("未登录: 请先在窗口中登录");
        QTest::newRow("all saved") << false << done << false << QString() << false << QByteArray();
        QTest::newRow("all saved, on a terminal")
            << true << done << false << QString() << false << QByteArray();
        QTest::newRow("some songs failed")
            << false << someFailed << false << QString() << true << (someFailed.toUtf8() + '\n');
        QTest::newRow("some songs failed, on a terminal")
            << true << someFailed << false << QString() << true << (someFailed.toUtf8() + '\n');
        QTest::newRow("failed with its own last word")
            << false << QStringLiteral("登录成功.正在跳转...") << false << notSignedIn << true
            << (notSignedIn.toUtf8() + '\n');
        // With an error box, lastStatus is the error's description.
        QTest::newRow("an error box") << false << QStringLiteral("网络不通") << true << QString()
                                      << true << QStringLiteral("错误 1001: 网络不通\n").toUtf8();
        QTest::newRow("an error box naming a hostile page")
            << false << QStringLiteral("页面加载失败: http://x/\x1b]52;c;SElU\x07") << true
            << QString() << true
            << QStringLiteral("错误 1001: 页面加载失败: http://x/\\x1b]52;c;SElU\\x07\n").toUtf8();
        QTest::newRow("stopped by a signal")
            << false << done << false << QStringLiteral("下载已停止.") << false << QByteArray();
    }

    void quietSaysOnlyErrors()
    {
        QFETCH(bool, terminal);
        QFETCH(QString, lastStatus);
        QFETCH(bool, errorBox);
        QFETCH(QString, lastWord);
        QFETCH(bool, failed);
        Rig rig(terminal, true, true);
        rig.songsQueued(2);
        rig.console.setStatus(songText);
        rig.now += 1500;
        rig.bytesArrived(4096);
        rig.percent(songText, 40);
        rig.console.appendLine(QStringLiteral("DownLoading: 问?... ..."));
        rig.songEnded(QStringLiteral("/m/a.mp3"), true);
        if (errorBox)
            rig.console.showError(Common::AppError(Common::NetworkError, lastStatus), true);
        else
            rig.console.setStatus(lastStatus);
        rig.console.end(lastWord, failed);
        rig.console.finish();
        QTEST(rig.err, "err");
        QCOMPARE(rig.out, QByteArray("/m/a.mp3\n"));
    }

    void formats_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << qint64(17) << QStringLiteral("17 B");
        QTest::newRow("just under a KB") << qint64(1023) << QStringLiteral("1023 B");
        QTest::newRow("KB with a decimal") << qint64(1536) << QStringLiteral("1.5 KB");
        QTest::newRow("MB") << qint64(300) * 1024 * 1024 << QStringLiteral("300 MB");
        QTest::newRow("GB") << qint64(5) * 1024 * 1024 * 1024 << QStringLiteral("5.0 GB");
    }
    void formats()
    {
        QFETCH(qint64, bytes);
        QTEST(ProgressLine::formatBytes(bytes), "text");
    }
    void durations()
    {
        QCOMPARE(ProgressLine::formatDuration(7), QStringLiteral("0:07"));
        QCOMPARE(ProgressLine::formatDuration(723), QStringLiteral("12:03"));
        QCOMPARE(ProgressLine::formatDuration(3723), QStringLiteral("1:02:03"));
        QCOMPARE(ProgressLine::formatDuration(-4), QStringLiteral("0:00"));
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
