/*
 * Drives downloadAlbumSong() and downloadLikedSong() against a fake HTTP server on a loopback
 * address and checks what ends up on disk, on the wire and in the window. Before every test row
 * init() builds a new temporary folder, server, network manager and Transport, and cleanup() takes
 * them down again. A test sets up a route, adjusts m_transport if it needs to, and runs a download
 * through context(). It then compares the saved bytes, the folder's entries, the recorded requests
 * and the texts that RecordingWindow kept. ServedSong plays a server that honours validators and
 * ranges, while Fault cuts, stalls or slows an answer to provoke retries.
 */
#include "common/folders.h"
#include "common/shutdown.h"
#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/origin.h"
#include "songs/songfile.h"
#include "xattrprobe.h"

#include "fakeservice.h"
#include "support/fakewindow.h"
#include "support/filesnapshot.h"
#include "support/songwait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Service;
using namespace Songs;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;
using TestSupport::downloadAlbumSong;
using TestSupport::downloadLikedSong;

namespace {

// Keeps every text a progress line was given, in order.
class RecordingWindow : public FakeWindow
{
public:
    // Grows with each append and replace, so a text that was soon overwritten can still be
    // checked. The lines of FakeWindow show only the state left at the end.
    QStringList lineHistory;

    int appendLine(const QString &text) override
    {
        // Recorded before the base class takes over. The key it returns must be passed on
        // unchanged, since replaceLine() finds the line by it.
        lineHistory << text;
        return FakeWindow::appendLine(text);
    }
    void replaceLine(int key, const QString &text) override
    {
        lineHistory << text;
        FakeWindow::replaceLine(key, text);
    }
};

// Makes a body whose bytes depend on their position, so a piece joined at the wrong offset shows
// up in a comparison. The term i / 251 shifts the pattern by one every 251 bytes; without it the
// bytes would repeat every 256. Byte 1 is 7 and byte 251 is (1757 + 1) & 0xff = 222. A shorter
// result is a prefix of a longer one, so two such songs differ only in length.
QByteArray songBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// True only if the file opened and all bytes were accepted. WriteOnly empties a file that is
// already there.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Lists everything in the folder in name order. Hidden and System are included so that a temporary
// file left behind, dotted name or not, makes the comparison fail.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Tells a replaced file from an untouched one: a new file moved over the old name brings its own
// inode, while a change in place keeps it. Gives 0 if the file can't be examined.
ino_t inode(const QString &path)
{
    struct stat entry;
    return ::stat(QFile::encodeName(path).constData(), &entry) == 0 ? entry.st_ino : 0;
}

// Permission bits alone: the mask 07777 drops the file type that st_mode also carries. Gives 0 if
// the file can't be examined.
mode_t fileMode(const QString &path)
{
    struct stat entry;
    return ::stat(QFile::encodeName(path).constData(), &entry) == 0 ? entry.st_mode & 07777 : 0;
}

// A song as a server that keeps validators and takes ranges serves it.
struct ServedSong
{
    QByteArray body;
    // Initialisers like ServedSong{body, etag} rely on the order of these fields, and what they
    // leave out keeps the default. A test may clear the etag or change it between requests,
    // because its route refers to the object itself.
    QByteArray etag = "\"v1\"";
    QByteArray lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    bool honour = true; // false: every answer is a 200 in full

    // Decides as an HTTP server would: first whether the client's copy is still good (304), then
    // whether only the rest is wanted (206), and otherwise sends the whole song (200).
    Response answer(const Request &request) const
    {
        if (honour) {
            const QByteArray ifNoneMatch = request.headers.value("if-none-match");
            const QByteArray ifModifiedSince = request.headers.value("if-modified-since");
            // If-None-Match outranks If-Modified-Since: the date is looked at only when no entity
            // tag was sent. A client sending "v1" after the song became "v2" gets the new song
            // even if the date still matches.
            const bool unchanged = !ifNoneMatch.isEmpty()
                ? ifNoneMatch == etag
                : !ifModifiedSince.isEmpty() && ifModifiedSince == lastModified;
            if (unchanged)
                return withValidators(Response::bytes(QByteArray()), 304);
            const QByteArray range = request.headers.value("range");
            const QByteArray ifRange = request.headers.value("if-range");
            // Without If-Range the range is honoured as it is. With it, the value must equal the
            // current ETag or date; otherwise the song has changed and goes out whole.
            const bool sameSong = ifRange.isEmpty() || (!etag.isEmpty() && ifRange == etag)
                || ifRange == lastModified;
            // Only the open form "bytes=N-" is understood. For "bytes=70000-", which is 12
            // characters long, mid(6, 5) yields "70000".
            if (range.startsWith("bytes=") && range.endsWith('-') && sameSong) {
                const qint64 from = range.mid(6, range.size() - 7).toLongLong();
                // An offset of 0, one at or past the end, or text that is no number (read as 0)
                // falls through to the full 200 answer.
                if (from > 0 && from < body.size())
                    return partial(from);
            }
        }
        return withValidators(Response::bytes(body), 200);
    }

    // Sends the song from the given offset to its end. For 70000 in a song of 200000 bytes the
    // header reads "bytes 70000-199999/200000": the last position is inclusive, hence size - 1.
    // Tests also call it directly to answer with an offset that wasn't asked for.
    Response partial(qint64 from) const
    {
        Response response = withValidators(Response::bytes(body.mid(from)), 206);
        response.setHeader("Content-Range",
                           "bytes " + QByteArray::number(from) + '-'
                               + QByteArray::number(body.size() - 1) + '/'
                               + QByteArray::number(body.size()));
        return response;
    }

