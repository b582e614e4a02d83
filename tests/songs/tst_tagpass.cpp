/*
 * Runs cover fetches, TagPass and the playlist functions against two local servers, one in the
 * place of the service and one as a separate picture host. For each song runSongs announces the
 * tags and the picture address, starts the song, and calls the function it gets back on the open
 * file, as a download would. The pass then ends by finish() or by its destructor, so the tests
 * keep it in a block and look at the folder afterwards. init() builds servers, manager, transport
 * and window anew, so request counts and messages belong to one test or data row.
 */
#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/cover.h"
#include "songs/m3uplaylist.h"
#include "songs/tagpass.h"

#include "common/folders.h"
#include "fakeservice.h"
#include "mp3fixture.h"
#include "support/coverwait.h"
#include "support/fakewindow.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTemporaryDir>
#include <QtTest>

using namespace Service;
using namespace Songs;
using namespace Mp3Fixture;
using FakeService::Request;
using FakeService::Response;

namespace {

// How far the endless answer goes past the cover limit.
const qint64 MiB = 1024 * 1024;

QString text(const QString &path)
{
    return QString::fromUtf8(readFile(path));
}

} // namespace

// Covers fetched for a pass, and the tags and playlists it gives its songs.
class TestTagPass : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void coverFetch_data();
    void coverFetch();
    void coverGoesWithoutCookies();
    void albumFolderGetsCoverAndPlaylist();
    void likedPlaylistGrowsWithoutDuplicates();
    void coverThatCannotBeHadCostsTheCoverOnly();
    void playlistText();

private:
    // Starts the songs of titles in folder as a pass does, and makes their files
    // (as saved) unless named in missing.
    void runSongs(TagPass &pass, const QString &folder, const QStringList &titles,
                  const QString &picture, const QStringList &missing = {});

    // Pointers, so that init() can make a fresh set for each test and cleanup() can decide the
    // order in which they go.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<FakeService::Server> m_pictures; // another host than the service's
    std::unique_ptr<Service::NetworkManager> m_manager;
    // Uses the manager that m_manager owns. Whoever replaces m_manager must set it here again, as
    // init() does.
    Transport m_transport;
    // Its lines are the messages a pass showed to the user.
    FakeWindow m_window;
};

