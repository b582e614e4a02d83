// One try of a song against a server whose answers the test writes by hand:
// what a resumed request names in If-Range, which 206 answers join the part
// file, what a 304 means when the file changed meanwhile, and a try ended
// after its last byte came.

#include "common/shutdown.h"
#include "fakeservice.h"
#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/origin.h"
#include "songs/songattempt.h"
#include "support/filesnapshot.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;
using Service::Transport;
using Songs::Origin;
using Songs::SongAttempt;
using Songs::SongState;
using Songs::TryOutcome;

Q_DECLARE_METATYPE(TryOutcome)

namespace {

constexpr int wholeBytes = 300000;
// What the first, cut answer leaves in the part file.
constexpr int cutAfter = 100000;
const QByteArray strongTag = QByteArrayLiteral("\"v1\"");
const QByteArray modified = QByteArrayLiteral("Sat, 01 Feb 2025 08:00:00 GMT");

QByteArray songBody()
{
    QByteArray body(wholeBytes, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((i * 7 + i / 251) & 0xff);
    return body;
}

// An answer with exactly the headers given: no validators of the fake service's own.
Response handWritten(int status, const QByteArray &body,
                     const QList<QPair<QByteArray, QByteArray>> &headers)
{
    Response r = Response::bytes(body);
    r.validators = false;
    r.status = status;
    for (const auto &[name, value] : headers) {
        if (!value.isEmpty())
            r.setHeader(name, value);
    }
    return r;
}

// Records origin with the file at path, where the file system keeps it.
bool record(const QString &path, const Origin &origin)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!Songs::writeOrigin(fd, origin))
        Songs::recordInFolderIndex(path, origin);
    ::close(fd);
    return true;
}

} // namespace

class TestSongAttempt : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void resumeNamesStrongTagOrDate_data();
    void resumeNamesStrongTagOrDate();
    void partialAnswerJoinsOnlyTheRest_data();
    void partialAnswerJoinsOnlyTheRest();
    void notModifiedSpeaksOfTheFileAsRecorded_data();
    void notModifiedSpeaksOfTheFileAsRecorded();
    void endedAfterTheLastByte_data();
    void endedAfterTheLastByte();
    void busyServerSaysHowLongToWait_data();
    void busyServerSaysHowLongToWait();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("晨光.mp3")); }
    QString address() const { return m_server->base() + QStringLiteral("/mp3/s.mp3"); }
    // Runs one try to its end.
    TryOutcome tryOnce(SongState &song);
    // A first try whose answer (with these validators) stops after cutAfter bytes.
    bool cutFirstTry(SongState &song, const QByteArray &etag, const QByteArray &lastModified);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<Service::NetworkManager> m_manager;
    std::unique_ptr<Common::Shutdown> m_shutdown;
    Transport m_transport;
    // Answers the tries after the first.
    FakeService::Handler m_later;
    const QByteArray m_body = songBody();
};

void TestSongAttempt::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 30000;
    m_shutdown = std::make_unique<Common::Shutdown>();
    m_transport.shutdown = m_shutdown.get();
    m_later = nullptr;
}

void TestSongAttempt::cleanup()
{
    m_manager.reset();
    m_server.reset();
    m_shutdown.reset();
    m_dir.reset();
}

TryOutcome TestSongAttempt::tryOnce(SongState &song)
{
    SongAttempt attempt(m_transport, QUrl(address()), song);
    QSignalSpy finished(&attempt, &SongAttempt::finished);
    attempt.start();
    // Judged as failed (the default) when it never ends.
    if (finished.isEmpty())
        finished.wait(60000);
    return attempt.outcome();
}

bool TestSongAttempt::cutFirstTry(SongState &song, const QByteArray &etag,
                                  const QByteArray &lastModified)
{
    m_server->route(QStringLiteral("/mp3/s.mp3"), [this, etag, lastModified](const Request &r) {
        if (m_server->requestCount(QStringLiteral("/mp3/s.mp3")) > 1 && m_later)
            return m_later(r);
        return handWritten(200, m_body, {{"ETag", etag}, {"Last-Modified", lastModified}})
            .withFault(Fault{Fault::Stall, 0, cutAfter});
    });
    // The answer stalls after cutAfter bytes; the try is ended there, as a
    // stalled one is.
    SongAttempt attempt(m_transport, QUrl(address()), song);
    QSignalSpy finished(&attempt, &SongAttempt::finished);
    qint64 written = 0;
    connect(&attempt, &SongAttempt::bytesWritten, this, [&](qint64 count) {
        written += count;
        if (written == cutAfter)
            attempt.abort();
    });
    attempt.start();
    return finished.wait(60000) && song.resumable && song.part.size() == cutAfter;
}

