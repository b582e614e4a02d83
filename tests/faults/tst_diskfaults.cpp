// Songs that cannot be written as asked: read-only folders and files, titles
// the file system takes badly, a full disk. The song fails or is saved under
// a name that fits; the pass goes on, and nothing that was there changes.

#include "faultrig.h"
#include "songs/filename.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <unistd.h>

namespace {

// The last line of a liked pass without failures. The blank at its end belongs to it; with
// failures the line has a comma and the count there instead.
const QString finishText = QStringLiteral("加心音乐下载完毕! ");

// A song of album 300, 晚风.
FakeService::PlaylistSong evening(const QString &title, const QString &url)
{
    return {QStringLiteral("300"), QStringLiteral("晚风"), title, url, true};
}

// Album 300: two songs both titled "Intro", so the second needs a numbered name.
void serveTwoIntros(FaultRig &rig)
{
    // Both bodies are 13 bytes long, so only their contents tell which song ended up under which
    // name.
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 Intro one");
    rig.songs[QStringLiteral("b.mp3")] = QByteArrayLiteral("ID3 Intro two");
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("Intro"), rig.songUrl(QStringLiteral("a.mp3"))),
        evening(QStringLiteral("Intro"), rig.songUrl(QStringLiteral("b.mp3"))),
    });
}

// Gives a folder its write bits back however the test ends, so it can be removed.
struct WritableAgain
{
    // Empty means there is nothing to restore. Rows that protect just one file leave it so,
    // because removing a file needs write permission on its folder, not on the file.
    QString path;
    ~WritableAgain()
    {
        if (!path.isEmpty())
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// A small tmpfs (or a ramfs, which keeps no extended attributes) mounted for
// one test and unmounted when it ends.
struct SmallDisk
{
    // Set only after a mount succeeded, so the destructor never unmounts a folder where nothing
    // was mounted.
    QString path;
    // Why mount() returned false, worded to go into the message of a skipped test.
    QString problem;

    // Runs the system's mount program on a folder that must already exist. The defaults give
    // "mount -t tmpfs -o size=1m tmpfs <at>"; for another type the size is ignored, so a ramfs
    // becomes "mount -t ramfs ramfs <at>".
    bool mount(const QString &at, const QString &size = QStringLiteral("1m"),
               const QString &type = QStringLiteral("tmpfs"))
    {
        if (geteuid() != 0) {
            problem = QStringLiteral("mounting a file system needs root");
            return false;
        }
        QStringList arguments{QStringLiteral("-t"), type};
        if (type == QLatin1String("tmpfs"))
            arguments << QStringLiteral("-o") << QStringLiteral("size=") + size;
        // These file systems have no device behind them, so the type's name fills the place of the
        // source that mount expects.
        arguments << type << at;
        QProcess process;
        process.start(QStringLiteral("mount"), arguments);
        // The wait also fails when the program could not be started, so a missing mount command
        // ends here as well.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            // The first part is what mount itself printed; the process's error string covers the
            // case where it never ran and printed nothing.
            problem = QStringLiteral("mount -t ") + type + QStringLiteral(" failed: ")
                + QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                + process.errorString();
            return false;
        }
        path = at;
        return true;
    }
    ~SmallDisk()
    {
        // The tests declare the disk after the rig, so it is unmounted before the rig is
        // destroyed. The other way round, the mount point would still be busy when the rig's
        // folder goes.
        if (!path.isEmpty())
            QProcess::execute(QStringLiteral("umount"), {path});
    }
};

// Sends a song in two parts with a pause between them, and calls meanwhile
// back, so a test can change the disk while the song is on its way.
class PausingSongServer : public QObject
{
public:
    // Counts answered requests, so a test can tell whether the song was asked for again.
    int requests = 0;
    // Called once for each answered request, after the first part was written and before the rest.
    // It may stay empty, and it can be set after start() because it is looked up only when the
    // pause is over.
    std::function<void()> meanwhile;

