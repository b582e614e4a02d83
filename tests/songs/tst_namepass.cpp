// Which file each song of a pass is saved under, over two passes that list
// namesakes in different orders, in folders that hold files of other songs,
// files without a record and links, with and without extended attributes.

#include "songs/namepass.h"
#include "songs/origin.h"

#include "common/shutdown.h"
#include "service/transport.h"

#include "songdisk.h"
#include "support/bigfolder.h"
#include "support/filesnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using Songs::DownloadPass;

namespace {

const QString title = QStringLiteral("Intro");

// Songs are letters: A, B, C are the passes' songs, X one that no pass lists.
QString address(QChar song)
{
    return QStringLiteral("http://127.0.0.2/mp3/") + song.toLower() + QStringLiteral(".mp3");
}

QByteArray body(QChar song)
{
    return QByteArrayLiteral("ID3 song ") + QString(song).toLatin1();
}

// What the folder holds: "name=A" for a song's file, "name=?" for any other
// file, "name->" for a link; the index is left out.
QStringList layout(const QString &folder)
{
    QStringList out;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == Songs::folderIndexName)
            continue;
        if (entry.isSymLink()) {
            out << entry.fileName() + QStringLiteral("->");
            continue;
        }
        const QByteArray bytes = TestFiles::readFile(entry.filePath());
        QString who = QStringLiteral("?");
        for (const QChar song : QStringLiteral("ABCX"))
            if (bytes == body(song))
                who = song;
        out << entry.fileName() + QLatin1Char('=') + who;
    }
    return out;
}

// Takes a pass's first look at folder as the passes do, in pieces as small as
// they come; empty when it went through, else what went wrong.
QString lookAt(DownloadPass &pass, const QString &folder)
{
    const Service::Transport transport;
    Songs::FolderLook look(pass, folder, transport);
    look.setPieceMs(0);
    QSignalSpy finished(&look, &Songs::FolderLook::finished);
    look.start();
    if (!finished.wait(30000) || finished.size() != 1)
        return QStringLiteral("the look did not finish once");
    if (!look.isDone() || !pass.knowsFolder(folder))
        return QStringLiteral("the look gave up");
    return QString();
}

// Claims a name for each song of order, in order, and saves the song there,
// each address followed by query (a token that changes with every playlist).
// With looked, the pass first looks at the folder in pieces, as the passes
// do; otherwise it reads it in one go at its first name. Returns what each
// song got, as "name=A".
QStringList runPass(const QString &folder, const QString &order, const QString &query, bool looked)
{
    DownloadPass pass;
    if (looked) {
        const QString problem = lookAt(pass, folder);
        if (!problem.isEmpty())
            return {problem};
    }
    QStringList claimed;
    for (const QChar song : order) {
        const QString path = pass.claimPath(folder, title, address(song) + query);
        if (!SongDisk::save(path, body(song), address(song) + query))
            return {QStringLiteral("could not save ") + path};
        claimed << QFileInfo(path).fileName() + QLatin1Char('=') + song;
    }
    claimed.sort();
    return claimed;
}

} // namespace

class TestNamePass : public QObject
{
    Q_OBJECT

private slots:
    void passOrdersKeepNames_data();
    void passOrdersKeepNames();
    void collisionsWithinOnePass();
    void songsSharingAPathNeverMerge_data();
    void songsSharingAPathNeverMerge();
    void lookInBigFolderClaimsAsOneGo();
    void stopEndsLookUnfinished_data();
    void stopEndsLookUnfinished();
};

