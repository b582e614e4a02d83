// Two passes over an album whose songs share a title, the second listing them
// in another order: every song keeps its file, and the second pass only asks
// whether each song changed.

#include "faults/faultrig.h"
#include "songs/origin.h"
#include "xattrprobe.h"

#include <QtTest>

#include <sys/xattr.h>

namespace { } // namespace

class TestPassOrders : public QObject
{
    Q_OBJECT

private slots:
    void namesakesKeepTheirFiles_data();
    void namesakesKeepTheirFiles();
};

void TestPassOrders::namesakesKeepTheirFiles_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    for (const bool liked : {false, true}) {
        const char *pass = liked ? "liked" : "album";
        QTest::addRow("%s: AB then BA", pass)
            << liked << QStringLiteral("ab") << QStringLiteral("ba");
        QTest::addRow("%s: BA then AB", pass)
            << liked << QStringLiteral("ba") << QStringLiteral("ab");
        QTest::addRow("%s: three namesakes", pass)
            << liked << QStringLiteral("abc") << QStringLiteral("cab");
    }
}

void TestPassOrders::namesakesKeepTheirFiles()
{
    QFETCH(bool, liked);
    QFETCH(QString, first);
    QFETCH(QString, second);

    FaultRig rig;
    QVERIFY(rig.startAll());
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    if (!TestSupport::keepsAttributes(folder))
        QSKIP("the temporary folder keeps no extended attributes");
    const auto serve = [&](const QString &order) {
        QList<FakeService::PlaylistSong> songs;
        for (const QChar song : order) {
            const QString file = QString(song) + QStringLiteral(".mp3");
            rig.songs[file] = QByteArrayLiteral("ID3 Intro ") + file.toLatin1();
            songs << rig.song(QStringLiteral("300"), QStringLiteral("晚风"),
                              QStringLiteral("Intro"), file, true);
        }
        rig.playlists[QStringLiteral("300")] = FakeService::playlist(songs);
    };

    serve(first);
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    const QMap<QString, QByteArray> saved = TestFiles::snapshot(folder);
    QCOMPARE(saved.size(), first.size());
    QCOMPARE(saved.value(QStringLiteral("Intro.mp3")),
             QByteArrayLiteral("ID3 Intro ") + QString(first.front()).toLatin1() + ".mp3");

    rig.radio.clearRequests();
    const qint64 sentBefore = rig.radio.bodyBytesSent();
    serve(second);
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    const QString differences = rig.differences(saved, TestFiles::snapshot(folder));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    int songRequests = 0;
    for (const FakeService::Request &request : rig.radio.requests()) {
        if (!request.path.startsWith(QLatin1String("/mp3/")))
            continue;
        ++songRequests;
        QVERIFY2(request.headers.contains("if-none-match"), qPrintable(request.path));
    }
    QCOMPARE(songRequests, second.size());
    // Only the playlist's body went out again: every song was answered 304.
    QCOMPARE(rig.radio.bodyBytesSent() - sentBefore,
             qint64(rig.playlists.value(QStringLiteral("300")).size()));
}

QTEST_GUILESS_MAIN(TestPassOrders)
#include "tst_passorders.moc"
