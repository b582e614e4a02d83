// The records of where a song came from: kept with the file where the file
// system can, else in the folder's index, and refused when what they hold
// could not be sent back to a server.

#include "songs/origin.h"

#include "songdisk.h"
#include "support/bigfolder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using Songs::Origin;

namespace {

// indexEntry stores this address, and the tests expect it back unchanged.
const QString songAddress = QStringLiteral("http://127.0.0.2/mp3/a.mp3");

// WriteOnly empties a file that is already there. The file is closed on return, so what reads it
// next finds the bytes on disk.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Goes past writeOrigin to store values that writeOrigin would leave out. The size is passed
// along, so a value holding a NUL byte is stored whole; flags of 0 create the attribute or replace
// it.
bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return setxattr(QFile::encodeName(path).constData(), name, value.constData(),
                    size_t(value.size()), 0)
        == 0;
}

// An index as another run (or a damaged disk) may have left it, entry by entry.
bool writeIndex(const QString &folder, const QJsonObject &files)
{
    return writeFile(
        folder + QLatin1Char('/') + Songs::folderIndexName,
        QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("files"), files}})
            .toJson());
}

// Latin-1 maps each byte to one character, so bytes above ASCII get through the JSON text and can
// be compared with the original value. The length of 4 is that of the "ID3 " bodies.
QJsonObject indexEntry(const QByteArray &etag, const QByteArray &lastModified)
{
    return QJsonObject{{QStringLiteral("url"), songAddress},
                       {QStringLiteral("etag"), QString::fromLatin1(etag)},
                       {QStringLiteral("lastModified"), QString::fromLatin1(lastModified)},
                       {QStringLiteral("length"), 4}};
}

Origin originOf(const QString &name, const QByteArray &etag = "\"v1\"")
{
    Origin origin;
    origin.url = QStringLiteral("http://127.0.0.2/mp3/") + name;
    origin.etag = etag;
    origin.length = 5;
    return origin;
}

QString indexIn(const QString &folder)
{
    return folder + QLatin1Char('/') + Songs::folderIndexName;
}

// The index's bytes as the program writes them for a folder holding names,
// each with its own record.
QByteArray journalOf(const QStringList &names)
{
    QTemporaryDir scratch;
    for (const QString &name : names) {
        if (!writeFile(scratch.filePath(name), "ID3 x"))
            return QByteArray();
        Songs::recordInFolderIndex(scratch.filePath(name), originOf(name));
    }
    QFile index(indexIn(scratch.path()));
    return index.open(QIODevice::ReadOnly) ? index.readAll() : QByteArray();
}

// The records of folder as a run that never saw it reads them: its files and
// its index copied to a new folder, so nothing the program remembers of the
// first one counts.
QHash<QString, Origin> readAfresh(const QString &folder, QTemporaryDir &copy)
{
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        QFile::copy(folder + QLatin1Char('/') + name, copy.filePath(name));
    return Songs::readFolderOrigins(copy.path());
}

} // namespace

class TestOrigin : public QObject
{
    Q_OBJECT

private slots:
    void storedValidators_data();
    void storedValidators();
    void unusableValidatorsAreNotRecorded_data();
    void unusableValidatorsAreNotRecorded();
    void damagedIndexCountsAsNone_data();
    void damagedIndexCountsAsNone();
    void indexKeepsOnlyFilesThatAreThere();
    void indexWrittenByAnotherRunIsReadAgain();
    void indexStates_data();
    void indexStates();
    void recordsSurviveACrashMidAppend();
    void journalIsWrittenAnewNowAndThen();
    void longAddressReadWhole_data();
    void longAddressReadWhole();
    void readInPiecesAsInOneGo_data();
    void readInPiecesAsInOneGo();
};