    // Takes the response by value, changes that copy and returns it. An empty validator is left
    // out altogether, which is how a test serves a song known by its date only.
    Response withValidators(Response response, int status) const
    {
        // This song keeps its own validators, not the fake server's.
        response.validators = false;
        response.status = status;
        if (!etag.isEmpty())
            response.setHeader("ETag", etag);
        if (!lastModified.isEmpty())
            response.setHeader("Last-Modified", lastModified);
        return response;
    }
};

// Watches one file for being opened or read; opened() tells whether it was since.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
    {
        // Non-blocking, so that opened() comes back at once when nothing happened instead of
        // waiting for an event.
        m_fd = inotify_init1(IN_NONBLOCK);
        if (m_fd >= 0)
            m_watch
                = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Check this before relying on opened(): with no working watch the read fails as well, and
    // that would look the same as a file nobody touched.
    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    // Reads the pending events and thereby takes them off the queue, so a second call reports only
    // what came after the first. With no event the read returns -1 and the answer is false.
    bool opened() const
    {
        char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

} // namespace

// Qt Test runs one object through all tests, so the members outlive a single test and have to be
// rebuilt in init(). A slot ending in _data fills the table for the slot of the same name, which
// then runs once for each row.
class TestSongFile : public QObject
{
    Q_OBJECT

private slots:
    // Called by Qt Test before and after every row, not just once for each test function.
    void init();
    void cleanup();

    void newSongSavedByteForByte_data();
    void newSongSavedByteForByte();
    void completedTransferReplacesOldFile();
    void emptyBodySavedAsEmptyFile();
    void failureLeavesOldFileAlone_data();
    void failureLeavesOldFileAlone();
    void refusedAddresses_data();
    void refusedAddresses();
    void serverErrorThenSuccess();
    void readOnlyFileStays();
    void shutdownStopsTheTransfer();
    void albumProgressInStatus();
    void likedSongLinesAndStatus_data();
    void likedSongLinesAndStatus();
    void likedSongRetryAndProgressLines();
    void cutSongRetryTextsSayRetry_data();
    void cutSongRetryTextsSayRetry();
    void rerunAsksOnlyForWhatChanged_data();
    void rerunAsksOnlyForWhatChanged();
    void cutTransferResumes_data();
    void cutTransferResumes();
    void newSongModeFollowsUmask_data();
    void newSongModeFollowsUmask();
    void diskMarginStopsTheSong();
    void slowTransferIsRetried();
    void speedFloorAtTheProgramsValue_data();
    void speedFloorAtTheProgramsValue();
    void redirectToAnotherHostCarriesNoCookie();
    void notModifiedSpeaksOnlyOfTheFileAsked_data();
    void notModifiedSpeaksOnlyOfTheFileAsked();
    void badRestIsNeverJoined_data();
    void badRestIsNeverJoined();
    void unusableValidatorsStayData_data();
    void unusableValidatorsStayData();

private:
    QString url(const char *path) const { return m_server->base() + QLatin1String(path); }
    // Built anew for each download, so changes a test makes to m_transport beforehand take effect.
    // Reset m_pass first when the next download should count as a separate pass.
    TestSupport::SongRun context()
    {
        return TestSupport::SongRun{m_transport, m_window, m_pass, m_dir->path()};
    }
    // The handler holds its own copy of the response and gives it to each request. A fault in it
    // therefore hits every try; a test that wants the retry to go differently sets its own route.
    void serve(const char *path, const Response &response)
    {
        m_server->route(QLatin1String(path), [response](const Request &) { return response; });
    }

    // Held by pointer so that init() can create them afresh for each row.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<Service::NetworkManager> m_manager;
    // Only borrows the manager, and in some tests a Shutdown that lives on the test's stack. It
    // must not be used after such a test has returned until init() has assigned a new one.
    Transport m_transport;
    RecordingWindow m_window;
    DownloadPass m_pass;
};

namespace {

// How the song, its file or the server differs at the second pass of
// rerunAsksOnlyForWhatChanged(). The rows store these values as int, which needs no metatype
// declaration.
enum Change { Unchanged, NewVersion, Truncated, OtherAddress, NoRecord, IgnoresConditionals };
// What the server answers to the first request for a range in cutTransferResumes(). Rest and
// RestByDate both get the normal 206; they differ in the validator the client has to send back.
enum RetryAnswer { Rest, RestByDate, WholeAgain, ChangedSong, WrongOffset, CutEveryTime };

} // namespace

void TestSongFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    // An address of its own within loopback. Cookies are kept by host and not by port, so the test
    // with a second server needs a different address there, not just another port.
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    // Assigning a default object drops the limits and the shutdown pointer that the test before
    // may have set.
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    // Short limits keep the failing rows quick. Two delays mean two retries, so a song that keeps
    // failing is tried three times in all; the counts of 3 in the tables rest on this.
    m_transport.inactivityTimeoutMs = 5000;
    m_transport.retryDelaysMs = {50, 50};
    m_window = RecordingWindow();
    m_pass = DownloadPass();
}

void TestSongFile::cleanup()
{
    // The manager goes first, while the server its connections lead to still exists.
    m_manager.reset();
    m_server.reset();
    m_dir.reset();
}

void TestSongFile::newSongSavedByteForByte_data()
{
    QTest::addColumn<QString>("albumTitle");
    QTest::addColumn<QString>("songTitle");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("savedAs");

    // The colon and the question mark are dropped from the file name. The next row has a dot and a
    // space in its title, and both must survive: ".mp3" is appended and doesn't replace ". 2".
    QTest::newRow("album folder") << QStringLiteral("晨光集") << QStringLiteral("晨光:序曲?")
                                  << QStringLiteral("http")
                                  << QStringLiteral("晨光集/晨光序曲.mp3");
    QTest::newRow("no album title") << QString() << QStringLiteral("Vol. 2")
                                    << QStringLiteral("http") << QStringLiteral("Vol. 2.mp3");
    QTest::newRow("upper-case scheme") << QStringLiteral("a") << QStringLiteral("b")
                                       << QStringLiteral("HTTP") << QStringLiteral("a/b.mp3");
}

void TestSongFile::newSongSavedByteForByte()
{
    QFETCH(QString, albumTitle);
    QFETCH(QString, songTitle);
    QFETCH(QString, scheme);
    QFETCH(QString, savedAs);

    const QByteArray song = songBytes(300000);
    serve("/mp3/a.mp3", Response::bytes(song));
    // A row without an album title needs no folder, as its song goes straight into the target
    // folder.
    if (!albumTitle.isEmpty())
        QVERIFY(QDir(m_dir->path()).mkdir(albumTitle));
    // Cuts the four letters "http" off the base address and puts the row's spelling in front, so
    // "HTTP" plus "://host:port" checks that the scheme is compared without regard to case.
    const QString address = scheme + m_server->base().mid(4) + QStringLiteral("/mp3/a.mp3");

    QVERIFY(downloadAlbumSong(context(), address, albumTitle, songTitle));
    QCOMPARE(TestFiles::readFile(m_dir->filePath(savedAs)), song);
    const QString folder = QFileInfo(m_dir->filePath(savedAs)).path();
    // The song must be the only entry, so a temporary file left beside it fails the test.
    QCOMPARE(entries(folder), QStringList{QFileInfo(savedAs).fileName()});
    // A download is a GET without a body, so it has no content type to declare.
    QVERIFY(m_server->requests().first().headers.value("content-type").isEmpty());
}

void TestSongFile::completedTransferReplacesOldFile()
{
    const QByteArray song = songBytes(5000);
    serve("/mp3/a.mp3", Response::bytes(song));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    // The old file is longer than the new song on purpose. Writing 5000 bytes over it without
    // cutting it would leave 15000 old bytes at the end.
    QVERIFY(writeFile(path, QByteArray(20000, 'o')));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(TestFiles::readFile(path), song);
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
}

// A complete answer of zero bytes counts as a success, not as a failed transfer, and it replaces
// the three bytes that were there.
void TestSongFile::emptyBodySavedAsEmptyFile()
{
    serve("/mp3/empty.mp3", Response::bytes(QByteArray()));
    const QString path = m_dir->filePath(QStringLiteral("静.mp3"));
    QVERIFY(writeFile(path, "old"));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/empty.mp3"), QString(), QStringLiteral("静")));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(QFileInfo(path).size(), 0);
}

// The tries column shows which failures are worth repeating: dropped, stalled or short transfers
// and 5xx answers are tried three times, while 403 and 404 are final after one request.
void TestSongFile::failureLeavesOldFileAlone_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("tries");

    QTest::newRow("reset mid-body") << 200 << int(Fault::Reset) << 3;
    QTest::newRow("stall past the time-out") << 200 << int(Fault::Stall) << 3;
    QTest::newRow("short body") << 200 << int(Fault::ShortBody) << 3;
    QTest::newRow("403") << 403 << int(Fault::None) << 1;
    QTest::newRow("404") << 404 << int(Fault::None) << 1;
    QTest::newRow("500") << 500 << int(Fault::None) << 3;
    QTest::newRow("503") << 503 << int(Fault::None) << 3;
}

