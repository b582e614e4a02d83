// An answer's head and a chunked body as a hostile server may send them: what
// is read, where the body ends, and what is refused before it is trusted.

#include "service/answerhead.h"

#include <QtTest>

using namespace Service;

// Lets QTest's addColumn and QFETCH carry a Framing value through Qt's meta-type system. It has to
// stand outside every namespace and ahead of the first addColumn that uses the type.
Q_DECLARE_METATYPE(Service::AnswerHead::Framing)

namespace {

// Turns a result into the word the data tables use, so a failed QCOMPARE prints a name and not a
// bare number.
QString nameOf(HeadRead read)
{
    switch (read) {
    case HeadRead::NeedMore:
        return QStringLiteral("NeedMore");
    case HeadRead::Done:
        return QStringLiteral("Done");
    case HeadRead::Bad:
        return QStringLiteral("Bad");
    }
    // Reached only by a value outside the enumerators. The null string equals none of the expected
    // words, so such a value fails its row.
    return QString();
}

// The same for the chunk reader. "Bad" is spelled alike for both enums, and the argument's type
// picks the overload.
QString nameOf(ChunkReader::State state)
{
    switch (state) {
    case ChunkReader::State::More:
        return QStringLiteral("More");
    case ChunkReader::State::Ended:
        return QStringLiteral("Ended");
    case ChunkReader::State::Bad:
        return QStringLiteral("Bad");
    }
    return QString();
}

// Feeds wire to a fresh reader in pieces of one size, as the socket would
// hand them over; usedInAll counts every byte taken.
ChunkReader::State feedInPieces(const QByteArray &wire, qsizetype piece, QByteArray &body,
                                qsizetype &usedInAll)
{
    ChunkReader reader;
    usedInAll = 0;
    // More is the starting state, so an empty wire returns More without one call to feed.
    ChunkReader::State state = ChunkReader::State::More;
    // The step is the piece size, not the bytes reported as used. That is right only because the
    // check below insists that a reader answering More has taken the whole piece. A wire of 15
    // bytes in pieces of 7 goes in as 7, 7 and 1.
    for (qsizetype at = 0; at < wire.size() && state == ChunkReader::State::More; at += piece) {
        const qsizetype size = std::min(piece, wire.size() - at);
        // Starts at a value no real count can have, so a feed that forgot to set it would show up
        // as a mismatch.
        qsizetype used = -1;
        state = reader.feed(wire.constData() + at, size, body, used);
        usedInAll += used;
        // Only More must use up the piece. A reader that has ended may leave bytes behind, since
        // they belong to whatever follows the body.
        if (state == ChunkReader::State::More && used != size)
            return ChunkReader::State::Bad; // a piece left half taken with nothing said
    }
    return state;
}

} // namespace

// Checks the two parsers on plain byte arrays, with no socket: readAnswerHead, which is given all
// bytes so far on each call, and ChunkReader, which keeps its place between calls and is given
// only new bytes. QtTest runs each slot ending in _data first and then the slot of the same name
// once per row, so the two names must stay paired and the column names must match those fetched.
class TestAnswerHead : public QObject
{
    Q_OBJECT
private slots:
    void readsHeads_data();
    void readsHeads();
    void fieldsAsSent();
    void headInEveryTwoPieces();
    void headLimit();
    void chunks_data();
    void chunks();
    void chunksSplitAtEveryPoint();
};

