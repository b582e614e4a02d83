#include "common/folders.h"
#include "common/shutdown.h"
#include "service/transport.h"
#include "songs/songfile.h"

#include "fakeservice.h"
#include "support/fakewindow.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace ModXmlHttp;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

// Keeps every text a progress line was given, in order.
class RecordingWindow : public FakeWindow {
public:
    QStringList lineHistory;

    int appendLine(const QString &text) override
    {
        lineHistory << text;
        return FakeWindow::appendLine(text);
    }
    void replaceLine(int key, const QString &text) override
    {
        lineHistory << text;
        FakeWindow::replaceLine(key, text);
    }
};

QByteArray songBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestSongFile : public QObject {
    Q_OBJECT

private slots:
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

private:
    QString url(const char *path) const { return m_server->base() + QLatin1String(path); }
    SongContext context() { return SongContext { m_transport, m_window, m_pass, m_dir->path() }; }
    void serve(const char *path, const Response &response)
    {
        m_server->route(QLatin1String(path), [response](const Request &) { return response; });
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    Transport m_transport;
    RecordingWindow m_window;
    DownloadPass m_pass;
};

void TestSongFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<QNetworkAccessManager>();
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 5000;
    m_transport.retryDelaysMs = { 50, 50 };
    m_window = RecordingWindow();
    m_pass = DownloadPass();
}

void TestSongFile::cleanup()
{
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
    if (!albumTitle.isEmpty())
        QVERIFY(QDir(m_dir->path()).mkdir(albumTitle));
    const QString address = scheme + m_server->base().mid(4) + QStringLiteral("/mp3/a.mp3");

    QVERIFY(downloadAlbumSong(context(), address, albumTitle, songTitle));
    QCOMPARE(readFile(m_dir->filePath(savedAs)), song);
    const QString folder = QFileInfo(m_dir->filePath(savedAs)).path();
    QCOMPARE(entries(folder), QStringList { QFileInfo(savedAs).fileName() });
    QVERIFY(m_server->requests().first().headers.value("content-type").isEmpty());
}

void TestSongFile::completedTransferReplacesOldFile()
{
    const QByteArray song = songBytes(5000);
    serve("/mp3/a.mp3", Response::bytes(song));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, QByteArray(20000, 'o')));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(readFile(path), song);
    QCOMPARE(entries(m_dir->path()), QStringList { QStringLiteral("晨光.mp3") });
}

void TestSongFile::emptyBodySavedAsEmptyFile()
{
    serve("/mp3/empty.mp3", Response::bytes(QByteArray()));
    const QString path = m_dir->filePath(QStringLiteral("静.mp3"));
    QVERIFY(writeFile(path, "old"));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/empty.mp3"), QString(), QStringLiteral("静")));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(QFileInfo(path).size(), 0);
}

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

    Response response = Response::bytes(songBytes(200000));
    response.status = status;
    if (fault != Fault::None) {
        Fault f;
        f.kind = Fault::Kind(fault);
        f.afterBytes = 70000;
        response.withFault(f);
    }
    serve("/mp3/a.mp3", response);
    m_transport.inactivityTimeoutMs = 300;
    const QByteArray old = songBytes(1234);
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, old));

    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(readFile(path), old);
    QCOMPARE(entries(m_dir->path()), QStringList { QStringLiteral("晨光.mp3") });
    // Qt itself may send a request again when the connection drops, so a
    // connection fault counts at least our three tries.
    if (fault == Fault::None)
        QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), tries);
    else
        QVERIFY(m_server->requestCount(QStringLiteral("/mp3/a.mp3")) >= tries);
}

void TestSongFile::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("empty") << QString();
    QTest::newRow("file") << QStringLiteral("file://%1");
    QTest::newRow("data") << QStringLiteral("data:audio/mpeg;base64,SUQzBAAAAAAA");
    QTest::newRow("qrc") << QStringLiteral("qrc:/song.mp3");
    QTest::newRow("ftp to the fake host") << QStringLiteral("ftp://%2/mp3/a.mp3");
    QTest::newRow("no scheme") << QStringLiteral("%2/mp3/a.mp3");
}

void TestSongFile::refusedAddresses()
{
    QFETCH(QString, address);

    serve("/mp3/a.mp3", Response::bytes("song"));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString local = elsewhere.filePath(QStringLiteral("local.mp3"));
    QVERIFY(writeFile(local, "local song"));
    if (address.contains(QLatin1String("%1")))
        address = address.arg(local);
    else if (address.contains(QLatin1String("%2")))
        address = address.arg(m_server->hostPort());

    QVERIFY(!downloadAlbumSong(context(), address, QString(), QStringLiteral("晨光")));
    QVERIFY(!downloadLikedSong(context(), address, QStringLiteral("晨光")));
    QCOMPARE(entries(m_dir->path()), QStringList());
    QVERIFY(m_server->requests().isEmpty());
    QCOMPARE(m_window.lines.last(), QStringLiteral("晨光... ... 下载失败"));
}

