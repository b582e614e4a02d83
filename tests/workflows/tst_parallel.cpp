// Passes with several songs in flight at once. What the program has open is
// counted on its own network manager, where it makes and ends its requests;
// the fake service holds song bodies, so that songs really overlap, and lets
// them go on what the program does next (never after a time).

#include "faults/faultrig.h"
#include "service/connections.h"
#include "service/directlinks.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

const QString songPrefix = QStringLiteral("/mp3/");
const QString albumTitle = QStringLiteral("晚风");

// The song requests the program has open, counted as it makes and ends them.
class CountingManager : public PlaylistNotingManager
{
public:
    struct Made
    {
        QString file;
        int open; // song requests open once this one was made, itself included
        bool afterBusy; // made after an answer said the server was busy
    };

    // "+file" as a song request is made, "-file" as it ends.
    QStringList order;
    QList<Made> made;
    int most = 0;
    bool busySeen = false;
    // Called as a song request ends, before the program hears of it.
    std::function<void(const QString &file, int status)> onEnded;
    // Called as bytes of a song come, before the program reads them.
    std::function<void(const QString &file)> onBytes;
    // Called as the program makes any request, before it goes out.
    std::function<void(const QNetworkRequest &request)> onRequest;

    // What the program asked for; the server may see more, as the network
    // layer asks once more by itself when a connection closes at an unlucky moment.
    int requestsMade(const QString &file) const
    {
        return int(order.count(QLatin1Char('+') + file));
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        if (onRequest)
            onRequest(request);
        QNetworkReply *reply = PlaylistNotingManager::createRequest(op, request, data);
        const QString path = request.url().path();
        if (!path.startsWith(songPrefix))
            return reply;
        const QString file = path.mid(songPrefix.size());
        m_open.insert(reply);
        most = std::max(most, int(m_open.size()));
        order << QLatin1Char('+') + file;
        made << Made{file, int(m_open.size()), busySeen};
        // Connected before anything of the program's, so these run first.
        connect(reply, &QNetworkReply::finished, this, [this, reply, file] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (!ended(reply, file))
                return;
            if (status == 429 || status == 503)
                busySeen = true;
            if (onEnded)
                onEnded(file, status);
        });
        connect(reply, &QObject::destroyed, this, [this, reply, file] { ended(reply, file); });
        connect(reply, &QIODevice::readyRead, this, [this, file] {
            if (onBytes)
                onBytes(file);
        });
        return reply;
    }

private:
    bool ended(QNetworkReply *reply, const QString &file)
    {
        if (!m_open.remove(reply))
            return false;
        order << QLatin1Char('-') + file;
        return true;
    }

    QSet<QNetworkReply *> m_open;
};

// A song body that differs from every other song's and shows any byte out of place.
QByteArray songBody(int number)
{
    QByteArray body = QByteArrayLiteral("ID3 ") + QByteArray::number(number) + ' ';
    const int size = 30000 + number * 20011;
    body.reserve(size);
    for (int k = body.size(); k < size; ++k)
        body += char((k * 131 + number * 17 + (k >> 8)) & 0xff);
    return body;
}

QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

FakeService::Response busyAnswer(const QByteArray &retryAfter)
{
    return FakeService::Response::html(QByteArrayLiteral("<p>busy</p>"), 429)
        .setHeader("Retry-After", retryAfter);
}

// The connection closes cleanly mid-body.
FakeService::Response cutAnswer(const QByteArray &body, qint64 afterBytes)
{
    FakeService::Fault cut;
    cut.kind = FakeService::Fault::ShortBody;
    cut.afterBytes = afterBytes;
    return FakeService::Response::bytes(body).withFault(cut);
}

// The workflow rig whose songs s1.mp3, s2.mp3, ... of the album 晚风 (ID 300)
// are served from here, a song's body held when holdBody says so.
struct ParallelRig : FaultRig
{
    // The session's requests are the counter's: it goes first.
    ~ParallelRig() { session.reset(); }

    CountingManager counter;
    QStringList files; // in playlist order
    QStringList titles;
    QMap<QString, QByteArray> bodies;
    // Answers to a song's first requests, one a request, before its body is served.
    QMap<QString, QList<FakeService::Handler>> firstTries;
    // Whether the body answer to a song's request (numbered from 1) is held;
    // half the body goes before it.
    std::function<bool(const QString &file, int request)> holdBody;
    // Called as a song request arrives, before it is answered.
    std::function<void(const QString &file, int request)> onAsked;
    // Songs in the order their first requests arrived.
    QStringList asked;
    QMap<QString, int> requestsOf;

    bool startParallel(int songsAtOnce = 4)
    {
        jobs = songsAtOnce;
        // Held bodies are let go long before; a program that never lets them
        // go gets its songs back only by their retries, and fails the checks.
        if (!startAll(10000))
            return false;
        context->transport.manager = &counter;
        counter.playlistsAsked = &playlistRequests;
        radio.routePrefix(songPrefix,
                          [this](const FakeService::Request &request) { return answer(request); });
        return true;
    }

    // The album 300 with a song of each title; a later serveAlbum adds another album.
    void serveAlbum(const QStringList &songTitles, const QString &albumId = QStringLiteral("300"),
                    const QString &filePrefix = QStringLiteral("s"))
    {
        QList<FakeService::PlaylistSong> songList;
        for (const QString &title : songTitles) {
            const QString file
                = filePrefix + QString::number(files.size() + 1) + QStringLiteral(".mp3");
            files << file;
            titles << title;
            bodies[file] = songBody(files.size());
            songList << song(albumId, albumTitle, title, file, true);
        }
        playlists[albumId] = FakeService::playlist(songList);
    }

    // Songs 歌1, 歌2, ... 歌count.
    void serveNumbered(int count)
    {
        QStringList songTitles;
        for (int i = 1; i <= count; ++i)
            songTitles << QStringLiteral("歌") + QString::number(i);
        serveAlbum(songTitles);
    }

    // A song's body is held until later more songs have been asked for, or
    // goes at once when fewer than that follow it: the program then has
    // later + 1 songs in flight whenever it can.
    void holdUntilLaterAsked(int later)
    {
        holdBody = [this, later](const QString &file, int request) {
            return request == 1 && asked.indexOf(file) + later < files.size();
        };
        onAsked = [this, later](const QString &, int request) {
            if (request == 1 && asked.size() > later)
                radio.releaseHeld(songPrefix + asked.at(asked.size() - 1 - later));
        };
    }