    // Listens on a free port and answers from the event loop. The handlers keep their own copies
    // of the body and of the split point, so the caller may pass a temporary.
    bool start(const QByteArray &body, qint64 firstPart)
    {
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [=] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Each socket removes itself once its connection has ended, so connections do not
                // pile up until the server goes.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [=] {
                    // Peeking leaves the bytes in place, so a request that arrives in pieces is
                    // looked at again, from its start, when more comes.
                    if (!socket->peek(64 * 1024).contains("\r\n\r\n"))
                        return;
                    // Takes the request out of the buffer. Left there, its blank line would be
                    // found again by a later read signal and the song would be sent twice.
                    socket->readAll();
                    ++requests;
                    // The length announced is that of the whole body although only the first part
                    // follows now, so the client starts out believing that everything will fit.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: "
                                  + QByteArray::number(body.size())
                                  + "\r\nConnection: close\r\n\r\n" + body.left(firstPart));
                    // The socket is the timer's context: if the client hangs up during the pause,
                    // the socket is deleted and neither meanwhile nor the second write runs.
                    QTimer::singleShot(300, socket, [=] {
                        if (meanwhile)
                            meanwhile();
                        socket->write(body.mid(firstPart));
                        // Closes only after the bytes still waiting in the socket have been sent,
                        // so the second part is not cut off.
                        socket->disconnectFromHost();
                    });
                });
            }
        });
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.6")));
    }
    // Holds only after start() succeeded, as the port is not known before. The server does not
    // look at the path, so the file name just makes the address look like a song's.
    QString url() const
    {
        return QStringLiteral("http://127.0.0.6:") + QString::number(m_server.serverPort())
            + QStringLiteral("/big.mp3");
    }

private:
    QTcpServer m_server;
};

} // namespace

// Each test builds its own rig, prepares the disk and runs a pass over album 300. All but
// noExtendedAttributes take a snapshot just before the pass and compare the tree afterwards with
// that snapshot plus the files the pass should add, so damage to other files shows too. The tests
// that mount a small disk need root and are skipped without it.
class TestDiskFaults : public QObject
{
    Q_OBJECT

private slots:
    void readOnly_data();
    void readOnly();
    void awkwardTitles_data();
    void awkwardTitles();
    void awkwardAlbumTitles_data();
    void awkwardAlbumTitles();
    void fullDisk_data();
    void fullDisk();
    void diskMargin_data();
    void diskMargin();
    void namesakesSpareOtherFiles_data();
    void namesakesSpareOtherFiles();
    void noExtendedAttributes_data();
    void noExtendedAttributes();
};

void TestDiskFaults::readOnly_data()
{
    QTest::addColumn<bool>("liked");
    // True takes the write bits from the folder, so none of the three songs can be created. False
    // takes them from 二.mp3 alone, so the songs before and after it must still be saved.
    QTest::addColumn<bool>("wholeFolder");

    QTest::newRow("album: read-only album folder") << false << true;
    QTest::newRow("album: read-only file of that name") << false << false;
    QTest::newRow("liked: read-only liked folder") << true << true;
    QTest::newRow("liked: read-only file of that name") << true << false;
}