// One row is one wire and what should come of it. For Bad and NeedMore only the first two columns
// are compared; the 0, UntilClose, -1 and false after them are there because a row must fill every
// column. Likewise the length counts only where the framing is Length.
void TestAnswerHead::readsHeads_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("read");
    QTest::addColumn<int>("status");
    QTest::addColumn<AnswerHead::Framing>("framing");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("keepAlive");

    using F = AnswerHead::Framing;
    const QString done = QStringLiteral("Done"), bad = QStringLiteral("Bad"),
                  more = QStringLiteral("NeedMore");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                            << done << 200 << F::Length << 5LL << true;
    QTest::newRow("bare LF") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 3\n\nabc") << done
                             << 200 << F::Length << 3LL << true;
    // The status line may stop right after the code, without a reason or even the blank before it.
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n") << done
                               << 404 << F::Length << 0LL << true;
    // An interim answer has no body, so the bytes behind it are the next head. The 21 bytes of the
    // status line and two CR LF pairs make 25 used, and the second "HTTP/1.1" must stay untouched.
    QTest::newRow("1xx interim") << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")
                                 << done << 100 << F::None << -1LL << true;
    // The status outranks the fields here: a 204 has no body, and waiting for the 9 announced
    // bytes would stall or swallow the next answer. The 304 row below does the same with chunked.
    QTest::newRow("204 with a length") << QByteArray("HTTP/1.1 204 No Content\r\n"
                                                     "Content-Length: 9\r\n\r\n")
                                       << done << 204 << F::None << -1LL << true;
    QTest::newRow("304 chunked") << QByteArray("HTTP/1.1 304 Not Modified\r\n"
                                               "Transfer-Encoding: chunked\r\n\r\n")
                                 << done << 304 << F::None << -1LL << true;
    // Repeating a length is harmless while all copies agree, whether in one comma list or in
    // several fields: three times 7 is read as 7.
    QTest::newRow("lengths agree") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7, 7\r\n"
                                                 "Content-Length: 7\r\n\r\n")
                                   << done << 200 << F::Length << 7LL << true;
    // With 7 and 8 both claimed there is no telling where the body ends, so the head is refused
    // and neither value is picked.
    QTest::newRow("lengths disagree") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n"
                                                    "Content-Length: 8\r\n\r\n")
                                      << bad << 0 << F::UntilClose << -1LL << false;
    // The members of one list are held against each other too, as whole values: 7 is not satisfied
    // by the start of 70.
    QTest::newRow("length in one list disagrees")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7, 70\r\n\r\n") << bad << 0
        << F::UntilClose << -1LL << false;
    // A length is decimal digits and nothing else. This row and the next three rule out a hex
    // prefix, an empty value and either sign, forms that a lenient number parser might let
    // through.
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n") << bad << 0
        << F::UntilClose << -1LL << false;
    QTest::newRow("length empty") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n") << bad
                                  << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("length negative") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n")
                                     << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("length plus sign") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n")
                                      << bad << 0 << F::UntilClose << -1LL << false;
    // Twenty nines are more than a qint64 can hold (its top is about 9.2e18), so this must be
    // refused and not wrap round to some smaller length. The eighteen nines in the next row fit
    // and are read.
    QTest::newRow("length huge") << QByteArray("HTTP/1.1 200 OK\r\n"
                                               "Content-Length: 99999999999999999999\r\n\r\n")
                                 << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("length large but a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n") << done
        << 200 << F::Length << 999999999999999999LL << true;
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << done << 200 << F::Chunked << -1LL << true;
    // Chunked wins over the length of 3 and is matched in any case. As the two fields contradict
    // each other, the connection is not kept for another answer.
    QTest::newRow("chunked with a length beside")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                      "Transfer-Encoding: Chunked\r\n\r\n")
        << done << 200 << F::Chunked << -1LL << false;
    // When chunked is not the last coding, the chunks do not mark the body's end. Only the close
    // does, so keepAlive is false as well.
    QTest::newRow("chunked not last") << QByteArray("HTTP/1.1 200 OK\r\n"
                                                    "Transfer-Encoding: chunked, identity\r\n\r\n")
                                      << done << 200 << F::UntilClose << -1LL << false;
    // Taking the chunks apart would still leave gzip bytes, so the head is refused although
    // chunked stands last. Deflate alone, in the next row, meets the same refusal.
    QTest::newRow("coding that packs the body")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n") << bad << 0
        << F::UntilClose << -1LL << false;
    QTest::newRow("packing coding alone")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate\r\n\r\n") << bad << 0
        << F::UntilClose << -1LL << false;
    // The server's keep-alive cannot be honoured: without a length or chunks, the close is the
    // only sign that the body is over.
    QTest::newRow("no length: until close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n") << done << 200
        << F::UntilClose << -1LL << false;
    // Connection is a list, searched member by member and in any case, so "Close" counts although
    // "Upgrade" comes first.
    QTest::newRow("1.1 close") << QByteArray("HTTP/1.1 200 OK\r\nConnection: Upgrade, Close\r\n"
                                             "Content-Length: 1\r\n\r\n")
                               << done << 200 << F::Length << 1LL << false;
    // The default turns with the version: 1.1 stays open unless told to close, 1.0 closes unless
    // told to stay. The next two rows show 1.0 asking to stay, which works only if the body's
    // length is known.
    QTest::newRow("1.0 default close") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n")
                                       << done << 200 << F::Length << 1LL << false;
    QTest::newRow("1.0 keep-alive") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n"
                                                  "Connection: Keep-Alive\r\n\r\n")
                                    << done << 200 << F::Length << 1LL << true;
    QTest::newRow("1.0 keep-alive no length")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n") << done << 200
        << F::UntilClose << -1LL << false;
    // A line that starts with a blank continues the value before it, so "close" is found only if
    // folds are joined before the list is searched.
    QTest::newRow("folded connection")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: x,\r\n close\r\nContent-Length: 1\r\n\r\n")
        << done << 200 << F::Length << 1LL << false;
    // There is no field yet for this line to continue. It must not be taken for a Content-Length
    // field of its own.
    QTest::newRow("fold before any field")
        << QByteArray("HTTP/1.1 200 OK\r\n Content-Length: 1\r\n\r\n") << bad << 0 << F::UntilClose
        << -1LL << false;
    // Refused, not trimmed: readers that disagree on whether this names a length would disagree on
    // where the body ends.
    QTest::newRow("blank before colon")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n") << bad << 0 << F::UntilClose
        << -1LL << false;
    QTest::newRow("no colon") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length 1\r\n\r\n") << bad
                              << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("empty name") << QByteArray("HTTP/1.1 200 OK\r\n: 1\r\n\r\n") << bad << 0
                                << F::UntilClose << -1LL << false;
    QTest::newRow("HTTP/2 status line")
        << QByteArray("HTTP/2 200 OK\r\n\r\n") << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("HTTP/1.2") << QByteArray("HTTP/1.2 200 OK\r\n\r\n") << bad << 0 << F::UntilClose
                              << -1LL << false;
    // The code is exactly three digits, so "2000" is not read as 200 with something left over.
    QTest::newRow("status not three digits")
        << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("status below 100")
        << QByteArray("HTTP/1.1 099 Odd\r\n\r\n") << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("status letters")
        << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << bad << 0 << F::UntilClose << -1LL << false;
    // Neither this nor the ICY row has a line end. They are refused because their first bytes
    // already cannot begin "HTTP/", so the caller need not wait for more.
    QTest::newRow("garbage refused early")
        << QByteArray("<html>") << bad << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("ICY refused early")
        << QByteArray("ICY 200") << bad << 0 << F::UntilClose << -1LL << false;
    // Still a possible beginning, so unlike the two rows above it asks for more.
    QTest::newRow("start of an answer")
        << QByteArray("HTTP/") << more << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("head not ended") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n")
                                    << more << 0 << F::UntilClose << -1LL << false;
    // The lone CR may yet be followed by its LF. Calling the head done here would leave that LF to
    // be taken for the body's first byte.
    QTest::newRow("head's last CR only") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r")
                                         << more << 0 << F::UntilClose << -1LL << false;
    QTest::newRow("empty") << QByteArray() << more << 0 << F::UntilClose << -1LL << false;
}