void TestTagPass::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_pictures = std::make_unique<FakeService::Server>();
    // The hosts differ by address and not just by port, because cookies are kept by host whatever
    // the port: on one address the cookie test could not tell the two servers apart.
    QVERIFY(m_pictures->listen(QHostAddress(QStringLiteral("127.0.0.3"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 5000;
    m_window = FakeWindow();

    m_pictures->route(QStringLiteral("/cover.jpg"),
                      [](const Request &) { return Response::bytes(jpegCover(), "image/jpeg"); });
    m_pictures->route(QStringLiteral("/cover.png"),
                      [](const Request &) { return Response::bytes(pngCover(), "image/png"); });
    // The address is put together when the request comes, from the picture server then running.
    m_server->route(QStringLiteral("/to-pictures"), [this](const Request &) {
        return Response::redirect((m_pictures->base() + QStringLiteral("/cover.png")).toUtf8());
    });
    // This answer succeeds and arrives whole, so it can be turned down only for not being a
    // picture.
    m_server->route(QStringLiteral("/page"),
                    [](const Request &) { return Response::html("<html>no picture here</html>"); });
    m_server->route(QStringLiteral("/gone"),
                    [](const Request &) { return Response::html("<p>gone</p>", 404); });
    m_server->route(QStringLiteral("/huge"), [](const Request &) {
        // One byte over the limit is the smallest size to refuse, and here the announced length
        // already tells it.
        Response huge = Response::generated(maxCoverBytes + 1, "image/jpeg");
        return huge;
    });
    m_server->route(QStringLiteral("/endless"), [](const Request &) {
        // A JPEG's first bytes, then more than any cover, with no length announced.
        Response endless = Response::generated(maxCoverBytes + MiB, "image/jpeg");
        // Only the chunk at offset 0 gets the JPEG signature, and replacing three bytes by three
        // keeps its length. The answer thus looks like a real cover from its start and can be
        // refused only for its size.
        endless.bodyChunk = [](qint64 offset, qint64 length) {
            QByteArray chunk(int(length), 'j');
            if (offset == 0)
                chunk.replace(0, 3, "\xff\xd8\xff");
            return chunk;
        };
        // Without a length in the headers, the limit has to be found by counting the bytes as they
        // arrive.
        endless.announceLength = false;
        return endless;
    });
}

void TestTagPass::cleanup()
{
    // The manager goes first, while the servers at the other end of its connections still exist.
    m_manager.reset();
    m_pictures.reset();
    m_server.reset();
    m_dir.reset();
}

void TestTagPass::coverFetch_data()
{
    QTest::addColumn<QString>("address"); // on the service's host unless a full address
    QTest::addColumn<QByteArray>("expected"); // empty: no cover

    // QtTest calls this function before init(), so no server is there to ask for its address. The
    // prefix "pictures:" is this test's own, and coverFetch replaces it.
    QTest::newRow("jpeg") << QStringLiteral("pictures:/cover.jpg") << jpegCover();
    QTest::newRow("png after a redirect to another host")
        << QStringLiteral("/to-pictures") << pngCover();
    QTest::newRow("a page, not an image") << QStringLiteral("/page") << QByteArray();
    QTest::newRow("404") << QStringLiteral("/gone") << QByteArray();
    QTest::newRow("announced over 10 MB") << QStringLiteral("/huge") << QByteArray();
    QTest::newRow("over 10 MB, no length announced") << QStringLiteral("/endless") << QByteArray();
    // QNetworkAccessManager can open file: addresses itself, so the refusal has to come from the
    // code that uses it.
    QTest::newRow("not the web") << QStringLiteral("file:///etc/passwd") << QByteArray();
    QTest::newRow("no address") << QString() << QByteArray();
}

void TestTagPass::coverFetch()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, expected);
    // A leading slash means the service's host. "pictures:" has nine characters, so mid(9) turns
    // "pictures:/cover.jpg" into "/cover.jpg". The file: address and the empty one go on
    // unchanged.
    if (address.startsWith(QLatin1Char('/')))
        address.prepend(m_server->base());
    else if (address.startsWith(QStringLiteral("pictures:")))
        address = m_pictures->base() + address.mid(9);

    const Cover cover = TestSupport::fetchCover(m_transport, address);
    QCOMPARE(cover.bytes, expected);
    // Either there are bytes or there is a reason for their absence, never both and never neither.
    QCOMPARE(cover.failure.isEmpty(), !expected.isEmpty());
    // The redirected row asks for "/to-pictures", which has no extension, and must still give
    // cover.png.
    if (!expected.isEmpty())
        QCOMPARE(cover.fileName(),
                 expected.startsWith("\x89PNG") ? QStringLiteral("cover.png")
                                                : QStringLiteral("cover.jpg"));
}

void TestTagPass::coverGoesWithoutCookies()
{
    QNetworkCookieJar *jar = m_manager->cookieJar();
    // Both hosts get a cookie in the jar first. With an empty jar the header checks below would
    // pass without showing anything.
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("session", "s")},
                                   QUrl(m_server->base() + QStringLiteral("/"))));
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("theirs", "t")},
                                   QUrl(m_pictures->base() + QStringLiteral("/"))));
    // Routes the picture again, this time with an answer that tries to set a cookie.
    m_pictures->route(QStringLiteral("/cover.png"), [](const Request &) {
        return Response::bytes(pngCover(), "image/png").setCookie("tracker", "1");
    });

    // One fetch through the redirect reaches both hosts, so both requests can be checked.
    QCOMPARE(TestSupport::fetchCover(m_transport, m_server->base() + QStringLiteral("/to-pictures"))
                 .bytes,
             pngCover());
    // With exactly one request on each server, first() below is the whole traffic.
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_pictures->requests().size(), 1);
    QVERIFY(!m_server->requests().first().headers.contains("cookie"));
    QVERIFY(!m_pictures->requests().first().headers.contains("cookie"));
    // Nor does a picture's host leave one for later.
    QCOMPARE(jar->cookiesForUrl(QUrl(m_pictures->base() + QStringLiteral("/"))).size(), 1);
}

