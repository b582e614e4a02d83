/*
 * Runs the Platform functions against real files, signals and, for root, a mounted file system,
 * and compares the results with what Qt, system calls or df report. Each row starts in a fresh
 * temporary folder made by init(), so rows leave each other no files. Many tests also pass a
 * missing path or the descriptor -1 and expect an empty optional, false or a negative number. What
 * the machine cannot offer, such as extended attributes or a loop device, mostly leads to a skip.
 * The tests of the creation mask and of signals change state of the whole process and check or
 * restore it before they end.
 */
#include "platform/files.h"
#include "platform/process.h"
#include "support/filesnapshot.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the file or empties an existing one first, and counts a short write as failure. The file
// is closed on return, so callers can rename it or open it again.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every row. Assigning the new folder deletes the previous one with
    // all that is in it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void attributesRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("base"); // empty: the system's temporary folder
        QTest::newRow("short") << QByteArray("https://127.0.0.2:8421/a.mp3") << QString();
        // An empty value must come back as an optional that holds an empty array, unlike an
        // attribute that is missing, which gives no value.
        QTest::newRow("empty") << QByteArray("") << QString();
        // Longer than the first read's buffer; ext4 keeps no value beyond one
        // block (without ea_inode), tmpfs does.
        QTest::newRow("ten thousand bytes") << QByteArray(10000, 'x') << "/dev/shm";
    }

    // Writes through an open descriptor and reads back by path, so both ways of naming the file
    // must lead to the same attributes.
    void attributesRoundTrip()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, base);
        if (!base.isEmpty()) {
            if (!QFileInfo(base).isDir())
                QSKIP("no such folder for this case");
            // Replaces the folder init() made. Qt fills in the XXXXXX, so runs side by side get
            // different names.
            m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/qingfeng-XXXXXX"));
            QVERIFY(m_dir->isValid());
        }
        const QString path = m_dir->filePath(QStringLiteral("歌.mp3"));
        QVERIFY(writeFile(path, "ID3"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A tiny value is tried first. If even that is refused the file system has no support at
        // all, and a later refusal can be put down to the value itself.
        if (!Platform::setAttribute(file.handle(), "user.qingfeng.probe", "1"))
            QSKIP("this file system keeps no extended attributes");

        // Asked after the probe was stored, so the empty result is about this name and not about
        // missing support.
        QVERIFY(!Platform::attribute(path, "user.qingfeng.missing").has_value());

        if (!Platform::setAttribute(file.handle(), "user.qingfeng.value", value)) {
            // Just the ten thousand byte row may be refused. For the short and the empty value a
            // refusal is a failure, not a reason to skip.
            QVERIFY(value.size() > 3000);
            QSKIP("this file system keeps no value that long");
        }
        QCOMPARE(Platform::attribute(path, "user.qingfeng.value"), std::optional(value));
        // Read by the name the file has, whatever opened it.
        file.close();
        QCOMPARE(Platform::attribute(path, "user.qingfeng.value"), std::optional(value));
    }

    void attributeOfNoFile()
    {
        const QString gone = m_dir->filePath(QStringLiteral("gone"));
        QVERIFY(!Platform::attribute(gone, "user.qingfeng.probe").has_value());
        QVERIFY(!Platform::setAttribute(-1, "user.qingfeng.probe", "1"));
    }

    // The target exists beforehand, which QFile::rename() would refuse; here the new bytes must
    // take its place and the old name must be gone.
    void renameReplacesTheTarget()
    {
        const QString from = m_dir->filePath(QStringLiteral(".qingfeng-1.part"));
        const QString to = m_dir->filePath(QStringLiteral("歌.mp3"));
        QVERIFY(writeFile(from, "new"));
        QVERIFY(writeFile(to, "old song"));
        QVERIFY(Platform::renameReplacing(from, to));
        QCOMPARE(TestFiles::readFile(to), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(from));

        // Nothing to rename: the target stays as it is.
        QVERIFY(!Platform::renameReplacing(from, to));
        QCOMPARE(TestFiles::readFile(to), QByteArray("new"));
    }

    // Apart from "none", each change is one that the file's size cannot reveal.
    void stampTellsARewrittenFile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("untouched") << "none";
        QTest::newRow("replaced by one of the same size") << "replace";
        QTest::newRow("rewritten in place, same size") << "rewrite";
        QTest::newRow("an attribute set") << "attribute";
    }

    // Takes a stamp, makes one change and takes another. All three versions of the text have seven
    // bytes, so the size stays 7 and the other parts of the stamp have to tell them apart.
    void stampTellsARewrittenFile()
    {
        QFETCH(QString, change);
        const QString path = m_dir->filePath(QStringLiteral(".qingfeng-index"));
        QVERIFY(writeFile(path, "{\"a\":1}"));
        const std::optional<Platform::FileStamp> before = Platform::fileStamp(path);
        QVERIFY(before.has_value());
        QCOMPARE(before->size, qint64(7));

        if (change == u"replace") {
            // The second file is made while the first still exists, so the two cannot share an
            // inode, even when they are written within the same tick of the clock.
            const QString other = m_dir->filePath(QStringLiteral("other"));
            QVERIFY(writeFile(other, "{\"a\":2}"));
            QVERIFY(Platform::renameReplacing(other, path));
        } else if (change == u"rewrite") {
            // Later than the first write by a full second, whatever the clock's grain.
            QFile file(path);
            // ReadWrite does not empty the file, so the same inode keeps its length while its
            // bytes are replaced.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write("{\"a\":3}"), qint64(7));
            QVERIFY(
                Platform::setModificationTime(file.handle(), before->modifiedNs / 1000000 + 1000));
        } else if (change == u"attribute") {
            // Setting an attribute leaves the bytes, the size and the modification time alone, yet
            // the stamp has to differ.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (!Platform::setAttribute(file.handle(), "user.qingfeng.probe", "1"))
                QSKIP("this file system keeps no extended attributes");
        }
        const std::optional<Platform::FileStamp> after = Platform::fileStamp(path);
        QVERIFY(after.has_value());
        // Two stamps of an untouched file must be equal, otherwise the inequality in the other
        // rows would mean nothing.
        if (change == u"none")
            QVERIFY(*after == *before);
        else
            QVERIFY(*after != *before);
        QVERIFY(!Platform::fileStamp(m_dir->filePath(QStringLiteral("gone"))).has_value());
    }

    void nameInUse_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("inUse");
        QTest::newRow("file") << "file" << true;
        QTest::newRow("folder") << "folder" << true;
        // The link takes up the name although following it finds nothing. A check that follows
        // links, like QFileInfo::exists(), would call the name free.
        QTest::newRow("link to nothing") << "dangling" << true;
        QTest::newRow("nothing") << "none" << false;
        // Asks for a name underneath a regular file. No such entry can exist, so the lookup fails
        // and the answer is "not in use".
        QTest::newRow("below a file") << "below" << false;
    }

    void nameInUse()
    {
        QFETCH(QString, what);
        QFETCH(bool, inUse);
        const QString path = m_dir->filePath(QStringLiteral("名"));
        if (what == u"file")
            QVERIFY(writeFile(path, "x"));
        else if (what == u"folder")
            QVERIFY(QDir().mkdir(path));
        else if (what == u"dangling")
            QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("gone")), path));
        // The same as the path made above, except in the "below" row, where the path becomes a
        // file and a child of it is asked for.
        QString asked = path;
        if (what == u"below") {
            QVERIFY(writeFile(path, "x"));
            asked = path + QStringLiteral("/a.mp3");
        }
        QCOMPARE(Platform::nameInUse(asked), inUse);
    }

    void keepsAttributes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("keeps");
        // The empty path stands for the row's own folder and is filled in by the test, because
        // init() has not yet run for this row when the data function is called.
        QTest::newRow("the temporary folder") << QString() << true;
        QTest::newRow("proc") << QStringLiteral("/proc/self/status") << false;
        // Not to be asked: taken as one that may keep them, so they are still read.
        QTest::newRow("nothing") << QStringLiteral("/nonexistent/qingfeng") << true;
    }

    void keepsAttributes()
    {
        QFETCH(QString, path);
        QFETCH(bool, keeps);
        QCOMPARE(Platform::keepsAttributes(path.isEmpty() ? m_dir->path() : path), keeps);
    }

    // The enum values are stored as int so that the column needs no type registered with Qt.
    void plainFilesOnly_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("kind");
        const int plain = int(Platform::NameKind::PlainFile);
        const int other = int(Platform::NameKind::Other);
        QTest::newRow("file") << "file" << plain;
        QTest::newRow("nothing") << "none" << int(Platform::NameKind::Missing);
        QTest::newRow("link to a file") << "link" << other;
        QTest::newRow("link to nothing") << "dangling" << other;
        // This is a regular file, but its bytes also belong to another name, so appending to it
        // would change that other file as well.
        QTest::newRow("file with a second name") << "hardlink" << other;
        QTest::newRow("folder") << "folder" << other;
        // A plain open of a fifo can wait for the other end, so the refusal must come without
        // hanging.
        QTest::newRow("fifo") << "fifo" << other;
    }

    // Only a plain file with no other name is opened, for reading or
    // appending, and what a link leads to is never touched.
    void plainFilesOnly()
    {
        QFETCH(QString, what);
        QFETCH(int, kind);
        const QString path = m_dir->filePath(QStringLiteral("名"));
        const QString target = m_dir->filePath(QStringLiteral("target"));
        // Made for every row, including those that do not link to it, so the check at the end can
        // be the same for all.
        QVERIFY(writeFile(target, "target"));
        // The system calls below take bytes, not a QString. link() is called directly because
        // QFile::link() makes symbolic links, not second names.
        const QByteArray name = QFile::encodeName(path);
        if (what == u"file")
            QVERIFY(writeFile(path, "x"));
        else if (what == u"link")
            QVERIFY(QFile::link(target, path));
        else if (what == u"dangling")
            QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("gone")), path));
        else if (what == u"hardlink")
            QCOMPARE(::link(QFile::encodeName(target).constData(), name.constData()), 0);
        else if (what == u"folder")
            QVERIFY(QDir().mkdir(path));
        else if (what == u"fifo")
            QCOMPARE(::mkfifo(name.constData(), 0644), 0);

        // The kind and stamp are taken before any open, and the descriptors opened below are held
        // against them.
        const Platform::NameState state = Platform::nameState(path);
        QCOMPARE(int(state.kind), kind);
        const bool plain = kind == int(Platform::NameKind::PlainFile);
        if (plain)
            QCOMPARE(state.stamp, *Platform::fileStamp(path));
        // Reading has to come before appending: the append changes the file, and the stamp
        // comparison in the loop uses the state taken before it.
        for (const Platform::OpenFor purpose :
             {Platform::OpenFor::Reading, Platform::OpenFor::Appending}) {
            const int fd = Platform::openPlainFile(path, purpose);
            // Anything but a plain file must give a negative descriptor, for both purposes.
            QCOMPARE(fd >= 0, plain);
            if (fd < 0)
                continue;
            // Shows that the descriptor leads to the very file that nameState() looked at.
            QCOMPARE(*Platform::fileStamp(fd), state.stamp);
            if (purpose == Platform::OpenFor::Appending) {
                // The file holds "x", so one byte added at the end gives "xy"; a write at the
                // start would leave "y".
                QCOMPARE(::write(fd, "y", 1), ssize_t(1));
                QVERIFY(Platform::syncData(fd));
            }
            ::close(fd);
        }
        // Holds for the symbolic link and the hard link alike: neither way of reaching the target
        // may have changed it.
        QCOMPARE(TestFiles::readFile(target), QByteArray("target"));
        if (plain)
            QCOMPARE(TestFiles::readFile(path), QByteArray("xy"));
        // Nothing is made where there was nothing.
        QCOMPARE(Platform::nameInUse(path), what != u"none");
    }

    // The second mode takes the group's read bit away and gives it to others, so bits must be
    // cleared as well as set. Setting a mode on an existing file is not subject to the creation
    // mask.
    void modeBits()
    {
        const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(Platform::setModeBits(file.handle(), 0640));
        QCOMPARE(Platform::modeBits(path), std::optional<uint>(0640));
        QVERIFY(Platform::setModeBits(file.handle(), 0604));
        QCOMPARE(Platform::modeBits(path), std::optional<uint>(0604));
        QVERIFY(!Platform::modeBits(m_dir->filePath(QStringLiteral("gone"))).has_value());
    }

    void fileCreationMask_data()
    {
        // The column is uint, so the literals carry a u; their leading 0 makes them octal, and
        // 022u is 18 in decimal.
        QTest::addColumn<uint>("mask");
        QTest::newRow("022") << 022u;
        QTest::newRow("077") << 077u;
        QTest::newRow("none") << 0u;
        QTest::newRow("027") << 027u;
    }

    void fileCreationMask()
    {
        QFETCH(uint, mask);
        // This test runs no threads of its own, so changing the mask here races with nothing.
        const mode_t before = ::umask(mode_t(mask));
        // The result is kept in a variable and compared once the old mask is back. A failing
        // QCOMPARE returns at once and would otherwise leave the changed mask to the tests that
        // follow.
        const std::optional<uint> read = Platform::fileCreationMask();
        ::umask(before);
        QCOMPARE(read, std::optional(mask));
    }

    void modificationTime()
    {
        const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The 250 milliseconds show that the time is kept finer than whole seconds.
        const qint64 when
            = QDateTime(QDate(2015, 10, 21), QTime(7, 28, 0, 250), Qt::UTC).toMSecsSinceEpoch();
        QVERIFY(Platform::setModificationTime(file.handle(), when));
        // Closed before the time is read by path, so nothing done on closing can come after the
        // check.
        file.close();
        QCOMPARE(QFileInfo(path).lastModified().toMSecsSinceEpoch(), when);
        QVERIFY(!Platform::setModificationTime(-1, when));
    }

    void diskSpace()
    {
        const std::optional<Platform::DiskSpace> byPath = Platform::diskSpace(m_dir->path());
        QVERIFY(byPath.has_value());
        QVERIFY(byPath->available >= 0);
        QVERIFY(byPath->available <= byPath->size);

        QFile file(m_dir->filePath(QStringLiteral("a.mp3")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file lies in the folder asked about by path, so both calls describe the same file
        // system.
        const std::optional<Platform::DiskSpace> byFd = Platform::diskSpace(file.handle());
        QVERIFY(byFd.has_value());
        // Just the size is compared: other programs may write between the two calls and change
        // what is available.
        QCOMPARE(byFd->size, byPath->size);

        QVERIFY(!Platform::diskSpace(m_dir->filePath(QStringLiteral("gone/b"))).has_value());
        QVERIFY(!Platform::diskSpace(-1).has_value());
    }

    // What a user may still write leaves out the blocks kept for root, as df
    // counts it, on a file system that keeps 5 % for root.
    void diskSpaceLeavesOutRootsBlocks()
    {
        if (geteuid() != 0)
            QSKIP("loop-mounting a file system with blocks kept for root needs root");
        const QString image = m_dir->filePath(QStringLiteral("disk.img"));
        const QString mounted = m_dir->filePath(QStringLiteral("disk"));
        {
            QFile file(image);
            // resize() sets the length without writing data, so the 64 MiB image takes up little
            // real space.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 * 1024 * 1024));
        }
        QVERIFY(QDir().mkpath(mounted));
        // -F lets mkfs work on a regular file, and -m sets the share of blocks kept for root in
        // percent.
        QCOMPARE(QProcess::execute(QStringLiteral("mkfs.ext4"),
                                   {QStringLiteral("-q"), QStringLiteral("-F"),
                                    QStringLiteral("-m"), QStringLiteral("5"), image}),
                 0);
        // A failed mount is a skip, while a failed mkfs above is a test failure.
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-o"), QStringLiteral("loop"), image, mounted})
            != 0)
            QSKIP("no loop device to mount the file system on");
        // Unmounts on every way out, including a failed check. Locals are destroyed in reverse
        // order, so the file opened further down is closed before this runs; an open file would
        // keep the file system busy.
        const auto unmount
            = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mounted}); });

        QProcess df;
        // -B1 makes df count in bytes, so its figures can be compared without rounding.
        df.start(QStringLiteral("df"),
                 {QStringLiteral("-B1"), QStringLiteral("--output=avail,size"), mounted});
        QVERIFY(df.waitForFinished(60000) && df.exitCode() == 0);
        // Takes the line after the heading and squeezes its padding: "  900  1000" becomes "900
        // 1000" and splits into two figures. With no second line the size check below fails before
        // at(1) is reached.
        const QList<QByteArray> figures
            = df.readAllStandardOutput().split('\n').value(1).simplified().split(' ');
        QCOMPARE(figures.size(), 2);
        const qint64 available = figures.at(0).toLongLong();
        const qint64 size = figures.at(1).toLongLong();

        const std::optional<Platform::DiskSpace> byPath = Platform::diskSpace(mounted);
        QVERIFY(byPath.has_value());
        // An exact match is possible because nothing else writes to this freshly mounted file
        // system.
        QCOMPARE(byPath->available, available);
        QFile file(mounted + QStringLiteral("/a.mp3"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        const std::optional<Platform::DiskSpace> byFd = Platform::diskSpace(file.handle());
        QVERIFY(byFd.has_value());
        QCOMPARE(byFd->available, available);
        // The reserve is there to be left out: about 5 % of the disk.
        QVERIFY2(byPath->size - available > size / 25,
                 qPrintable(QStringLiteral("%1 of %2 free").arg(available).arg(byPath->size)));
    }

    void ownedByEffectiveUser()
    {
        const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
        QVERIFY(writeFile(path, "x"));
        QVERIFY(Platform::ownedByEffectiveUser(path));
        QVERIFY(Platform::ownedByEffectiveUser(m_dir->path()));
        QVERIFY(!Platform::ownedByEffectiveUser(m_dir->filePath(QStringLiteral("gone"))));
        // Giving a file to another user takes root's rights, so other users stop at the checks
        // above.
        if (Platform::effectiveUserIsRoot()) {
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
            QVERIFY(!Platform::ownedByEffectiveUser(path));
        }
    }

    void endingSignalsReachThePipe_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    // Goes through a whole watch: start it, raise the signal, see the pipe become readable, empty
    // it and stop. The end state matters to the next row, which starts a watch of its own.
    void endingSignalsReachThePipe()
    {
        QFETCH(int, number);
        const int fd = Platform::watchEndingSignals();
        QVERIFY(fd >= 0);
        QCOMPARE(Platform::watchEndingSignals(), -1); // one watch at a time

        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        // Set up before the signals are raised, so it is there when the notifier fires. The
        // notifier needs the event loop, which wait() runs.
        QSignalSpy activated(&notifier, &QSocketNotifier::activated);
        // Twice: a second request while the first is unread is kept too.
        QCOMPARE(::raise(number), 0);
        // raise() returns after the handler has run, so both requests are on record before the
        // loop starts.
        QCOMPARE(::raise(number), 0);
        QVERIFY(activated.wait());

        Platform::drainEndingSignals();
        char byte = 0;
        // The drain must have taken both requests. The pipe does not block, so an empty one gives
        // -1 with EAGAIN; a result of 0 would mean that the writing end was closed.
        QCOMPARE(::read(fd, &byte, 1), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);

        // Switched off while the descriptor is still open, so that the event loop does not go on
        // watching a closed one.
        notifier.setEnabled(false);
        Platform::unwatchEndingSignals();
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // the pipe is closed
        struct sigaction now = {};
        QCOMPARE(::sigaction(number, nullptr, &now), 0);
        // The default action is back, so the signal ends the process again as usual.
        QVERIFY(now.sa_handler == SIG_DFL);
    }

private:
    // The current row's folder, set by init() and replaced by attributesRoundTrip() when a row
    // names another base.
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