void TestAnswerHead::readsHeads()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, read);
    QFETCH(int, status);
    QFETCH(AnswerHead::Framing, framing);
    QFETCH(qint64, length);
    QFETCH(bool, keepAlive);

    AnswerHead head;
    qsizetype used = -1;
    QCOMPARE(nameOf(readAnswerHead(wire, head, used)), read);
    // After NeedMore or Bad the head's contents are not looked at; only the verdict matters.
    if (read != QStringLiteral("Done"))
        return;
    QCOMPARE(head.status, status);
    // Compared as ints, which QCOMPARE can print when they differ.
    QCOMPARE(int(head.framing), int(framing));
    if (framing == AnswerHead::Framing::Length)
        QCOMPARE(head.length, length);
    QCOMPARE(head.keepAlive, keepAlive);
    // The head ends at its empty line: what follows is the body or the next head.
    const qsizetype lf2 = wire.indexOf("\n\n"), crlf2 = wire.indexOf("\n\r\n");
    // Works the end out apart from the parser: whichever empty line comes first, two bytes long as
    // LF LF or three as LF CR LF. In the "length" row LF CR LF is found at 35, so the head ends at
    // 38 and "hello" is left over.
    const qsizetype end = (lf2 >= 0 && (crlf2 < 0 || lf2 < crlf2)) ? lf2 + 2 : crlf2 + 3;
    QCOMPARE(used, end);
}