void TestSongAttempt::resumeNamesStrongTagOrDate_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<QByteArray>("ifRange"); // empty: the song is asked for whole again

    QTest::newRow("strong tag and date") << strongTag << modified << strongTag;
    QTest::newRow("strong tag alone") << strongTag << QByteArray() << strongTag;
    QTest::newRow("weak tag and date") << QByteArray("W/\"v1\"") << modified << modified;
    QTest::newRow("date alone") << QByteArray() << modified << modified;
    QTest::newRow("weak tag alone") << QByteArray("W/\"v1\"") << QByteArray() << QByteArray();
}

// A weak tag may not stand in If-Range: the date does, and without one the
// song is asked for whole.
void TestSongAttempt::resumeNamesStrongTagOrDate()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(QByteArray, ifRange);

    SongState song(m_transport, address(), path());
    m_later = [&](const Request &r) {
        if (r.headers.contains("range")) {
            return handWritten(
                206, m_body.mid(cutAfter),
                {{"Content-Range",
                  "bytes " + QByteArray::number(cutAfter) + '-' + QByteArray::number(wholeBytes - 1)
                      + '/' + QByteArray::number(wholeBytes)},
                 {"ETag", etag},
                 {"Last-Modified", lastModified}});
        }
        return handWritten(200, m_body, {{"ETag", etag}, {"Last-Modified", lastModified}});
    };
    QVERIFY(cutFirstTry(song, etag, lastModified));
    QCOMPARE(tryOnce(song), TryOutcome::Saved);

    const Request second = m_server->requests().at(1);
    QCOMPARE(second.headers.value("if-range"), ifRange);
    QCOMPARE(second.headers.value("range"),
             ifRange.isEmpty() ? QByteArray() : "bytes=" + QByteArray::number(cutAfter) + '-');
    QCOMPARE(TestFiles::readFile(path()), m_body);
}

void TestSongAttempt::partialAnswerJoinsOnlyTheRest_data()
{
    QTest::addColumn<QByteArray>("etag"); // of both answers
    QTest::addColumn<QByteArray>("lastModified"); // of the first answer
    QTest::addColumn<qint64>("last"); // the 206's last byte
    QTest::addColumn<qint64>("total"); // and the total it names
    QTest::addColumn<QByteArray>("partialModified"); // the 206's Last-Modified
    QTest::addColumn<bool>("joins");

    const qint64 end = wholeBytes - 1;
    const QByteArray later = QByteArrayLiteral("Sun, 02 Feb 2025 08:00:00 GMT");
    QTest::newRow("the rest, same tag")
        << strongTag << modified << end << qint64(wholeBytes) << modified << true;
    QTest::newRow("the rest, same date, no tag")
        << QByteArray() << modified << end << qint64(wholeBytes) << modified << true;
    QTest::newRow("ends before the last byte")
        << strongTag << modified << end - 1 << qint64(wholeBytes) << modified << false;
    QTest::newRow("another date, no tag")
        << QByteArray() << modified << end << qint64(wholeBytes) << later << false;
    QTest::newRow("another total")
        << strongTag << modified << end + 10 << qint64(wholeBytes + 10) << modified << false;
}

// Only the rest of the same body joins what the part file holds; anything else
// leaves no song under its name and has the next try ask for the whole song.
void TestSongAttempt::partialAnswerJoinsOnlyTheRest()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(qint64, last);
    QFETCH(qint64, total);
    QFETCH(QByteArray, partialModified);
    QFETCH(bool, joins);

    SongState song(m_transport, address(), path());
    const QByteArray rest
        = m_body.mid(cutAfter, last - cutAfter + 1).leftJustified(int(last - cutAfter + 1), 'x');
    m_later = [&](const Request &) {
        return handWritten(206, rest,
                           {{"Content-Range",
                             "bytes " + QByteArray::number(cutAfter) + '-'
                                 + QByteArray::number(last) + '/' + QByteArray::number(total)},
                            {"ETag", etag},
                            {"Last-Modified", partialModified}});
    };
    QVERIFY(cutFirstTry(song, etag, lastModified));
    const TryOutcome outcome = tryOnce(song);
    QCOMPARE(m_server->requests().at(1).headers.value("range"),
             "bytes=" + QByteArray::number(cutAfter) + '-');
    if (joins) {
        QCOMPARE(outcome, TryOutcome::Saved);
        QCOMPARE(TestFiles::readFile(path()), m_body);
    } else {
        QCOMPARE(outcome, TryOutcome::Retryable);
        QVERIFY(!song.resumable);
        QVERIFY(!QFile::exists(path()));
    }
}

void TestSongAttempt::notModifiedSpeaksOfTheFileAsRecorded_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<TryOutcome>("outcome");
    QTest::newRow("nothing") << QString() << TryOutcome::UpToDate;
    QTest::newRow("record changed") << QStringLiteral("record") << TryOutcome::Stale;
    QTest::newRow("file grew") << QStringLiteral("grew") << TryOutcome::Stale;
    QTest::newRow("file removed") << QStringLiteral("removed") << TryOutcome::Stale;
}

