/*
 * Runs whole song downloads against a local server whose faults each test picks, and checks the
 * result, the signals on the way and the file left on disk. init() gives every test a new folder,
 * server and network manager, and a Transport that ties the downloads to that manager. A test sets
 * its route first, then connects its spies, then calls start(), so that no signal is missed. From
 * there the event loop carries the work, run by the spies' wait() or by QTRY_COMPARE. One test
 * goes through SongSlots, which decides when a download may begin.
 */
#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/songdownload.h"
#include "songs/songslots.h"

#include "songdisk.h"

#include "fakeservice.h"
#include "support/filesnapshot.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

using namespace Service;
using namespace Songs;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

constexpr int songSize = 300000;
constexpr int cutSize = 100000;

// The seed tells songs apart, and i / 251 keeps the pattern from repeating every 256 bytes: with
// seed 0, byte 0 is 0 but byte 256 is 1. A piece written 256 bytes off its place therefore shows
// when the file is compared.
QByteArray songBytes(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed + i / 251) & 0xff);
    return bytes;
}

} // namespace

// The transfer objects without any wait of their own: the test's event loop
// drives them, as a scheduler running several at once would.
class TestSongDownload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void severalAtOnce();
    void retriesAreSignalled();
    void abortLeavesNothing();
    void failureCauses_data();
    void failureCauses();
    void busyServerLeavesOneSlot();
    void savedOnADiskOfNoSize();
    void percentsAndBytesAsTheFile_data();
    void percentsAndBytesAsTheFile();

private:
    QString url(const QString &path) const { return m_server->base() + path; }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<Service::NetworkManager> m_manager;
    Transport m_transport;
};

void TestSongDownload::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    // Starts from the defaults again, which also drops the disk margin that failureCauses() puts
    // out of reach for one row.
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 5000;
    // Short waits keep the tests with retries quick. retriesAreSignalled() needs room for two of
    // them.
    m_transport.retryDelaysMs = {50, 50};
}

void TestSongDownload::cleanup()
{
    // The manager goes while the server it may still have connections to exists, and the folder
    // goes last. m_transport still refers to the old manager afterwards, so nothing may use it
    // until init() has run again.
    m_manager.reset();
    m_server.reset();
    m_dir.reset();
}

void TestSongDownload::severalAtOnce()
{
    // Each song is held back until all three were asked for, so none can end
    // before the others have started.
    const int count = 3;
    QList<QByteArray> songs;
    // Sizes of 100000, 101000 and 102000 bytes and different seeds make sure that a song saved
    // under another's name is noticed.
    for (int i = 0; i < count; ++i)
        songs << songBytes(100000 + i * 1000, i);
    int asked = 0;
    m_server->routePrefix(QStringLiteral("/mp3/"), [&](const Request &r) {
        ++asked;
        Fault wait;
        wait.kind = Fault::Delay;
        wait.delayMs = 200;
        // "/mp3/" is five characters long, so the one at index 5 is the song's number:
        // "/mp3/2.mp3" gives 2. A single digit is read, which holds for up to ten songs.
        return Response::bytes(songs.at(r.path.mid(5, 1).toInt())).withFault(wait);
    });

    std::vector<std::unique_ptr<SongDownload>> downloads;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    QList<int> askedWhenFinished;
    for (int i = 0; i < count; ++i) {
        downloads.push_back(
            std::make_unique<SongDownload>(m_transport, url(QStringLiteral("/mp3/%1.mp3").arg(i)),
                                           m_dir->filePath(QStringLiteral("song %1.mp3").arg(i))));
        spies.push_back(
            std::make_unique<QSignalSpy>(downloads.back().get(), &SongDownload::finished));
        // Notes how many songs had been asked for at the moment each one ended; the last check of
        // this test rests on it.
        connect(downloads.back().get(), &SongDownload::finished, this,
                [&] { askedWhenFinished << asked; });
    }
    for (const auto &download : downloads)
        download->start();
    // start() has to return with the song still under way. A download that waited inside start()
    // would be finished here, and the songs would run one after another.
    for (const auto &download : downloads)
        QVERIFY(!download->isFinished());

    for (int i = 0; i < count; ++i) {
        QTRY_COMPARE(spies.at(i)->count(), 1);
        QCOMPARE(downloads.at(i)->result(), SongDownload::Result::Saved);
        QCOMPARE(TestFiles::readFile(m_dir->filePath(QStringLiteral("song %1.mp3").arg(i))),
                 songs.at(i));
    }
    // The list holds three entries, each of them 3: the first argument is the length, the second
    // the value. A smaller entry would mean that a song ended before all had been asked for.
    QCOMPARE(askedWhenFinished, QList<int>(count, count));
}