void TestAnswerHead::fieldsAsSent()
{
    // Names as sent and in order; folded lines joined with one blank; control
    // characters in a value are data, not line ends.
    const QByteArray wire = "HTTP/1.1 206 Partial Content\r\n"
                            "content-length: 2\r\n"
                            "X-Title:  a\x01title\x7f \r\n"
                            "X-Long: first\r\n"
                            " \t second\r\n"
                            "\tthird\r\n"
                            "Set-Cookie: a=1\r\n"
                            "Set-Cookie: b=2\r\n"
                            "\r\n"
                            "ok";
    AnswerHead head;
    qsizetype used = 0;
    QCOMPARE(nameOf(readAnswerHead(wire, head, used)), QStringLiteral("Done"));
    QCOMPARE(head.reason, QByteArray("Partial Content"));
    // All but the two body bytes "ok".
    QCOMPARE(used, wire.size() - 2);
    const QList<QPair<QByteArray, QByteArray>> expected = {
        {"content-length", "2"}, {"X-Title", "a\x01title\x7f"}, {"X-Long", "first second third"},
        {"Set-Cookie", "a=1"},   {"Set-Cookie", "b=2"},
    };
    // Compares order and repeats too: both Set-Cookie fields must survive, and the blanks around
    // X-Title's value are cut while its control characters stay.
    QCOMPARE(head.fields, expected);
    QCOMPARE(head.field("CONTENT-LENGTH"), QByteArray("2"));
    // Of several fields with one name, the lookup gives the first.
    QCOMPARE(head.field("set-cookie"), QByteArray("a=1"));
    QVERIFY(head.field("X-None").isNull());
    QCOMPARE(head.length, 2);
}

