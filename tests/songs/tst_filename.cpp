#include "songs/filename.h"
#include "songs/songfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/xattr.h>
#include <unistd.h>

using ModXmlHttp::cleanFileName;
using ModXmlHttp::DownloadPass;

class TestFileName : public QObject
{
    Q_OBJECT

private slots:
    void clean_data();
    void clean();
    void collisionsWithinOnePass();
    void numberedNameSparesOtherFiles_data();
    void numberedNameSparesOtherFiles();
    void longTitleFitsTheNameLimit_data();
    void longTitleFitsTheNameLimit();
};

void TestFileName::clean_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("alsoDot");
    QTest::addColumn<QString>("expected");

    QTest::newRow("mixed") << QStringLiteral("a/b:c*d?") << false << QStringLiteral("abcd");
    QTest::newRow("every removed character") << QStringLiteral("?|/\\*:\"<>") << false << QString();
    QTest::newRow("dot kept") << QStringLiteral("Vol. 2") << false << QStringLiteral("Vol. 2");
    QTest::newRow("dot removed") << QStringLiteral("Vol. 2") << true << QStringLiteral("Vol 2");
    QTest::newRow("only dots") << QStringLiteral("...") << true << QString();
    QTest::newRow("blanks are not trimmed")
        << QStringLiteral("  a <b>  ") << false << QStringLiteral("  a b  ");
    QTest::newRow("chinese title")
        << QStringLiteral("晨光:序曲|第一章") << false << QStringLiteral("晨光序曲第一章");
    QTest::newRow("full-width look-alikes stay")
        << QStringLiteral("问？答：") << true << QStringLiteral("问？答：");
    QTest::newRow("backslash path")
        << QStringLiteral("C:\\Music\\song.mp3") << true << QStringLiteral("CMusicsongmp3");
    QTest::newRow("empty") << QString() << true << QString();
}

void TestFileName::clean()
{
    QFETCH(QString, text);
    QFETCH(bool, alsoDot);
    QFETCH(QString, expected);
    QCOMPARE(cleanFileName(text, alsoDot), expected);
}

void TestFileName::collisionsWithinOnePass()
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

namespace {

enum Occupant { NoFile, UnrecordedFile, SameSongFile, OtherSongFile, DanglingLink, PlainNameOnly };

// Leaves a file at path, recorded as saved from address when address is set.
// False when the file system keeps no extended attributes.
bool leaveFile(const QString &path, const QString &address)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("ID3 someone's song") < 0)
        return false;
    file.close();
    if (address.isEmpty())
        return true;
    const QByteArray value = address.toUtf8();
    return setxattr(QFile::encodeName(path).constData(), "user.xdg.origin.url", value.constData(),
                    size_t(value.size()), 0)
        == 0;
}

} // namespace

void TestFileName::numberedNameSparesOtherFiles_data()
{
    QTest::addColumn<int>("occupant"); // what is at "Intro (2).mp3" before the pass
    QTest::addColumn<QString>("secondName");

    QTest::newRow("free name") << int(NoFile) << QStringLiteral("Intro (2).mp3");
    QTest::newRow("file with no record") << int(UnrecordedFile) << QStringLiteral("Intro (3).mp3");
    QTest::newRow("same song, earlier pass")
        << int(SameSongFile) << QStringLiteral("Intro (2).mp3");
    QTest::newRow("another song's file") << int(OtherSongFile) << QStringLiteral("Intro (3).mp3");
    QTest::newRow("dangling link") << int(DanglingLink) << QStringLiteral("Intro (3).mp3");
    // The plain name is replaced as before, whoever left it.
    QTest::newRow("file under the plain name")
        << int(PlainNameOnly) << QStringLiteral("Intro (2).mp3");
}