void TestSongDownload::retriesAreSignalled()
{
    const QByteArray song = songBytes(300000, 5);
    int calls = 0;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        // Calls 1 and 2 are answered with 503 and call 3 with the song, hence the two retrying
        // signals expected below, numbered 1 and 2.
        if (++calls <= 2)
            return Response::html("busy", 503);
        return Response::bytes(song);
    });
    const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
    SongDownload download(m_transport, url(QStringLiteral("/mp3/a.mp3")), path);
    QSignalSpy retrying(&download, &SongDownload::retrying);
    QSignalSpy progress(&download, &SongDownload::progress);
    QSignalSpy finished(&download, &SongDownload::finished);

    download.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(download.result(), SongDownload::Result::Saved);
    QCOMPARE(retrying.count(), 2);
    QCOMPARE(retrying.at(0).at(0).toInt(), 1);
    QCOMPARE(retrying.at(1).at(0).toInt(), 2);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toInt(), 100);
    QCOMPARE(TestFiles::readFile(path), song);
    QCOMPARE(finished.count(), 1);
}

void TestSongDownload::abortLeavesNothing()
{
    Fault stall;
    stall.kind = Fault::Stall;
    // 20000 of the 100000 bytes come and then nothing more, so the download is surely unfinished
    // when it is aborted.
    stall.afterBytes = 20000;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        return Response::bytes(songBytes(100000, 1)).withFault(stall);
    });
    const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
    SongDownload download(m_transport, url(QStringLiteral("/mp3/a.mp3")), path);
    QSignalSpy progress(&download, &SongDownload::progress);
    QSignalSpy finished(&download, &SongDownload::finished);
    download.start();
    // Once some of it is on disk.
    QVERIFY(progress.wait(10000));

    download.abort();
    // No event loop runs between abort() and this check, so finished has to be emitted before
    // abort() returns, and once only.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(download.result(), SongDownload::Result::Failed);
    QCOMPARE(download.failure(), SongDownload::Failure::Stopped);
    // Hidden entries are counted as well, so a part file left behind under a dotted name would
    // fail the test too.
    QCOMPARE(QDir(m_dir->path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                 .size(),
             0);
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 1);
}

void TestSongDownload::failureCauses_data()
{
    // The words in this column are keys that failureCauses() compares with; a word it does not
    // know would get the plain, whole song.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<SongDownload::Failure>("failure");

    QTest::newRow("saved") << "none" << SongDownload::Failure::None;
    QTest::newRow("404") << "404" << SongDownload::Failure::Http;
    QTest::newRow("503 on every try") << "503" << SongDownload::Failure::Http;
    QTest::newRow("cut on every try") << "cut" << SongDownload::Failure::Network;
    // This address never leads to the test's server, and the failure is still told as Network.
    QTest::newRow("not a web address") << "file" << SongDownload::Failure::Network;
    QTest::newRow("read-only folder") << "read-only" << SongDownload::Failure::CannotWrite;
    QTest::newRow("the disk's margin would not hold")
        << "margin" << SongDownload::Failure::DiskFull;
}

// Why a song failed travels with its result, so its line can say so.
void TestSongDownload::failureCauses()
{
    QFETCH(QString, fault);
    QFETCH(SongDownload::Failure, failure);

    const QByteArray song = songBytes(50000, 3);
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        if (fault == QLatin1String("404"))
            return Response::html("gone", 404);
        if (fault == QLatin1String("503"))
            return Response::html("busy", 503);
        if (fault == QLatin1String("cut")) {
            Fault cut;
            cut.kind = Fault::ShortBody;
            // The answer ends after 1000 of its 50000 bytes, on each try alike, so no retry can
            // complete the song.
            cut.afterBytes = 1000;
            return Response::bytes(song).withFault(cut);
        }
        return Response::bytes(song);
    });
    QString address = url(QStringLiteral("/mp3/a.mp3"));
    if (fault == QLatin1String("file"))
        address = QStringLiteral("file:///etc/hostname");
    if (fault == QLatin1String("margin")) {
        // No disk keeps all of itself free.
        m_transport.diskMarginBytes = std::numeric_limits<qint64>::max();
        // Bytes and percent are both raised, so that neither of them leaves a margin the disk
        // could keep.
        m_transport.diskMarginPercent = 100;
    }
    // A folder of its own lets the read-only row take away write permission without touching the
    // temporary folder around it.
    const QString folder = m_dir->filePath(QStringLiteral("songs"));
    QVERIFY(QDir().mkdir(folder));
    if (fault == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    SongDownload download(m_transport, address, folder + QStringLiteral("/a.mp3"));
    QSignalSpy finished(&download, &SongDownload::finished);
    download.start();
    // wait() sees only signals that come after it is called. A download that fails inside start()
    // has already finished, so the count is looked at first.
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    // Given back before the comparisons, because a failing one returns at once and would leave the
    // folder read-only for the temporary folder's removal.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(download.failure(), failure);
    // Holds both ways: a saved song names no failure, and a song that was not saved has to name
    // one.
    QCOMPARE(download.result() == SongDownload::Result::Saved,
             failure == SongDownload::Failure::None);
}

