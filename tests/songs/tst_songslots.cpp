// The program's one room for song transfers: how many run at once, who gets a
// free slot next, and what a busy server does to the limit. The fake service
// holds answers, so songs really overlap; nothing here waits for a time.

#include "common/shutdown.h"
#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/songdownload.h"
#include "songs/songslots.h"

#include "fakeservice.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace Service;
using namespace Songs;
using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

QByteArray songBody(int number)
{
    return QByteArrayLiteral("ID3 ") + QByteArray(20000 + number, char('a' + number % 26));
}

} // namespace

class TestSongSlots : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void neverMoreThanLimitInFlight_data();
    void neverMoreThanLimitInFlight();
    void askersTakeTurns();
    void busyAnswersHalveTheLimit_data();
    void busyAnswersHalveTheLimit();
    void shutdownStopsEverySong();

private:
    // Starts song number in a slot of songSlots (its room was granted), counting
    // how it ended in ends.
    void startSong(SongSlots &songSlots, int number, const void *pass);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<Service::NetworkManager> m_manager;
    std::unique_ptr<Common::Shutdown> m_shutdown;
    Transport m_transport;
    QList<SongEnd> m_ends;
    // Called after each song's end was counted.
    std::function<void()> m_afterEnd;
    // Songs in flight as the program counts them, and the most seen.
    int m_running = 0;
    int m_mostRunning = 0;
};

void TestSongSlots::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    m_shutdown = std::make_unique<Common::Shutdown>();
    m_afterEnd = nullptr;
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 10000;
    m_transport.retryDelaysMs = {10, 10};
    m_transport.shutdown = m_shutdown.get();
    m_ends.clear();
    m_running = 0;
    m_mostRunning = 0;
}

void TestSongSlots::cleanup()
{
    m_manager.reset();
    m_server.reset();
    m_dir.reset();
}

void TestSongSlots::startSong(SongSlots &songSlots, int number, const void *pass)
{
    SongInfo song;
    song.pass = pass;
    song.title = QString::number(number);
    song.path = m_dir->filePath(QStringLiteral("%1.mp3").arg(number));
    const QString url = m_server->base() + QStringLiteral("/mp3/%1.mp3").arg(number);
    m_mostRunning = std::max(m_mostRunning, ++m_running);
    songSlots.start(std::make_unique<SongDownload>(m_transport, url, song.path), song,
                    [this](SongEnd end) {
                        --m_running;
                        m_ends << end;
                        if (m_afterEnd)
                            m_afterEnd();
                    });
}

void TestSongSlots::neverMoreThanLimitInFlight_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("songs");
    QTest::addColumn<int>("managers"); // the songs went out on
    QTest::newRow("one at a time") << 1 << 3 << 1;
    QTest::newRow("four of ten") << 4 << 10 << 1;
    QTest::newRow("more room than songs") << 8 << 3 << 1;
    // Past what one network manager opens to a host, more managers carry them.
    QTest::newRow("ten of fourteen") << 10 << 14 << 2;
    QTest::newRow("sixteen of twenty") << 16 << 20 << 3;
}

// Two askers want songs as fast as they can: the slots let limit of them run,
// the server sees as many and no more under way at once, and every song ends
// saved.
void TestSongSlots::neverMoreThanLimitInFlight()
{
    QFETCH(int, limit);
    QFETCH(int, songs);
    QFETCH(int, managers);
    int mostHeld = 0;
    m_server->countUnderWay(QStringLiteral("/mp3/"));
    m_server->routePrefix(QStringLiteral("/mp3/"), [](const Request &request) {
        const int number = request.path.mid(5).chopped(4).toInt();
        Fault hold;
        hold.kind = Fault::Hold;
        hold.afterBytes = 100;
        return Response::bytes(songBody(number)).withFault(hold);
    });
    const int expectedHeld = std::min(limit, songs);
    // Held answers go on only once as many are held as may run: then the
    // program had every slot it could fill taken.
    const auto releaseWhenFull = [&] {
        const int held = m_server->heldCount();
        mostHeld = std::max(mostHeld, held);
        if (held > 0 && held == std::min(expectedHeld, songs - int(m_ends.size())))
            m_server->releaseHeld();
    };
    connect(m_server.get(), &FakeService::Server::answerHeld, this, releaseWhenFull);
    m_afterEnd = releaseWhenFull;

    SongSlots songSlots(m_transport, limit);
    QObject first;
    QObject second;
    int next = 0;
    std::function<void(QObject *)> ask = [&](QObject *asker) {
        songSlots.whenRoom(asker, [&, asker] {
            if (next >= songs)
                return;
            startSong(songSlots, ++next, asker);
            ask(asker);
        });
    };
    ask(&first);
    ask(&second);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_ends.size()), songs, 30000);

    QCOMPARE(m_mostRunning, expectedHeld);
    QCOMPARE(mostHeld, expectedHeld);
    QCOMPARE(m_server->mostAnswersUnderWay(), expectedHeld);
    QVERIFY(songSlots.connections());
    QCOMPARE(songSlots.connections()->managerCount(), managers);
    QCOMPARE(songSlots.running(), 0);
    QCOMPARE(m_ends.count(SongEnd::Saved), songs);
}