void TestAnswerHead::headInEveryTwoPieces()
{
    // However the head is cut, the first part is NeedMore and the whole is
    // read the same.
    const QByteArray wire = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                            "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody";
    const qsizetype headEnd = wire.indexOf("\r\n\r\n") + 4;
    // Covers every proper beginning of the head, from no bytes at all to the one that lacks only
    // the final LF.
    for (qsizetype cut = 0; cut < headEnd; ++cut) {
        AnswerHead head;
        qsizetype used = -1;
        QVERIFY2(readAnswerHead(wire.left(cut), head, used) == HeadRead::NeedMore,
                 qPrintable(QString::number(cut)));
    }
    // From the bare head up to the whole body. However much of the body is at hand, used stays at
    // the head's end.
    for (qsizetype cut = headEnd; cut <= wire.size(); ++cut) {
        AnswerHead head;
        qsizetype used = -1;
        QVERIFY2(readAnswerHead(wire.left(cut), head, used) == HeadRead::Done,
                 qPrintable(QString::number(cut)));
        QCOMPARE(used, headEnd);
        QCOMPARE(head.length, 4);
        QCOMPARE(head.fields.size(), 3);
    }
    // Fed a byte at a time, each call looking on from where the last left
    // off: the head's end is found, CR LF split however they come.
    for (const QByteArray &ending : {QByteArray("\r\n\r\n"), QByteArray("\n\n")}) {
        // The last field has no line end of its own; the first half of the ending supplies it.
        const QByteArray bytes = "HTTP/1.1 204 No Content\r\nA: 1\r\nB: 2" + ending;
        AnswerHead head;
        qsizetype used = -1;
        // The caller keeps this between calls on one growing head. It must go back to 0 for
        // another head, which is why it is declared inside the loop.
        qsizetype searched = 0;
        HeadRead read = HeadRead::NeedMore;
        qsizetype fed = 0;
        while (read == HeadRead::NeedMore && fed < bytes.size())
            read = readAnswerHead(bytes.left(++fed), head, used, &searched);
        QCOMPARE(nameOf(read), QStringLiteral("Done"));
        // Done has to come with the very last byte, neither earlier nor after the bytes have run
        // out.
        QCOMPARE(fed, bytes.size());
        QCOMPARE(used, bytes.size());
        QCOMPARE(head.field("B"), QByteArray("2"));
    }
}

void TestAnswerHead::headLimit()
{
    const QByteArray start = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    // One head serves all the calls below, so the field count checked further down also shows that
    // a read starts afresh and does not add to the fields of the last.
    AnswerHead head;
    qsizetype used = 0;

    // Exactly at the limit: read.
    QByteArray atLimit
        = start + QByteArray(maxAnswerHeadBytes - start.size() - end.size(), 'p') + end + "x";
    // The limit takes in the closing empty line but not the body: the "x" behind it makes the
    // array one byte longer than the limit and is still fine.
    QCOMPARE(nameOf(readAnswerHead(atLimit, head, used)), QStringLiteral("Done"));
    QCOMPARE(used, maxAnswerHeadBytes);

    // One byte over, whole or not yet ended: refused, not waited for.
    QByteArray over
        = start + QByteArray(maxAnswerHeadBytes - start.size() - end.size() + 1, 'p') + end;
    QCOMPARE(nameOf(readAnswerHead(over, head, used)), QStringLiteral("Bad"));
    // With the limit's worth of bytes in hand and no end among them, the head can only turn out
    // too long. One byte fewer, as in the next check, could still end in time.
    QCOMPARE(nameOf(readAnswerHead(over.left(maxAnswerHeadBytes), head, used)),
             QStringLiteral("Bad"));
    QCOMPARE(nameOf(readAnswerHead(over.left(maxAnswerHeadBytes - 1), head, used)),
             QStringLiteral("NeedMore"));
    // As many fields as may be: read; one more, refused (joining thousands of
    // short fields would hold the main thread up).
    QByteArray many = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
    // Counts from 1 because Content-Length is already one field, which brings the total to exactly
    // maxAnswerFields. The values are empty, which is allowed.
    for (int k = 1; k < maxAnswerFields; ++k)
        many += "a" + QByteArray::number(k) + ":\r\n";
    QCOMPARE(nameOf(readAnswerHead(many + "\r\nx", head, used)), QStringLiteral("Done"));
    QCOMPARE(head.fields.size(), maxAnswerFields);
    QCOMPARE(nameOf(readAnswerHead(many + "b:\r\n\r\nx", head, used)), QStringLiteral("Bad"));
    // Endless short lines go no further.
    QByteArray lines = "HTTP/1.1 200 OK\r\n";
    while (lines.size() < 2 * maxAnswerHeadBytes)
        lines += "X-A: b\r\n";
    QCOMPARE(nameOf(readAnswerHead(lines, head, used)), QStringLiteral("Bad"));
}