void TestSongFile::failureLeavesOldFileAlone()
{
    QFETCH(int, status);
    QFETCH(int, fault);
    QFETCH(int, tries);

    // Three tries of 70000 bytes, resumed or not, never make the whole song.
    Response response = Response::bytes(songBytes(300000));
    response.status = status;
    // The fault travels through the table as an int and is turned back into its kind here.
    // withFault() changes the response in place, so its result needn't be kept.
    if (fault != Fault::None) {
        Fault f;
        f.kind = Fault::Kind(fault);
        f.afterBytes = 70000;
        response.withFault(f);
    }
    serve("/mp3/a.mp3", response);
    // Makes the stall row quick: three tries of 300 ms instead of three of 5 seconds. It has to be
    // set before context() is called.
    m_transport.inactivityTimeoutMs = 300;
    const QByteArray old = songBytes(1234);
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, old));

    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    // The old content is the start of the very song being served, so bytes written over it might
    // look the same; a partial song would still show by its length.
    QCOMPARE(TestFiles::readFile(path), old);
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    // Qt itself may send a request again when the connection drops, so a
    // connection fault counts at least our three tries.
    if (fault == Fault::None)
        QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), tries);
    else
        QVERIFY(m_server->requestCount(QStringLiteral("/mp3/a.mp3")) >= tries);
}

// QNetworkAccessManager can itself open file, data and qrc addresses, so they have to be refused
// by their scheme. The redirect row makes sure that an address named by the server is held to the
// same rule as the first one.
void TestSongFile::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("viaRedirect");

    QTest::newRow("empty") << QString() << false;
    QTest::newRow("file") << QStringLiteral("file://%1") << false;
    QTest::newRow("redirect to file") << QStringLiteral("file://%1") << true;
    QTest::newRow("data") << QStringLiteral("data:audio/mpeg;base64,SUQzBAAAAAAA") << false;
    QTest::newRow("qrc") << QStringLiteral("qrc:/song.mp3") << false;
    QTest::newRow("ftp to the fake host") << QStringLiteral("ftp://%2/mp3/a.mp3") << false;
    QTest::newRow("no scheme") << QStringLiteral("%2/mp3/a.mp3") << false;
}

void TestSongFile::refusedAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, viaRedirect);

    serve("/mp3/a.mp3", Response::bytes("song"));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString local = elsewhere.filePath(QStringLiteral("local.mp3"));
    QVERIFY(writeFile(local, "local song"));
    // Each address has at most one marker. arg() fills the lowest-numbered marker present, so a
    // single argument also replaces a lone %2.
    if (address.contains(QLatin1String("%1")))
        address = address.arg(local);
    else if (address.contains(QLatin1String("%2")))
        address = address.arg(m_server->hostPort());
    if (viaRedirect) {
        serve("/mp3/away.mp3", Response::redirect(address.toUtf8()));
        address = url("/mp3/away.mp3");
    }
    // Set up only after the local file was written; otherwise the test's own open would be
    // reported.
    const OpenWatch watch(local);
    QVERIFY(watch.isValid());

    QVERIFY(!downloadAlbumSong(context(), address, QString(), QStringLiteral("晨光")));
    QVERIFY(!downloadLikedSong(context(), address, QStringLiteral("晨光")));
    // Both downloads were refused without leaving anything, not even a folder for liked songs.
    QCOMPARE(entries(m_dir->path()), QStringList());
    // A refused address must not cause any request. In the redirect row the server is rightly
    // asked once for each download, because the bad address shows only in its answer.
    if (!viaRedirect)
        QVERIFY(m_server->requests().isEmpty());
    QCOMPARE(m_window.lines.last(), QStringLiteral("晨光... ... 下载失败"));
    // Not read, and not even opened.
    QVERIFY(!watch.opened());
}

void TestSongFile::serverErrorThenSuccess()
{
    const QByteArray song = songBytes(10000);
    int calls = 0;
    // Answers differently by call number, which serve() can't do. The counter is a local of the
    // test, captured by reference and compared afterwards.
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        ++calls;
        if (calls == 1)
            return Response::html("busy", 500);
        return Response::bytes(song);
    });

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(calls, 2);
    QCOMPARE(TestFiles::readFile(m_dir->filePath(QStringLiteral("晨光.mp3"))), song);
    // The failed try's page, "busy", must not be left in any file either.
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    // The retry shows on the status line before it goes out.
    QCOMPARE(m_window.statusHistory.value(0), QStringLiteral("正在下载曲目:  晨光... 重试 1"));
    QCOMPARE(m_window.status, QStringLiteral("正在下载曲目:  晨光... 重试 1 100%"));
    // Nothing of either try is left once the song is done, although no event
    // loop ran since: a pass runs inside one handler for its whole length.
    QCOMPARE(m_manager->findChildren<QNetworkReply *>().size(), 0);
}

// Replacing a file by renaming needs write permission on the folder only, so write protection on
// the song itself doesn't stop it by nature. The test demands that the protection is respected all
// the same.
void TestSongFile::readOnlyFileStays()
{
    serve("/mp3/a.mp3", Response::bytes(songBytes(5000)));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, "old song"));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(TestFiles::readFile(path), QByteArray("old song"));
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

void TestSongFile::shutdownStopsTheTransfer()
{
    Fault stall;
    stall.kind = Fault::Stall;
    stall.afterBytes = 1000;
    serve("/mp3/a.mp3", Response::bytes(songBytes(100000)).withFault(stall));
    // No inactivity limit: only the shutdown can end this transfer.
    m_transport.inactivityTimeoutMs = 0;
    Common::Shutdown shutdown;
    m_transport.shutdown = &shutdown;
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, "old song"));

    // Fires while downloadAlbumSong() is still running, which works because the call handles
    // events as it waits. By then the first 1000 bytes have had time to arrive.
    QTimer::singleShot(300, &shutdown, &Common::Shutdown::request);
    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    // A shutdown is not a failure to be retried: the count stays at one although two retries would
    // be allowed.
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 1);
    QCOMPARE(TestFiles::readFile(path), QByteArray("old song"));
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});

    // Once shut down, no transfer starts.
    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("另一首")));
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 1);
}

void TestSongFile::albumProgressInStatus()
{
    const qint64 size = 8 * 1024 * 1024;
    // Large enough to arrive in many pieces, so there is progress to show between the first byte
    // and the last.
    serve("/mp3/big.mp3", Response::generated(size));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/big.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("晨光.mp3"))).size(), size);

    static const QRegularExpression shape(QStringLiteral("^正在下载曲目:  晨光\\.\\.\\. (\\d+)%$"));
    QList<int> percents;
    for (const QString &text : std::as_const(m_window.statusHistory)) {
        const QRegularExpressionMatch match = shape.match(text);
        // Every status text must have exactly this shape, two spaces after the colon included. One
        // stray text fails the test, and the message shows it.
        QVERIFY2(match.hasMatch(), qPrintable(text));
        percents << match.captured(1).toInt();
    }
    QVERIFY(!percents.isEmpty());
    QVERIFY2(percents.first() < 100, "no progress was shown before the end");
    // Shown only when the number changes.
    for (int i = 1; i < percents.size(); ++i)
        QVERIFY(percents.at(i) > percents.at(i - 1));
    // Checking the last one is enough, as the loop has shown that the numbers strictly rise.
    QVERIFY(percents.last() <= 100);
}

