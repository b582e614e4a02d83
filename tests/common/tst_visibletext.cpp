/*
 * Checks that control characters and bidirectional format characters come out as readable escapes
 * while other text stays as it is. Each row pairs an input with the expected result, and one test
 * function runs them all. Control characters are written with x and two hex digits, the
 * bidirectional ones with u and four.
 */
#include "common/visibletext.h"

#include <QTest>

class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void visibleText_data();
    void visibleText();
};

void TestVisibleText::visibleText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // Reads up to the first NUL, so the NUL row builds its input from QChar values instead.
    const auto u = [](const char *text) {
        return QString::fromUtf8(text);
    };
    // Every edge of the ranges, and their neighbours that stay.
    QTest::newRow("NUL and the last C0") << QString(QChar(0)) + QChar(0x1f) << u("\\x00\\x1f");
    QTest::newRow("blank and tilde stay") << u(" ~") << u(" ~");
    QTest::newRow("DEL and the C1 range") << QString(QChar(0x7f)) + QChar(0x80) + QChar(0x9b)
            + QChar(0x9f) << u("\\x7f\\x80\\x9b\\x9f");
    QTest::newRow("no-break space stays") << QString(QChar(0xa0)) << QString(QChar(0xa0));
    QTest::newRow("embeddings and overrides")
        << QString(QChar(0x202a)) + QChar(0x202e) << u("\\u202a\\u202e");
    QTest::newRow("isolates") << QString(QChar(0x2066)) + QChar(0x2069) << u("\\u2066\\u2069");
    QTest::newRow("neighbours of the bidi ranges stay")
        << QString(QChar(0x2029)) + QChar(0x202f) + QChar(0x2065) + QChar(0x206a)
        << QString(QChar(0x2029)) + QChar(0x202f) + QChar(0x2065) + QChar(0x206a);
    QTest::newRow("line ends inside a text") << u("一\r\n二") << u("一\\x0d\\x0a二");
    QTest::newRow("escape sequence")
        << u("\x1b]52;c;SE9TVElMRS1DTElQ\x07") << u("\\x1b]52;c;SE9TVElMRS1DTElQ\\x07");
    // The backslash in the title is not doubled, so the result is meant for reading and can't be
    // turned back with certainty.
    QTest::newRow("well-behaved title unchanged")
        << u("晨光:序曲 Vol. 2 \\ 😀 问？") << u("晨光:序曲 Vol. 2 \\ 😀 问？");
    QTest::newRow("empty") << QString() << QString();
}

void TestVisibleText::visibleText()
{
    QFETCH(QString, text);
    QTEST(Common::visibleText(text), "shown");
}

QTEST_APPLESS_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