    FakeService::Response answer(const FakeService::Request &request)
    {
        const QString file = request.path.mid(songPrefix.size());
        const int number = ++requestsOf[file];
        if (number == 1)
            asked << file;
        if (onAsked)
            onAsked(file, number);
        const QList<FakeService::Handler> before = firstTries.value(file);
        if (number <= before.size())
            return before.at(number - 1)(request);
        if (!bodies.contains(file))
            return FakeService::Response::html(QByteArrayLiteral("<p>not found</p>"), 404);
        FakeService::Response response = FakeService::Response::bytes(bodies.value(file));
        if (holdBody && holdBody(file, number)) {
            FakeService::Fault hold;
            hold.kind = FakeService::Fault::Hold;
            hold.afterBytes = bodies.value(file).size() / 2;
            response.withFault(hold);
        }
        return response;
    }

    QString fileOf(const QString &title) const { return files.at(titles.indexOf(title)); }

    // Every playlist the program asks for, with where it stands in the liked
    // queue as it is asked: "301@0" for the queue's head, "400@-1" for none.
    QStringList playlistsAsked;
    void watchPlaylistsAsked()
    {
        counter.onRequest = [this](const QNetworkRequest &request) {
            if (request.url().path() != QStringLiteral("/j/mine/playlist"))
                return;
            const QString id = playlistIdOf(request.url().query(QUrl::FullyDecoded));
            const Workflows::AlbumQueue &queue = session->albumQueue;
            int row = queue.count() - 1;
            while (row >= 0 && queue.at(row) != id)
                --row;
            playlistsAsked << id + QLatin1Char('@') + QString::number(row);
        };
    }

    // The program's requests as it makes them: "playlist", "song", or "connect
    // host:port" for a connection it asks its manager to open ahead.
    QStringList requestsMade;
    void watchRequests()
    {
        counter.onRequest = [this](const QNetworkRequest &request) {
            const QUrl url = request.url();
            if (url.scheme().startsWith(QStringLiteral("preconnect-")))
                requestsMade << QStringLiteral("connect ") + url.host() + QLatin1Char(':')
                        + QString::number(url.port());
            else if (url.path() == QStringLiteral("/j/mine/playlist"))
                requestsMade << QStringLiteral("playlist");
            else if (url.path().startsWith(songPrefix))
                requestsMade << QStringLiteral("song");
        };
    }

    // The album ID a playlist request of the server's asks for.
    static QString playlistId(const FakeService::Request &request)
    {
        return playlistIdOf(QString::fromUtf8(QByteArray::fromPercentEncoding(request.query)));
    }

    // The index of the first line of the progress list that starts with text; -1 when none.
    int lineStarting(const QString &text) const
    {
        for (int k = 0; k < window.lines.size(); ++k) {
            if (window.lines.at(k).startsWith(text))
                return k;
        }
        return -1;
    }

    // The folder's entries but the index the program may keep there.
    QStringList savedEntries(bool likedPass) const
    {
        QStringList names = entries(passFolder(likedPass));
        names.removeAll(QStringLiteral(".qingfeng-origins"));
        return names;
    }

    static QStringList mp3Names(QStringList songTitles)
    {
        for (QString &title : songTitles)
            title += QStringLiteral(".mp3");
        std::sort(songTitles.begin(), songTitles.end());
        return songTitles;
    }

    // The songs' lines of a liked pass that ended with ending.
    int likedLines(const QString &title, const QString &ending) const
    {
        return window.lines.count(title + QStringLiteral("... ... ") + ending);
    }
};

} // namespace

class TestParallel : public QObject
{
    Q_OBJECT

private slots:
    void everySongOnceFourAtMost_data();
    void everySongOnceFourAtMost();
    void asManySongsUnderWayAsJobs_data();
    void asManySongsUnderWayAsJobs();
    void failingSongCostsItself_data();
    void failingSongCostsItself();
    void namesGoInPlaylistOrder_data();
    void namesGoInPlaylistOrder();
    void closeLeavesOnlyFinishedSongs_data();
    void closeLeavesOnlyFinishedSongs();
    void busyServerHalvesSongsAtOnce_data();
    void busyServerHalvesSongsAtOnce();
    void nextPlaylistAskedWhileLastSongRuns();
    void likedPlaylistsAheadOfSlots();
    void likedPlaylistsAskedAhead_data();
    void likedPlaylistsAskedAhead();
    void failedPlaylistAheadToldAtItsTurn();
    void stopEndsPlaylistsAhead();
    void connectsEarlyToSongHost_data();
    void connectsEarlyToSongHost();
    void connectsEarlyToRadioHostFirst();
    void songHostKeptForNextRun();
    void oneJobOneAfterTheOther_data();
    void oneJobOneAfterTheOther();
    void albumPassBesideLikedPass_data();
    void albumPassBesideLikedPass();
};

void TestParallel::everySongOnceFourAtMost_data()
{
    albumAndLikedRows();
}

void TestParallel::everySongOnceFourAtMost()
{
    QFETCH(bool, liked);
    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveNumbered(10);
    rig.holdUntilLaterAsked(3);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(rig.titles));
    for (int i = 0; i < rig.files.size(); ++i) {
        const QString &file = rig.files.at(i);
        QCOMPARE(rig.counter.requestsMade(file), 1);
        QVERIFY2(TestFiles::readFile(rig.passFolder(liked) + QLatin1Char('/') + rig.titles.at(i)
                                     + QStringLiteral(".mp3"))
                     == rig.bodies.value(file),
                 qPrintable(file));
    }
    // Four at once whenever the held bodies let it, never a fifth.
    QCOMPARE(rig.counter.most, 4);
    if (liked) {
        for (const QString &title : std::as_const(rig.titles))
            QCOMPARE(rig.likedLines(title, QStringLiteral("100%")), 1);
        QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
    } else {
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕"));
    }
}

void TestParallel::asManySongsUnderWayAsJobs_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<int>("jobs"); // 0: the session's own number
    QTest::addColumn<int>("underWay");
    for (const bool liked : {false, true}) {
        passRow(liked, "default") << liked << 0 << 6;
        passRow(liked, "--jobs 10") << liked << 10 << 10;
        passRow(liked, "--jobs 16") << liked << 16 << 16;
    }
}