// The status line shows the title as given, colon included, while the final line uses the form
// without it that also names the file. With an empty user name the status begins with the bare
// comma.
void TestSongFile::likedSongLinesAndStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("finalLine");
    QTest::addColumn<QString>("statusLine");

    QTest::newRow("saved") << 200 << QStringLiteral("小明") << true
                           << QStringLiteral("晨光序曲... ... 100%")
                           << QStringLiteral("小明,正在为您下载: 晨光:序曲, 还剩2首.");
    QTest::newRow("failed") << 404 << QStringLiteral("小明") << false
                            << QStringLiteral("晨光序曲... ... 下载失败")
                            << QStringLiteral("小明,正在为您下载: 晨光:序曲, 还剩2首.");
    QTest::newRow("no user name") << 200 << QString() << true
                                  << QStringLiteral("晨光序曲... ... 100%")
                                  << QStringLiteral(",正在为您下载: 晨光:序曲, 还剩2首.");
}

void TestSongFile::likedSongLinesAndStatus()
{
    QFETCH(int, status);
    QFETCH(QString, user);
    QFETCH(bool, saved);
    QFETCH(QString, finalLine);
    QFETCH(QString, statusLine);

    const QByteArray song = songBytes(40000);
    m_window.user = user;
    // Three songs are waiting, this one among them, so the status must say that 2 are left.
    m_window.albumIds = QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    m_window.appendLine(QStringLiteral("earlier line"));
    QStringList linesDuringTransfer;
    // Not a possible line number, so the comparison with 1 fails if the handler never ran.
    int selectedDuringTransfer = -2;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        linesDuringTransfer = m_window.lines;
        selectedDuringTransfer = m_window.selectedLine;
        // Another handler adds its own line while this song is on its way.
        m_window.appendLine(QStringLiteral("other handler"));
        Response r = Response::bytes(song);
        r.status = status;
        return r;
    });
    // mkdir() is given just the last part of the path, since it works relative to the temporary
    // folder.
    QVERIFY(QDir(m_dir->path()).mkdir(QFileInfo(Common::likedFolder(m_dir->path())).fileName()));

    QCOMPARE(downloadLikedSong(context(), url("/mp3/a.mp3"), QStringLiteral("晨光:序曲")), saved);

    QCOMPARE(linesDuringTransfer,
             (QStringList{QStringLiteral("earlier line"),
                          QStringLiteral("DownLoading: 晨光:序曲... ...")}));
    // The new line, second after "earlier line", is the selected one while the song loads.
    QCOMPARE(selectedDuringTransfer, 1);
    QCOMPARE(m_window.statusHistory.first(), statusLine);
    QCOMPARE(
        m_window.lines,
        (QStringList{QStringLiteral("earlier line"), finalLine, QStringLiteral("other handler")}));

    const QString path = Common::likedFolder(m_dir->path()) + QStringLiteral("/晨光序曲.mp3");
    QCOMPARE(QFileInfo(path).isFile(), saved);
    if (saved)
        QCOMPARE(TestFiles::readFile(path), song);
    // After a failure the folder must be empty, with no partial file left in it.
    QCOMPARE(entries(Common::likedFolder(m_dir->path())).size(), saved ? 1 : 0);
}

void TestSongFile::likedSongRetryAndProgressLines()
{
    const qint64 size = 8 * 1024 * 1024;
    int calls = 0;
    QStringList linesAtRetry;
    m_server->route(QStringLiteral("/mp3/big.mp3"), [&](const Request &) {
        if (++calls == 1)
            return Response::html("busy", 502);
        // Taken as the second request arrives, which shows that the retry text is on the line
        // before the retry is sent.
        linesAtRetry = m_window.lines;
        return Response::generated(size);
    });
    m_window.albumIds = QStringList{QStringLiteral("1")};
    QVERIFY(QDir(m_dir->path()).mkdir(QFileInfo(Common::likedFolder(m_dir->path())).fileName()));

    QVERIFY(downloadLikedSong(context(), url("/mp3/big.mp3"), QStringLiteral("晨光")));
    QCOMPARE(calls, 2);
    // The only waiting song is this one, so none are left: 1 - 1 = 0.
    QCOMPARE(m_window.statusHistory.first(), QStringLiteral(",正在为您下载: 晨光, 还剩0首."));
    QCOMPARE(linesAtRetry, QStringList{QStringLiteral("DownLoading: 晨光... ... 重试 1")});

    const QStringList &history = m_window.lineHistory;
    // At least the start, the retry and the final text. This also guards first() and last() below
    // against an empty list.
    QVERIFY(history.size() >= 3);
    QCOMPARE(history.first(), QStringLiteral("DownLoading: 晨光... ..."));
    QCOMPARE(history.last(), QStringLiteral("晨光... ... 100%"));
    static const QRegularExpression progress(
        QStringLiteral("^DownLoading: 晨光\\.\\.\\. \\.\\.\\. 重试 1 (\\d+)%$"));
    // A percentage below 100 has to appear together with the retry mark, so the progress texts of
    // the second try must not drop it.
    bool partial = false;
    for (const QString &text : history) {
        const QRegularExpressionMatch match = progress.match(text);
        if (match.hasMatch() && match.captured(1).toInt() < 100)
            partial = true;
    }
    QVERIFY2(partial, qPrintable(history.join(QLatin1Char('\n'))));
    QCOMPARE(QFileInfo(Common::likedFolder(m_dir->path()) + QStringLiteral("/晨光.mp3")).size(),
             size);
}

void TestSongFile::cutSongRetryTextsSayRetry_data()
{
    QTest::addColumn<bool>("liked");
    QTest::newRow("album status line") << false;
    QTest::newRow("liked progress line") << true;
}