void TestDiskFaults::readOnly()
{
    QFETCH(bool, liked);
    QFETCH(bool, wholeFolder);

    FaultRig rig;
    QVERIFY(rig.startAll());
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 一");
    // Differs from the old file's contents, so a replacement that went through would show in the
    // snapshot.
    rig.songs[QStringLiteral("b.mp3")] = QByteArrayLiteral("ID3 二 new");
    rig.songs[QStringLiteral("c.mp3")] = QByteArrayLiteral("ID3 三");
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("一"), rig.songUrl(QStringLiteral("a.mp3"))),
        evening(QStringLiteral("二"), rig.songUrl(QStringLiteral("b.mp3"))),
        evening(QStringLiteral("三"), rig.songUrl(QStringLiteral("c.mp3"))),
    });
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    const QString old = folder + QStringLiteral("/二.mp3");
    QVERIFY(rig.writeFile(old, "ID3 old 二"));
    // Declared after the rig and so destroyed before it: the folder is writable again by the time
    // the rig is taken down, also when a check fails halfway.
    WritableAgain restore;
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    if (wholeFolder) {
        // The execute bits stay on: without them the folder could not be entered, and the
        // snapshots could not read the files in it.
        QVERIFY(QFile::setPermissions(
            folder, readOnly | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
        restore.path = folder;
    } else {
        QVERIFY(QFile::setPermissions(old, readOnly));
    }
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    // As root the system would let the program write; it goes by the mode bits all the same.
    QMap<QString, QByteArray> expected = before;
    // Snapshot keys are relative to the folder the snapshot was taken of. The extra 1 drops the
    // slash: with the root /tmp/x, /tmp/x/晚风 becomes 晚风/.
    const QString relative = folder.mid(rig.dir.path().size() + 1) + QLatin1Char('/');
    if (!wholeFolder) {
        expected.insert(relative + QStringLiteral("一.mp3"), "ID3 一");
        expected.insert(relative + QStringLiteral("三.mp3"), "ID3 三");
    }
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    // Equal contents do not show this: the pass must not have lifted the write protection of the
    // file either.
    if (!wholeFolder)
        QVERIFY(!(QFileInfo(old).permissions() & QFile::WriteOwner));
    // A song that cannot be written is not asked for again.
    for (const char *file : {"a.mp3", "b.mp3", "c.mp3"})
        QVERIFY(rig.songRequests(QLatin1String(file)) <= 1);
    QCOMPARE(rig.window.errorBoxes.size(), 0);

    // 二 fails in each row; its neighbours fail only when the folder itself is closed to new files.
    const QString one
        = wholeFolder ? QStringLiteral("一... ... 下载失败") : QStringLiteral("一... ... 100%");
    const QString three
        = wholeFolder ? QStringLiteral("三... ... 下载失败") : QStringLiteral("三... ... 100%");
    if (liked) {
        const QString ending = wholeFolder ? QStringLiteral("加心音乐下载完毕!, 3 首下载失败")
                                           : QStringLiteral("加心音乐下载完毕!, 1 首下载失败");
        QCOMPARE(rig.window.lines,
                 (QStringList{one, QStringLiteral("二... ... 下载失败"), three, ending}));
    } else {
        // The final status holds just a count, so the history has to show that the pass still
        // reached the third song after the second had failed.
        QVERIFY(rig.window.statusHistory.contains(QStringLiteral("正在下载曲目:  三...")));
        QCOMPARE(rig.window.status,
                 QStringLiteral("专辑《晚风》下载完毕, %1 首下载失败").arg(wholeFolder ? 3 : 1));
    }
}

void TestDiskFaults::awkwardTitles_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("savedAs"); // empty: the song fails

    // Each of these characters is two QChars and four UTF-8 bytes. That is why the row below takes
    // left(2 * 62) to get 62 whole characters; an odd number would split a pair.
    QString emoji;
    for (int i = 0; i < 100; ++i)
        emoji += QStringLiteral("😀");
    for (const bool liked : {false, true}) {
        // 3 bytes a character: 83 of them and ".mp3" make 253 bytes, 84 would make 256.
        passRow(liked, "300 bytes after cleaning")
            << liked << QString(100, QChar(0x6668)) + QStringLiteral("?:")
            << QString(83, QChar(0x6668)) + QStringLiteral(".mp3");
        // 1 + 62 * 4 + 4 = 253 bytes; the 63rd four-byte character would not fit.
        passRow(liked, "four-byte characters at the cut")
            << liked << QStringLiteral("a") + emoji
            << QStringLiteral("a") + emoji.left(2 * 62) + QStringLiteral(".mp3");
        // Control characters leave the name, as the nine others do.
        passRow(liked, "newlines")
            << liked << QStringLiteral("第一行\n第二行\n") << QStringLiteral("第一行第二行.mp3");
        passRow(liked, "tab and carriage return")
            << liked << QStringLiteral("a\tb\rc") << QStringLiteral("abc.mp3");
        // Only the three control characters go. The "[31m" after the escape character is ordinary
        // text and stays in the name.
        passRow(liked, "control characters")
            << liked << QStringLiteral("\u0001\u001b[31m红\u007f") << QStringLiteral("[31m红.mp3");
        // The NUL is appended as a QChar of its own, so the title really goes on behind it. It
        // must vanish like other control characters and not end the name, or 尾 would be lost.
        passRow(liked, "NUL inside")
            << liked << QStringLiteral("晨光") + QChar(0) + QStringLiteral("尾")
            << QStringLiteral("晨光尾.mp3");
    }
}

