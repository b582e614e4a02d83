#include "workflowrig.h"

#include "common/apperror.h"
#include "support/bigfolder.h"
#include "workflows/albumdownload.h"

#include <QTest>

class TestAlbumDownload : public QObject
{
    Q_OBJECT

private slots:
    void albumIdFromBox_data();
    void albumIdFromBox();
    void boxForms_data();
    void boxForms();
    void albumSavedInCleanedFolder();
    void nothingMatches();
    void playlistNotJson();
    void folderNotCreated();
    void failingSongCounted();
    void emptyAlbumTitle();
    void shutdownStopsAtOnce();
    void stopDuringFolderLook_data();
    void stopDuringFolderLook();
};

namespace {

const QString catalogueBase = QStringLiteral("http://127.0.0.3:8421");
const QString finishedPrefix = QStringLiteral("专辑《");

} // namespace

void TestAlbumDownload::albumIdFromBox_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("id");

    QTest::newRow("page address") << catalogueBase + QStringLiteral("/subject/1234/")
                                  << QStringLiteral("1234");
    QTest::newRow("no trailing slash")
        << catalogueBase + QStringLiteral("/subject/1234") << QStringLiteral("1234");
    QTest::newRow("bare id") << QStringLiteral("1234") << QStringLiteral("1234");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blanks kept") << QStringLiteral(" 1234 ") << QStringLiteral(" 1234 ");
    QTest::newRow("every prefix and slash removed") << QStringLiteral("a/") + catalogueBase
            + QStringLiteral("/subject/12/") + catalogueBase
            + QStringLiteral("/subject/34") << QStringLiteral("a1234");
    QTest::newRow("other host only loses slashes") << QStringLiteral("http://127.0.0.9/subject/7/")
                                                   << QStringLiteral("http:127.0.0.9subject7");
    QTest::newRow("case-sensitive prefix") << QStringLiteral("http://127.0.0.3:8421/Subject/7/")
                                           << QStringLiteral("http:127.0.0.3:8421Subject7");
    QTest::newRow("query stays") << catalogueBase + QStringLiteral("/subject/7/?x=1")
                                 << QStringLiteral("7?x=1");
}

void TestAlbumDownload::albumIdFromBox()
{
    QFETCH(QString, box);
    QFETCH(QString, id);
    QCOMPARE(Workflows::albumIdFromBox(catalogueBase, box), id);
}

void TestAlbumDownload::boxForms_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("page address") << QStringLiteral("/subject/1234/");
    QTest::newRow("no trailing slash") << QStringLiteral("/subject/1234");
    QTest::newRow("bare id") << QString();
}

void TestAlbumDownload::boxForms()
{
    QFETCH(QString, path);
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = path.isEmpty() ? QStringLiteral("1234") : rig.catalogue.base() + path;
    rig.playlists[QStringLiteral("1234")]
        = FakeService::playlist({rig.song(QStringLiteral("1234"), QStringLiteral("晨曦"),
                                          QStringLiteral("晨光"), QStringLiteral("a.mp3"))});
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 a");

    QVERIFY(rig.downloadAlbum());

    QCOMPARE(rig.playlistRequests, QStringList{QStringLiteral("1234")});
    QCOMPARE(TestFiles::readFile(rig.dir.path() + QStringLiteral("/晨曦/晨光.mp3")),
             QByteArrayLiteral("ID3 a"));
    QCOMPARE(rig.window.status, QStringLiteral("专辑《晨曦》下载完毕"));
}

void TestAlbumDownload::albumSavedInCleanedFolder()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = rig.catalogue.base() + QStringLiteral("/subject/1234/");
    const QString album = QStringLiteral("青枫: 晨曦 Vol.1");
    rig.playlists[QStringLiteral("1234")] = FakeService::playlist({
        rig.song(QStringLiteral("999"), QStringLiteral("别的专辑"), QStringLiteral("外人"),
                 QStringLiteral("x.mp3")),
        rig.song(QStringLiteral("1234"), album, QStringLiteral("晨光"), QStringLiteral("a.mp3")),
        rig.song(1234, album, QStringLiteral("暮色"), QStringLiteral("b.mp3")),
    });
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 first");
    rig.songs[QStringLiteral("b.mp3")] = QByteArrayLiteral("ID3 second");
    rig.songs[QStringLiteral("x.mp3")] = QByteArrayLiteral("ID3 stranger");
    QList<bool> enabledDuringTransfers;
    rig.onSong = [&](const QString &) {
        enabledDuringTransfers << rig.window.downloadEnabled;
    };

    QVERIFY(rig.downloadAlbum());

    const QString folder = rig.dir.path() + QStringLiteral("/青枫 晨曦 Vol1");
    QCOMPARE(rig.entries(rig.dir.path()), QStringList{QStringLiteral("青枫 晨曦 Vol1")});
    QCOMPARE(rig.entries(folder),
             (QStringList{QStringLiteral("晨光.mp3"), QStringLiteral("暮色.mp3")}));
    QCOMPARE(TestFiles::readFile(folder + QStringLiteral("/晨光.mp3")),
             QByteArrayLiteral("ID3 first"));
    QCOMPARE(TestFiles::readFile(folder + QStringLiteral("/暮色.mp3")),
             QByteArrayLiteral("ID3 second"));
    QCOMPARE(rig.songRequests(QStringLiteral("x.mp3")), 0);

    QCOMPARE(enabledDuringTransfers, (QList<bool>{false, false}));
    QCOMPARE(rig.window.downloadEnabledHistory, (QList<bool>{false, true}));

    const QStringList &history = rig.window.statusHistory;
    const int first = history.indexOf(QStringLiteral("正在下载曲目:  晨光..."));
    const int second = history.indexOf(QStringLiteral("正在下载曲目:  暮色..."));
    QVERIFY2(first >= 0, qPrintable(history.join(QLatin1Char('\n'))));
    QVERIFY2(second > first, qPrintable(history.join(QLatin1Char('\n'))));
    QVERIFY(!history.join(QLatin1Char('\n')).contains(QStringLiteral("外人")));
    QCOMPARE(history.last(), QStringLiteral("专辑《青枫 晨曦 Vol1》下载完毕"));
    QCOMPARE(history.count(history.last()), 1);
}

