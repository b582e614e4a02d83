/*
 * Checks two functions by table: judgeTry(), which turns the facts of one ended download try into
 * a verdict, and retryAfterMs(), which turns a Retry-After header into milliseconds. Qt Test runs
 * a slot's _data twin first, then the slot once for each row. Rows start from default-made TryEnd
 * values and change only the fields that matter to them. The clock is a column too, so no result
 * hangs on the time of the run.
 */
#include "songs/retrypolicy.h"

#include <QtTest>

using namespace Songs;

// addColumn() and QFETCH need both types known to Qt's meta-type system, and the macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Songs::TryEnd)
Q_DECLARE_METATYPE(Songs::TryVerdict)

namespace {

// A try whose answer came with status and whose body went to the part file
// when kept, with nothing wrong on the wire.
TryEnd answered(int status, bool kept)
{
    // Whatever is not set here keeps TryEnd's own default, and the rows count on those defaults
    // meaning that nothing else happened.
    TryEnd end;
    end.status = status;
    end.bodyKept = kept;
    return end;
}

// A try that broke on the wire with error, after status (0: before any head).
TryEnd broken(QNetworkReply::NetworkError error, int status = 0, bool kept = false)
{
    // Status and bodyKept are kept beside the error, so a row can tell a body cut under a 200 from
    // a connection that never got a head.
    TryEnd end = answered(status, kept);
    end.wireFailure = true;
    end.error = error;
    return end;
}

} // namespace

class TestRetryPolicy : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void retryAfter_data();
    void retryAfter();
};

void TestRetryPolicy::verdicts_data()
{
    QTest::addColumn<TryEnd>("end");
    QTest::addColumn<TryVerdict>("verdict");

    QTest::newRow("200, the whole body") << answered(200, true) << TryVerdict::Complete;
    QTest::newRow("204, an empty body") << answered(204, true) << TryVerdict::Complete;
    {
        TryEnd end = answered(304, false);
        end.conditional = true;
        QTest::newRow("304 to a conditional request") << end << TryVerdict::NotModified;
        // The row above took a copy of end, so changing it now leaves that row alone. The break
        // outranks the 304, which no longer counts as NotModified.
        end.wireFailure = true;
        end.error = QNetworkReply::RemoteHostClosedError;
        QTest::newRow("304, then the connection broke") << end << TryVerdict::Retry;
    }
    QTest::newRow("304 nobody asked for") << answered(304, false) << TryVerdict::Fail;
    QTest::newRow("403") << answered(403, false) << TryVerdict::Fail;
    QTest::newRow("404") << answered(404, false) << TryVerdict::Fail;
    QTest::newRow("500") << answered(500, false) << TryVerdict::Retry;
    QTest::newRow("503") << answered(503, false) << TryVerdict::Retry;
    QTest::newRow("cut mid-body") << broken(QNetworkReply::RemoteHostClosedError, 200, true)
                                  << TryVerdict::Retry;
    QTest::newRow("refused connection")
        << broken(QNetworkReply::ConnectionRefusedError) << TryVerdict::Retry;
    // This error does not settle the verdict by itself: here it means another try, while the same
    // error with stopping or cannotWrite set ends in Fail further down.
    QTest::newRow("inactivity time-out")
        << broken(QNetworkReply::OperationCanceledError, 200, true) << TryVerdict::Retry;
    QTest::newRow("certificate not trusted")
        << broken(QNetworkReply::SslHandshakeFailedError) << TryVerdict::Fail;
    {
        TryEnd end = broken(QNetworkReply::OperationCanceledError, 200, true);
        end.tooSlow = true;
        QTest::newRow("under the speed floor") << end << TryVerdict::Retry;
        // tooSlow is still set, so this row also fixes the order: stopping wins over a reason that
        // would retry.
        end.stopping = true;
        QTest::newRow("cancelled by the shutdown") << end << TryVerdict::Fail;
    }
    {
        TryEnd end;
        end.refused = true;
        QTest::newRow("redirects or head refused") << end << TryVerdict::Fail;
    }
    {
        TryEnd end = broken(QNetworkReply::OperationCanceledError, 200, true);
        end.cannotWrite = true;
        QTest::newRow("disk full or low") << end << TryVerdict::Fail;
    }
    {
        TryEnd end = answered(206, true);
        end.resuming = true;
        QTest::newRow("206, the rest") << end << TryVerdict::Complete;
        end.notTheRest = true;
        QTest::newRow("206, more or less than its range") << end << TryVerdict::StartOver;
    }
    {
        // Unlike in the time-out row, the request was resuming and the 206 was not kept, so the
        // verdict is StartOver and not Retry.
        TryEnd end = broken(QNetworkReply::OperationCanceledError, 206, false);
        end.resuming = true;
        QTest::newRow("206 of another part or version, dropped") << end << TryVerdict::StartOver;
        TryEnd range = answered(416, false);
        range.resuming = true;
        QTest::newRow("416 to the rest asked for") << range << TryVerdict::StartOver;
        // Resuming alone does not force a start over: a 503 says nothing about the part already
        // held.
        TryEnd gone = answered(503, false);
        gone.resuming = true;
        QTest::newRow("503 to the rest asked for") << gone << TryVerdict::Retry;
        gone.retryAfterMs = 2000;
        QTest::newRow("503 with Retry-After to the rest asked for") << gone << TryVerdict::Retry;
    }
    {
        TryEnd busy = answered(429, false);
        QTest::newRow("429 without Retry-After") << busy << TryVerdict::Retry;
        busy.resuming = true;
        QTest::newRow("429 without Retry-After to the rest asked for") << busy << TryVerdict::Retry;
        busy.resuming = false;
        TryEnd cut = broken(QNetworkReply::RemoteHostClosedError, 429, false);
        QTest::newRow("429 without Retry-After, its page cut") << cut << TryVerdict::Retry;
        busy.retryAfterMs = 1000;
        QTest::newRow("429 with Retry-After") << busy << TryVerdict::Retry;
        // Zero is a real answer, to come back at once, and differs from -1, which stands for no
        // usable header.
        busy.retryAfterMs = 0;
        QTest::newRow("429 with Retry-After 0") << busy << TryVerdict::Retry;
        TryEnd unavailable = answered(503, false);
        unavailable.retryAfterMs = 1000;
        QTest::newRow("503 with Retry-After") << unavailable << TryVerdict::Retry;
        unavailable.retryAfterMs = -1;
        QTest::newRow("503 without Retry-After") << unavailable << TryVerdict::Retry;
        // A wait does not make a lasting failure retryable: 404 fails with or without the header.
        TryEnd other = answered(404, false);
        other.retryAfterMs = 1000;
        QTest::newRow("404 with Retry-After") << other << TryVerdict::Fail;
    }
}

