/*
 * Checks how a song's title becomes a file name, first the cleaning of a text, then the shortening
 * and numbering of a whole name. The first table compares cleanFileName's result with an exact
 * text. The second passes titles at or over the length limit to DownloadPass::claimPath in a fresh
 * temporary folder, then creates the file, so the file system itself has a say on the limit.
 */
#include "songs/filename.h"
#include "songs/namepass.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Songs::cleanFileName;
using Songs::DownloadPass;

// Qt Test runs each private slot as a test and pairs a _data slot with its test by name, so the
// two must be renamed together.
class TestFileName : public QObject
{
    Q_OBJECT

private slots:
    void clean_data();
    void clean();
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
    // DEL, 0x9b and NUL are appended as QChar because fromUtf8 would stop at a NUL and a lone 0x9b
    // byte is not valid UTF-8. Only the escape character itself goes; the printable "[2J" after it
    // stays.
    QTest::newRow("control characters")
        << QString::fromUtf8("a\tb\rc\nd\x1b[2Je\x07") + QChar(0x7f) + QChar(0x9b) + QChar(0)
        << false << QStringLiteral("abcd[2Je");
    // Left in, U+202E would show the rest reversed, so that "S3txt.exe" reads as "S3exe.txt".
    QTest::newRow("bidi controls") << QStringLiteral("S3") + QChar(0x202e)
            + QStringLiteral("txt.exe") + QChar(0x202c) + QChar(0x2066) + QChar(0x2069)
                                   << false << QStringLiteral("S3txt.exe");
    QTest::newRow("marks and spaces that show stay") << QString(QChar(0x200f)) + QChar(0xa0)
            + QChar(0x3000) << true << QString(QChar(0x200f)) + QChar(0xa0) + QChar(0x3000);
}

void TestFileName::clean()
{
    QFETCH(QString, text);
    QFETCH(bool, alsoDot);
    QFETCH(QString, expected);
    QCOMPARE(cleanFileName(text, alsoDot), expected);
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
    // left() counts UTF-16 units, hence 2 * 62; an odd count would cut a pair in half. A 63rd
    // emoji would make 256 bytes.
    QTest::newRow("surrogate pairs") << emoji << 1 << emoji.left(2 * 62) + QStringLiteral(".mp3");
    // A mix where the last character that fits is followed by a wide one.
    const QString mixed = QString(250, QLatin1Char('a')) + QStringLiteral("晨晨");
    // 250 + 4 = 254 leaves one byte free, but the next character needs three, so it is dropped
    // whole.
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
    // One pass serves all the claims: no file is created between them, so only the pass's own
    // memory can lead the second claim to " (2)".
    DownloadPass pass;
    QString path;
    for (int i = 0; i < claims; ++i)
        path = pass.claimPath(dir.path(), title, QString());

    QVERIFY(path.startsWith(dir.path() + QLatin1Char('/')));
    const QString name = path.mid(dir.path().size() + 1);
    QCOMPARE(name, expectedName);
    // The limit is in UTF-8 bytes; name.size() would count UTF-16 units, only 87 for the first
    // row's 253 bytes.
    QVERIFY(name.toUtf8().size() <= 255);
    // The file system takes the name as it is.
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

QTEST_GUILESS_MAIN(TestFileName)
#include "tst_filename.moc"