// A 429 halves the songs at once, but never below one: with a single slot the
// pass goes on.
void TestSongDownload::busyServerLeavesOneSlot()
{
    int asked = 0;
    m_server->routePrefix(QStringLiteral("/mp3/"), [&](const Request &r) {
        // Only the very first request is turned away, and the 0 asks for no wait, so the test does
        // not have to sit one out.
        if (++asked == 1)
            return Response::html("busy", 429).setHeader("Retry-After", "0");
        return Response::bytes(r.path.toUtf8());
    });
    // One slot is the edge case: halving 1 in whole numbers gives 0, and with a limit of 0 no song
    // could start again.
    SongSlots songSlots(m_transport, 1);
    QList<SongEnd> results;
    QObject pass;
    // The name is captured by value because the inner function may run later, when room appears,
    // and by then the argument of this call may be gone. The slots and the results outlive both
    // calls and are taken by reference.
    const auto start = [&](const QString &name) {
        songSlots.whenRoom(&pass, [&, name] {
            SongInfo song;
            song.path = m_dir->filePath(name);
            songSlots.start(std::make_unique<SongDownload>(
                                m_transport, url(QStringLiteral("/mp3/") + name), song.path),
                            song, [&](SongEnd result) { results << result; });
        });
    };
    start(QStringLiteral("a.mp3"));
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 60000);
    // Room for the next song, so asking for room cannot wait for ever.
    QCOMPARE(songSlots.limit(), 1);
    QVERIFY(songSlots.hasRoom());
    start(QStringLiteral("b.mp3"));
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 60000);
    QCOMPARE(results, (QList<SongEnd>{SongEnd::Saved, SongEnd::Saved}));
    QCOMPARE(TestFiles::readFile(m_dir->filePath(QStringLiteral("b.mp3"))),
             QByteArray("/mp3/b.mp3"));
    // Two requests for a.mp3, the 429 and its retry, and one for b.mp3.
    QCOMPARE(asked, 3);
}

// Some file systems (ramfs, some network ones) report no size and no free
// space: the disk's margin cannot be told there, and songs are saved all the same.
void TestSongDownload::savedOnADiskOfNoSize()
{
    SongDisk disk;
    // Where such a disk cannot be made the test is skipped with the reason, not failed.
    if (!disk.make(false))
        QSKIP(qPrintable(disk.problem));
    const QByteArray song = songBytes(300000, 3);
    m_server->route(QStringLiteral("/mp3/a.mp3"),
                    [&](const Request &) { return Response::bytes(song); });
    // The margin has to be in force, or saving the song here would prove nothing about a disk of
    // unknown size.
    QVERIFY(m_transport.diskMarginBytes > 0 && m_transport.diskMarginPercent > 0);
    const QString path = disk.path + QStringLiteral("/a.mp3");
    SongDownload download(m_transport, url(QStringLiteral("/mp3/a.mp3")), path);
    QSignalSpy finished(&download, &SongDownload::finished);
    download.start();
    QVERIFY(finished.count() == 1 || finished.wait(60000));
    QCOMPARE(download.result(), SongDownload::Result::Saved);
    QCOMPARE(TestFiles::readFile(path), song);
}