// For More and Ended the body column is exact; for Bad it is the most that may have been handed
// out before the fault was met.
void TestAnswerHead::chunks_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qsizetype>("used"); // of the whole wire, when Ended

    const QString ended = QStringLiteral("Ended"), bad = QStringLiteral("Bad"),
                  more = QStringLiteral("More");

    QTest::newRow("two chunks") << QByteArray("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") << ended
                                << QByteArray("hello world") << qsizetype(-1);
    QTest::newRow("hex in both cases")
        << QByteArray("a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n") << ended
        << QByteArray("0123456789abcdefghij") << qsizetype(-1);
    QTest::newRow("bare LF") << QByteArray("3\nabc\n0\n\n") << ended << QByteArray("abc")
                             << qsizetype(-1);
    // Whatever follows the semicolon is skipped, a quoted semicolon and a blank before it
    // included. The last chunk's size line may carry an extension too.
    QTest::newRow("extensions") << QByteArray("3;name=\"v;x\"\r\nabc\r\n0 ; last\r\n\r\n") << ended
                                << QByteArray("abc") << qsizetype(-1);
    // Trailer fields are read past and do not reach the body.
    QTest::newRow("trailers") << QByteArray("2\r\nab\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n")
                              << ended << QByteArray("ab") << qsizetype(-1);
    QTest::newRow("CRLF inside data is data") << QByteArray("4\r\n\r\n\r\n\r\n0\r\n\r\n") << ended
                                              << QByteArray("\r\n\r\n") << qsizetype(-1);
    // Three bytes each for "1", "z" and "0" with their line ends, and two for the empty line, make
    // 11. The next answer's bytes are left alone.
    QTest::newRow("bytes after the end") << QByteArray("1\r\nz\r\n0\r\n\r\nHTTP/1.1 200 OK")
                                         << ended << QByteArray("z") << qsizetype(11);
    // Data is handed out as it arrives, before its chunk is complete.
    QTest::newRow("not ended") << QByteArray("5\r\nhel") << more << QByteArray("hel")
                               << qsizetype(-1);
    QTest::newRow("no trailer end")
        << QByteArray("1\r\nz\r\n0\r\n") << more << QByteArray("z") << qsizetype(-1);
    QTest::newRow("size not hex") << QByteArray("g\r\nabc\r\n0\r\n\r\n") << bad << QByteArray()
                                  << qsizetype(-1);
    QTest::newRow("size with 0x") << QByteArray("0x3\r\nabc\r\n0\r\n\r\n") << bad << QByteArray()
                                  << qsizetype(-1);
    QTest::newRow("size negative")
        << QByteArray("-3\r\nabc\r\n0\r\n\r\n") << bad << QByteArray() << qsizetype(-1);
    QTest::newRow("size empty") << QByteArray("\r\nabc\r\n0\r\n\r\n") << bad << QByteArray()
                                << qsizetype(-1);
    // The value is only 3; it is the sixteen digits that are refused. The eighteen in the next row
    // would not fit a qint64 either.
    QTest::newRow("size too long") << QByteArray("0000000000000003\r\nabc\r\n0\r\n\r\n") << bad
                                   << QByteArray() << qsizetype(-1);
    QTest::newRow("size overflows") << QByteArray("ffffffffffffffffff\r\nabc\r\n0\r\n\r\n") << bad
                                    << QByteArray() << qsizetype(-1);
    // No line end ever comes, so the reader has to give up on the line's length and not ask for
    // more without bound.
    QTest::newRow("size line endless")
        << QByteArray("1;" + QByteArray(8192, 'e')) << bad << QByteArray() << qsizetype(-1);
    // After the three bytes promised a line end must follow, and "d" is none. By then "abc" has
    // already gone out.
    QTest::newRow("no CRLF after data")
        << QByteArray("3\r\nabcd\r\n0\r\n\r\n") << bad << QByteArray("abc") << qsizetype(-1);
    QTest::newRow("next size right after data")
        << QByteArray("3\r\nabc3\r\ndef\r\n0\r\n\r\n") << bad << QByteArray("abc") << qsizetype(-1);
    // Each trailer line is 8 bytes, so a quarter of the limit in lines makes about twice the limit
    // in bytes, with no empty line to end them.
    QTest::newRow("trailers endless")
        << QByteArray("0\r\n" + QByteArray("X-T: v\r\n").repeated(maxAnswerHeadBytes / 4)) << bad
        << QByteArray() << qsizetype(-1);
}