void TestOrigin::storedValidators_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("usable");

    QTest::newRow("strong tag") << QByteArray("\"5f-1a2b\"") << true;
    QTest::newRow("weak tag") << QByteArray("W/\"v1\"") << true;
    // The last two bytes before the closing quote are not valid UTF-8 there, so a tag has to be
    // handled as bytes: decoding it as UTF-8 would change it.
    QTest::newRow("bytes above ASCII") << QByteArray("\"\xe6\x99\xa8\x80\xff\"") << true;
    // The longest value accepted is 1024 bytes, as this row and the next show.
    QTest::newRow("1024 bytes") << QByteArray(1024, 'a') << true;
    QTest::newRow("1025 bytes") << QByteArray(1025, 'a') << false;
    QTest::newRow("2 KB") << QByteArray(2048, 'a') << false;
    // A line break would end the header line when the value is sent back, and the rest would be
    // taken for a header of its own. Either character alone is enough to refuse the value.
    QTest::newRow("CR") << QByteArray("\"v1\"\rX-Injected: 1") << false;
    QTest::newRow("LF") << QByteArray("\"v1\"\nX-Injected: 1") << false;
    QTest::newRow("CRLF") << QByteArray("\"v1\"\r\nX-Injected: 1") << false;
    // The size of 7 is given because QByteArray would otherwise stop at the NUL and hold only the
    // first four bytes, which the row is not about.
    QTest::newRow("NUL") << QByteArray("\"v1\0v2\"", 7) << false;
    QTest::newRow("tab") << QByteArray("\"v1\"\t") << false;
    QTest::newRow("DEL") << QByteArray("\"v1\x7f\"") << false;
}

// A stored record whose ETag or Last-Modified could not be sent back as it is
// counts as no record, with the file or in the index.
void TestOrigin::storedValidators()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, usable);

    QCOMPARE(Songs::usableValidator(value), usable);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString withAttributes = dir.filePath(QStringLiteral("attributes.mp3"));
    const QString inIndex = dir.filePath(QStringLiteral("index.mp3"));
    const QString inIndexToo = dir.filePath(QStringLiteral("index too.mp3"));
    QVERIFY(writeFile(withAttributes, "ID3 "));
    QVERIFY(writeFile(inIndex, "ID3 "));
    QVERIFY(writeFile(inIndexToo, "ID3 "));
    QVERIFY(
        writeIndex(dir.path(),
                   QJsonObject{{QStringLiteral("index.mp3"), indexEntry(value, QByteArray())},
                               {QStringLiteral("index too.mp3"), indexEntry("\"v1\"", value)}}));

    QList<QString> paths{inIndex, inIndexToo};
    if (SongDisk::keepsAttributes(dir.path())) {
        QVERIFY(setAttribute(withAttributes, "user.qingfeng.etag", value));
        QVERIFY(setAttribute(withAttributes, "user.qingfeng.length", "4"));
        QVERIFY(setAttribute(withAttributes, "user.xdg.origin.url", songAddress.toUtf8()));
        paths << withAttributes;
    } else {
        qWarning("the temporary folder keeps no extended attributes: only the index is checked");
    }

    const QHash<QString, Origin> all = Songs::readFolderOrigins(dir.path());
    for (const QString &path : paths) {
        const Origin origin = Songs::readOrigin(path);
        QCOMPARE(origin.isEmpty(), !usable);
        QCOMPARE(all.contains(QFileInfo(path).fileName()), usable);
        if (!usable)
            continue;
        QCOMPARE(origin.url, songAddress);
        QCOMPARE(origin.length, qint64(4));
        QCOMPARE(path == inIndexToo ? origin.lastModified : origin.etag, value);
    }
}

void TestOrigin::unusableValidatorsAreNotRecorded_data()
{
    // The row for the index needs a file system without user attributes, which SongDisk mounts as
    // root; elsewhere that row is skipped.
    QTest::addColumn<bool>("attributes");
    QTest::newRow("with the file") << true;
    QTest::newRow("in the index") << false;
}

// The address is still recorded, so the song keeps its name; the validator
// that could not be sent back is left out.
void TestOrigin::unusableValidatorsAreNotRecorded()
{
    QFETCH(bool, attributes);

    SongDisk disk;
    if (!disk.make(attributes))
        QSKIP(qPrintable(disk.problem));
    const QString path = disk.path + QStringLiteral("/a.mp3");
    Origin origin;
    origin.url = songAddress;
    origin.etag = "\"v1\"\r\nSet-Cookie: x=1";
    origin.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    origin.length = 4;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("ID3 "), qint64(4));
        QVERIFY(file.flush());
        QCOMPARE(Songs::writeOrigin(file.handle(), origin), attributes);
    }
    if (!attributes)
        Songs::recordInFolderIndex(path, origin);

    const Origin read = Songs::readOrigin(path);
    QCOMPARE(read.url, songAddress);
    QCOMPARE(read.etag, QByteArray());
    QCOMPARE(read.lastModified, origin.lastModified);
    QCOMPARE(read.length, qint64(4));
}