void TestNamePass::passOrdersKeepNames_data()
{
    QTest::addColumn<bool>("attributes");
    QTest::addColumn<QString>("before"); // what is in the folder before the first pass
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QStringList>("after"); // the folder after each pass
    QTest::addColumn<bool>("tokens"); // each pass names the songs with a new token
    QTest::addColumn<bool>("looked"); // a look in pieces before each pass's first name

    struct Row
    {
        const char *name;
        const char *before;
        const char *first;
        const char *second;
        const char *after; // entries split by |
    };
    const QList<Row> rows{
        {"empty, AB then BA", "", "AB", "BA", "Intro (2).mp3=B|Intro.mp3=A"},
        {"empty, BA then AB", "", "BA", "AB", "Intro (2).mp3=A|Intro.mp3=B"},
        {"empty, three namesakes", "", "ABC", "CAB", "Intro (2).mp3=B|Intro (3).mp3=C|Intro.mp3=A"},
        {"empty, three namesakes, one left out", "", "ABC", "CA",
         "Intro (2).mp3=B|Intro (3).mp3=C|Intro.mp3=A"},
        // A's file of some pass before, under a numbered name, stays A's.
        {"own file numbered", "own", "AB", "BA", "Intro (2).mp3=A|Intro.mp3=B"},
        // The plain name with no record is replaced, as it always was.
        {"unrecorded plain name", "unrecorded", "AB", "BA", "Intro (2).mp3=B|Intro.mp3=A"},
        {"unrecorded numbered name", "unrecorded (2)", "AB", "BA",
         "Intro (2).mp3=?|Intro (3).mp3=B|Intro.mp3=A"},
        {"foreign plain name", "foreign", "AB", "BA",
         "Intro (2).mp3=A|Intro (3).mp3=B|Intro.mp3=X"},
        {"foreign plain name, three namesakes", "foreign", "ABC", "BCA",
         "Intro (2).mp3=A|Intro (3).mp3=B|Intro (4).mp3=C|Intro.mp3=X"},
        {"foreign numbered name", "foreign (2)", "AB", "BA",
         "Intro (2).mp3=X|Intro (3).mp3=B|Intro.mp3=A"},
        {"foreign numbered name, BA first", "foreign (2)", "BA", "AB",
         "Intro (2).mp3=X|Intro (3).mp3=A|Intro.mp3=B"},
        {"dangling link numbered", "link (2)", "AB", "BA",
         "Intro (2).mp3->|Intro (3).mp3=B|Intro.mp3=A"},
    };
    for (const bool looked : {false, true}) {
        for (const bool attributes : {true, false}) {
            for (const bool tokens : {false, true}) {
                for (const Row &row : rows) {
                    QTest::addRow("%s%s%s: %s", looked ? "looked, " : "",
                                  attributes ? "attributes" : "index",
                                  tokens ? ", changing token" : "", row.name)
                        << attributes << QString::fromLatin1(row.before)
                        << QString::fromLatin1(row.first) << QString::fromLatin1(row.second)
                        << QString::fromLatin1(row.after).split(QLatin1Char('|')) << tokens
                        << looked;
                }
            }
        }
    }
}

void TestNamePass::passOrdersKeepNames()
{
    QFETCH(bool, attributes);
    QFETCH(QString, before);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QStringList, after);
    QFETCH(bool, tokens);
    QFETCH(bool, looked);

    SongDisk disk;
    if (!disk.make(attributes))
        QSKIP(qPrintable(disk.problem));
    const QString folder = disk.path;
    const QString plain = folder + QStringLiteral("/Intro.mp3");
    const QString numbered = folder + QStringLiteral("/Intro (2).mp3");
    if (before == QLatin1String("own"))
        QVERIFY(SongDisk::save(numbered, body(u'A'), address(u'A')));
    else if (before == QLatin1String("unrecorded"))
        QVERIFY(SongDisk::save(plain, "someone's file", QString()));
    else if (before == QLatin1String("unrecorded (2)"))
        QVERIFY(SongDisk::save(numbered, "someone's file", QString()));
    else if (before == QLatin1String("foreign"))
        QVERIFY(SongDisk::save(plain, body(u'X'), address(u'X')));
    else if (before == QLatin1String("foreign (2)"))
        QVERIFY(SongDisk::save(numbered, body(u'X'), address(u'X')));
    else if (before == QLatin1String("link (2)"))
        QVERIFY(QFile::link(folder + QStringLiteral("/gone"), numbered));

    // What each song of the first pass gets is what the folder then shows.
    QStringList songs;
    for (const QString &entry : after)
        if (first.contains(entry.back()))
            songs << entry;

    QCOMPARE(runPass(folder, first, tokens ? QStringLiteral("?tok=1") : QString(), looked), songs);
    QCOMPARE(layout(folder), after);
    // The second pass, in another order, finds every song under its name.
    QStringList again;
    for (const QString &entry : songs)
        if (second.contains(entry.back()))
            again << entry;
    QCOMPARE(runPass(folder, second, tokens ? QStringLiteral("?tok=2") : QString(), looked), again);
    QCOMPARE(layout(folder), after);
    // Records went to the index only where the files cannot carry them.
    QCOMPARE(QFile::exists(folder + QLatin1Char('/') + Songs::folderIndexName), !attributes);
}