void TestSongDownload::percentsAndBytesAsTheFile_data()
{
    QTest::addColumn<int>("cutAt"); // the first answer ends there; 0: none does
    QTest::addColumn<bool>("validators"); // so a cut try's rest may be asked for
    QTest::addColumn<int>("dripRate"); // bytes a second of the last answer; 0: at once
    QTest::addColumn<bool>("announced"); // its length in the head
    QTest::addColumn<qint64>("counted"); // bytes the song says arrived

    // Pieces of 10 KB every 20 ms, far below what one read takes.
    QTest::newRow("small pieces") << 0 << true << 500000 << true << qint64(songSize);
    QTest::newRow("at once") << 0 << true << 0 << true << qint64(songSize);
    QTest::newRow("no length: no percents") << 0 << false << 500000 << false << qint64(songSize);
    // The rest of the same body: every byte arrives once.
    QTest::newRow("cut, then the rest in small pieces")
        << cutSize << true << 500000 << true << qint64(songSize);
    // A retry that starts over counts its bytes again.
    QTest::newRow("cut, then all again in small pieces")
        << cutSize << false << 500000 << true << qint64(cutSize + songSize);
}

// However the body comes, in many small pieces or at once, whole or cut and
// retried: the song's percents rise to exactly 100 and the bytes it reports
// add up to what arrived, which for one whole answer is the file's size.
void TestSongDownload::percentsAndBytesAsTheFile()
{
    QFETCH(int, cutAt);
    QFETCH(bool, validators);
    QFETCH(int, dripRate);
    QFETCH(bool, announced);
    QFETCH(qint64, counted);

    const QByteArray song = songBytes(songSize, 9);
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        Response answer = Response::bytes(song);
        answer.validators = validators;
        answer.announceLength = announced;
        Fault fault;
        // The request being answered is already counted, so 1 means the first try. Only that one
        // is reset; the retry falls through to the drip rate.
        if (cutAt > 0 && m_server->requestCount(QStringLiteral("/mp3/a.mp3")) == 1) {
            fault.kind = Fault::Reset;
            fault.afterBytes = cutAt;
        } else if (dripRate > 0) {
            fault.kind = Fault::Drip;
            fault.bytesPerSecond = dripRate;
        }
        return answer.withFault(fault);
    });
    const QString path = m_dir->filePath(QStringLiteral("a.mp3"));
    SongDownload download(m_transport, url(QStringLiteral("/mp3/a.mp3")), path);
    // Begins with one empty list for the first try, so last() is valid before any percent has
    // come.
    QList<QList<int>> percents{{}}; // of each try
    qint64 arrived = 0;
    connect(&download, &SongDownload::progress, this,
            [&](int percent) { percents.last() << percent; });
    connect(&download, &SongDownload::bytesArrived, this, [&](qint64 count) { arrived += count; });
    // Each retry opens a new list, since percents may fall back between tries but not within one.
    // With 100000 of 300000 bytes held, 100000 * 100 / 300000 is 33, so a resumed try has to begin
    // above 33.
    connect(&download, &SongDownload::retrying, this, [&] { percents.append(QList<int>()); });
    QSignalSpy finished(&download, &SongDownload::finished);
    download.start();
    QVERIFY(finished.count() == 1 || finished.wait(30000));

    QCOMPARE(download.result(), SongDownload::Result::Saved);
    QCOMPARE(TestFiles::readFile(path), song);
    QCOMPARE(percents.size(), cutAt > 0 ? 2 : 1);
    // Resumed, the cut song counts 100000 + 200000 = 300000 bytes; started over, it counts 100000
    // + 300000 = 400000.
    QCOMPARE(arrived, counted);
    // Without a length there is nothing to take a percent of: the one list must stay empty, and
    // the checks below, which need entries, are left out.
    if (!announced) {
        QCOMPARE(percents, QList<QList<int>>{{}});
        return;
    }
    for (const QList<int> &ofTry : std::as_const(percents)) {
        // Strictly rising, so the same percent reported twice in one try fails as well, however
        // small the pieces are.
        for (qsizetype i = 1; i < ofTry.size(); ++i)
            QVERIFY2(ofTry.at(i) > ofTry.at(i - 1), qPrintable(QDebug::toString(percents)));
    }
    // Has to come before the next line, because last() may not be called on an empty list.
    QVERIFY(!percents.last().isEmpty());
    QCOMPARE(percents.last().last(), 100);
    // The rest of a cut try counts from what the part file holds.
    if (cutAt > 0 && validators)
        QVERIFY2(percents.last().first() > cutAt * 100 / songSize,
                 qPrintable(QDebug::toString(percents)));
}

// The downloads need an event loop but no windows, so a core application is enough.
QTEST_GUILESS_MAIN(TestSongDownload)
#include "tst_songdownload.moc"