void TestOrigin::damagedIndexCountsAsNone_data()
{
    QTest::addColumn<QByteArray>("index");

    QTest::newRow("empty") << QByteArray();
    // The size keeps the two NUL bytes at the end, which would otherwise be lost.
    QTest::newRow("not JSON") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10);
    // The text breaks off inside an address; nothing is rescued from the part that can still be
    // read.
    QTest::newRow("cut short") << QByteArray(
        "{\"version\": 1, \"files\": {\"a.mp3\": {\"url\": \"ht");
    QTest::newRow("an array") << QByteArray("[{\"url\": \"http://127.0.0.2/mp3/a.mp3\"}]");
    QTest::newRow("files not an object") << QByteArray("{\"version\": 1, \"files\": [\"a.mp3\"]}");
    // In this row and the next the JSON is sound, but an entry needs its address as text to count
    // as a record.
    QTest::newRow("entry without address")
        << QByteArray("{\"version\": 1, \"files\": {\"a.mp3\": {\"etag\": \"\\\"v1\\\"\"}}}");
    QTest::newRow("address not a text")
        << QByteArray("{\"version\": 1, \"files\": {\"a.mp3\": {\"url\": 7}}}");
}

// A damaged index gives no records, and the next record written replaces it
// with a whole one.
void TestOrigin::damagedIndexCountsAsNone()
{
    QFETCH(QByteArray, index);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString a = dir.filePath(QStringLiteral("a.mp3"));
    const QString b = dir.filePath(QStringLiteral("b.mp3"));
    QVERIFY(writeFile(a, "ID3 a"));
    QVERIFY(writeFile(b, "ID3 b"));
    QVERIFY(writeFile(dir.filePath(Songs::folderIndexName), index));

    QVERIFY(Songs::readOrigin(a).isEmpty());
    QVERIFY(Songs::readFolderOrigins(dir.path()).isEmpty());

    Origin origin;
    origin.url = QStringLiteral("http://127.0.0.2/mp3/b.mp3");
    origin.etag = "\"b1\"";
    origin.length = 5;
    Songs::recordInFolderIndex(b, origin);
    QVERIFY(Songs::readOrigin(a).isEmpty());
    const Origin read = Songs::readOrigin(b);
    QCOMPARE(read.url, origin.url);
    QCOMPARE(read.etag, origin.etag);
    QCOMPARE(read.length, origin.length);
}

// Entries of files that are gone leave the index when a pass next reads the
// folder, so a new file of that name does not inherit the old one's record; a
// file that is gone has no record meanwhile either.
void TestOrigin::indexKeepsOnlyFilesThatAreThere()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto record = [&](const QString &name) {
        Origin origin;
        origin.url = QStringLiteral("http://127.0.0.2/mp3/") + name;
        origin.length = 5;
        Songs::recordInFolderIndex(dir.filePath(name), origin);
    };
    for (const QString &name : {QStringLiteral("a.mp3"), QStringLiteral("b.mp3")}) {
        QVERIFY(writeFile(dir.filePath(name), "ID3 x"));
        record(name);
    }
    QCOMPARE(Songs::readOrigin(dir.filePath(QStringLiteral("b.mp3"))).url,
             QStringLiteral("http://127.0.0.2/mp3/b.mp3"));

    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("b.mp3"))));
    QVERIFY(Songs::readOrigin(dir.filePath(QStringLiteral("b.mp3"))).isEmpty());
    QCOMPARE(Songs::readFolderOrigins(dir.path()).keys(), QList<QString>{QStringLiteral("a.mp3")});
    QVERIFY(writeFile(dir.filePath(QStringLiteral("c.mp3")), "ID3 x"));
    record(QStringLiteral("c.mp3"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("b.mp3")), "ID3 someone else"));

    const QHash<QString, Origin> all = Songs::readFolderOrigins(dir.path());
    QCOMPARE(QStringList(all.keys()).size(), 2);
    QCOMPARE(all.value(QStringLiteral("a.mp3")).url, QStringLiteral("http://127.0.0.2/mp3/a.mp3"));
    QCOMPARE(all.value(QStringLiteral("c.mp3")).url, QStringLiteral("http://127.0.0.2/mp3/c.mp3"));
    QVERIFY(Songs::readOrigin(dir.filePath(QStringLiteral("b.mp3"))).isEmpty());
    // No part file of the index's own writing is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{Songs::folderIndexName, QStringLiteral("a.mp3"), QStringLiteral("b.mp3"),
                          QStringLiteral("c.mp3")}));
}