void TestSongFile::cutSongRetryTextsSayRetry()
{
    // The same cut song goes through both kinds of display: the album's status line and the liked
    // song's own line in the list.
    QFETCH(bool, liked);
    const QByteArray song = songBytes(300);
    int calls = 0;
    m_server->route(QStringLiteral("/mp3/drip.mp3"), [&](const Request &) {
        Fault fault;
        if (++calls == 1) {
            // The first answer ends after 120 of 300 bytes, so that try has progress to show
            // before the retry is announced.
            fault.kind = Fault::ShortBody;
            fault.afterBytes = 120;
        } else {
            // Slow enough for many progress texts while the retry runs.
            fault.kind = Fault::Drip;
            fault.delayMs = 2;
        }
        return Response::bytes(song).withFault(fault);
    });

    QStringList history;
    QString retryText;
    QString progressShape;
    if (liked) {
        m_window.albumIds = QStringList{QStringLiteral("1")};
        QVERIFY(
            QDir(m_dir->path()).mkdir(QFileInfo(Common::likedFolder(m_dir->path())).fileName()));
        QVERIFY(downloadLikedSong(context(), url("/mp3/drip.mp3"), QStringLiteral("滴水")));
        history = m_window.lineHistory;
        // The closing text has another shape than the progress texts, so it is taken off before
        // the loop below checks the rest.
        QCOMPARE(history.takeLast(), QStringLiteral("滴水... ... 100%"));
        retryText = QStringLiteral("DownLoading: 滴水... ... 重试 1");
    } else {
        QVERIFY(
            downloadAlbumSong(context(), url("/mp3/drip.mp3"), QString(), QStringLiteral("滴水")));
        history = m_window.statusHistory;
        retryText = QStringLiteral("正在下载曲目:  滴水... 重试 1");
    }
    QCOMPARE(calls, 2);

    const qsizetype retryAt = history.indexOf(retryText);
    // Must be above zero: -1 means the text never came, and 0 would mean that nothing was shown
    // during the first try.
    QVERIFY2(retryAt > 0, qPrintable(history.join(QLatin1Char('\n'))));
    const QRegularExpression during(QLatin1Char('^') + QRegularExpression::escape(retryText)
                                    + QStringLiteral(" (\\d+)%$"));
    QList<int> percents;
    for (qsizetype i = retryAt + 1; i < history.size(); ++i) {
        const QRegularExpressionMatch match = during.match(history.at(i));
        // From the retry on, each text must carry the retry mark and a percentage, with nothing in
        // between that lacks them.
        QVERIFY2(match.hasMatch(), qPrintable(history.at(i)));
        percents << match.captured(1).toInt();
    }
    QVERIFY(!percents.isEmpty());
    QVERIFY(percents.first() < 100);
    QCOMPARE(percents.last(), 100);
}

// A conditional request is expected only when the file still matches its record. In the row with
// another address, replaced means that a song was saved and not that the first file was
// overwritten.
void TestSongFile::rerunAsksOnlyForWhatChanged_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("conditional"); // the second pass asks If-None-Match
    QTest::addColumn<bool>("replaced");

    QTest::newRow("liked: unchanged") << true << int(Unchanged) << true << false;
    QTest::newRow("album: unchanged") << false << int(Unchanged) << true << false;
    QTest::newRow("liked: new version") << true << int(NewVersion) << true << true;
    QTest::newRow("album: new version") << false << int(NewVersion) << true << true;
    QTest::newRow("truncated local file") << true << int(Truncated) << false << true;
    QTest::newRow("file from another address") << true << int(OtherAddress) << false << true;
    QTest::newRow("file with no record") << true << int(NoRecord) << false << true;
    QTest::newRow("server ignores conditionals")
        << true << int(IgnoresConditionals) << true << true;
}

void TestSongFile::rerunAsksOnlyForWhatChanged()
{
    QFETCH(bool, liked);
    QFETCH(int, change);
    QFETCH(bool, conditional);
    QFETCH(bool, replaced);

    const QString folder = liked ? Common::likedFolder(m_dir->path()) : m_dir->path();
    QVERIFY(QDir().mkpath(folder));
    if (change != NoRecord && !TestSupport::keepsAttributes(folder))
        QSKIP("this file system keeps no extended attributes, so no song has a record");

    ServedSong a{songBytes(50000)};
    ServedSong b{songBytes(60000), "\"b1\""};
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &r) { return a.answer(r); });
    m_server->route(QStringLiteral("/mp3/b.mp3"), [&](const Request &r) { return b.answer(r); });
    // Each run gets a new DownloadPass, so the second download doesn't count as part of the first
    // pass.
    const auto run = [&](const char *path) {
        m_pass = DownloadPass();
        return liked ? downloadLikedSong(context(), url(path), QStringLiteral("晨光"))
                     : downloadAlbumSong(context(), url(path), QString(), QStringLiteral("晨光"));
    };
    const QString file = folder + QStringLiteral("/晨光.mp3");

    if (change == NoRecord) {
        // The bytes are the right ones, but nothing says where they came from. The song is
        // therefore fetched in full and the file replaced, under the same name and without a
        // number added.
        QVERIFY(writeFile(file, a.body));
    } else {
        QVERIFY(run("/mp3/a.mp3"));
        QCOMPARE(TestFiles::readFile(file), a.body);
        // The file carries the server's time, as curl -R leaves it.
        QCOMPARE(QFileInfo(file).lastModified().toUTC(),
                 QDateTime(QDate(2026, 10, 21), QTime(7, 28), Qt::UTC));
    }
    // A time of our own, so a file written again would show.
    const QDateTime touched(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    {
        QFile f(file);
        // setFileTime() needs an open file, and ReadWrite opens it without emptying it as
        // WriteOnly would.
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(touched, QFileDevice::FileModificationTime));
    }
    // Taken before the file is altered below. resize() works in place and keeps the inode, so a
    // later difference can only come from the download.
    const ino_t before = inode(file);

    QByteArray expected = a.body;
    const char *secondPath = "/mp3/a.mp3";
    QString secondFile = file;
    switch (change) {
    case NewVersion:
        // The route refers to a, so the server gives out the new version from now on. The client
        // still asks with "v1" and gets a 200.
        a.body = songBytes(45000) + "new";
        a.etag = "\"v2\"";
        expected = a.body;
        break;
    case Truncated:
        // 1000 bytes no longer fit the 50000 that were saved, so the file can't stand for the song
        // and no condition may be sent: a 304 would leave it short.
        QVERIFY(QFile::resize(file, 1000));
        break;
    case OtherAddress:
        // Another song of the same title never takes this song's file.
        secondPath = "/mp3/b.mp3";
        secondFile = folder + QStringLiteral("/晨光 (2).mp3");
        expected = b.body;
        break;
    case IgnoresConditionals:
        // The request still carries If-None-Match, but the answer is a 200 with the same bytes.
        // The file is then replaced although its content doesn't change.
        a.honour = false;
        break;
    default:
        break;
    }
    // Forgets the first pass, so the counts and texts below belong to the second alone.
    m_server->clearRequests();
    m_window = RecordingWindow();

    QVERIFY(run(secondPath));

    // One request is enough in every row: there is no extra probe before a song is fetched or
    // found unchanged.
    QCOMPARE(m_server->requests().size(), 1);
    const Request request = m_server->requests().first();
    QCOMPARE(request.headers.contains("if-none-match"), conditional);
    if (conditional)
        QCOMPARE(request.headers.value("if-none-match"), QByteArray("\"v1\""));
    QCOMPARE(TestFiles::readFile(secondFile), expected);
    if (secondFile != file) {
        QCOMPARE(TestFiles::readFile(file), a.body);
        // The first song keeps both its bytes and its inode, so it was neither rewritten nor
        // renamed away.
        QCOMPARE(inode(file), before);
        QCOMPARE(entries(folder),
                 (QStringList{QStringLiteral("晨光 (2).mp3"), QStringLiteral("晨光.mp3")}));
    } else if (replaced) {
        QCOMPARE(entries(folder), QStringList{QStringLiteral("晨光.mp3")});
        // A different inode shows that a new file took the name and the old one was not written
        // over in place.
        QVERIFY(inode(file) != before);
    } else {
        QCOMPARE(entries(folder), QStringList{QStringLiteral("晨光.mp3")});
        QCOMPARE(inode(file), before);
        // After a 304 even the time set above stays, so the file was not written to.
        QCOMPARE(QFileInfo(file).lastModified().toUTC(), touched);
    }
    if (liked)
        QCOMPARE(m_window.lines.last(),
                 replaced ? QStringLiteral("晨光... ... 100%")
                          : QStringLiteral("晨光... ... 已是最新"));
}

