/*
 * Tests when a part file stops taking bytes so that the disk keeps a margin of free space. The
 * disk is simulated: the part file asks a callback for the disk's size and free space, and the
 * callback subtracts what the part file already holds, so each accepted write makes the next
 * answer smaller. The tests create the fake disk, build the part file with its callback, link the
 * two, then call restart() before the first write. They vary the announced length, the piece size,
 * other use of the disk and the margin settings, and check the write result, the size reached and
 * the number of questions.
 */
#include "songs/partfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Songs;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// A disk of a fixed size whose free space shrinks by what the part file holds
// and by what other writers take; it counts the questions asked of it.
struct FakeDisk
{
    // The percent margin is taken of this size: 2 % gives 2 MiB and 50 % gives 50 MiB.
    qint64 size = 100 * MiB;
    qint64 freeAtStart = 0;
    qint64 takenByOthers = 0;
    // Set after the part file is built, since its constructor already needs the probe; while null,
    // the part file counts as holding nothing.
    const PartFile *part = nullptr;
    int questions = 0;

    // The returned callback keeps a pointer to this object, so the disk must outlive the part file
    // and stay where it is. The tests declare the disk first, which destroys it last.
    PartFile::RoomProbe probe()
    {
        return [this](int, const QString &) {
            ++questions;
            DiskRoom room;
            room.size = size;
            room.available = freeAtStart - takenByOthers - (part ? part->size() : 0);
            return room;
        };
    }
};

} // namespace

class TestPartFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void announcedLength_data();
    void announcedLength();
    void unknownLengthStopsBeforeTheMargin_data();
    void unknownLengthStopsBeforeTheMargin();
    void diskAskedEvery256KiB();
    void otherWriterTakesTheRoom();
    void marginOffOrDiskUnknown_data();
    void marginOffOrDiskUnknown();