// Another run of the program (or a copy from another disk) may replace the
// index between two songs; what it says then is what counts.
void TestOrigin::indexWrittenByAnotherRunIsReadAgain()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString a = dir.filePath(QStringLiteral("a.mp3"));
    QVERIFY(writeFile(a, "ID3 "));
    Origin origin;
    origin.url = songAddress;
    origin.etag = "\"v1\"";
    origin.length = 4;
    Songs::recordInFolderIndex(a, origin);
    QCOMPARE(Songs::readOrigin(a).etag, QByteArray("\"v1\""));

    QSaveFile other(dir.filePath(Songs::folderIndexName));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                          {QStringLiteral("files"),
                                           QJsonObject{{QStringLiteral("a.mp3"),
                                                        indexEntry("\"v2\"", QByteArray())}}}})
                    .toJson());
    QVERIFY(other.commit());
    QCOMPARE(Songs::readOrigin(a).etag, QByteArray("\"v2\""));
    QCOMPARE(Songs::readFolderOrigins(dir.path()).value(QStringLiteral("a.mp3")).etag,
             QByteArray("\"v2\""));

    // Gone altogether: no record.
    QVERIFY(QFile::remove(dir.filePath(Songs::folderIndexName)));
    QVERIFY(Songs::readOrigin(a).isEmpty());
}

void TestOrigin::indexStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ours"); // read as the folder's index and written to

    QTest::newRow("none") << "none" << true;
    QTest::newRow("plain") << "plain" << true;
    QTest::newRow("whole document of an earlier version") << "document" << true;
    QTest::newRow("journal with a torn tail") << "torn" << true;
    QTest::newRow("symlink to a file outside") << "symlink" << false;
    QTest::newRow("symlink to nothing") << "dangling" << false;
    QTest::newRow("second name of a file outside") << "hardlink" << false;
    QTest::newRow("directory") << "directory" << false;
    QTest::newRow("fifo") << "fifo" << false;
    QTest::newRow("over the 64 MiB cap") << "oversize" << false;
}