// The order of calls matters: a song is announced with songComing, then started with songStarted,
// and only then tagged. A failed check in here ends this method, not the test that called it.
void TestTagPass::runSongs(TagPass &pass, const QString &folder, const QStringList &titles,
                           const QString &picture, const QStringList &missing)
{
    // mkpath also succeeds on a folder that exists, so a second pass can use the same one.
    QVERIFY(QDir().mkpath(folder));
    for (const QString &title : titles) {
        // The url is what ties songStarted to the song announced just before, so both calls must
        // get the same text.
        const QString url = m_server->base() + QStringLiteral("/mp3/") + title;
        SongTags tags;
        tags.title = title;
        tags.album = QStringLiteral("专辑");
        // The one title without an artist, for a playlist line that holds the title alone.
        tags.artist = title == QStringLiteral("无名") ? QString() : QStringLiteral("歌手");
        TestSupport::songComing(pass, m_transport, url, tags, picture);
        const QString path = folder + QLatin1Char('/') + title + QStringLiteral(".mp3");
        const std::function<bool(int)> tagIt = pass.songStarted(url, path);
        QVERIFY(tagIt);
        // The song was started but gets no file and its tagging function is not called, as when a
        // download fails.
        if (missing.contains(title))
            continue;
        // As the download does with its part file before it renames it.
        QVERIFY(writeFile(path, mpegFrames(2)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(tagIt(file.handle()));
    }
}

void TestTagPass::albumFolderGetsCoverAndPlaylist()
{
    const QString folder = m_dir->filePath(QStringLiteral("专辑"));
    {
        TagPass pass(m_transport, m_window, m_dir->path());
        // B starts before A, so a playlist sorted by name would not match the text expected below.
        runSongs(pass, folder,
                 {QStringLiteral("B 曲"), QStringLiteral("A 曲"), QStringLiteral("无名"),
                  QStringLiteral("失败")},
                 m_pictures->base() + QStringLiteral("/cover.jpg"), {QStringLiteral("失败")});
        // The destructor still runs after this, and what is compared below must hold after both.
        pass.finish();
    }
    // Once for the album, not once a song.
    QCOMPARE(m_pictures->requestCount(QStringLiteral("/cover.jpg")), 1);
    QCOMPARE(readFile(folder + QStringLiteral("/cover.jpg")), jpegCover());
    // The cover is in the song's own tag as well as in the folder.
    QCOMPARE(readWithMutagen(folder + QStringLiteral("/A 曲.mp3"))
                 .value(QLatin1String("APIC"))
                 .toArray()
                 .size(),
             1);
    // In the order the songs started, without the one that was not saved.
    QCOMPARE(text(folder + QStringLiteral("/专辑.m3u8")),
             QStringLiteral("#EXTM3U\n#EXTINF:-1,歌手 - B 曲\nB 曲.mp3\n#EXTINF:-1,歌手 - A 曲\nA "
                            "曲.mp3\n#EXTINF:-1,无名\n无名.mp3\n"));
    // Hidden files are listed too, so anything left over under a dotted name would show.
    // QDir::Name puts capitals before small letters, hence "A" and "B" before "cover.jpg".
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{QStringLiteral("A 曲.mp3"), QStringLiteral("B 曲.mp3"),
                          QStringLiteral("cover.jpg"), QStringLiteral("专辑.m3u8"),
                          QStringLiteral("无名.mp3")}));
    QCOMPARE(m_window.lines, QStringList());
}