// Who asks first is answered first, and asking again goes to the back of the
// line: two passes sharing one slot alternate.
void TestSongSlots::askersTakeTurns()
{
    m_server->routePrefix(QStringLiteral("/mp3/"), [](const Request &request) {
        return Response::bytes(songBody(request.path.mid(5).chopped(4).toInt()));
    });
    SongSlots songSlots(m_transport, 1);
    QObject album;
    QObject liked;
    QStringList turns;
    int next = 0;
    std::function<void(QObject *, int)> ask = [&](QObject *asker, int left) {
        songSlots.whenRoom(asker, [&, asker, left] {
            turns << asker->objectName();
            startSong(songSlots, ++next, asker);
            if (left > 1)
                ask(asker, left - 1);
        });
    };
    album.setObjectName(QStringLiteral("album"));
    liked.setObjectName(QStringLiteral("liked"));
    ask(&liked, 3);
    ask(&album, 2);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_ends.size()), 5, 30000);
    QCOMPARE(turns,
             (QStringList{QStringLiteral("liked"), QStringLiteral("album"), QStringLiteral("liked"),
                          QStringLiteral("album"), QStringLiteral("liked")}));
    QCOMPARE(m_mostRunning, 1);

    // An asker that is gone is passed over.
    auto gone = std::make_unique<QObject>();
    bool called = false;
    songSlots.whenRoom(gone.get(), [&called] { called = true; });
    gone.reset();
    songSlots.whenRoom(&album, [&] { startSong(songSlots, ++next, &album); });
    QTRY_COMPARE_WITH_TIMEOUT(int(m_ends.size()), 6, 30000);
    QVERIFY(!called);
}

void TestSongSlots::busyAnswersHalveTheLimit_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("busySongs");
    QTest::addColumn<int>("limitAfter");
    QTest::newRow("four, one busy") << 4 << 1 << 2;
    QTest::newRow("four, two busy") << 4 << 2 << 1;
    QTest::newRow("never below one") << 4 << 5 << 1;
    QTest::newRow("one stays one") << 1 << 1 << 1;
    QTest::newRow("sixteen, three busy") << 16 << 3 << 2;
}

// Each song the server turned away once with Retry-After halves the limit of
// the whole room, whichever pass it belongs to; setLimit() restores it.
void TestSongSlots::busyAnswersHalveTheLimit()
{
    QFETCH(int, jobs);
    QFETCH(int, busySongs);
    QFETCH(int, limitAfter);
    QMap<QString, int> asked;
    m_server->routePrefix(QStringLiteral("/mp3/"), [&asked](const Request &request) {
        if (++asked[request.path] == 1)
            return Response::html(QByteArrayLiteral("<p>busy</p>"), 429)
                .setHeader("Retry-After", "0");
        return Response::bytes(songBody(request.path.mid(5).chopped(4).toInt()));
    });
    SongSlots songSlots(m_transport, jobs);
    QSignalSpy limits(&songSlots, &SongSlots::limitChanged);
    QObject album;
    QObject liked;
    // One song after the other, the passes taking turns.
    for (int number = 1; number <= busySongs; ++number) {
        QObject *asker = number % 2 ? &liked : &album;
        songSlots.whenRoom(asker, [&, number, asker] { startSong(songSlots, number, asker); });
        QTRY_COMPARE_WITH_TIMEOUT(int(m_ends.size()), number, 30000);
    }
    QCOMPARE(m_ends.count(SongEnd::Saved), busySongs);
    QCOMPARE(songSlots.limit(), limitAfter);
    QCOMPARE(limits.count(), busySongs);
    songSlots.setLimit(jobs);
    QCOMPARE(songSlots.limit(), jobs);
}

// The shutdown ends every song in flight as stopped, not failed, and leaves
// no file; an asker still waiting is answered so it can end too.
void TestSongSlots::shutdownStopsEverySong()
{
    m_server->routePrefix(QStringLiteral("/mp3/"), [](const Request &request) {
        Fault hold;
        hold.kind = Fault::Hold;
        hold.afterBytes = 100;
        return Response::bytes(songBody(request.path.mid(5).chopped(4).toInt())).withFault(hold);
    });
    SongSlots songSlots(m_transport, 2);
    QSignalSpy ended(&songSlots, &SongSlots::songEnded);
    QObject pass;
    for (int number = 1; number <= 2; ++number)
        songSlots.whenRoom(&pass, [&, number] { startSong(songSlots, number, &pass); });
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 2, 30000);
    bool waiterAnswered = false;
    songSlots.whenRoom(&pass, [&] { waiterAnswered = m_transport.stopping(); });

    m_shutdown->request();
    QCOMPARE(m_ends, (QList<SongEnd>{SongEnd::Stopped, SongEnd::Stopped}));
    QCOMPARE(ended.count(), 2);
    QCOMPARE(songSlots.running(), 0);
    QTRY_VERIFY(waiterAnswered);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(TestSongSlots)
#include "tst_songslots.moc"