void TestDiskFaults::awkwardTitles()
{
    QFETCH(bool, liked);
    QFETCH(QString, title);
    QFETCH(QString, savedAs);

    FaultRig rig;
    QVERIFY(rig.startAll());
    rig.songs[QStringLiteral("odd.mp3")] = QByteArrayLiteral("ID3 odd");
    rig.songs[QStringLiteral("good.mp3")] = QByteArrayLiteral("ID3 good");
    // The ordinary song comes second, so it is saved only if the pass gets past the awkward title.
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(title, rig.songUrl(QStringLiteral("odd.mp3"))),
        evening(QStringLiteral("好"), rig.songUrl(QStringLiteral("good.mp3"))),
    });
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    // Names a title cut at its NUL would land on.
    QVERIFY(rig.writeFile(folder + QStringLiteral("/晨光"), "not a song"));
    QVERIFY(rig.writeFile(folder + QStringLiteral("/晨光.mp3"), "ID3 old 晨光"));
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QMap<QString, QByteArray> expected = before;
    const QString relative = folder.mid(rig.dir.path().size() + 1) + QLatin1Char('/');
    expected.insert(relative + QStringLiteral("好.mp3"), "ID3 good");
    if (!savedAs.isEmpty()) {
        // The limit counts bytes, not characters: the name of 83 three-byte characters has 87
        // characters but 253 bytes. This checks the row's own expectation before it is used.
        QVERIFY(savedAs.toUtf8().size() <= 255);
        expected.insert(relative + savedAs, "ID3 odd");
    }
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(rig.window.errorBoxes.size(), 0);

    // The progress line is compared with the program's own cleaning of the title. The file name is
    // checked apart from that, against the text spelled out in the row.
    const QString cleaned = Songs::cleanFileName(title, false);
    const QString oddLine = cleaned
        + (savedAs.isEmpty() ? QStringLiteral("... ... 下载失败") : QStringLiteral("... ... 100%"));
    if (liked) {
        const QString ending
            = savedAs.isEmpty() ? QStringLiteral("加心音乐下载完毕!, 1 首下载失败") : finishText;
        QCOMPARE(rig.window.lines,
                 (QStringList{oddLine, QStringLiteral("好... ... 100%"), ending}));
    } else {
        QCOMPARE(rig.window.status,
                 savedAs.isEmpty() ? QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败")
                                   : QStringLiteral("专辑《晚风》下载完毕"));
    }
}

void TestDiskFaults::awkwardAlbumTitles_data()
{
    QTest::addColumn<QString>("albumTitle");
    QTest::addColumn<QString>("folder"); // empty: the album cannot be saved

    QTest::newRow("newline and control characters")
        << QStringLiteral("晚\n风\u0001") << QStringLiteral("晚风");
    // Cut like a song's name to the 255 bytes a name may have: 85 characters of 3 bytes.
    QTest::newRow("300 bytes after cleaning")
        << QString(100, QChar(0x665a)) << QString(85, QChar(0x665a));
    // Here the title names a folder, and a cut at the NUL would put the song into the folder 晨光
    // that the test has made beforehand.
    QTest::newRow("NUL inside") << QStringLiteral("晨光") + QChar(0) + QStringLiteral("尾")
                                << QStringLiteral("晨光尾");
}