void TestNamePass::collisionsWithinOnePass()
{
    DownloadPass pass;
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QStringLiteral("晨光"), QString()),
             QStringLiteral("/f/晨光.mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QStringLiteral("晨光"), QString()),
             QStringLiteral("/f/晨光 (2).mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QStringLiteral("晨光"), QString()),
             QStringLiteral("/f/晨光 (3).mp3"));
    // Names differ by case or by folder: no collision.
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QStringLiteral("Song"), QString()),
             QStringLiteral("/f/Song.mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QStringLiteral("song"), QString()),
             QStringLiteral("/f/song.mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/g"), QStringLiteral("晨光"), QString()),
             QStringLiteral("/g/晨光.mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QString(), QString()), QStringLiteral("/f/.mp3"));
    QCOMPARE(pass.claimPath(QStringLiteral("/f"), QString(), QString()),
             QStringLiteral("/f/ (2).mp3"));

    DownloadPass nextPass;
    QCOMPARE(nextPass.claimPath(QStringLiteral("/f"), QStringLiteral("晨光"), QString()),
             QStringLiteral("/f/晨光.mp3"));
}

void TestNamePass::songsSharingAPathNeverMerge_data()
{
    QTest::addColumn<bool>("attributes");
    QTest::newRow("attributes") << true;
    QTest::newRow("index") << false;
}

// Two songs of one playlist whose addresses differ only in their query are
// two songs: each gets a file of its own, and keeps it while its address
// stays as it was.
void TestNamePass::songsSharingAPathNeverMerge()
{
    QFETCH(bool, attributes);

    SongDisk disk;
    if (!disk.make(attributes))
        QSKIP(qPrintable(disk.problem));
    const QString folder = disk.path;
    const QString shared = QStringLiteral("http://127.0.0.2/play/song.mp3?id=");
    const auto pass = [&](const QStringList &ids) {
        DownloadPass one;
        QStringList claimed;
        for (const QString &id : ids) {
            const QString path = one.claimPath(folder, title, shared + id);
            const QChar song = id == QLatin1String("1") ? u'A' : u'B';
            if (!SongDisk::save(path, body(song), shared + id))
                return QStringList{QStringLiteral("could not save ") + path};
            claimed << QFileInfo(path).fileName() + QLatin1Char('=') + song;
        }
        claimed.sort();
        return claimed;
    };
    const QStringList apart{QStringLiteral("Intro (2).mp3=B"), QStringLiteral("Intro.mp3=A")};
    QCOMPARE(pass({QStringLiteral("1"), QStringLiteral("2")}), apart);
    QCOMPARE(layout(folder), apart);
    // Listed the other way round, each is found by its own address.
    QCOMPARE(pass({QStringLiteral("2"), QStringLiteral("1")}), apart);
    QCOMPARE(layout(folder), apart);
}