void TestAnswerHead::chunks()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, state);
    QFETCH(QByteArray, body);
    QFETCH(qsizetype, used);
    // A negative value in the table means the whole wire is taken.
    const qsizetype usedWhenEnded = used < 0 ? wire.size() : used;

    // Whole, then byte by byte: the same body and end.
    for (const qsizetype piece : {wire.size(), qsizetype(1), qsizetype(7)}) {
        QByteArray got;
        qsizetype taken = 0;
        const ChunkReader::State s = feedInPieces(wire, std::max<qsizetype>(piece, 1), got, taken);
        QCOMPARE(nameOf(s), state);
        // How much came out before the fault may depend on how the wire was cut, so only the upper
        // bound is checked.
        if (s == ChunkReader::State::Bad)
            QVERIFY(got.size() <= body.size());
        else
            QCOMPARE(got, body);
        if (s == ChunkReader::State::Ended)
            QCOMPARE(taken, usedWhenEnded);
    }

    // A reader that ended or broke takes nothing more.
    ChunkReader reader;
    QByteArray got;
    qsizetype taken = 0;
    // Rows that stop at More are left out, as such a reader may rightly take further bytes.
    if (reader.feed(wire.constData(), wire.size(), got, taken) != ChunkReader::State::More) {
        // A well-formed chunk, so only the reader's final state can be the reason it is not taken.
        const QByteArray more = "5\r\nextra\r\n";
        QCOMPARE(nameOf(reader.feed(more.constData(), more.size(), got, taken)), state);
        // The first feed left its own count here, so the second must set it to 0 and not merely
        // leave it.
        QCOMPARE(taken, qsizetype(0));
        QCOMPARE(nameOf(reader.state()), state);
    }
}

void TestAnswerHead::chunksSplitAtEveryPoint()
{
    // Puts an extension, an upper-case size (E is 14, line ends in the data included), a trailer
    // and following bytes in one wire, so that a cut falls inside each of them.
    const QByteArray wire = "4;x=y\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
                            "0\r\nExpires: never\r\n\r\nNEXT";
    const QByteArray body = "Wikipedia in\r\n\r\nchunks.";
    // Both ends are included: a cut at 0 makes the first feed empty, and one at the full size
    // leaves nothing for the second.
    for (qsizetype cut = 0; cut <= wire.size(); ++cut) {
        ChunkReader reader;
        QByteArray got;
        qsizetype used1 = -1, used2 = -1;
        ChunkReader::State s = reader.feed(wire.constData(), cut, got, used1);
        if (s == ChunkReader::State::More) {
            // While it wants more, the reader takes all it was given and remembers a half-read
            // size or line end itself, so the caller has no leftovers to offer again.
            QCOMPARE(used1, cut);
            s = reader.feed(wire.constData() + cut, wire.size() - cut, got, used2);
        } else {
            // The body ended within the first piece, so the second is not fed and adds nothing to
            // the sum.
            used2 = 0;
        }
        QVERIFY2(s == ChunkReader::State::Ended, qPrintable(QString::number(cut)));
        QCOMPARE(got, body);
        // Wherever the cut fell, the four bytes of "NEXT" stay unused.
        QCOMPARE(used1 + used2, wire.size() - 4);
    }
}

// No application object is created: the parsers work on bytes in memory and need no event loop.
// The moc file is included after the class because Q_OBJECT is used in a source file here, not in
// a header.
QTEST_APPLESS_MAIN(TestAnswerHead)
#include "tst_answerhead.moc"