// The song host sees as many songs under way at once as the pass may run,
// also past the six connections one network manager opens to a host, and
// never more; every song arrives whole, once.
void TestParallel::asManySongsUnderWayAsJobs()
{
    QFETCH(bool, liked);
    QFETCH(int, jobs);
    QFETCH(int, underWay);
    ParallelRig rig;
    QVERIFY(rig.startParallel(jobs));
    QCOMPARE(rig.session->jobs(), underWay);
    rig.radio.countUnderWay(songPrefix);
    rig.serveNumbered(2 * underWay);
    rig.holdUntilLaterAsked(underWay - 1);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QCOMPARE(rig.radio.mostAnswersUnderWay(), underWay);
    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(rig.titles));
    for (int i = 0; i < rig.files.size(); ++i) {
        QCOMPARE(rig.requestsOf.value(rig.files.at(i)), 1);
        QVERIFY2(TestFiles::readFile(rig.passFolder(liked) + QLatin1Char('/') + rig.titles.at(i)
                                     + QStringLiteral(".mp3"))
                     == rig.bodies.value(rig.files.at(i)),
                 qPrintable(rig.files.at(i)));
    }
}

void TestParallel::failingSongCostsItself_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("requests"); // of the failing song
    QTest::addColumn<bool>("saved");

    for (const bool liked : {false, true}) {
        passRow(liked, "404") << liked << QStringLiteral("404") << 1 << false;
        passRow(liked, "cut mid-body every try") << liked << QStringLiteral("cut") << 3 << false;
        passRow(liked, "cut mid-body once") << liked << QStringLiteral("cut once") << 2 << true;
        passRow(liked, "500, then good") << liked << QStringLiteral("500") << 2 << true;
    }
}

void TestParallel::failingSongCostsItself()
{
    QFETCH(bool, liked);
    QFETCH(QString, fault);
    QFETCH(int, requests);
    QFETCH(bool, saved);

    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveNumbered(6);
    rig.holdUntilLaterAsked(1);
    const QString bad = rig.files.at(2);
    const QByteArray badBody = rig.bodies.value(bad);
    if (fault == QStringLiteral("404")) {
        rig.bodies.remove(bad);
    } else if (fault == QStringLiteral("500")) {
        rig.firstTries[bad] << [](const FakeService::Request &) {
            return FakeService::Response::html(QByteArrayLiteral("<p>oops</p>"), 500);
        };
    } else {
        // Each try takes a thousand bytes further and is cut there; more cuts
        // than tries, so no try gets the whole song.
        const int cuts = fault == QStringLiteral("cut") ? 10 : 1;
        for (int i = 0; i < cuts; ++i)
            rig.firstTries[bad] << [badBody](const FakeService::Request &) {
                return cutAnswer(badBody, 1000);
            };
    }

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QStringList expected = rig.titles;
    if (!saved)
        expected.removeAt(2);
    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(expected));
    for (int i = 0; i < rig.files.size(); ++i) {
        const QString &file = rig.files.at(i);
        QVERIFY2(
            rig.counter.requestsMade(file) == (file == bad ? requests : 1),
            qPrintable(file + QStringLiteral(": ") + rig.counter.order.join(QLatin1Char(' '))));
        if (file == bad && !saved)
            continue;
        QVERIFY2(TestFiles::readFile(rig.passFolder(liked) + QLatin1Char('/') + rig.titles.at(i)
                                     + QStringLiteral(".mp3"))
                     == (file == bad ? badBody : rig.bodies.value(file)),
                 qPrintable(file));
    }
    if (liked) {
        for (const QString &title : std::as_const(rig.titles)) {
            const bool fails = title == rig.titles.at(2) && !saved;
            QCOMPARE(rig.likedLines(title, QStringLiteral("100%")), fails ? 0 : 1);
            QCOMPARE(rig.likedLines(title, QStringLiteral("下载失败")), fails ? 1 : 0);
        }
        // One line a song and the closing one: none counted twice.
        QCOMPARE(rig.window.lines.size(), rig.titles.size() + 1);
        QCOMPARE(rig.window.status,
                 saved ? QStringLiteral("小青, 加心音乐下载完毕! ")
                       : QStringLiteral("小青, 加心音乐下载完毕!, 1 首下载失败"));
    } else {
        QCOMPARE(rig.window.status,
                 saved ? QStringLiteral("专辑《晚风》下载完毕")
                       : QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败"));
    }
}

void TestParallel::namesGoInPlaylistOrder_data()
{
    albumAndLikedRows();
}

void TestParallel::namesGoInPlaylistOrder()
{
    QFETCH(bool, liked);
    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveAlbum({QStringLiteral("同名"), QStringLiteral("同名")});
    const QString slow = rig.files.at(0);
    const QString fast = rig.files.at(1);
    // The first song's body waits until the second one has ended.
    rig.holdBody = [slow](const QString &file, int request) {
        return file == slow && request == 1;
    };
    bool fastEnded = false;
    const auto releaseWhenBoth = [&] {
        if (fastEnded && rig.radio.heldCount(songPrefix + slow) > 0)
            rig.radio.releaseHeld(songPrefix + slow);
    };
    rig.counter.onEnded = [&](const QString &file, int) {
        fastEnded = fastEnded || file == fast;
        releaseWhenBoth();
    };
    QObject::connect(&rig.radio, &FakeService::Server::answerHeld, &rig.radio, releaseWhenBoth);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    const QStringList &order = rig.counter.order;
    QVERIFY2(order.indexOf(QStringLiteral("-") + fast) < order.indexOf(QStringLiteral("-") + slow),
             qPrintable(order.join(QLatin1Char(' '))));
    const QString folder = rig.passFolder(liked);
    QCOMPARE(rig.savedEntries(liked),
             (QStringList{QStringLiteral("同名 (2).mp3"), QStringLiteral("同名.mp3")}));
    QVERIFY(TestFiles::readFile(folder + QStringLiteral("/同名.mp3")) == rig.bodies.value(slow));
    QVERIFY(TestFiles::readFile(folder + QStringLiteral("/同名 (2).mp3"))
            == rig.bodies.value(fast));
}