void TestAlbumDownload::nothingMatches()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("1234");
    // The playlist answers with other albums' songs only; "01234" and "1234 " are not "1234".
    rig.playlists[QStringLiteral("1234")] = FakeService::playlist({
        rig.song(QStringLiteral("999"), QStringLiteral("别的专辑"), QStringLiteral("外人"),
                 QStringLiteral("x.mp3")),
        rig.song(QStringLiteral("01234"), QStringLiteral("近似"), QStringLiteral("近似"),
                 QStringLiteral("y.mp3")),
        rig.song(QStringLiteral("1234 "), QStringLiteral("近似"), QStringLiteral("近似"),
                 QStringLiteral("y.mp3")),
        rig.song(QJsonValue::Null, QStringLiteral("空"), QStringLiteral("空"),
                 QStringLiteral("y.mp3")),
    });
    rig.songs[QStringLiteral("x.mp3")] = QByteArrayLiteral("ID3");
    rig.songs[QStringLiteral("y.mp3")] = QByteArrayLiteral("ID3");

    QVERIFY(rig.downloadAlbum());

    QCOMPARE(rig.window.statusHistory,
             QStringList{QStringLiteral("抱歉,没找到对应曲目,下载失败!")});
    QCOMPARE(rig.entries(rig.dir.path()), QStringList());
    QCOMPARE(rig.radio.requestCount(QStringLiteral("/mp3/x.mp3"))
                 + rig.radio.requestCount(QStringLiteral("/mp3/y.mp3")),
             0);
    QVERIFY(rig.window.downloadEnabled);
}

void TestAlbumDownload::playlistNotJson()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("1234");
    rig.playlists[QStringLiteral("1234")] = QByteArrayLiteral("<html>busy</html>");

    QVERIFY(rig.downloadAlbum());
    // The pass ended with its error, which the front end shows.
    QCOMPARE(rig.window.errorEndedPass, QList<bool>{true});
    const int number = rig.window.errorBoxes.value(0).first;
    QCOMPARE(number, int(Common::InvalidJson));
    QCOMPARE(rig.window.downloadEnabledHistory, (QList<bool>{false, true}));
    QCOMPARE(rig.window.statusHistory, QStringList());
}

void TestAlbumDownload::folderNotCreated()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    // A regular file where the album folder's parent should be: mkdir fails even for root.
    const QString notAFolder = rig.dir.path() + QStringLiteral("/afile");
    QFile file(notAFolder);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    rig.context->appFolder = notAFolder;
    rig.window.albumBox = QStringLiteral("1234");
    rig.playlists[QStringLiteral("1234")]
        = FakeService::playlist({rig.song(QStringLiteral("1234"), QStringLiteral("晨曦"),
                                          QStringLiteral("晨光"), QStringLiteral("a.mp3"))});
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3");

    QVERIFY(rig.downloadAlbum());
    // The pass ended with its error, which the front end shows.
    QCOMPARE(rig.window.errorEndedPass, QList<bool>{true});
    const int number = rig.window.errorBoxes.value(0).first;
    QCOMPARE(number, int(Common::FolderNotCreated));
    QCOMPARE(rig.songRequests(QStringLiteral("a.mp3")), 0);
    QVERIFY(rig.window.downloadEnabled);
}