// A 206 with the right rest, or a 200 with a whole song, must lead to a complete file. Without an
// ETag the client has to fall back on Last-Modified in If-Range.
void TestSongFile::cutTransferResumes_data()
{
    QTest::addColumn<int>("retryAnswer");
    QTest::addColumn<QByteArray>("ifRange"); // what the first retry must send
    QTest::addColumn<bool>("saved");

    QTest::newRow("206 with the rest") << int(Rest) << QByteArray("\"v1\"") << true;
    QTest::newRow("206, the song known by its date only")
        << int(RestByDate) << QByteArray("Wed, 21 Oct 2026 07:28:00 GMT") << true;
    QTest::newRow("200: the server ignores ranges")
        << int(WholeAgain) << QByteArray("\"v1\"") << true;
    QTest::newRow("200: the song changed meanwhile")
        << int(ChangedSong) << QByteArray("\"v1\"") << true;
    QTest::newRow("206 at the wrong offset") << int(WrongOffset) << QByteArray("\"v1\"") << true;
    QTest::newRow("cut on every try") << int(CutEveryTime) << QByteArray("\"v1\"") << false;
}

void TestSongFile::cutTransferResumes()
{
    QFETCH(int, retryAnswer);
    QFETCH(QByteArray, ifRange);
    QFETCH(bool, saved);

    const qint64 cutAt = 70000;
    ServedSong song{songBytes(200000)};
    if (retryAnswer == RestByDate)
        song.etag.clear();
    // Its first 150000 bytes equal those of the old song. Only the length and the tail tell them
    // apart, so the test needs the exact bytes to notice a mixture.
    ServedSong changed{songBytes(150000) + "changed", "\"v2\""};
    // Qt itself may send a request again when a connection drops; only our
    // own retries ask for a range.
    QList<QByteArray> ranges;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &r) {
        const QByteArray range = r.headers.value("range");
        // Keeps a range only when it differs from the last one kept. With an empty list value(-1)
        // yields an empty array, so the first range is always added.
        if (!range.isEmpty() && ranges.value(ranges.size() - 1) != range)
            ranges << range;
        Fault cut;
        cut.kind = Fault::ShortBody;
        if (ranges.isEmpty() || retryAnswer == CutEveryTime) {
            // Without a range the cut comes after 70000 bytes, with one after 35000. In the row
            // that is cut every time the tries reach 70000, 105000 and 140000 of 200000 bytes, so
            // the song is never complete.
            cut.afterBytes = range.isEmpty() ? cutAt : cutAt / 2;
            return song.answer(r).withFault(cut);
        }
        // Only the first range asked for gets the row's special answer. Requests without a range,
        // and later ranges, are served normally.
        if (ranges.size() == 1 && !range.isEmpty()) {
            // A 400 is not retried, so a wrong If-Range ends the download and the row fails at
            // once.
            if (r.headers.value("if-range") != ifRange)
                return Response::html("unexpected If-Range", 400);
            switch (retryAnswer) {
            case WholeAgain: {
                // A copy that ignores ranges, so the song itself still honours them for later
                // requests.
                ServedSong ignoring = song;
                ignoring.honour = false;
                return ignoring.answer(r);
            }
            case ChangedSong:
                // The If-Range value "v1" doesn't match "v2", so answer() sends the changed song
                // whole. What the first try brought must then be thrown away.
                return changed.answer(r);
            case WrongOffset:
                // Starts at 69000 although 70000 was asked for. Appending it would put 1000 bytes
                // into the file twice.
                return song.partial(cutAt - 1000);
            default:
                break;
            }
        }
        return song.answer(r);
    });
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    const QByteArray old = songBytes(1234);
    QVERIFY(writeFile(path, old));

    QCOMPARE(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")),
             saved);

    QVERIFY(!ranges.isEmpty());
    QCOMPARE(ranges.first(), QByteArray("bytes=70000-"));
    // A failed row must leave the old file, and the row with a changed song must save the new
    // version without a byte of the old one.
    const QByteArray expected = !saved ? old
        : retryAnswer == ChangedSong   ? changed.body
                                       : song.body;
    QCOMPARE(TestFiles::readFile(path), expected);
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    // Each retry goes on from what the tries before it brought.
    if (retryAnswer == CutEveryTime)
        QCOMPARE(ranges, (QList<QByteArray>{"bytes=70000-", "bytes=105000-"}));
}

// A new song gets 0666 without the bits of the mask: 0666 & ~022 is 0644 and 0666 & ~077 is 0600.
// A replaced song keeps the mode its file had, whatever the mask is.
void TestSongFile::newSongModeFollowsUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("oldMode"); // -1: no file there before
    QTest::addColumn<int>("mode");

    QTest::newRow("umask 022") << 022 << -1 << 0644;
    QTest::newRow("umask 077") << 077 << -1 << 0600;
    QTest::newRow("umask 002") << 002 << -1 << 0664;
    QTest::newRow("replaced song keeps 0644 under umask 077") << 077 << 0644 << 0644;
    QTest::newRow("replaced song keeps 0660 under umask 022") << 022 << 0660 << 0660;
}

void TestSongFile::newSongModeFollowsUmask()
{
    QFETCH(int, mask);
    QFETCH(int, oldMode);
    QFETCH(int, mode);

    serve("/mp3/a.mp3", Response::bytes(songBytes(5000)));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    if (oldMode >= 0) {
        QVERIFY(writeFile(path, "old"));
        // chmod() is not subject to the umask, so the old file has exactly the mode of the row.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)), 0);
    }
    // The umask belongs to the whole process. It is put back before the first check, because a
    // failing QVERIFY returns from the function and would leave it set for the tests that follow.
    const mode_t saved = umask(mode_t(mask));
    const bool ok
        = downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光"));
    umask(saved);

    QVERIFY(ok);
    QCOMPARE(TestFiles::readFile(path), songBytes(5000));
    QCOMPARE(int(fileMode(path)), mode);
}

void TestSongFile::diskMarginStopsTheSong()
{
    serve("/mp3/a.mp3", Response::bytes(songBytes(5000)));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, "old song"));
    // A margin as large as the disk: no disk has that much free.
    m_transport.diskMarginBytes = qint64(1) << 60;
    m_transport.diskMarginPercent = 100;

    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(TestFiles::readFile(path), QByteArray("old song"));
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    // Failed as a full disk fails: not asked for, not retried.
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 0);
}