void TestParallel::closeLeavesOnlyFinishedSongs_data()
{
    albumAndLikedRows();
}

void TestParallel::closeLeavesOnlyFinishedSongs()
{
    QFETCH(bool, liked);
    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveNumbered(6);
    const QStringList held = rig.files.mid(2);
    rig.holdBody = [&held](const QString &file, int request) {
        return request == 1 && held.contains(file);
    };
    // The window closes once four songs are held halfway, their first bytes
    // read into their part files.
    QSet<QString> withBytes;
    bool closing = false;
    const auto closeWhenFourRun = [&] {
        if (closing || rig.radio.heldCount() < 4 || withBytes.size() < 4)
            return;
        closing = true;
        // After the program has read what came.
        QTimer::singleShot(0, &rig.radio, [&] { rig.shutdown().request(); });
    };
    rig.counter.onBytes = [&](const QString &file) {
        if (held.contains(file))
            withBytes.insert(file);
        closeWhenFourRun();
    };
    QObject::connect(&rig.radio, &FakeService::Server::answerHeld, &rig.radio, closeWhenFourRun);

    rig.runPass(liked, QStringLiteral("300"));

    QVERIFY(closing);
    // Nothing of the pass still runs.
    const QStringList &order = rig.counter.order;
    QCOMPARE(order.filter(QRegularExpression(QStringLiteral("^-"))).size(),
             order.filter(QRegularExpression(QStringLiteral("^\\+"))).size());
    const QStringList finished{QStringLiteral("歌1.mp3"), QStringLiteral("歌2.mp3")};
    QCOMPARE(rig.savedEntries(liked), finished);
    QVERIFY(TestFiles::readFile(rig.passFolder(liked) + QStringLiteral("/歌1.mp3"))
            == rig.bodies.value(rig.files.at(0)));
    QVERIFY(TestFiles::readFile(rig.passFolder(liked) + QStringLiteral("/歌2.mp3"))
            == rig.bodies.value(rig.files.at(1)));
    QVERIFY(!rig.window.statusHistory.join(QLatin1Char('\n')).contains(QStringLiteral("下载完毕")));
    QCOMPARE(rig.window.informationBoxes, QStringList());
}

void TestParallel::busyServerHalvesSongsAtOnce_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<bool>("asDate");
    // Empty: a date, made when the request comes.
    QTest::addColumn<QByteArray>("retryAfter");
    for (const bool liked : {false, true}) {
        passRow(liked, "Retry-After in seconds") << liked << false << QByteArray("1");
        passRow(liked, "Retry-After as a date") << liked << true << QByteArray();
        // No wait asked for that can be read: the usual pause, and the halving all the same.
        passRow(liked, "Retry-After unreadable") << liked << false << QByteArray("soon");
        passRow(liked, "Retry-After negative") << liked << false << QByteArray("-5");
        passRow(liked, "no Retry-After") << liked << false << QByteArray("-");
    }
}

void TestParallel::busyServerHalvesSongsAtOnce()
{
    QFETCH(bool, liked);
    QFETCH(bool, asDate);
    QFETCH(QByteArray, retryAfter);

    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveNumbered(8);
    const QString busy = rig.files.at(0);
    // When the server said the song may come back, by its own clock.
    QDateTime due;
    rig.firstTries[busy] << [&](const FakeService::Request &request) {
        if (retryAfter == "-") {
            due = request.arrived;
            return FakeService::Response::html(QByteArrayLiteral("<p>busy</p>"), 429);
        }
        if (!asDate) {
            const int seconds = std::max(retryAfter.toInt(), 0);
            due = request.arrived.addSecs(seconds);
            return busyAnswer(retryAfter);
        }
        // A date is in whole seconds: between one and two seconds on.
        due = QDateTime::fromSecsSinceEpoch(request.arrived.toSecsSinceEpoch() + 2, Qt::UTC);
        return busyAnswer(httpDate(due));
    };
    // Every body is held until the program has heard that the server is busy;
    // then the songs that ran go on, and whatever starts while the busy song
    // waits is held until that song comes back.
    enum class Phase { Busy, Waiting, Back };
    Phase phase = Phase::Busy;
    rig.holdBody = [&](const QString &, int) {
        return phase != Phase::Back;
    };
    rig.counter.onEnded = [&](const QString &file, int status) {
        if (file == busy && status == 429 && phase == Phase::Busy) {
            phase = Phase::Waiting;
            rig.radio.releaseHeld();
        }
    };
    rig.onAsked = [&](const QString &file, int request) {
        if (file == busy && request == 2) {
            phase = Phase::Back;
            rig.radio.releaseHeld();
        }
    };

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(rig.titles));
    for (int i = 0; i < rig.files.size(); ++i) {
        const QString &file = rig.files.at(i);
        QCOMPARE(rig.counter.requestsMade(file), file == busy ? 2 : 1);
        QVERIFY2(TestFiles::readFile(rig.passFolder(liked) + QLatin1Char('/') + rig.titles.at(i)
                                     + QStringLiteral(".mp3"))
                     == rig.bodies.value(file),
                 qPrintable(file));
    }
    QList<QDateTime> busyArrivals;
    const QList<FakeService::Request> requests = rig.radio.requests();
    for (const FakeService::Request &request : requests) {
        if (request.path == songPrefix + busy)
            busyArrivals << request.arrived;
    }
    QCOMPARE(busyArrivals.size(), 2);
    QVERIFY2(busyArrivals.at(1) >= due,
             qPrintable(QStringLiteral("came back at %1, asked for %2")
                            .arg(busyArrivals.at(1).toString(Qt::ISODateWithMs),
                                 due.toString(Qt::ISODateWithMs))));

    // The four songs started after it each had at most one other song's
    // request beside it.
    int startedAfter = 0;
    for (const CountingManager::Made &made : std::as_const(rig.counter.made)) {
        if (!made.afterBusy || made.file == busy)
            continue;
        ++startedAfter;
        QVERIFY2(
            made.open <= 2,
            qPrintable(made.file + QStringLiteral(" beside ") + QString::number(made.open - 1)));
    }
    QCOMPARE(startedAfter, 4);
    if (liked)
        QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
    else
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕"));
}

