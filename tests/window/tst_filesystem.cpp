/*
 * Checks how the folder for songs is chosen, beside the program or in the music folder, and how a
 * single folder is created. The table-driven test builds a small tree in a temporary folder, sets
 * owner and mode on the program's folder, asks chooseSongsFolder() and then looks at both the
 * answer and what now exists on disk. The other two tests cover a music folder that already holds
 * songs, and Common::createFolder() with and without a parent folder.
 */
#include "app/filesystem.h"
#include "common/folders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    // Where the songs go for a copy of the program in <tmp>/<folder>, with the
    // install prefix and the build folder given relative to <tmp> too.
    void songsFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("foreign");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("buildFolder");
        QTest::addColumn<bool>("beside");

        const int open = 0755;
        QTest::newRow("unpacked folder the user owns") << "copy" << open << false << "usr"
                                                       << "" << true;
        // This folder lies under the prefix as well, so the row shows that the build folder is
        // accepted before the prefix rules it out.
        QTest::newRow("the build folder") << "usr/src/build" << open << false << "usr"
                                          << "usr/src/build" << true;
        QTest::newRow("under the install prefix") << "usr/bin" << open << false << "usr"
                                                  << "" << false;
        QTest::newRow("the install prefix itself") << "usr" << open << false << "usr"
                                                   << "" << false;
        // "usrlocal" begins with the letters of "usr" but is not inside it. A bare comparison of
        // the path's start would take it for an installed copy; the match has to end at a folder
        // boundary.
        QTest::newRow("a prefix sharing a name's start") << "usrlocal/bin" << open << false << "usr"
                                                         << "" << true;
        QTest::newRow("owned but read-only") << "copy" << 0555 << false << "usr"
                                             << "" << false;
        // Being the build folder lifts the prefix rule only; the folder must still be writable.
        QTest::newRow("read-only build folder") << "build" << 0555 << false << "usr"
                                                << "build" << false;
        QTest::newRow("another user's writable folder") << "shared" << 0777 << true << "usr"
                                                        << "" << false;
        QTest::newRow("no such folder") << "" << open << false << "usr"
                                        << "" << false;
    }

    void songsFolder()
    {
        QFETCH(QString, folder);
        QFETCH(int, mode);
        QFETCH(bool, foreign);
        QFETCH(QString, prefix);
        QFETCH(QString, buildFolder);
        QFETCH(bool, beside);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString music = dir.filePath(QStringLiteral("home/Music"));
        // An empty folder column stands for gone/bin, which is never created, so the chooser is
        // given a path that does not exist.
        QString executableFolder
            = dir.filePath(folder.isEmpty() ? QStringLiteral("gone/bin") : folder);
        if (!folder.isEmpty())
            QVERIFY(QDir().mkpath(executableFolder));

        if (foreign) {
            if (::geteuid() == 0) {
                // Root owns every folder it makes; hand this one to nobody.
                QVERIFY(::chown(QFile::encodeName(executableFolder).constData(), 65534, 65534)
                        == 0);
            } else {
                // An ordinary user cannot give a folder away; /tmp is root's and open to all.
                executableFolder = QDir::tempPath();
                // The row needs a folder that belongs to someone else; if the temporary folder is
                // this user's own, it cannot show that.
                if (QFileInfo(executableFolder).ownerId() == ::geteuid())
                    QSKIP("no folder of another user that this user may write");
            }
        }
        // Skipped for the foreign row, where the path may be the system's shared temporary folder,
        // whose mode must not be touched. It comes after mkpath(), as the mode can only be set on
        // an existing folder.
        if (!folder.isEmpty() && !foreign)
            QVERIFY(::chmod(QFile::encodeName(executableFolder).constData(), mode_t(mode)) == 0);

        // An empty build folder is passed on as a null string, meaning there is none; joined to
        // dir it would name the temporary folder itself.
        const QString chosen = FileSystem::chooseSongsFolder(
            executableFolder, music, dir.filePath(prefix),
            buildFolder.isEmpty() ? QString() : dir.filePath(buildFolder));
        if (!foreign) // lets QTemporaryDir remove it
            ::chmod(QFile::encodeName(executableFolder).constData(), 0755);

        // The choice also has an effect on disk. Picking the program's folder must leave no music
        // folder behind, while falling back creates home/Music, including the parent "home" that
        // did not exist before.
        if (beside) {
            QCOMPARE(chosen, executableFolder);
            QVERIFY(!QFileInfo::exists(music));
        } else {
            QCOMPARE(chosen, music);
            QVERIFY(QFileInfo(music).isDir());
        }
    }

    void songsFolderKeepsAnExistingMusicFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString music = dir.filePath(QStringLiteral("Music"));
        QVERIFY(QDir().mkpath(music + QStringLiteral("/青枫FM.加心")));
        QFile song(music + QStringLiteral("/青枫FM.加心/a.mp3"));
        QVERIFY(song.open(QIODevice::WriteOnly));
        QCOMPARE(song.write("ID3"), 3);
        song.close();

        // The program's folder lies under the prefix, which forces the music folder. That is
        // passed with a trailing slash and expected back without it.
        QCOMPARE(FileSystem::chooseSongsFolder(dir.filePath(QStringLiteral("usr/bin")),
                                               music + u'/', dir.filePath(QStringLiteral("usr")),
                                               QString()),
                 music);
        // The three bytes written above are still there, so choosing an existing folder did not
        // empty or replace it.
        QCOMPARE(QFileInfo(song.fileName()).size(), 3);
    }

    void createFolderNeedsItsParent()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString one = dir.filePath(QStringLiteral("青枫FM.加心"));
        // Makes one level only and reports failure by throwing: "a/b" fails below because "a" is
        // missing, unlike home/Music in songsFolder(), which is created together with its parent.
        Common::createFolder(one);
        QVERIFY(Common::folderExists(one));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 Common::createFolder(dir.filePath(QStringLiteral("a/b"))));
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