// The index is a plain file of the folder or nothing: anything else counts as
// no index and is left as it is, never followed, replaced or written through.
void TestOrigin::indexStates()
{
    QFETCH(QString, state);
    QFETCH(bool, ours);

    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QString a = dir.filePath(QStringLiteral("a.mp3"));
    const QString b = dir.filePath(QStringLiteral("b.mp3"));
    QVERIFY(writeFile(a, "ID3 a"));
    QVERIFY(writeFile(b, "ID3 b"));
    const QString index = indexIn(dir.path());
    // What a link leads to: a valid index naming a.mp3, which must not be read.
    const QString target = outside.filePath(QStringLiteral("elsewhere"));
    const QByteArray journal = journalOf({QStringLiteral("a.mp3")});
    QVERIFY(!journal.isEmpty());
    QVERIFY(writeFile(target, journal));
    bool readsA = ours;
    if (state == QLatin1String("none")) {
        readsA = false;
    } else if (state == QLatin1String("plain")) {
        QVERIFY(writeFile(index, journal));
    } else if (state == QLatin1String("document")) {
        QVERIFY(writeIndex(dir.path(),
                           QJsonObject{{QStringLiteral("a.mp3"), indexEntry("\"v1\"", "")}}));
    } else if (state == QLatin1String("torn")) {
        const QByteArray longer = journalOf({QStringLiteral("a.mp3"), QStringLiteral("z.mp3")});
        QVERIFY(longer.size() > journal.size() + 20);
        QVERIFY(writeFile(index, longer.left(longer.size() - 10)));
    } else if (state == QLatin1String("symlink")) {
        QVERIFY(QFile::link(target, index));
    } else if (state == QLatin1String("dangling")) {
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("nothing")), index));
    } else if (state == QLatin1String("hardlink")) {
        QCOMPARE(
            ::link(QFile::encodeName(target).constData(), QFile::encodeName(index).constData()), 0);
    } else if (state == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(index));
    } else if (state == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(index).constData(), 0644), 0);
    } else if (state == QLatin1String("oversize")) {
        QFile big(index);
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.write(journal) == journal.size());
        QVERIFY(big.resize(64 * 1024 * 1024 + 1));
    }
    const QFileInfo before(index);
    const QDateTime modifiedBefore = before.exists() ? before.lastModified() : QDateTime();

    QCOMPARE(Songs::readOrigin(a).url, readsA ? originOf(QStringLiteral("a.mp3")).url : QString());
    QCOMPARE(Songs::readFolderOrigins(dir.path()).contains(QStringLiteral("a.mp3")), readsA);

    Songs::recordInFolderIndex(b, originOf(QStringLiteral("b.mp3")));
    QCOMPARE(Songs::readOrigin(b).url, ours ? originOf(QStringLiteral("b.mp3")).url : QString());
    QCOMPARE(Songs::readOrigin(a).url, readsA ? originOf(QStringLiteral("a.mp3")).url : QString());

    // What is outside is as it was, whatever the index is.
    QFile outsideFile(target);
    QVERIFY(outsideFile.open(QIODevice::ReadOnly));
    QCOMPARE(outsideFile.readAll(), journal);
    const QFileInfo after(index);
    if (state == QLatin1String("symlink") || state == QLatin1String("dangling"))
        QVERIFY(after.isSymLink());
    if (state == QLatin1String("directory"))
        QVERIFY(after.isDir());
    if (state == QLatin1String("fifo")) {
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(index).constData(), &status), 0);
        QVERIFY(S_ISFIFO(status.st_mode));
    }
    if (state == QLatin1String("oversize")) {
        QCOMPARE(after.size(), 64 * 1024 * 1024 + 1);
        QCOMPARE(after.lastModified(), modifiedBefore);
    }
    if (ours) {
        // Read again by a run that never saw the folder: what was recorded is on the disk.
        QTemporaryDir copy;
        const QHash<QString, Origin> read = readAfresh(dir.path(), copy);
        QCOMPARE(read.value(QStringLiteral("b.mp3")).url, originOf(QStringLiteral("b.mp3")).url);
        QCOMPARE(read.contains(QStringLiteral("a.mp3")), readsA);
    }
    // Nothing of the index's own writing is left beside it.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             before.exists() || before.isSymLink() || ours
                 ? (QStringList{Songs::folderIndexName, QStringLiteral("a.mp3"),
                                QStringLiteral("b.mp3")})
                 : (QStringList{QStringLiteral("a.mp3"), QStringLiteral("b.mp3")}));
}

