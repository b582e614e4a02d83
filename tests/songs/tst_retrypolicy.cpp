#include "songs/retrypolicy.h"

#include <QtTest>

using namespace ModXmlHttp;

Q_DECLARE_METATYPE(ModXmlHttp::TryEnd)
Q_DECLARE_METATYPE(ModXmlHttp::TryVerdict)

namespace {

// A try whose answer came with status and whose body went to the part file
// when kept, with nothing wrong on the wire.
TryEnd answered(int status, bool kept)
{
    TryEnd end;
    end.status = status;
    end.bodyKept = kept;
    return end;
}

// A try that broke on the wire with error, after status (0: before any head).
TryEnd broken(QNetworkReply::NetworkError error, int status = 0, bool kept = false)
{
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
    QTest::newRow("inactivity time-out")
        << broken(QNetworkReply::OperationCanceledError, 200, true) << TryVerdict::Retry;
    QTest::newRow("certificate not trusted")
        << broken(QNetworkReply::SslHandshakeFailedError) << TryVerdict::Fail;
    {
        TryEnd end = broken(QNetworkReply::OperationCanceledError, 200, true);
        end.tooSlow = true;
        QTest::newRow("under the speed floor") << end << TryVerdict::Retry;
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
        TryEnd end = broken(QNetworkReply::OperationCanceledError, 206, false);
        end.resuming = true;
        QTest::newRow("206 of another part or version, dropped") << end << TryVerdict::StartOver;
        TryEnd range = answered(416, false);
        range.resuming = true;
        QTest::newRow("416 to the rest asked for") << range << TryVerdict::StartOver;
        TryEnd gone = answered(503, false);
        gone.resuming = true;
        QTest::newRow("503 to the rest asked for") << gone << TryVerdict::Retry;
    }
}

void TestRetryPolicy::verdicts()
{
    QFETCH(TryEnd, end);
    QFETCH(TryVerdict, verdict);
    QCOMPARE(judgeTry(end), verdict);
}

QTEST_APPLESS_MAIN(TestRetryPolicy)
#include "tst_retrypolicy.moc"