// In a folder of thousands of recorded files, the names a pass claims after a
// look in pieces are the ones it claims reading the folder at its first name.
void TestNamePass::lookInBigFolderClaimsAsOneGo()
{
    constexpr int files = 2000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oneGo = dir.filePath(QStringLiteral("one go"));
    const QString inPieces = dir.filePath(QStringLiteral("in pieces"));
    QVERIFY(TestSupport::fillFolder(oneGo, files, 100));
    QVERIFY(TestSupport::fillFolder(inPieces, files, 100));

    // A song of the folder under a new token, one whose title another song's
    // file holds, the same title twice, and a name a vanished file had.
    const QList<std::pair<QString, QString>> songs{
        {QStringLiteral("old 5"), TestSupport::bigFolderAddress(5) + QStringLiteral("&n=2")},
        {QStringLiteral("old 7"), QStringLiteral("http://127.0.0.2/mp3/new-7.mp3")},
        {QStringLiteral("old 7"), QStringLiteral("http://127.0.0.2/mp3/new-7b.mp3")},
        {QStringLiteral("old 2050"), QStringLiteral("http://127.0.0.2/mp3/new-2050.mp3")},
        {QStringLiteral("old 1999"), TestSupport::bigFolderAddress(1999)},
    };
    const auto claims = [&](const QString &folder, bool looked) {
        DownloadPass pass;
        QStringList names;
        if (looked) {
            const QString problem = lookAt(pass, folder);
            if (!problem.isEmpty())
                return QStringList{problem};
        }
        for (const auto &[song, address] : songs)
            names << QFileInfo(pass.claimPath(folder, song, address)).fileName();
        return names;
    };
    const QStringList expected{QStringLiteral("old 5.mp3"), QStringLiteral("old 7 (2).mp3"),
                               QStringLiteral("old 7 (3).mp3"), QStringLiteral("old 2050.mp3"),
                               QStringLiteral("old 1999.mp3")};
    QCOMPARE(claims(oneGo, false), expected);
    QCOMPARE(claims(inPieces, true), expected);
}

void TestNamePass::stopEndsLookUnfinished_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("the program's end") << true;
    QTest::newRow("the stop button") << false;
}

// A stop or the program's end while the look is under way ends it at its
// next piece, before it has read the folder through: the pass knows nothing
// of the folder and the records of vanished files are still in the index.
void TestNamePass::stopEndsLookUnfinished()
{
    QFETCH(bool, close);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("songs"));
    QVERIFY(TestSupport::fillFolder(folder, 3000, 100));
    const QString indexPath = folder + QLatin1Char('/') + Songs::folderIndexName;
    const QByteArray index = TestFiles::readFile(indexPath);

    Common::Shutdown shutdown;
    Service::Transport transport;
    transport.shutdown = &shutdown;
    DownloadPass pass;
    Songs::FolderLook look(pass, folder, transport);
    look.setPieceMs(0);
    QSignalSpy progressed(&look, &Songs::FolderLook::progressed);
    QSignalSpy finished(&look, &Songs::FolderLook::finished);
    connect(&look, &Songs::FolderLook::progressed, this, [&] {
        if (close)
            shutdown.request();
        else
            shutdown.stop();
    });
    look.start();
    QVERIFY(finished.wait(30000));

    QCOMPARE(finished.size(), 1);
    QCOMPARE(progressed.size(), 1);
    QVERIFY(!look.isDone());
    QVERIFY(!pass.knowsFolder(folder));
    QCOMPARE(TestFiles::readFile(indexPath), index);

    // Once the stop is over, the next pass's look goes through.
    shutdown.resume();
    DownloadPass next;
    if (close) {
        Songs::FolderLook stopped(next, folder, transport);
        QSignalSpy ended(&stopped, &Songs::FolderLook::finished);
        stopped.start();
        QVERIFY(ended.wait(30000));
        QVERIFY(!stopped.isDone());
        return;
    }
    QCOMPARE(lookAt(next, folder), QString());
    QCOMPARE(QFileInfo(next.claimPath(folder, QStringLiteral("old 2"), QStringLiteral("http://x/")))
                 .fileName(),
             QStringLiteral("old 2 (2).mp3"));
    QVERIFY(TestFiles::readFile(indexPath) != index);
}

QTEST_GUILESS_MAIN(TestNamePass)
#include "tst_namepass.moc"