void TestDiskFaults::awkwardAlbumTitles()
{
    QFETCH(QString, albumTitle);
    QFETCH(QString, folder);

    FaultRig rig;
    QVERIFY(rig.startAll());
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 一");
    rig.playlists[QStringLiteral("300")]
        = FakeService::playlist({{QStringLiteral("300"), albumTitle, QStringLiteral("一"),
                                  rig.songUrl(QStringLiteral("a.mp3")), QJsonValue::Undefined}});
    // Where a name cut at its NUL would land.
    QVERIFY(QDir().mkpath(rig.dir.filePath(QStringLiteral("晨光"))));
    QVERIFY(rig.writeFile(rig.dir.filePath(QStringLiteral("晨光/一.mp3")), "ID3 old 一"));
    QVERIFY(rig.writeFile(rig.dir.filePath(QStringLiteral("晨光.mp3")), "ID3 old 晨光"));
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());
    // The liked pass saves into one fixed folder whatever the album is called, so this test runs
    // the album pass alone.
    rig.window.albumBox = QStringLiteral("300");

    QCOMPARE(rig.clickDown(), !folder.isEmpty());

    QMap<QString, QByteArray> expected = before;
    if (folder.isEmpty()) {
        QCOMPARE(rig.window.errorBoxes.size(), 1);
        QCOMPARE(rig.window.errorBoxes.first().first, int(Common::FolderNotCreated));
        QCOMPARE(rig.songRequests(QStringLiteral("a.mp3")), 0);
    } else {
        // The album's folder does not exist before the pass, so it is a new entry itself, next to
        // the song in it.
        expected.insert(folder, "<folder>");
        expected.insert(folder + QStringLiteral("/一.mp3"), "ID3 一");
        // The status names the album as its folder is called, cleaned and cut: 100 characters in
        // the title come out as 85 here.
        QCOMPARE(rig.window.status,
                 QStringLiteral("专辑《") + folder + QStringLiteral("》下载完毕"));
    }
    QVERIFY(rig.window.downloadEnabled);
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void TestDiskFaults::fullDisk_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<bool>("margin"); // the disk's margin stops the song, else the disk itself
    for (const bool liked : {false, true}) {
        QTest::addRow("%s, margin", liked ? "liked" : "album") << liked << true;
        QTest::addRow("%s, no room left", liked ? "liked" : "album") << liked << false;
    }
}