// A 304 says the file the request asked about is current: when the file or
// its record changed while the question was on its way, the song is asked for again.
void TestSongAttempt::notModifiedSpeaksOfTheFileAsRecorded()
{
    QFETCH(QString, meanwhile);
    QFETCH(TryOutcome, outcome);

    const QByteArray old = m_body.left(5000);
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(old), qint64(old.size()));
    }
    const Origin recorded{address(), strongTag, modified, old.size(), {}};
    QVERIFY(record(path(), recorded));

    m_server->route(QStringLiteral("/mp3/s.mp3"), [&](const Request &) {
        if (meanwhile == QStringLiteral("record")) {
            Origin other = recorded;
            other.etag = "\"v2\"";
            record(path(), other);
        } else if (meanwhile == QStringLiteral("grew")) {
            QFile file(path());
            if (file.open(QIODevice::Append))
                file.write("more");
        } else if (meanwhile == QStringLiteral("removed")) {
            QFile::remove(path());
        }
        return handWritten(304, QByteArray(), {{"ETag", strongTag}});
    });
    SongState song(m_transport, address(), path());
    song.readExisting();
    QCOMPARE(song.existing.etag, strongTag);

    QCOMPARE(tryOnce(song), outcome);
    const Request asked = m_server->requests().constFirst();
    QCOMPARE(asked.headers.value("if-none-match"), strongTag);
    QCOMPARE(asked.headers.value("if-modified-since"), modified);
    if (outcome == TryOutcome::UpToDate)
        QCOMPARE(TestFiles::readFile(path()), old);
    else
        QVERIFY(song.existing.isEmpty());
}

void TestSongAttempt::endedAfterTheLastByte_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("bytes");
    QTest::newRow("abort") << QStringLiteral("abort") << wholeBytes;
    QTest::newRow("shutdown") << QStringLiteral("shutdown") << wholeBytes;
    // Less than one read's piece: the bytes are read, and told of, only as the
    // answer ends, so the stop comes while the end is being judged.
    QTest::newRow("abort, small song") << QStringLiteral("abort") << 1000;
    QTest::newRow("shutdown, small song") << QStringLiteral("shutdown") << 1000;
}

// Ended once every byte was written but before the answer was judged: the try
// fails and nothing is saved under the song's name.
void TestSongAttempt::endedAfterTheLastByte()
{
    QFETCH(QString, how);
    QFETCH(int, bytes);
    // The body goes whole, then the answer waits, so the try is ended while
    // its last byte is in the part file.
    const QByteArray body = m_body.left(bytes);
    m_server->route(QStringLiteral("/mp3/s.mp3"), [&](const Request &) {
        return handWritten(200, body, {{"ETag", strongTag}})
            .withFault(Fault{Fault::Hold, 0, bytes});
    });
    SongState song(m_transport, address(), path());
    SongAttempt attempt(m_transport, QUrl(address()), song);
    QSignalSpy finished(&attempt, &SongAttempt::finished);
    qint64 written = 0;
    connect(&attempt, &SongAttempt::bytesWritten, this, [&](qint64 count) {
        written += count;
        if (written < bytes)
            return;
        if (how == QStringLiteral("abort"))
            attempt.abort();
        else
            m_shutdown->request();
    });
    attempt.start();
    QVERIFY(finished.wait(60000));
    QCOMPARE(written, qint64(bytes));
    QCOMPARE(attempt.outcome(), TryOutcome::Failed);
    QCOMPARE(finished.size(), 1);
    QVERIFY(!QFile::exists(path()));
}

void TestSongAttempt::busyServerSaysHowLongToWait_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("429, 3 s") << 429 << QByteArray("3") << 3000;
    QTest::newRow("503, 7 s") << 503 << QByteArray("7") << 7000;
    QTest::newRow("503 without Retry-After") << 503 << QByteArray() << -1;
}

// A busy server's Retry-After is what the next try waits for.
void TestSongAttempt::busyServerSaysHowLongToWait()
{
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, waitMs);
    m_server->route(QStringLiteral("/mp3/s.mp3"), [&](const Request &) {
        return handWritten(status, "busy", {{"Retry-After", retryAfter}});
    });
    SongState song(m_transport, address(), path());
    SongAttempt attempt(m_transport, QUrl(address()), song);
    QSignalSpy finished(&attempt, &SongAttempt::finished);
    attempt.start();
    QVERIFY(finished.wait(60000));
    QCOMPARE(attempt.outcome(), TryOutcome::Retryable);
    QCOMPARE(attempt.retryAfterMs(), waitMs);
    QVERIFY(!QFile::exists(path()));
}

QTEST_GUILESS_MAIN(TestSongAttempt)
#include "tst_songattempt.moc"