// A crash while a record is appended leaves the start of its line: the
// records before it stay, the torn one counts as nothing, and the next record
// starts a line of its own.
void TestOrigin::recordsSurviveACrashMidAppend()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList names{QStringLiteral("a.mp3"), QStringLiteral("b.mp3"),
                            QStringLiteral("c.mp3")};
    for (const QString &name : names)
        QVERIFY(writeFile(dir.filePath(name), "ID3 x"));
    Songs::recordInFolderIndex(dir.filePath(names.at(0)), originOf(names.at(0)));
    Songs::recordInFolderIndex(dir.filePath(names.at(1)), originOf(names.at(1)));

    // c's line as the program writes it, cut where a crash may cut it.
    const QByteArray withC = journalOf(names);
    const QByteArray withoutC = journalOf(names.mid(0, 2));
    QVERIFY(withC.startsWith(withoutC.left(withoutC.indexOf('\n') + 1)));
    const QByteArray cLine = withC.mid(withC.lastIndexOf('\n', withC.size() - 2) + 1);
    for (const int cut : {1, int(cLine.size()) / 2, int(cLine.size()) - 1}) {
        QTemporaryDir crashed;
        for (const QString &name : names)
            QVERIFY(writeFile(crashed.filePath(name), "ID3 x"));
        QFile index(indexIn(dir.path()));
        QVERIFY(index.open(QIODevice::ReadOnly));
        QVERIFY(writeFile(indexIn(crashed.path()), index.readAll() + cLine.left(cut)));

        QHash<QString, Origin> read = Songs::readFolderOrigins(crashed.path());
        QCOMPARE(read.size(), 2);
        QCOMPARE(read.value(names.at(0)).url, originOf(names.at(0)).url);
        QCOMPARE(read.value(names.at(1)).etag, QByteArray("\"v1\""));

        Songs::recordInFolderIndex(crashed.filePath(names.at(2)), originOf(names.at(2), "\"v3\""));
        QTemporaryDir copy;
        read = readAfresh(crashed.path(), copy);
        QCOMPARE(read.size(), 3);
        QCOMPARE(read.value(names.at(0)).url, originOf(names.at(0)).url);
        QCOMPARE(read.value(names.at(2)).etag, QByteArray("\"v3\""));
    }
}

// Each record is a line appended; the lines of records since replaced are
// dropped now and then, so the index stays near the size of what it holds.
void TestOrigin::journalIsWrittenAnewNowAndThen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList names{QStringLiteral("a.mp3"), QStringLiteral("b.mp3")};
    for (const QString &name : names)
        QVERIFY(writeFile(dir.filePath(name), "ID3 x"));
    qint64 largest = 0;
    for (int round = 0; round < 3000; ++round) {
        for (const QString &name : names)
            Songs::recordInFolderIndex(dir.filePath(name),
                                       originOf(name, "\"" + QByteArray::number(round) + "\""));
        largest = std::max(largest, QFileInfo(indexIn(dir.path())).size());
    }
    const qint64 oneLine = journalOf({names.at(0)}).size();
    // Without the rewrites it would hold 6000 lines.
    QVERIFY2(largest < 2000 * oneLine, qPrintable(QString::number(largest)));
    QTemporaryDir copy;
    const QHash<QString, Origin> read = readAfresh(dir.path(), copy);
    QCOMPARE(read.value(names.at(0)).etag, QByteArray("\"2999\""));
    QCOMPARE(read.value(names.at(1)).etag, QByteArray("\"2999\""));
}

void TestOrigin::longAddressReadWhole_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("4 000 bytes") << 4000;
    // Longer than what the record is first read with.
    QTest::newRow("5 000 bytes") << 5000;
}

// A song address as long as a signed CDN address gets is read back whole from
// the file's attributes.
void TestOrigin::longAddressReadWhole()
{
    QFETCH(int, length);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // ext4 keeps no attribute value past a block; a tmpfs keeps 64 KiB.
    if (geteuid() != 0)
        QSKIP("mounting a tmpfs, whose attributes take such an address, needs root");
    QCOMPARE(QProcess::execute(QStringLiteral("mount"),
                               {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                QStringLiteral("tmpfs"), dir.path()}),
             0);
    const auto unmount
        = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {dir.path()}); });
    if (!SongDisk::keepsAttributes(dir.path()))
        QSKIP("tmpfs keeps no user extended attributes here");
    const QString path = dir.filePath(QStringLiteral("a.mp3"));
    QVERIFY(writeFile(path, "ID3 "));
    Origin origin;
    origin.url = songAddress + QStringLiteral("?sig=");
    origin.url += QString(length - origin.url.size(), QLatin1Char('s'));
    origin.etag = "\"v1\"";
    origin.length = 4;
    QCOMPARE(origin.url.toUtf8().size(), length);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(Songs::writeOrigin(file.handle(), origin));
    }
    QVERIFY(!QFile::exists(dir.filePath(Songs::folderIndexName)));

    QCOMPARE(Songs::readOrigin(path).url, origin.url);
    QCOMPARE(Songs::readFolderOrigins(dir.path()).value(QStringLiteral("a.mp3")).url, origin.url);
}