void TestRetryPolicy::verdicts()
{
    QFETCH(TryEnd, end);
    QFETCH(TryVerdict, verdict);
    QCOMPARE(judgeTry(end), verdict);
}

void TestRetryPolicy::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("wait");

    // This day is a Friday, which the date rows must name rightly to be read at all.
    const QDateTime noon(QDate(2026, 12, 18), QTime(12, 0), Qt::UTC);
    QTest::newRow("seconds") << QByteArray("1") << noon << 1000;
    QTest::newRow("seconds in blanks") << QByteArray(" 7 ") << noon << 7000;
    QTest::newRow("zero") << QByteArray("0") << noon << 0;
    QTest::newRow("the longest wait") << QByteArray("60") << noon << maxRetryAfterMs;
    QTest::newRow("a minute and a second") << QByteArray("61") << noon << maxRetryAfterMs;
    // This is 2^32 + 1: kept in 32 bits it would wrap to 1 and give 1000 ms in place of the
    // longest wait.
    QTest::newRow("beyond 32 bits") << QByteArray("4294967297") << noon << maxRetryAfterMs;
    QTest::newRow("negative") << QByteArray("-1") << noon << -1;
    QTest::newRow("fraction") << QByteArray("1.5") << noon << -1;
    QTest::newRow("empty") << QByteArray() << noon << -1;
    QTest::newRow("blanks only") << QByteArray("  ") << noon << -1;
    QTest::newRow("garbage") << QByteArray("soon") << noon << -1;
    QTest::newRow("number and words") << QByteArray("5 seconds") << noon << -1;
    QTest::newRow("date 30 s ahead")
        << QByteArray("Fri, 18 Dec 2026 12:00:30 GMT") << noon << 30000;
    // 12:00:01.000 less 12:00:00.250 leaves 750 ms, so the wait is reckoned in milliseconds and
    // not in whole seconds.
    QTest::newRow("date ahead, now within its second")
        << QByteArray("Fri, 18 Dec 2026 12:00:01 GMT") << noon.addMSecs(250) << 750;
    QTest::newRow("date now") << QByteArray("Fri, 18 Dec 2026 12:00:00 GMT") << noon << 0;
    // A date gone by is still a valid header, so it gives 0 and not -1.
    QTest::newRow("date past") << QByteArray("Fri, 18 Dec 2026 11:59:00 GMT") << noon << 0;
    QTest::newRow("date a day ahead")
        << QByteArray("Sat, 19 Dec 2026 12:00:00 GMT") << noon << maxRetryAfterMs;
    QTest::newRow("date, now in another zone")
        << QByteArray("Fri, 18 Dec 2026 12:00:10 GMT") << noon.toOffsetFromUtc(8 * 3600) << 10000;
    // 20:00:10 at +0800 is 12:00:10 UTC, ten seconds after noon.
    QTest::newRow("date with a zone as a number")
        << QByteArray("Fri, 18 Dec 2026 20:00:10 +0800") << noon << 10000;
    QTest::newRow("date of the wrong weekday")
        << QByteArray("Sat, 18 Dec 2026 12:00:30 GMT") << noon << -1;
    QTest::newRow("date cut short") << QByteArray("Fri, 18 Dec") << noon << -1;
}

void TestRetryPolicy::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(QDateTime, now);
    QFETCH(int, wait);
    QCOMPARE(retryAfterMs(value, now), wait);
}

QTEST_APPLESS_MAIN(TestRetryPolicy)
#include "tst_retrypolicy.moc"