// After 2000 bytes nothing more arrives. The floor of 1024 bytes per second asks for about 512
// bytes in a window of 500 ms, so the silent connection is given up and the song tried again.
void TestSongFile::slowTransferIsRetried()
{
    const QByteArray song = songBytes(100000);
    int calls = 0;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        if (++calls > 1)
            return Response::bytes(song);
        Fault stall;
        stall.kind = Fault::Stall;
        stall.afterBytes = 2000;
        return Response::bytes(song).withFault(stall);
    });
    // Only the speed floor can end the first try; the shutdown ends the test
    // should it not.
    m_transport.inactivityTimeoutMs = 0;
    m_transport.speedFloorBytesPerSecond = 1024;
    m_transport.speedFloorWindowMs = 500;
    Common::Shutdown shutdown;
    m_transport.shutdown = &shutdown;
    QTimer::singleShot(20000, &shutdown, &Common::Shutdown::request);
    QVERIFY(QDir().mkpath(Common::likedFolder(m_dir->path())));

    QVERIFY(downloadLikedSong(context(), url("/mp3/a.mp3"), QStringLiteral("晨光")));
    QCOMPARE(calls, 2);
    QVERIFY(m_window.lineHistory.contains(QStringLiteral("DownLoading: 晨光... ... 重试 1")));
    QCOMPARE(TestFiles::readFile(Common::likedFolder(m_dir->path()) + QStringLiteral("/晨光.mp3")),
             song);
}

// The rows lie on either side of the floor of 1024 bytes per second. At 300 the 5000 bytes would
// take almost 17 seconds, at 2000 they take about 2.5.
void TestSongFile::speedFloorAtTheProgramsValue_data()
{
    QTest::addColumn<int>("bytesPerSecond");
    QTest::addColumn<bool>("saved");

    QTest::newRow("300 B/s fails") << 300 << false;
    QTest::newRow("2 KB/s gets through") << 2000 << true;
}

void TestSongFile::speedFloorAtTheProgramsValue()
{
    QFETCH(int, bytesPerSecond);
    QFETCH(bool, saved);

    const QByteArray song = songBytes(5000);
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        Fault drip;
        drip.kind = Fault::Drip;
        drip.bytesPerSecond = bytesPerSecond;
        return Response::bytes(song).withFault(drip);
    });
    // The floor as the program has it, over a shorter window.
    QCOMPARE(m_transport.speedFloorBytesPerSecond, 1024);
    m_transport.speedFloorWindowMs = 1000;
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));

    QCOMPARE(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")),
             saved);
    QCOMPARE(QFileInfo(path).exists(), saved);
    if (saved)
        QCOMPARE(TestFiles::readFile(path), song);
    QCOMPARE(entries(m_dir->path()).size(), saved ? 1 : 0);
    // Each try that stayed under the floor was given up and tried again.
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), saved ? 1 : 3);
}

void TestSongFile::redirectToAnotherHostCarriesNoCookie()
{
    FakeService::Server cdn;
    QVERIFY(cdn.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    const QByteArray song = songBytes(20000);
    cdn.route(QStringLiteral("/cdn/a.mp3"), [&](const Request &) { return Response::bytes(song); });
    serve("/mp3/a.mp3", Response::redirect((cdn.base() + QStringLiteral("/cdn/a.mp3")).toUtf8()));
    // A host-only cookie of the radio host, as its sign-in leaves it.
    QVERIFY(m_manager->cookieJar()->setCookiesFromUrl(
        {QNetworkCookie("sid", "secret")}, QUrl(m_server->base() + QStringLiteral("/"))));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(TestFiles::readFile(m_dir->filePath(QStringLiteral("晨光.mp3"))), song);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().cookies.value("sid"), QByteArray("secret"));
    QCOMPARE(cdn.requests().size(), 1);
    QVERIFY(cdn.requests().first().cookies.isEmpty());
    // Checks the raw header as well, so that a cookie the fake server couldn't parse would still
    // be noticed.
    QVERIFY(!cdn.requests().first().headers.contains("cookie"));
}

// A 304 says only that the song on the server is the one the client described. If the file or its
// record changed while the request was under way, that answer no longer covers it and the song
// must be fetched in full.
void TestSongFile::notModifiedSpeaksOnlyOfTheFileAsked_data()
{
    QTest::addColumn<QString>("meanwhile"); // what happens to the file during the request
    QTest::addColumn<bool>("fetchedAgain");

    QTest::newRow("nothing") << QString() << false;
    QTest::newRow("file removed") << QStringLiteral("remove") << true;
    QTest::newRow("file cut short") << QStringLiteral("truncate") << true;
    QTest::newRow("file grown") << QStringLiteral("append") << true;
    QTest::newRow("record removed") << QStringLiteral("unrecord") << true;
}

void TestSongFile::notModifiedSpeaksOnlyOfTheFileAsked()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, fetchedAgain);

    if (!TestSupport::keepsAttributes(m_dir->path()))
        QSKIP("this file system keeps no extended attributes, so no request is conditional");
    ServedSong song{songBytes(50000)};
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &r) {
        // The first download has no file to ask about and sends no condition, so the file is
        // changed only during the second one, just before the 304 goes out.
        if (r.headers.contains("if-none-match")) {
            if (meanwhile == QLatin1String("remove"))
                QFile::remove(path);
            else if (meanwhile == QLatin1String("truncate"))
                QFile::resize(path, 1000);
            else if (meanwhile == QLatin1String("append"))
                QFile::resize(path, song.body.size() + 10);
            else if (meanwhile == QLatin1String("unrecord"))
                removexattr(QFile::encodeName(path).constData(), "user.xdg.origin.url");
        }
        return song.answer(r);
    });
    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    m_pass = DownloadPass();
    m_server->clearRequests();

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));

    QCOMPARE(TestFiles::readFile(path), song.body);
    const QList<Request> requests = m_server->requests();
    QCOMPARE(requests.size(), fetchedAgain ? 2 : 1);
    QVERIFY(requests.first().headers.contains("if-none-match"));
    // The second request must be unconditional, or the server would answer 304 again and there
    // would still be no whole file.
    if (fetchedAgain)
        QVERIFY(!requests.last().headers.contains("if-none-match"));
    // Asked again at once: no retry was shown.
    for (const QString &text : std::as_const(m_window.statusHistory))
        QVERIFY2(!text.contains(QStringLiteral("重试")), qPrintable(text));
}

// Each row is a 206 that doesn't fit the 70000 bytes already received. Some break a single rule:
// in the last row the bytes are the right ones and just the total is missing, and still they must
// not be used.
void TestSongFile::badRestIsNeverJoined_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("from"); // where the body sent starts in the song
    QTest::addColumn<qint64>("length"); // how much of it is sent
    QTest::addColumn<bool>("changed"); // sent from the song's new version

    const qint64 rest = 200000 - 70000;
    QTest::newRow("other ETag") << QByteArray("\"v2\"") << QByteArray("bytes 70000-199999/200000")
                                << qint64(70000) << rest << true;
    QTest::newRow("other total") << QByteArray("\"v1\"") << QByteArray("bytes 70000-149999/150000")
                                 << qint64(70000) << qint64(80000) << true;
    // Announces 140000 bytes up to position 209999, beyond the stated total of 200000. mid() stops
    // at the end of the song, so 130000 bytes are really sent.
    QTest::newRow("range past the end")
        << QByteArray("\"v1\"") << QByteArray("bytes 70000-209999/200000") << qint64(70000)
        << qint64(140000) << false;
    QTest::newRow("early start") << QByteArray("\"v1\"") << QByteArray("bytes 69000-199999/200000")
                                 << qint64(69000) << qint64(131000) << false;
    // The header promises 130000 bytes, but only 1000 are in the body.
    QTest::newRow("short body") << QByteArray("\"v1\"") << QByteArray("bytes 70000-199999/200000")
                                << qint64(70000) << qint64(1000) << false;
    QTest::newRow("no total") << QByteArray("\"v1\"") << QByteArray("bytes 70000-199999/*")
                              << qint64(70000) << rest << false;
}