void TestSongFile::serverErrorThenSuccess()
{
    const QByteArray song = songBytes(10000);
    int calls = 0;
    m_server->route(QStringLiteral("/mp3/a.mp3"), [&](const Request &) {
        ++calls;
        if (calls == 1)
            return Response::html("busy", 500);
        return Response::bytes(song);
    });

    QVERIFY(downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(calls, 2);
    QCOMPARE(readFile(m_dir->filePath(QStringLiteral("晨光.mp3"))), song);
    QCOMPARE(entries(m_dir->path()), QStringList { QStringLiteral("晨光.mp3") });
}

void TestSongFile::readOnlyFileStays()
{
    serve("/mp3/a.mp3", Response::bytes(songBytes(5000)));
    const QString path = m_dir->filePath(QStringLiteral("晨光.mp3"));
    QVERIFY(writeFile(path, "old song"));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(readFile(path), QByteArray("old song"));
    QCOMPARE(entries(m_dir->path()), QStringList { QStringLiteral("晨光.mp3") });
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

    QTimer::singleShot(300, &shutdown, &Common::Shutdown::request);
    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 1);
    QCOMPARE(readFile(path), QByteArray("old song"));
    QCOMPARE(entries(m_dir->path()), QStringList { QStringLiteral("晨光.mp3") });

    // Once shut down, no transfer starts.
    QVERIFY(!downloadAlbumSong(context(), url("/mp3/a.mp3"), QString(), QStringLiteral("另一首")));
    QCOMPARE(m_server->requestCount(QStringLiteral("/mp3/a.mp3")), 1);
}

void TestSongFile::albumProgressInStatus()
{
    const qint64 size = 8 * 1024 * 1024;
    serve("/mp3/big.mp3", Response::generated(size));

    QVERIFY(downloadAlbumSong(context(), url("/mp3/big.mp3"), QString(), QStringLiteral("晨光")));
    QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("晨光.mp3"))).size(), size);

    static const QRegularExpression shape(QStringLiteral("^正在下载曲目:  晨光\\.\\.\\. (\\d+)%$"));
    QList<int> percents;
    for (const QString &text : std::as_const(m_window.statusHistory)) {
        const QRegularExpressionMatch match = shape.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        percents << match.captured(1).toInt();
    }
    QVERIFY(!percents.isEmpty());
    QVERIFY2(percents.first() < 100, "no progress was shown before the end");
    // Shown only when the number changes.
    for (int i = 1; i < percents.size(); ++i)
        QVERIFY(percents.at(i) > percents.at(i - 1));
    QVERIFY(percents.last() <= 100);
}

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
    m_window.albumIds
        = QStringList { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") };
    m_window.appendLine(QStringLiteral("earlier line"));
    QStringList linesDuringTransfer;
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
    QVERIFY(QDir(m_dir->path()).mkdir(QFileInfo(Common::likedFolder(m_dir->path())).fileName()));

    QCOMPARE(downloadLikedSong(context(), url("/mp3/a.mp3"), QStringLiteral("晨光:序曲")), saved);

    QCOMPARE(linesDuringTransfer,
             (QStringList { QStringLiteral("earlier line"),
                            QStringLiteral("DownLoading: 晨光:序曲... ...") }));
    QCOMPARE(selectedDuringTransfer, 1);
    QCOMPARE(m_window.statusHistory.first(), statusLine);
    QCOMPARE(m_window.lines,
             (QStringList { QStringLiteral("earlier line"), finalLine,
                            QStringLiteral("other handler") }));

    const QString path = Common::likedFolder(m_dir->path()) + QStringLiteral("/晨光序曲.mp3");
    QCOMPARE(QFileInfo(path).isFile(), saved);
    if (saved)
        QCOMPARE(readFile(path), song);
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
        linesAtRetry = m_window.lines;
        return Response::generated(size);
    });
    m_window.albumIds = QStringList { QStringLiteral("1") };
    QVERIFY(QDir(m_dir->path()).mkdir(QFileInfo(Common::likedFolder(m_dir->path())).fileName()));

    QVERIFY(downloadLikedSong(context(), url("/mp3/big.mp3"), QStringLiteral("晨光")));
    QCOMPARE(calls, 2);
    QCOMPARE(m_window.statusHistory.first(), QStringLiteral(",正在为您下载: 晨光, 还剩0首."));
    QCOMPARE(linesAtRetry, QStringList { QStringLiteral("DownLoading: 晨光... ... 重试 1") });

    const QStringList &history = m_window.lineHistory;
    QVERIFY(history.size() >= 3);
    QCOMPARE(history.first(), QStringLiteral("DownLoading: 晨光... ..."));
    QCOMPARE(history.last(), QStringLiteral("晨光... ... 100%"));
    static const QRegularExpression progress(
        QStringLiteral("^DownLoading: 晨光\\.\\.\\. \\.\\.\\. (\\d+)%$"));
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

QTEST_GUILESS_MAIN(TestSongFile)
#include "tst_songfile.moc"