void TestFileName::numberedNameSparesOtherFiles()
{
    QFETCH(int, occupant);
    QFETCH(QString, secondName);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = QStringLiteral("http://127.0.0.2/mp3/first.mp3");
    const QString second = QStringLiteral("http://127.0.0.2/mp3/second.mp3");
    const QString numbered = dir.filePath(QStringLiteral("Intro (2).mp3"));
    switch (occupant) {
    case UnrecordedFile:
        QVERIFY(leaveFile(numbered, QString()));
        break;
    case SameSongFile:
    case OtherSongFile:
        if (!leaveFile(numbered, occupant == SameSongFile ? second : first))
            QSKIP("this file system keeps no extended attributes");
        break;
    case DanglingLink:
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), numbered));
        break;
    case PlainNameOnly:
        QVERIFY(leaveFile(dir.filePath(QStringLiteral("Intro.mp3")), QString()));
        break;
    default:
        break;
    }

    DownloadPass pass;
    QCOMPARE(pass.claimPath(dir.path(), QStringLiteral("Intro"), first),
             dir.filePath(QStringLiteral("Intro.mp3")));
    QCOMPARE(pass.claimPath(dir.path(), QStringLiteral("Intro"), second), dir.filePath(secondName));
    // A third namesake goes on after the second, skipping nothing it need not.
    const QString third = pass.claimPath(dir.path(), QStringLiteral("Intro"), second);
    QCOMPARE(third,
             dir.filePath(secondName == QStringLiteral("Intro (2).mp3")
                              ? QStringLiteral("Intro (3).mp3")
                              : QStringLiteral("Intro (4).mp3")));
}

void TestFileName::longTitleFitsTheNameLimit_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("claims");
    QTest::addColumn<QString>("expectedName");

    // 3 bytes a character: 83 of them and ".mp3" make 253 bytes, 84 would make 256.
    const QString cjk = QString(100, QChar(0x6668));
    QTest::newRow("cjk first") << cjk << 1 << QString(83, QChar(0x6668)) + QStringLiteral(".mp3");
    // " (2)" takes 4 bytes more: 82 characters (246) + 8 = 254.
    QTest::newRow("cjk second") << cjk << 2
                                << QString(82, QChar(0x6668)) + QStringLiteral(" (2).mp3");
    // 4 bytes a character, two UTF-16 units each: 62 of them (248) + 4 = 252.
    QString emoji;
    for (int i = 0; i < 100; ++i)
        emoji += QStringLiteral("😀");
    QTest::newRow("surrogate pairs") << emoji << 1 << emoji.left(2 * 62) + QStringLiteral(".mp3");
    // A mix where the last character that fits is followed by a wide one.
    const QString mixed = QString(250, QLatin1Char('a')) + QStringLiteral("晨晨");
    QTest::newRow("ascii then cjk")
        << mixed << 1 << QString(250, QLatin1Char('a')) + QStringLiteral(".mp3");
    // Lone surrogates reach the disk as U+FFFD, 3 bytes each (found by fuzzing):
    // 240 + 3 x 3 + 4 = 253, a fourth would pass 255.
    const QString lone = QString(240, QLatin1Char('a')) + QString(5, QChar(0xD800));
    QTest::newRow("lone surrogates") << lone << 1 << lone.left(243) + QStringLiteral(".mp3");
    const QString fits = QString(251, QLatin1Char('b'));
    QTest::newRow("exactly 255 bytes") << fits << 1 << fits + QStringLiteral(".mp3");
}

void TestFileName::longTitleFitsTheNameLimit()
{
    QFETCH(QString, title);
    QFETCH(int, claims);
    QFETCH(QString, expectedName);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DownloadPass pass;
    QString path;
    for (int i = 0; i < claims; ++i)
        path = pass.claimPath(dir.path(), title, QString());

    QVERIFY(path.startsWith(dir.path() + QLatin1Char('/')));
    const QString name = path.mid(dir.path().size() + 1);
    QCOMPARE(name, expectedName);
    QVERIFY(name.toUtf8().size() <= 255);
    // The file system takes the name as it is.
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

QTEST_GUILESS_MAIN(TestFileName)
#include "tst_filename.moc"
