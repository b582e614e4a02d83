// The small files a pass puts beside its songs (cover, playlist): whole or
// not at all, left alone when they already say the same, never written
// through a link planted where they belong.

#include "songs/folderfile.h"
#include "support/filesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Songs;

namespace {

ino_t inodeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestFolderFile : public QObject
{
    Q_OBJECT

private slots:
    void put_data();
    void put();
};

void TestFolderFile::put_data()
{
    QTest::addColumn<QString>("before"); // what has the name before
    QTest::addColumn<bool>("put");
    QTest::addColumn<bool>("sameFile"); // the name still names the file it named

    QTest::newRow("nothing") << "nothing" << true << false;
    QTest::newRow("the same bytes") << "same" << true << true;
    QTest::newRow("other bytes") << "other" << true << false;
    QTest::newRow("a link to a file outside") << "link" << false << true;
    QTest::newRow("a link to nothing") << "dangling" << false << true;
    QTest::newRow("a folder") << "folder" << false << true;
}

void TestFolderFile::put()
{
    QFETCH(QString, before);
    QFETCH(bool, put);
    QFETCH(bool, sameFile);
    QTemporaryDir folder;
    QTemporaryDir outside;
    QVERIFY(folder.isValid() && outside.isValid());
    const QString path = folder.filePath(QStringLiteral("cover.png"));
    const QString elsewhere = outside.filePath(QStringLiteral("notes.txt"));
    const QByteArray bytes("\x89PNG picture");
    QVERIFY(writeFile(elsewhere, "the user's own"));

    if (before == u"same")
        QVERIFY(writeFile(path, bytes));
    else if (before == u"other")
        QVERIFY(writeFile(path, "an older picture"));
    else if (before == u"link")
        QVERIFY(QFile::link(elsewhere, path));
    else if (before == u"dangling")
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("gone")), path));
    else if (before == u"folder")
        QVERIFY(QDir().mkpath(path));
    const ino_t inode = inodeOf(path);

    QCOMPARE(putFolderFile(path, bytes), put);
    if (put)
        QCOMPARE(TestFiles::readFile(path), bytes);
    if (before != u"nothing")
        QCOMPARE(inodeOf(path) == inode, sameFile);
    // Nothing outside the folder changed, nothing was made beside the file.
    QCOMPARE(TestFiles::readFile(elsewhere), QByteArray("the user's own"));
    QCOMPARE(TestFiles::filesUnder(outside.path()), QStringList{QStringLiteral("notes.txt")});
    const QStringList left
        = QDir(folder.path())
              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QCOMPARE(left, QStringList{QStringLiteral("cover.png")});
}

QTEST_GUILESS_MAIN(TestFolderFile)
#include "tst_folderfile.moc"
