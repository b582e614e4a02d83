#include "window/filesystem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void appFolderIsTheProgramsOwnWhenWritable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(FileSystem::chooseAppFolder(dir.path(), dir.filePath(QStringLiteral("Music"))), dir.path());
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Music"))));
    }

    void appFolderFallsBackToTheMusicFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A folder no one can write to, root included: it cannot even exist under a plain file.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString installed = dir.filePath(QStringLiteral("file/bin"));
        const QString music = dir.filePath(QStringLiteral("home/Music"));

        QCOMPARE(FileSystem::chooseAppFolder(installed, music), music);
        QVERIFY(QFileInfo(music).isDir());
    }

    void createFolderNeedsItsParent()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString one = dir.filePath(QStringLiteral("青枫FM.加心"));
        FileSystem::createFolder(one);
        QVERIFY(FileSystem::folderExists(one));
        QVERIFY_THROWS_EXCEPTION(std::exception, FileSystem::createFolder(dir.filePath(QStringLiteral("a/b"))));
        QVERIFY(!FileSystem::fileExists(one)); // a folder is not a file
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