private:
    QString target() const { return m_dir->filePath(QStringLiteral("song.mp3")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test runs this before each data row, so no row finds a song or part file that an earlier one
// left in the folder.
void TestPartFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestPartFile::cleanup()
{
    m_dir.reset();
}

void TestPartFile::announcedLength_data()
{
    QTest::addColumn<qint64>("room"); // free space above the margin
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("fits");

    QTest::newRow("well inside") << 10 * MiB << 1 * MiB << true;
    // Free space is 2 MiB + 200 KiB, so 200 KiB leaves exactly the 2 MiB margin, which still
    // counts as fitting; one byte more does not.
    QTest::newRow("exactly up to the margin") << 200 * KiB << 200 * KiB << true;
    QTest::newRow("one byte past the margin") << 200 * KiB << 200 * KiB + 1 << false;
    // Smaller than the stretch between two questions, so only the first one can stop it.
    QTest::newRow("small song, little room") << 100 * KiB << 200 * KiB << false;
}

void TestPartFile::announcedLength()
{
    QFETCH(qint64, room);
    QFETCH(qint64, length);
    QFETCH(bool, fits);

    // 2 % of 100 MiB is the smaller margin.
    const qint64 margin = 2 * MiB;
    FakeDisk disk;
    disk.freeAtStart = margin + room;
    PartFile part(target(), 512 * MiB, 2, disk.probe());
    disk.part = &part;

    QCOMPARE(part.leavesMargin(length), fits);
    QVERIFY(part.restart());
    // Asked again because restarting must not change the answer: the part file is still empty.
    QCOMPARE(part.leavesMargin(length), fits);
    // Written in one piece as announced: refused before a byte goes to disk.
    const PartFile::Write written = part.write(QByteArray(int(length), 's'), length);
    QCOMPARE(written, fits ? PartFile::Write::Done : PartFile::Write::DiskLow);
    QCOMPARE(part.size(), fits ? length : 0);
}

void TestPartFile::unknownLengthStopsBeforeTheMargin_data()
{
    QTest::addColumn<qint64>("room");
    QTest::addColumn<int>("chunk");

    // The casts are needed because MiB and KiB are qint64, while the column is declared int and Qt
    // Test wants the exact type.
    QTest::newRow("600 KiB of room, 16 KiB pieces") << 600 * KiB << int(16 * KiB);
    QTest::newRow("600 KiB of room, 256 KiB pieces") << 600 * KiB << int(256 * KiB);
    QTest::newRow("5 MiB of room, 100 KiB pieces") << 5 * MiB << int(100 * KiB);
    QTest::newRow("less room than one piece") << 10 * KiB << int(64 * KiB);
}

void TestPartFile::unknownLengthStopsBeforeTheMargin()
{
    QFETCH(qint64, room);
    QFETCH(int, chunk);

    // Here the byte setting decides: 2 MiB is less than 50 % of 100 MiB.
    const qint64 margin = 2 * MiB;
    FakeDisk disk;
    disk.freeAtStart = margin + room;
    PartFile part(target(), margin, 50, disk.probe());
    disk.part = &part;
    QVERIFY(part.restart());

    // An endless answer: the disk's margin alone ends it.
    PartFile::Write written = PartFile::Write::Done;
    // The count only keeps a failing run from looping forever: even 16 KiB pieces would come to
    // over 15 MiB, far past the largest room of 5 MiB.
    for (int i = 0; i < 1000 && written == PartFile::Write::Done; ++i)
        written = part.write(QByteArray(chunk, 'e'), -1);
    QCOMPARE(written, PartFile::Write::DiskLow);
    QVERIFY2(part.size() <= room, qPrintable(QString::number(part.size())));
    // Not given up far too early either: within a piece and a stretch of the margin.
    QVERIFY2(part.size() >= room - chunk - PartFile::marginCheckBytes - chunk,
             qPrintable(QString::number(part.size())));
}

void TestPartFile::diskAskedEvery256KiB()
{
    FakeDisk disk;
    disk.freeAtStart = 1024 * MiB;
    PartFile part(target(), 2 * MiB, 2, disk.probe());
    disk.part = &part;
    QVERIFY(part.restart());

    const qint64 total = 4 * MiB;
    int askedAtLast = 0;
    qint64 sinceQuestion = 0;
    for (qint64 written = 0; written < total; written += 64 * KiB) {
        QCOMPARE(part.write(QByteArray(int(64 * KiB), 'x'), total - written),
                 PartFile::Write::Done);
        // A write during which the disk was asked sets the count back to zero; the others add
        // their 64 KiB.
        sinceQuestion = disk.questions == askedAtLast ? sinceQuestion + 64 * KiB : 0;
        askedAtLast = disk.questions;
        QVERIFY2(sinceQuestion < PartFile::marginCheckBytes,
                 qPrintable(QStringLiteral("%1 bytes without a question").arg(sinceQuestion)));
    }
    QCOMPARE(part.size(), total);
    // Not for every piece: a question costs a round trip on a network disk.
    QVERIFY2(disk.questions <= total / (128 * KiB), qPrintable(QString::number(disk.questions)));
}

void TestPartFile::otherWriterTakesTheRoom()
{
    FakeDisk disk;
    disk.freeAtStart = 2 * MiB + 10 * MiB;
    PartFile part(target(), 2 * MiB, 2, disk.probe());
    disk.part = &part;
    QVERIFY(part.restart());

    const qint64 total = 4 * MiB;
    qint64 written = 0;
    qint64 takenAt = -1;
    PartFile::Write result = PartFile::Write::Done;
    while (written < total && result == PartFile::Write::Done) {
        // Met exactly once, after 32 pieces of 32 KiB. A piece size that does not divide 1 MiB
        // would step over it, which the check of takenAt below would catch.
        if (written == 1 * MiB) {
            disk.takenByOthers = 9 * MiB; // 1 MiB of room is left, 3 MiB are still to come
            takenAt = written;
        }
        result = part.write(QByteArray(int(32 * KiB), 'x'), total - written);
        // A refused piece is not counted, so the difference checked at the end is what was still
        // accepted after the room went.
        if (result == PartFile::Write::Done)
            written += 32 * KiB;
    }
    QCOMPARE(result, PartFile::Write::DiskLow);
    QVERIFY(takenAt >= 0);
    QVERIFY2(written - takenAt <= PartFile::marginCheckBytes,
             qPrintable(QStringLiteral("%1 bytes after the room went").arg(written - takenAt)));
}

void TestPartFile::marginOffOrDiskUnknown_data()
{
    QTest::addColumn<qint64>("marginBytes");
    QTest::addColumn<int>("marginPercent");
    QTest::addColumn<qint64>("diskSize");

    QTest::newRow("no bytes margin") << qint64(0) << 2 << 100 * MiB;
    QTest::newRow("no percent margin") << 512 * MiB << 0 << 100 * MiB;
    QTest::newRow("a disk of no size (ramfs)") << 512 * MiB << 2 << qint64(0);
}

// With no free space, a margin in force would refuse even the first byte, so success shows that a
// zero in either setting, or a disk size of zero, turns the check off. The disk is not linked to
// the part file, as its free space must not matter here.
void TestPartFile::marginOffOrDiskUnknown()
{
    QFETCH(qint64, marginBytes);
    QFETCH(int, marginPercent);
    QFETCH(qint64, diskSize);

    FakeDisk disk;
    disk.size = diskSize;
    disk.freeAtStart = 0; // nothing free, were it asked
    PartFile part(target(), marginBytes, marginPercent, disk.probe());
    QVERIFY(part.leavesMargin(10 * MiB));
    QVERIFY(part.restart());
    QCOMPARE(part.write(QByteArray(1000, 'x'), -1), PartFile::Write::Done);
    QCOMPARE(part.size(), 1000);
}

QTEST_GUILESS_MAIN(TestPartFile)
#include "tst_partfile.moc"