void TestAlbumDownload::failingSongCounted()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("77");
    rig.playlists[QStringLiteral("77")] = FakeService::playlist({
        rig.song(QStringLiteral("77"), QStringLiteral("晚风"), QStringLiteral("缺失"),
                 QStringLiteral("gone.mp3")),
        rig.song(QStringLiteral("77"), QStringLiteral("晚风"), QStringLiteral("在"),
                 QStringLiteral("here.mp3")),
    });
    rig.songs[QStringLiteral("here.mp3")] = QByteArrayLiteral("ID3 here");

    QVERIFY(rig.downloadAlbum());

    QCOMPARE(rig.songRequests(QStringLiteral("gone.mp3")), 1);
    QCOMPARE(rig.entries(rig.dir.path() + QStringLiteral("/晚风")),
             QStringList{QStringLiteral("在.mp3")});
    QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败"));
    QVERIFY(rig.window.downloadEnabled);
}

void TestAlbumDownload::emptyAlbumTitle()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("5");
    // Cleans to nothing: the songs go straight into the program's folder.
    rig.playlists[QStringLiteral("5")] = FakeService::playlist({
        rig.song(QStringLiteral("5"), QStringLiteral("?:*..."), QStringLiteral("一"),
                 QStringLiteral("1.mp3")),
        rig.song(QStringLiteral("5"), QStringLiteral("?:*..."), QStringLiteral("二"),
                 QStringLiteral("2.mp3")),
    });
    rig.songs[QStringLiteral("1.mp3")] = QByteArrayLiteral("ID3 1");
    rig.songs[QStringLiteral("2.mp3")] = QByteArrayLiteral("ID3 2");

    QVERIFY(rig.downloadAlbum());

    QCOMPARE(rig.entries(rig.dir.path()),
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("二.mp3")}));
    QCOMPARE(TestFiles::readFile(rig.dir.path() + QStringLiteral("/二.mp3")),
             QByteArrayLiteral("ID3 2"));
    QCOMPARE(rig.window.status, QStringLiteral("专辑《》下载完毕"));
}

void TestAlbumDownload::shutdownStopsAtOnce()
{
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("8");
    rig.playlists[QStringLiteral("8")] = FakeService::playlist({
        rig.song(QStringLiteral("8"), QStringLiteral("夜"), QStringLiteral("一"),
                 QStringLiteral("1.mp3")),
        rig.song(QStringLiteral("8"), QStringLiteral("夜"), QStringLiteral("二"),
                 QStringLiteral("2.mp3")),
    });
    rig.songs[QStringLiteral("1.mp3")] = QByteArrayLiteral("ID3 1");
    rig.songs[QStringLiteral("2.mp3")] = QByteArrayLiteral("ID3 2");
    // The window closes while the first song is on its way.
    rig.onSong = [&](const QString &) {
        rig.shutdown().request();
    };

    QVERIFY(rig.downloadAlbum());

    QCOMPARE(rig.songRequests(QStringLiteral("2.mp3")), 0);
    for (const QString &text : rig.window.statusHistory)
        QVERIFY2(!text.startsWith(finishedPrefix), qPrintable(text));
    QVERIFY(rig.window.downloadEnabled);
}

void TestAlbumDownload::stopDuringFolderLook_data()
{
    closeOrStopRows();
}

// The album's folder holds thousands of files: a close or a stop while the
// pass takes its first look at it ends the pass there, with no song asked
// for and the look not taken to its end.
void TestAlbumDownload::stopDuringFolderLook()
{
    QFETCH(bool, close);
    WorkflowRig rig;
    QVERIFY(rig.start());
    rig.window.albumBox = QStringLiteral("8");
    rig.playlists[QStringLiteral("8")] = FakeService::playlist({
        rig.song(QStringLiteral("8"), QStringLiteral("夜"), QStringLiteral("一"),
                 QStringLiteral("1.mp3")),
    });
    rig.songs[QStringLiteral("1.mp3")] = QByteArrayLiteral("ID3 1");
    const QString folder = rig.dir.path() + QStringLiteral("/夜");
    QVERIFY(TestSupport::fillFolder(folder, 3000, 100));
    const QString indexPath = folder + QLatin1Char('/') + Songs::folderIndexName;
    const QByteArray index = TestFiles::readFile(indexPath);

    LookWatch look;
    look.watch(rig.session->scheduler);
    look.onPiece = [&] {
        rig.closeOrStop(close);
    };
    std::optional<Workflows::Pass::Ending> ending;
    connect(rig.session.get(), &Workflows::Session::passEnded, this,
            [&](Workflows::Pass *pass) { ending = pass->ending(); });

    QVERIFY(rig.downloadAlbum());

    QVERIFY(look.finished);
    QVERIFY(!look.done);
    QCOMPARE(look.pieces, 1);
    QCOMPARE(ending, std::optional(Workflows::Pass::Ending::Stopped));
    QCOMPARE(rig.songRequests(QStringLiteral("1.mp3")), 0);
    QVERIFY(!QFile::exists(folder + QStringLiteral("/一.mp3")));
    QCOMPARE(TestFiles::readFile(indexPath), index);
    for (const QString &text : rig.window.statusHistory)
        QVERIFY2(!text.startsWith(finishedPrefix), qPrintable(text));
    QVERIFY(rig.window.downloadEnabled);
}

QTEST_GUILESS_MAIN(TestAlbumDownload)
#include "tst_albumdownload.moc"