// A song of 4 MB meets a disk of 1 MB, and a song of 10 KB follows. The big one has to fail with
// its reason and leave nothing behind, so that the small one still fits.
void TestDiskFaults::fullDisk()
{
    QFETCH(bool, liked);
    QFETCH(bool, margin);

    FaultRig rig;
    QVERIFY(rig.startAll());
    // With no margin to keep, only the disk itself can stop the song; the other rows keep the
    // margin the rig came with.
    if (!margin)
        rig.context->transport.diskMarginBytes = 0;
    const QString mountPoint = rig.dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(mountPoint));
    SmallDisk disk;
    if (!disk.mount(mountPoint))
        QSKIP(qPrintable(QStringLiteral("no full disk to write to: ") + disk.problem));

    // Has to come before passFolder(), which builds its path from the app folder. Asked earlier,
    // it would give a folder outside the small disk.
    rig.context->appFolder = mountPoint;
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    const QByteArray old(100 * 1024, 'o');
    QVERIFY(rig.writeFile(folder + QStringLiteral("/旧.mp3"), old));
    // The big song has its own route with a generated body, while the small one is served from the
    // rig's table of songs.
    rig.radio.route(QStringLiteral("/mp3/big.mp3"), [](const FakeService::Request &) {
        return FakeService::Response::generated(4 * 1024 * 1024);
    });
    rig.songs[QStringLiteral("small.mp3")] = QByteArray(10 * 1024, 's');
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("大"), rig.songUrl(QStringLiteral("big.mp3"))),
        evening(QStringLiteral("小"), rig.songUrl(QStringLiteral("small.mp3"))),
    });
    // Rooted at the mount point, so the keys below are cut by the length of that path and not by
    // that of the rig's folder.
    const QMap<QString, QByteArray> before = TestFiles::snapshot(mountPoint);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    // The song says why it failed.
    if (liked) {
        QCOMPARE(
            rig.window.lines,
            (QStringList{QStringLiteral("大... ... 磁盘空间不足"), QStringLiteral("小... ... 100%"),
                         QStringLiteral("加心音乐下载完毕!, 1 首下载失败")}));
    } else {
        // The reason stands in the status only while the pass runs; the final text gives just the
        // number of failures, so the history is searched for it.
        QVERIFY2(
            rig.window.statusHistory.contains(QStringLiteral("正在下载曲目:  大... 磁盘空间不足")),
            qPrintable(rig.window.statusHistory.join(QLatin1Char('\n'))));
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败"));
    }

    // The space the failed song took is given back, so the next one fits.
    QMap<QString, QByteArray> expected = before;
    expected.insert(folder.mid(mountPoint.size() + 1) + QStringLiteral("/小.mp3"),
                    QByteArray(10 * 1024, 's'));
    const QString differences = rig.differences(expected, TestFiles::snapshot(mountPoint));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    // A full disk is not a reason to ask again.
    QCOMPARE(rig.songRequests(QStringLiteral("big.mp3")), 1);
    QCOMPARE(rig.window.errorBoxes.size(), 0);
}

void TestDiskFaults::diskMargin_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<int>("song"); // how the song comes

    // The row carries the value as an int, and diskMargin() declares the same list again. Both
    // lists must keep the same order, or a row would run another row's case.
    enum { Announced, Meanwhile, Endless, SmallSong };
    for (const bool liked : {false, true}) {
        passRow(liked, "the song's length would pass the margin") << liked << int(Announced);
        // Shorter than the stretch between two questions of the disk while writing.
        passRow(liked, "a small song's length would pass the margin") << liked << int(SmallSong);
        passRow(liked, "another writer takes the margin mid-song") << liked << int(Meanwhile);
        passRow(liked, "no length given, and the body never ends") << liked << int(Endless);
    }
}