void TestParallel::nextPlaylistAskedWhileLastSongRuns()
{
    ParallelRig rig;
    QVERIFY(rig.startParallel());
    rig.serveAlbum({QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三")});
    rig.serveAlbum({QStringLiteral("四"), QStringLiteral("五")}, QStringLiteral("301"));
    const QString last = rig.files.at(2);
    rig.holdBody = [last](const QString &file, int request) {
        return file == last && request == 1;
    };
    // The last song of the first album goes on once the next album's playlist
    // is asked for (its request may come in before or after that song's).
    const QString lastPath = songPrefix + last;
    bool playlistAsked = false;
    bool lastSent = false;
    bool lastSentBeforePlaylist = false;
    const auto releaseWhenBoth = [&] {
        if (playlistAsked && rig.radio.heldCount(lastPath) > 0)
            rig.radio.releaseHeld(lastPath);
    };
    QObject::connect(
        &rig.radio, &FakeService::Server::requestReceived, &rig.radio,
        [&](const FakeService::Request &request) {
            if (request.path != QStringLiteral("/j/mine/playlist")
                || !QByteArray::fromPercentEncoding(request.query).contains("subject_id:301"))
                return;
            playlistAsked = true;
            lastSentBeforePlaylist = lastSent;
            releaseWhenBoth();
        });
    QObject::connect(&rig.radio, &FakeService::Server::answerHeld, &rig.radio, releaseWhenBoth);
    QObject::connect(&rig.radio, &FakeService::Server::answerSent, &rig.radio,
                     [&](const QString &path) { lastSent = lastSent || path == lastPath; });

    QVERIFY(rig.harvest({QStringLiteral("300"), QStringLiteral("301")}));

    QVERIFY(playlistAsked);
    QVERIFY(!lastSentBeforePlaylist);
    QCOMPARE(rig.playlistRequests, (QStringList{QStringLiteral("300"), QStringLiteral("301")}));
    QCOMPARE(rig.counter.requestsMade(last), 1);
    QCOMPARE(rig.savedEntries(true), rig.mp3Names(rig.titles));
    for (int i = 0; i < rig.files.size(); ++i)
        QVERIFY(TestFiles::readFile(rig.likedFolder() + QLatin1Char('/') + rig.titles.at(i)
                                    + QStringLiteral(".mp3"))
                == rig.bodies.value(rig.files.at(i)));
    for (const QString &title : std::as_const(rig.titles))
        QCOMPARE(rig.likedLines(title, QStringLiteral("100%")), 1);
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
}

// A liked pass started while an album pass holds the only slot asks for the
// playlists of its first three albums at once, outside the slots, and each
// later one only as the album three before it has taken its turn.
void TestParallel::likedPlaylistsAheadOfSlots()
{
    ParallelRig rig;
    QVERIFY(rig.startParallel(1));
    rig.serveAlbum({QStringLiteral("一"), QStringLiteral("二")}, QStringLiteral("400"),
                   QStringLiteral("a"));
    const QStringList liked{QStringLiteral("301"), QStringLiteral("302"), QStringLiteral("303"),
                            QStringLiteral("304"), QStringLiteral("305")};
    for (const QString &id : liked)
        rig.serveAlbum({QStringLiteral("歌") + id}, id);
    const QString first = rig.files.at(0);
    rig.holdBody = [first](const QString &file, int request) {
        return file == first && request == 1;
    };
    rig.watchPlaylistsAsked();
    // The album's first song goes on once three liked playlists have arrived
    // (in whatever order their connections bring them).
    QStringList arrived;
    int heldAtThird = -1;
    connect(&rig.radio, &FakeService::Server::requestReceived, this,
            [&](const FakeService::Request &request) {
                if (request.path != QStringLiteral("/j/mine/playlist"))
                    return;
                const QString id = ParallelRig::playlistId(request);
                if (id == QStringLiteral("400"))
                    return;
                arrived << id;
                if (arrived.size() == 3) {
                    heldAtThird = rig.radio.heldCount(songPrefix + first);
                    rig.radio.releaseHeld(songPrefix + first);
                }
            });

    Workflows::Session &session = *rig.session;
    QVERIFY(session.downloadAlbum(QStringLiteral("400")));
    QVERIFY(TestSupport::spinUntil([&] { return rig.radio.heldCount(songPrefix + first) > 0; }));
    QVERIFY(rig.harvest(liked));
    QVERIFY(TestSupport::spinUntil([&] { return rig.passesEnded == 2; }));

    QCOMPARE(heldAtThird, 1);
    QStringList firstThree = arrived.mid(0, 3);
    firstThree.sort();
    QCOMPARE(firstThree, liked.mid(0, 3));
    QCOMPARE(
        rig.playlistsAsked,
        (QStringList{QStringLiteral("400@-1"), QStringLiteral("301@0"), QStringLiteral("302@1"),
                     QStringLiteral("303@2"), QStringLiteral("304@2"), QStringLiteral("305@2")}));
    QCOMPARE(rig.counter.most, 1);
    QCOMPARE(rig.savedEntries(false), rig.mp3Names(rig.titles.mid(0, 2)));
    QCOMPARE(rig.savedEntries(true), rig.mp3Names(rig.titles.mid(2)));
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
}

void TestParallel::likedPlaylistsAskedAhead_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
    QTest::newRow("six at once") << 6;
}

// The first album's songs are held until the next two albums' playlists have
// arrived: they are asked before its songs end, and never one more.
void TestParallel::likedPlaylistsAskedAhead()
{
    QFETCH(int, jobs);
    ParallelRig rig;
    QVERIFY(rig.startParallel(jobs));
    rig.serveAlbum({QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三")});
    const QStringList ids{QStringLiteral("300"), QStringLiteral("301"), QStringLiteral("302"),
                          QStringLiteral("303"), QStringLiteral("304")};
    for (const QString &id : ids.mid(1))
        rig.serveAlbum({QStringLiteral("歌") + id}, id);
    const QStringList firstAlbum = rig.files.mid(0, 3);
    rig.holdBody = [&](const QString &file, int request) {
        return request == 1 && firstAlbum.contains(file);
    };
    rig.watchPlaylistsAsked();
    QSet<QString> arrived;
    int heldWhenArrived = -1;
    bool released = false;
    const auto releaseWhenAhead = [&] {
        if (released || !arrived.contains(QStringLiteral("301"))
            || !arrived.contains(QStringLiteral("302"))
            || rig.radio.heldCount(QString()) < std::min(jobs, 3))
            return;
        released = true;
        heldWhenArrived = rig.radio.heldCount(QString());
        rig.radio.releaseHeld();
        // Songs of the album asked after this go on at once.
        rig.holdBody = nullptr;
    };
    connect(&rig.radio, &FakeService::Server::requestReceived, this,
            [&](const FakeService::Request &request) {
                if (request.path == QStringLiteral("/j/mine/playlist"))
                    arrived.insert(ParallelRig::playlistId(request));
            });
    connect(&rig.radio, &FakeService::Server::answerSent, this, releaseWhenAhead);
    connect(&rig.radio, &FakeService::Server::answerHeld, this, releaseWhenAhead);

    QVERIFY(rig.harvest(ids));

    QCOMPARE(heldWhenArrived, std::min(jobs, 3));
    QCOMPARE(rig.playlistsAsked,
             (QStringList{QStringLiteral("300@0"), QStringLiteral("301@1"), QStringLiteral("302@2"),
                          QStringLiteral("303@2"), QStringLiteral("304@2")}));
    QCOMPARE(rig.savedEntries(true), rig.mp3Names(rig.titles));
    for (const QString &title : std::as_const(rig.titles))
        QCOMPARE(rig.likedLines(title, QStringLiteral("100%")), 1);
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
}

// A playlist that fails while fetched ahead is told at its album's turn: after
// the lines of the album before it, before those of the album after it.
void TestParallel::failedPlaylistAheadToldAtItsTurn()
{
    ParallelRig rig;
    QVERIFY(rig.startParallel(1));
    rig.serveAlbum({QStringLiteral("一"), QStringLiteral("二")});
    rig.serveAlbum({QStringLiteral("三")}, QStringLiteral("302"));
    rig.playlists[QStringLiteral("301")]
        = QByteArrayLiteral("<html><body>服务器错误</body></html>");
    rig.playlistStatuses[QStringLiteral("301")] = 500;
    const QString first = rig.files.at(0);
    rig.holdBody = [first](const QString &file, int request) {
        return file == first && request == 1;
    };
    // The first song goes on once the program has the failed answer.
    bool failedBeforeRelease = false;
    const auto releaseWhenFailed = [&] {
        if (failedBeforeRelease || rig.radio.heldCount(songPrefix + first) == 0)
            return;
        const QList<QNetworkReply *> replies = rig.counter.findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            if (reply->isFinished()
                && reply->url()
                       .query(QUrl::FullyDecoded)
                       .contains(QStringLiteral("subject_id:301"))) {
                failedBeforeRelease = true;
                rig.radio.releaseHeld(songPrefix + first);
                return;
            }
        }
    };
    connect(&rig.counter, &QNetworkAccessManager::finished, this, releaseWhenFailed);
    connect(&rig.radio, &FakeService::Server::answerHeld, this, releaseWhenFailed);

    QVERIFY(rig.harvest({QStringLiteral("300"), QStringLiteral("301"), QStringLiteral("302")}));

    QVERIFY(failedBeforeRelease);
    const QString failedLine = QStringLiteral("专辑 301 下载失败");
    QCOMPARE(rig.window.lines.count(failedLine), 1);
    const int failedAt = int(rig.window.lines.indexOf(failedLine));
    QVERIFY2(rig.lineStarting(QStringLiteral("一")) < rig.lineStarting(QStringLiteral("二"))
                 && rig.lineStarting(QStringLiteral("二")) < failedAt
                 && failedAt < rig.lineStarting(QStringLiteral("三")),
             qPrintable(rig.window.lines.join(QLatin1Char('|'))));
    QCOMPARE(rig.savedEntries(true), rig.mp3Names(rig.titles));
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕!, 1 个专辑下载失败"));
}

// A stop while a song runs and the next playlists are held ends the pass and
// the requests of the playlists ahead; no later one is asked.
void TestParallel::stopEndsPlaylistsAhead()
{
    ParallelRig rig;
    QVERIFY(rig.startParallel(1));
    rig.serveAlbum({QStringLiteral("一")});
    FakeService::Fault hold;
    hold.kind = FakeService::Fault::Hold;
    for (const QString &id : {QStringLiteral("301"), QStringLiteral("302")})
        rig.playlistFaults[id] = hold;
    const QString first = rig.files.at(0);
    rig.holdBody = [first](const QString &file, int request) {
        return file == first && request == 1;
    };
    rig.watchPlaylistsAsked();
    Workflows::Session &session = *rig.session;
    const auto stopWhenHeld = [&] {
        if (rig.radio.heldCount(songPrefix + first) == 1
            && rig.radio.heldCount(QStringLiteral("/j/mine/playlist")) == 2)
            session.stop();
    };
    connect(&rig.radio, &FakeService::Server::answerHeld, this, stopWhenHeld);
    // The scheduler lets an ended pass go soon after it says so: its ending is kept here.
    std::optional<Workflows::Pass::Ending> ended;
    connect(&session, &Workflows::Session::passEnded, this,
            [&](Workflows::Pass *pass) { ended = pass->ending(); });

    QVERIFY(rig.harvest({QStringLiteral("300"), QStringLiteral("301"), QStringLiteral("302"),
                         QStringLiteral("303")}));

    QVERIFY(ended);
    QCOMPARE(*ended, Workflows::Pass::Ending::Stopped);
    // The server sees the program go from the held playlists.
    QVERIFY(TestSupport::spinUntil(
        [&] { return rig.radio.heldCount(QStringLiteral("/j/mine/playlist")) == 0; }));
    QCOMPARE(
        rig.playlistsAsked,
        (QStringList{QStringLiteral("300@0"), QStringLiteral("301@1"), QStringLiteral("302@2")}));
    QCOMPARE(rig.window.informationBoxes, QStringList());
    QCOMPARE(rig.window.albumIds, QStringList());
}

void TestParallel::connectsEarlyToSongHost_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("connections");
    QTest::newRow("album, one at a time") << false << 1 << 1;
    QTest::newRow("album, four at once") << false << 4 << 4;
    // What the first manager carries to one host; the songs past it open
    // their own on the managers they go to.
    QTest::newRow("album, eight at once") << false << 8 << Service::songsOnFirstManager;
    QTest::newRow("liked, three at once") << true << 3 << 3;
}

// While the playlist is on its way, the program opens as many connections to
// the host the last songs came from as songs will run at once, and the server
// sees one open before the playlist's answer goes; the songs then go out on
// them. No more connections open than songs run at once.
void TestParallel::connectsEarlyToSongHost()
{
    QFETCH(bool, liked);
    QFETCH(int, jobs);
    QFETCH(int, connections);
    ParallelRig rig;
    QVERIFY(rig.startParallel(jobs));
    FakeService::Server songHost;
    QVERIFY(songHost.listen(QHostAddress(QStringLiteral("127.0.0.5"))));
    songHost.routePrefix(
        songPrefix, [&rig](const FakeService::Request &request) { return rig.answer(request); });
    QList<FakeService::PlaylistSong> songList;
    for (int k = 1; k <= 8; ++k) {
        const QString file = QStringLiteral("s%1.mp3").arg(k);
        rig.files << file;
        rig.titles << QStringLiteral("歌%1").arg(k);
        rig.bodies[file] = songBody(k);
        songList << FakeService::PlaylistSong{QStringLiteral("300"), albumTitle, rig.titles.last(),
                                              songHost.base() + songPrefix + file, true};
    }
    rig.playlists[QStringLiteral("300")] = FakeService::playlist(songList);
    FakeService::Fault hold;
    hold.kind = FakeService::Fault::Hold;
    rig.playlistFaults[QStringLiteral("300")] = hold;
    // As a run after one that fetched songs there.
    rig.context->songHost = QUrl(songHost.base());
    rig.watchRequests();
    bool released = false;
    int openedEarly = -1;
    const auto releaseWhenConnected = [&] {
        if (released || songHost.connectionsAccepted() == 0
            || rig.radio.heldCount(QStringLiteral("/j/mine/playlist")) == 0)
            return;
        released = true;
        const QUrl host(songHost.base());
        openedEarly
            = Service::DirectLinks::of(rig.counter).idleCount(host.host(), quint16(host.port()));
        rig.radio.releaseHeld(QStringLiteral("/j/mine/playlist"));
    };
    connect(&songHost, &FakeService::Server::connectionAccepted, this, releaseWhenConnected);
    connect(&rig.radio, &FakeService::Server::answerHeld, this, releaseWhenConnected);

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QVERIFY(released);
    QCOMPARE(openedEarly, connections);
    // Songs past the first manager's share go out on managers of their own,
    // which this one does not see: the server counts them all.
    QCOMPARE(rig.requestsMade.value(0), QStringLiteral("playlist"));
    QCOMPARE(rig.requestsMade.mid(1),
             QStringList(rig.requestsMade.size() - 1, QStringLiteral("song")));
    QVERIFY(rig.requestsMade.size() > 1);
    QCOMPARE(songHost.requests().size(), 8);
    // No more connections than songs at once.
    QVERIFY2(songHost.connectionsAccepted() <= std::max(connections, jobs),
             qPrintable(QString::number(songHost.connectionsAccepted())));
    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(rig.titles));
    QCOMPARE(rig.context->songHost.toString(), songHost.base());
}