void TestSongFile::badRestIsNeverJoined()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, from);
    QFETCH(qint64, length);
    QFETCH(bool, changed);

    ServedSong song{songBytes(200000)};
    // A version of equal length that differs from the song at every position: an offset of 50000
    // adds 247 or 248 to each byte, modulo 256. A single wrongly joined byte is therefore seen.
    const QByteArray other = songBytes(250000).mid(50000);
    // Qt itself may send a request again when a connection drops: what was
    // asked is kept once for each change.
    QList<QByteArray> ranges;
    bool restAsked = false;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &r) {
        const QByteArray range = r.headers.value("range");
        // The first request has no range, which is kept as an empty entry. The check for an empty
        // list is needed because last() would fail there.
        if (ranges.isEmpty() || ranges.last() != range)
            ranges << range;
        // Stays true once a range was asked for. Until then each answer is cut at 70000 bytes;
        // afterwards a request without a range gets the whole song.
        restAsked = restAsked || !range.isEmpty();
        if (!restAsked) {
            Fault cut;
            cut.kind = Fault::ShortBody;
            cut.afterBytes = 70000;
            return song.answer(r).withFault(cut);
        }
        if (!range.isEmpty()) {
            // The body and the Content-Range header come from separate columns, so a row can make
            // them contradict each other.
            Response partial = song.withValidators(
                Response::bytes((changed ? other : song.body).mid(from, length)), 206);
            partial.setHeader("ETag", etag);
            partial.setHeader("Content-Range", contentRange);
            return partial;
        }
        return song.answer(r);
    });
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(TestFiles::readFile(path), song.body);
    QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("晨光.mp3")});
    // Asked for the rest once, then for the whole song.
    QCOMPARE(ranges, (QList<QByteArray>{QByteArray(), "bytes=70000-", QByteArray()}));
    if (TestSupport::keepsAttributes(m_dir->path()))
        QCOMPARE(readOrigin(path).etag, QByteArray("\"v1\""));
}

// Each odd value is used twice: once sent by the server, and once already stored in the file's
// record. Control characters in it would end a header line early if it were copied into a request.
void TestSongFile::unusableValidatorsStayData_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("stored"); // false: the server sends it

    const QByteArray date = "Wed, 21 Oct 2026 07:28:00 GMT";
    const QList<QPair<const char *, QPair<QByteArray, QByteArray>>> values{
        {"ETag with CR", {"ETag", "\"v1\"\rX-Injected: yes"}},
        {"ETag with CR LF", {"ETag", "\"v1\"\r\nX-Injected: yes"}},
        {"ETag with LF", {"ETag", "\"v1\"\nX-Injected: yes"}},
        {"ETag with NUL", {"ETag", QByteArray("\"v1\"\0X-Injected: yes", 20)}},
        {"ETag of 2 KB", {"ETag", '"' + QByteArray(2046, 'x') + '"'}},
        {"Last-Modified with CR", {"Last-Modified", date + "\rX-Injected: yes"}},
        {"Last-Modified with NUL", {"Last-Modified", date + QByteArray("\0X-Injected", 12)}},
    };
    for (const bool stored : {false, true}) {
        for (const auto &row : values)
            QTest::newRow(
                QByteArray(QByteArray(stored ? "stored: " : "sent: ") + row.first).constData())
                << row.second.first << row.second.second << stored;
    }
}

void TestSongFile::unusableValidatorsStayData()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QFETCH(bool, stored);

    if (!TestSupport::keepsAttributes(m_dir->path()))
        QSKIP("this file system keeps no extended attributes, so no validator is kept");
    const QByteArray song = songBytes(60000);
    int calls = 0;
    // Every answer is the whole song with the odd validator; the first is cut,
    // so the retry could carry it in If-Range.
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        Response r = Response::bytes(song);
        // Turns off the fake server's own validators, so the odd value is the only one the client
        // can pick up. In the stored rows the answer carries none at all.
        r.validators = false;
        if (!stored)
            r.headers.append(qMakePair(header, value));
        // Cut only in the rows where the server sends the value. In the stored rows the value
        // would go out with the very first request, so no retry is needed.
        if (++calls == 1 && !stored) {
            Fault cut;
            cut.kind = Fault::ShortBody;
            cut.afterBytes = 20000;
            r.withFault(cut);
        }
        return r;
    });
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    const QByteArray attributeName
        = header == "ETag" ? "user.qingfeng.etag" : "user.qingfeng.last-modified";
    if (stored) {
        // A whole file of this address whose record holds the odd value.
        QVERIFY(writeFile(path, song));
        const QByteArray name = QFile::encodeName(path);
        const QByteArray address = url("/mp3/a.mp3").toUtf8();
        const QByteArray length = QByteArray::number(song.size());
        // The value is written with its length, since attributes are plain bytes: a CR, LF or NUL
        // inside it is stored as it is.
        QCOMPARE(setxattr(name.constData(), attributeName.constData(), value.constData(),
                          size_t(value.size()), 0),
                 0);
        // Length and address are correct, so the odd validator is the only thing in the record
        // that can keep the file from being asked about.
        QCOMPARE(setxattr(name.constData(), "user.qingfeng.length", length.constData(),
                          size_t(length.size()), 0),
                 0);
        QCOMPARE(setxattr(name.constData(), "user.xdg.origin.url", address.constData(),
                          size_t(address.size()), 0),
                 0);
    }

    // The second pass meets whatever record the first one left, so a bad value that was stored
    // would come out in a request here.
    for (int pass = 0; pass < 2; ++pass) {
        m_pass = DownloadPass();
        QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
        QCOMPARE(TestFiles::readFile(path), song);
    }

    const QList<Request> requests = m_server->requests();
    // The sent rows need two requests in the first pass, the cut one and its retry, and at least
    // one in the second. The stored rows need one in each pass.
    QVERIFY(requests.size() >= (stored ? 2 : 3));
    for (const Request &request : requests) {
        QVERIFY(!request.headers.contains("x-injected"));
        // Goes through all header values and not just the conditional ones, since the odd text
        // could turn up under another name.
        for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
            QVERIFY2(usableValidator(it.value()), it.key().constData());
        }
    }
    // A stored odd value makes the song be fetched in full, without a condition.
    if (stored) {
        QVERIFY(!requests.first().headers.contains("if-none-match"));
        QVERIFY(!requests.first().headers.contains("if-modified-since"));
    }
    // Larger than the longest odd value of 2048 bytes, so getxattr() has room to return it whole
    // if it was stored.
    QByteArray kept(4096, Qt::Uninitialized);
    const ssize_t size = getxattr(QFile::encodeName(path).constData(), attributeName.constData(),
                                  kept.data(), size_t(kept.size()));
    // getxattr() returns -1 for a missing attribute, which becomes a size of 0 here.
    kept.resize(std::max<ssize_t>(size, 0));
    // Percent encoding makes control characters visible in the failure message.
    QVERIFY2(usableValidator(kept), kept.toPercentEncoding().constData());
}

// Creates a QCoreApplication, which the network classes and timers need for their events, without
// asking for a display.
QTEST_GUILESS_MAIN(TestSongFile)
#include "tst_songfile.moc"
