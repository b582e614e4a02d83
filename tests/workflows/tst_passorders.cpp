// Two passes over an album whose songs share a title, the second listing them
// in another order and maybe naming each song with a new token: every song
// keeps its file, and the second pass only asks whether each song changed,
// with the records kept with the files or in the folder's index.

#include "faults/faultrig.h"
#include "songs/origin.h"
#include "songs/songdisk.h"
#include "xattrprobe.h"

#include <QtTest>

#include <sys/xattr.h>

namespace {

// The folder's files but its index, which records what the passes saw.
QMap<QString, QByteArray> songFiles(const QString &folder)
{
    QMap<QString, QByteArray> files = TestFiles::snapshot(folder);
    files.remove(Songs::folderIndexName);
    return files;
}

} // namespace

// Each row runs both passes through one rig and one folder, so the second pass meets the files the
// first one wrote. A snapshot taken between them is what the folder is compared with at the end,
// and the request log and byte count then cover the second pass alone.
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
    QTest::addColumn<bool>("attributes"); // the file system keeps extended attributes
    QTest::addColumn<bool>("tokens"); // each playlist names the songs with a new token

    for (const bool attributes : {true, false}) {
        for (const bool tokens : {false, true}) {
            for (const bool liked : {false, true}) {
                const QByteArray pass = QByteArray(liked ? "liked" : "album")
                    + (attributes ? ", attributes" : ", index")
                    + (tokens ? ", changing token" : "");
                QTest::addRow("%s: AB then BA", pass.constData())
                    << liked << QStringLiteral("ab") << QStringLiteral("ba") << attributes
                    << tokens;
                QTest::addRow("%s: BA then AB", pass.constData())
                    << liked << QStringLiteral("ba") << QStringLiteral("ab") << attributes
                    << tokens;
                QTest::addRow("%s: three namesakes", pass.constData())
                    << liked << QStringLiteral("abc") << QStringLiteral("cab") << attributes
                    << tokens;
            }
        }
    }
}

void TestPassOrders::namesakesKeepTheirFiles()
{
    QFETCH(bool, liked);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, attributes);
    QFETCH(bool, tokens);

    FaultRig rig;
    QVERIFY(rig.startAll());
    SongDisk disk;
    if (!disk.make(attributes))
        QSKIP(qPrintable(disk.problem));
    rig.context->appFolder = disk.path;
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    // Song file -> the address the playlist last named it by.
    QHash<QString, QString> addresses;
    const auto serve = [&](const QString &order, const QString &token) {
        QList<FakeService::PlaylistSong> songs;
        for (const QChar song : order) {
            const QString file = QString(song) + QStringLiteral(".mp3");
            rig.songs[file] = QByteArrayLiteral("ID3 Intro ") + file.toLatin1();
            const QString named = tokens ? file + QStringLiteral("?tok=") + token : file;
            addresses[file] = rig.songUrl(named);
            songs << rig.song(QStringLiteral("300"), QStringLiteral("晚风"),
                              QStringLiteral("Intro"), named, true);
        }
        rig.playlists[QStringLiteral("300")] = FakeService::playlist(songs);
    };

    serve(first, QStringLiteral("1"));
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    const QMap<QString, QByteArray> saved = songFiles(folder);
    QCOMPARE(saved.size(), first.size());
    QCOMPARE(saved.value(QStringLiteral("Intro.mp3")),
             QByteArrayLiteral("ID3 Intro ") + QString(first.front()).toLatin1() + ".mp3");

    rig.radio.clearRequests();
    const qint64 sentBefore = rig.radio.bodyBytesSent();
    serve(second, QStringLiteral("2"));
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    const QString differences = rig.differences(saved, songFiles(folder));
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
    // Each file's record names its song as the last playlist did.
    for (auto it = saved.constBegin(); it != saved.constEnd(); ++it) {
        const QString file = QString::fromLatin1(it.value().mid(10));
        QCOMPARE(Songs::readOrigin(folder + QLatin1Char('/') + it.key()).url,
                 addresses.value(file));
    }
    QCOMPARE(QFile::exists(folder + QLatin1Char('/') + Songs::folderIndexName), !attributes);
}

QTEST_GUILESS_MAIN(TestPassOrders)
#include "tst_passorders.moc"