// With no song host known yet, the connections open to the radio host; the
// songs' host is then known for the next pass.
void TestParallel::connectsEarlyToRadioHostFirst()
{
    ParallelRig rig;
    QVERIFY(rig.startParallel(3));
    rig.serveNumbered(3);
    FakeService::Fault hold;
    hold.kind = FakeService::Fault::Hold;
    rig.playlistFaults[QStringLiteral("300")] = hold;
    QVERIFY(rig.context->songHost.isEmpty());
    rig.watchRequests();
    // The playlist's own connection and at least one more.
    bool released = false;
    int openedEarly = -1;
    const auto releaseWhenConnected = [&] {
        if (released || rig.radio.connectionsAccepted() < 2
            || rig.radio.heldCount(QStringLiteral("/j/mine/playlist")) == 0)
            return;
        released = true;
        const QUrl host(rig.radio.base());
        openedEarly
            = Service::DirectLinks::of(rig.counter).idleCount(host.host(), quint16(host.port()));
        rig.radio.releaseHeld(QStringLiteral("/j/mine/playlist"));
    };
    connect(&rig.radio, &FakeService::Server::connectionAccepted, this, releaseWhenConnected);
    connect(&rig.radio, &FakeService::Server::answerHeld, this, releaseWhenConnected);

    QVERIFY(rig.runPass(false, QStringLiteral("300")));

    QVERIFY(released);
    QCOMPARE(openedEarly, 3);
    QCOMPARE(rig.requestsMade,
             (QStringList{QStringLiteral("playlist"), QStringLiteral("song"),
                          QStringLiteral("song"), QStringLiteral("song")}));
    QVERIFY2(rig.radio.connectionsAccepted() <= 4,
             qPrintable(QString::number(rig.radio.connectionsAccepted())));
    QCOMPARE(rig.savedEntries(false), rig.mp3Names(rig.titles));
    QCOMPARE(rig.context->songHost.toString(), rig.radio.base());
}