void TestOrigin::readInPiecesAsInOneGo_data()
{
    QTest::addColumn<bool>("journal");
    QTest::addColumn<QString>("change"); // made to both folders after they are filled
    QTest::addColumn<int>("vanished"); // records of files that are gone
    // The records of the files gone are taken away by lines appended, or by
    // the index written anew once they outnumber the live ones.
    QTest::addColumn<bool>("rewritten");
    QTest::newRow("journal") << true << QString() << 300 << false;
    QTest::newRow("journal, most files gone") << true << QString() << 1600 << true;
    QTest::newRow("journal, torn last line") << true << QStringLiteral("torn") << 300 << false;
    QTest::newRow("journal, a gone name now a folder")
        << true << QStringLiteral("folder") << 300 << false;
    QTest::newRow("earlier one-document index") << false << QString() << 300 << true;
}

// A folder read a unit of work at a time gives the records and leaves the
// index as reading it in one go does.
void TestOrigin::readInPiecesAsInOneGo()
{
    QFETCH(bool, journal);
    QFETCH(QString, change);
    QFETCH(int, vanished);
    QFETCH(bool, rewritten);
    constexpr int files = 1500;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oneGo = dir.filePath(QStringLiteral("one go"));
    const QString inPieces = dir.filePath(QStringLiteral("in pieces"));
    for (const QString &folder : {oneGo, inPieces}) {
        QVERIFY(TestSupport::fillFolder(folder, files, vanished, journal));
        if (change == QLatin1String("torn")) {
            QFile index(indexIn(folder));
            QVERIFY(index.open(QIODevice::Append));
            QVERIFY(index.write("old 5.mp3\thttp://127.0.0.2/mp3/torn") > 0);
        } else if (change == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(folder + QStringLiteral("/old 1600.mp3")));
        }
    }

    const qint64 before = QFileInfo(indexIn(inPieces)).size();
    const QHash<QString, Origin> whole = Songs::readFolderOrigins(oneGo);
    Songs::FolderOriginsRead read(inPieces);
    int steps = 1;
    while (!read.step(QDeadlineTimer(0)))
        ++steps;
    QVERIFY(read.isDone());
    // Every file, every index line: one unit of work each.
    QVERIFY2(steps > files + vanished, qPrintable(QString::number(steps)));
    const QHash<QString, Origin> pieces = read.takeRecords();
    QCOMPARE(QFileInfo(indexIn(inPieces)).size() < before, rewritten);
    QCOMPARE(QFileInfo(indexIn(oneGo)).size() < before, rewritten);

    QCOMPARE(pieces.size(), files);
    for (auto it = whole.constBegin(); it != whole.constEnd(); ++it) {
        QVERIFY2(pieces.contains(it.key()), qPrintable(it.key()));
        const Origin &other = pieces.value(it.key());
        QCOMPARE(other.url, it.value().url);
        QCOMPARE(other.etag, it.value().etag);
        QCOMPARE(other.length, it.value().length);
    }
    QCOMPARE(whole.size(), files);
    QCOMPARE(whole.value(QStringLiteral("old 5.mp3")).url, TestSupport::bigFolderAddress(5));

    // What each index holds now, read back beside a file of every name it
    // ever held: the records of files that were gone left both alike, and a
    // name that is there as a folder kept its record.
    const auto recordsKept = [&](const QString &folder) {
        QTemporaryDir copy;
        QFile::copy(indexIn(folder), indexIn(copy.path()));
        for (int i = 0; i < files + vanished; ++i)
            writeFile(copy.filePath(QStringLiteral("old %1.mp3").arg(i)), "ID3 old");
        writeFile(copy.filePath(QStringLiteral("old extra.mp3")), "ID3 old");
        QStringList names = Songs::readFolderOrigins(copy.path()).keys();
        names.sort();
        return names;
    };
    const QStringList kept = recordsKept(oneGo);
    QCOMPARE(recordsKept(inPieces), kept);
    const bool folderKept = change == QLatin1String("folder");
    QCOMPARE(kept.size(), files + (folderKept ? 1 : 0));
    QCOMPARE(kept.contains(QStringLiteral("old 1600.mp3")), folderKept);
}

QTEST_GUILESS_MAIN(TestOrigin)
#include "tst_origin.moc"