// The disk has 8 MB, of which 2 MB must stay free. Each row brings the big song up against that
// margin in another way while the disk itself still has room, and in each the song must fail, its
// old file must survive and the small song must be saved.
void TestDiskFaults::diskMargin()
{
    QFETCH(bool, liked);
    QFETCH(int, song);
    enum { Announced, Meanwhile, Endless, SmallSong };
    const bool whileWriting = song == Meanwhile;

    FaultRig rig;
    QVERIFY(rig.startAll());
    const QString mountPoint = rig.dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(mountPoint));
    SmallDisk disk;
    if (!disk.mount(mountPoint, QStringLiteral("8m")))
        QSKIP(qPrintable(QStringLiteral("no small disk to write to: ") + disk.problem));
    // A quarter of 8 MB: 2 MB must stay free.
    rig.context->transport.diskMarginPercent = 25;

    rig.context->appFolder = mountPoint;
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    const QByteArray old(100 * 1024, 'o');
    // Lies under the very name the big song would get, so a failed download must not have touched
    // it. Its 100 KB also matter for the sums of the row with another writer.
    QVERIFY(rig.writeFile(folder + QStringLiteral("/大.mp3"), old));
    const QString filler = mountPoint + QStringLiteral("/filler");
    const QByteArray fillerBytes(4 * 1024 * 1024, 'f');
    if (song == SmallSong) {
        // 100 KB of room above the margin for a song of 200 KB.
        const QStorageInfo room(mountPoint);
        // Dividing first loses a few bytes: 8388608 / 100 * 25 is 2097150, not 2097152. Against
        // the 100 KB of room left above it that makes no difference.
        const qint64 margin = room.bytesTotal() / 100 * 25;
        QVERIFY(FaultRig::writeFile(
            filler, QByteArray(int(room.bytesAvailable() - margin - 100 * 1024), 'f')));
    }
    rig.radio.route(QStringLiteral("/mp3/big.mp3"), [song](const FakeService::Request &) {
        // 7 MB would still go into the roughly 7.9 MB that are free, but would leave less than 1
        // MB. So the margin has to refuse it, not the disk.
        if (song == Announced)
            return FakeService::Response::generated(7 * 1024 * 1024);
        if (song == SmallSong)
            return FakeService::Response::generated(200 * 1024);
        // Far more than the disk holds, ended only by closing the connection.
        FakeService::Response endless = FakeService::Response::generated(qint64(1) << 40);
        // Without a length there is nothing to weigh before the download starts, so only a check
        // made while the song is being written can stop it.
        endless.announceLength = false;
        return endless;
    });
    // 2 MB fit at the start; once 512 KB are there, someone else writes 4 MB.
    PausingSongServer pausing;
    // In KB: 8192 less the old song's 100 and the song's 2048 leaves 6044, well above the margin
    // of 2048. After the other writer's 4096 only 1948 would be left, so the song must stop
    // although its length was fine at the start.
    QVERIFY(pausing.start(QByteArray(2 * 1024 * 1024, 'b'), 512 * 1024));
    // Runs inside the pass, from the pausing server's timer. A failed check in here returns from
    // this function only; the test is marked as failed but goes on.
    pausing.meanwhile = [&] {
        QVERIFY(FaultRig::writeFile(filler, fillerBytes));
    };
    const QString bigUrl = whileWriting ? pausing.url() : rig.songUrl(QStringLiteral("big.mp3"));
    rig.songs[QStringLiteral("small.mp3")] = QByteArray(10 * 1024, 's');
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("大"), bigUrl),
        evening(QStringLiteral("小"), rig.songUrl(QStringLiteral("small.mp3"))),
    });
    const QMap<QString, QByteArray> before = TestFiles::snapshot(mountPoint);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    // The song says why it failed.
    if (liked) {
        QCOMPARE(
            rig.window.lines,
            (QStringList{QStringLiteral("大... ... 磁盘空间不足"), QStringLiteral("小... ... 100%"),
                         QStringLiteral("加心音乐下载完毕!, 1 首下载失败")}));
    } else {
        QVERIFY2(
            rig.window.statusHistory.contains(QStringLiteral("正在下载曲目:  大... 磁盘空间不足")),
            qPrintable(rig.window.statusHistory.join(QLatin1Char('\n'))));
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败"));
    }

    // The old song stays whole, the part of the new one is gone, the next song fits.
    QMap<QString, QByteArray> expected = before;
    expected.insert(folder.mid(mountPoint.size() + 1) + QStringLiteral("/小.mp3"),
                    QByteArray(10 * 1024, 's'));
    // In this row the filler is written during the pass and so is missing from the snapshot. The
    // small song's row writes its filler earlier, where the snapshot already holds it.
    if (whileWriting)
        expected.insert(QStringLiteral("filler"), fillerBytes);
    const QString differences = rig.differences(expected, TestFiles::snapshot(mountPoint));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    // Failed as a full disk fails: not asked for again.
    QCOMPARE(whileWriting ? pausing.requests : rig.songRequests(QStringLiteral("big.mp3")), 1);
    QCOMPARE(rig.window.errorBoxes.size(), 0);
}

void TestDiskFaults::namesakesSpareOtherFiles_data()
{
    albumAndLikedRows();
}