// The song host a session keeps is where the next run's session starts from;
// a session not asked to keep it neither reads nor writes it.
void TestParallel::songHostKeptForNextRun()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config.path());
    ParallelRig rig;
    QVERIFY(rig.startParallel(1));
    rig.serveNumbered(1);
    rig.session->keepSongHostAcrossRuns();
    QVERIFY(rig.context->songHost.isEmpty());

    QVERIFY(rig.runPass(false, QStringLiteral("300")));

    Workflows::Session next(rig.context->settings, &rig.manager, rig.window, rig.browser,
                            rig.dir.path(), 1);
    QVERIFY(next.context.songHost.isEmpty());
    next.keepSongHostAcrossRuns();
    QCOMPARE(next.context.songHost.toString(), rig.radio.base());
}

void TestParallel::oneJobOneAfterTheOther_data()
{
    albumAndLikedRows();
}

void TestParallel::oneJobOneAfterTheOther()
{
    QFETCH(bool, liked);
    ParallelRig rig;
    QVERIFY(rig.startParallel(1));
    rig.serveNumbered(4);
    rig.firstTries[QStringLiteral("s2.mp3")] << [](const FakeService::Request &) {
        return FakeService::Response::html(QByteArrayLiteral("<p>oops</p>"), 500);
    };

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QCOMPARE(rig.counter.order,
             (QStringList{QStringLiteral("+s1.mp3"), QStringLiteral("-s1.mp3"),
                          QStringLiteral("+s2.mp3"), QStringLiteral("-s2.mp3"),
                          QStringLiteral("+s2.mp3"), QStringLiteral("-s2.mp3"),
                          QStringLiteral("+s3.mp3"), QStringLiteral("-s3.mp3"),
                          QStringLiteral("+s4.mp3"), QStringLiteral("-s4.mp3")}));
    QCOMPARE(rig.savedEntries(liked), rig.mp3Names(rig.titles));
}