void TestTagPass::likedPlaylistGrowsWithoutDuplicates()
{
    const QString liked = Common::likedFolder(m_dir->path());
    const QString picture = m_pictures->base() + QStringLiteral("/cover.png");
    {
        TagPass first(m_transport, m_window, m_dir->path());
        runSongs(first, liked, {QStringLiteral("一"), QStringLiteral("二")}, picture);
    } // a pass that ends early still leaves its playlist
    {
        TagPass second(m_transport, m_window, m_dir->path());
        // One new song and then one that the first pass already listed.
        runSongs(second, liked, {QStringLiteral("三"), QStringLiteral("一")}, picture);
        second.finish();
    }
    const QList<M3uEntry> entries = readM3u(liked + QStringLiteral("/青枫FM.加心.m3u8"));
    QStringList names;
    for (const M3uEntry &entry : entries)
        names << entry.fileName;
    // The first pass left 一 and 二, and the second started 三 and then 一. The repeated song keeps
    // its old place and only 三 is added at the end.
    QCOMPARE(names,
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("二.mp3"),
                          QStringLiteral("三.mp3")}));
    // Embedded only: the liked folder holds songs of many albums.
    QVERIFY(!QFile::exists(liked + QStringLiteral("/cover.png")));
    QCOMPARE(readWithMutagen(liked + QStringLiteral("/三.mp3"))
                 .value(QLatin1String("APIC"))
                 .toArray()
                 .size(),
             1);
}

void TestTagPass::coverThatCannotBeHadCostsTheCoverOnly()
{
    const QString folder = m_dir->filePath(QStringLiteral("专辑"));
    {
        TagPass pass(m_transport, m_window, m_dir->path());
        runSongs(pass, folder, {QStringLiteral("甲"), QStringLiteral("乙")},
                 m_server->base() + QStringLiteral("/page"));
    }
    // Two songs share the address and it is asked for once: a failed cover is not tried again for
    // the next song.
    QCOMPARE(m_server->requestCount(QStringLiteral("/page")), 1);
    // One message for the album, not one a song.
    QCOMPARE(m_window.lines.size(), 1);
    QVERIFY2(m_window.lines.first().startsWith(QStringLiteral("封面下载失败: 专辑")),
             qPrintable(m_window.lines.first()));
    // Looks at the second song, to show that tagging goes on after the cover has failed.
    const QJsonObject tag = readWithMutagen(folder + QStringLiteral("/乙.mp3"));
    QCOMPARE(tag.value(QLatin1String("TIT2")).toString(), QStringLiteral("乙"));
    QCOMPARE(tag.value(QLatin1String("APIC")).toArray().size(), 0);
    // The playlist and both songs are there, and no cover file.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{QStringLiteral("专辑.m3u8"), QStringLiteral("乙.mp3"),
                          QStringLiteral("甲.mp3")}));
}

void TestTagPass::playlistText()
{
    const QString path = m_dir->filePath(QStringLiteral("list.m3u8"));
    const QList<M3uEntry> entries{
        {QStringLiteral("a.mp3"), QStringLiteral("歌手"), QStringLiteral("第一\n行")},
        {QStringLiteral("b.mp3"), QString(), QStringLiteral("Vol. 2 - live")},
    };
    QVERIFY(writeM3u(path, entries));
    QCOMPARE(text(path),
             QStringLiteral("#EXTM3U\n#EXTINF:-1,歌手 - 第一 行\na.mp3\n#EXTINF:-1,Vol. 2 - "
                            "live\nb.mp3\n"));
    const QList<M3uEntry> read = readM3u(path);
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.at(0).fileName, QStringLiteral("a.mp3"));
    QCOMPARE(read.at(1).fileName, QStringLiteral("b.mp3"));
    // Entries are matched by file name. Two read and two new with b.mp3 in both make three, the
    // old ones first.
    const QList<M3uEntry> merged
        = mergedM3u(read,
                    {{QStringLiteral("b.mp3"), QString(), QStringLiteral("again")},
                     {QStringLiteral("c.mp3"), QString(), QStringLiteral("new")}});
    QCOMPARE(merged.size(), 3);
    // The old entry wins over "again". The comparison is with what readM3u returned, since a line
    // reading "Vol. 2 - live" does not tell whether the part before the dash is an artist.
    QCOMPARE(merged.at(1).title, read.at(1).title);
    QCOMPARE(merged.at(2).fileName, QStringLiteral("c.mp3"));
}

// No display is needed, but the application object is: the servers and the fetches run on its
// event loop.
QTEST_GUILESS_MAIN(TestTagPass)
#include "tst_tagpass.moc"