// The first song takes Intro.mp3. The second finds that name taken and number 2 held by a file
// that is not the program's, so it has to move on to number 3.
void TestDiskFaults::namesakesSpareOtherFiles()
{
    QFETCH(bool, liked);

    FaultRig rig;
    QVERIFY(rig.startAll());
    serveTwoIntros(rig);
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    // The user's own file, under the name a second namesake would get.
    QVERIFY(rig.writeFile(folder + QStringLiteral("/Intro (2).mp3"), "ID3 the user's own"));
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QMap<QString, QByteArray> expected = before;
    const QString relative = folder.mid(rig.dir.path().size() + 1) + QLatin1Char('/');
    expected.insert(relative + QStringLiteral("Intro.mp3"), "ID3 Intro one");
    // The count goes up until a name is free; number 2 stays in the expected map with the user's
    // bytes.
    expected.insert(relative + QStringLiteral("Intro (3).mp3"), "ID3 Intro two");
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(rig.window.errorBoxes.size(), 0);
}

void TestDiskFaults::noExtendedAttributes_data()
{
    albumAndLikedRows();
}

// Where no record can be kept with a file, the folder's index keeps it: the
// next pass asks only whether each song changed, and a numbered name stays
// with its song.
void TestDiskFaults::noExtendedAttributes()
{
    QFETCH(bool, liked);

    FaultRig rig;
    QVERIFY(rig.startAll());
    const QString mountPoint = rig.dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(mountPoint));
    SmallDisk disk;
    // The size is left empty because mount() passes one only for a tmpfs.
    if (!disk.mount(mountPoint, QString(), QStringLiteral("ramfs")))
        QSKIP(qPrintable(QStringLiteral("no file system without extended attributes: ")
                         + disk.problem));
    rig.context->appFolder = mountPoint;
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    serveTwoIntros(rig);

    // The first pass fills the folder and its index; only the second is measured. Without the two
    // clearing calls, the first pass's downloads would be counted below and its lines would stand
    // before the expected ones.
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    rig.radio.clearRequests();
    rig.window.clearLines();
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    const QString relative = folder.mid(mountPoint.size() + 1) + QLatin1Char('/');
    const QMap<QString, QByteArray> after = TestFiles::snapshot(mountPoint);
    const QString index = relative + QStringLiteral(".qingfeng-origins");
    QVERIFY(after.contains(index));
    // Written out in full, as no snapshot was taken before the passes. The index is compared with
    // itself, so the test asks that it exists but does not fix its format. chopped(1) drops the
    // closing slash to get the folder's own key.
    const QMap<QString, QByteArray> expected{
        {relative.chopped(1), "<folder>"},
        {relative + QStringLiteral("Intro.mp3"), "ID3 Intro one"},
        {relative + QStringLiteral("Intro (2).mp3"), "ID3 Intro two"},
        {index, after.value(index)}};
    const QString differences = rig.differences(expected, after);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    const QList<FakeService::Request> requests = rig.radio.requests();
    int songRequests = 0;
    for (const FakeService::Request &request : requests) {
        // The list also holds the pass's other requests, such as the one for the playlist, which
        // say nothing about the songs.
        if (!request.path.startsWith(QLatin1String("/mp3/")))
            continue;
        ++songRequests;
        // With this header the service need send a song again only if it has changed. It can be
        // there only if the first pass kept a record of the song, here in the index.
        QVERIFY(request.headers.contains("if-none-match"));
    }
    // One question for each song: a song whose record was lost or mixed up with its namesake's
    // would be fetched anew.
    QCOMPARE(songRequests, 2);
    // Both lines say "Intro" without the number, since the number belongs to the file name and not
    // to the title. They report the songs as up to date instead of 100%.
    if (liked)
        QCOMPARE(rig.window.lines,
                 (QStringList{QStringLiteral("Intro... ... 已是最新"),
                              QStringLiteral("Intro... ... 已是最新"), finishText}));
    else
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕"));
    QCOMPARE(rig.window.errorBoxes.size(), 0);
}

QTEST_GUILESS_MAIN(TestDiskFaults)
#include "tst_diskfaults.moc"