void TestParallel::albumPassBesideLikedPass_data()
{
    QTest::addColumn<bool>("albumSongBusy");
    QTest::newRow("held answers") << false;
    // A 429 to the album's song halves the room of the liked pass too.
    QTest::newRow("album song turned away once") << true;
}

// An album started while the liked pass runs shares its two slots: its songs
// transfer while the liked pass still has songs to start, both passes end,
// and neither the program nor the server ever has more than two songs open.
void TestParallel::albumPassBesideLikedPass()
{
    QFETCH(bool, albumSongBusy);
    ParallelRig rig;
    QVERIFY(rig.startParallel(2));
    rig.serveAlbum(
        {QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三"), QStringLiteral("四")});
    rig.serveAlbum({QStringLiteral("五"), QStringLiteral("六")}, QStringLiteral("400"),
                   QStringLiteral("a"));
    const QString firstAlbumSong = rig.files.at(4);
    if (albumSongBusy)
        rig.firstTries[firstAlbumSong] << [](const FakeService::Request &) {
            return busyAnswer("0");
        };

    // Every song's body but the last one's is held; the one held first goes on
    // once the program has every slot taken (two, one after a busy answer) and
    // all go on when the last song is asked. Until the album pass waits for
    // room, nothing goes on.
    bool albumWaits = false;
    QStringList held;
    const auto releaseOldest = [&] {
        if (albumWaits && !held.isEmpty()
            && rig.radio.heldCount(QString()) >= rig.session->scheduler.songSlots().limit())
            rig.radio.releaseHeld(held.takeFirst());
    };
    rig.holdBody = [&](const QString &file, int request) {
        return request == (file == firstAlbumSong && albumSongBusy ? 2 : 1)
            && rig.asked.size() < rig.files.size();
    };
    rig.onAsked = [&](const QString &, int) {
        if (rig.asked.size() == rig.files.size())
            rig.radio.releaseHeld();
    };
    connect(&rig.radio, &FakeService::Server::answerHeld, this, [&](const QString &path) {
        held << path;
        releaseOldest();
    });
    // A song's end may leave the others held with every slot taken.
    connect(&rig.session->scheduler.songSlots(), &Songs::SongSlots::songEnded, this, releaseOldest);
    // Counted on the server's side too: song bodies begun and not yet sent
    // whole (the busy answer sends none).
    int serverOpen = 0;
    int serverMost = 0;
    QMap<QString, int> received;
    connect(&rig.radio, &FakeService::Server::requestReceived, this,
            [&](const FakeService::Request &request) {
                if (!request.path.startsWith(songPrefix))
                    return;
                const bool busyAnswer = albumSongBusy && request.path == songPrefix + firstAlbumSong
                    && ++received[request.path] == 1;
                if (!busyAnswer)
                    serverMost = std::max(serverMost, ++serverOpen);
            });
    connect(&rig.radio, &FakeService::Server::answerSent, this, [&](const QString &path) {
        if (path.startsWith(songPrefix))
            --serverOpen;
    });

    // The album is asked for once the liked pass has both slots; it waits for
    // room as soon as it knows its songs.
    Workflows::Session &session = *rig.session;
    connect(&session.scheduler, &Workflows::PassScheduler::songsKnown, this, [&] {
        if (session.scheduler.running(Workflows::Pass::Kind::Album) == 0)
            return;
        albumWaits = true;
        releaseOldest();
    });
    bool albumStarted = false;
    connect(&rig.radio, &FakeService::Server::answerHeld, this, [&] {
        if (albumStarted || rig.radio.heldCount(QString()) < 2)
            return;
        albumStarted = true;
        QTimer::singleShot(0, this, [&] { session.downloadAlbum(QStringLiteral("400")); });
    });
    bool likedRunningAtAlbumEnd = false;
    connect(&session, &Workflows::Session::passEnded, this, [&](Workflows::Pass *pass) {
        if (pass->kind() == Workflows::Pass::Kind::Album)
            likedRunningAtAlbumEnd = session.scheduler.running(Workflows::Pass::Kind::Liked) > 0;
    });

    QVERIFY(rig.harvest({QStringLiteral("300")}));
    QVERIFY(TestSupport::spinUntil([&] { return rig.passesEnded == 2; }));

    // The album's songs went while the liked pass still had one to start.
    QVERIFY2(rig.asked.indexOf(firstAlbumSong) >= 0
                 && rig.asked.indexOf(firstAlbumSong) < rig.asked.indexOf(rig.files.at(3)),
             qPrintable(rig.asked.join(QLatin1Char(' '))));
    QVERIFY(likedRunningAtAlbumEnd || !albumSongBusy);
    QCOMPARE(rig.savedEntries(true), rig.mp3Names(rig.titles.mid(0, 4)));
    QCOMPARE(rig.savedEntries(false), rig.mp3Names(rig.titles.mid(4)));
    QVERIFY(rig.window.statusHistory.contains(QStringLiteral("专辑《晚风》下载完毕")));
    QCOMPARE(rig.window.informationBoxes, QStringList{QStringLiteral("加心音乐下载完毕! ")});
    QCOMPARE(rig.counter.most, 2);
    QCOMPARE(serverMost, 2);
    if (albumSongBusy) {
        // After the busy answer a song of either pass starts only alone (the
        // busy song's own retry keeps the slot it had).
        for (const CountingManager::Made &made : std::as_const(rig.counter.made))
            QVERIFY2(!made.afterBusy || made.file == firstAlbumSong || made.open == 1,
                     qPrintable(made.file));
    }
}

QTEST_GUILESS_MAIN(TestParallel)
#include "tst_parallel.moc"
