// Bad answers of the service, met through both workflows: playlists that are
// not what they should be, and liked-list pages with nothing, very much, or a
// link back to themselves.

#include "faultrig.h"

#include <QTest>
#include <QTimer>

using Common::PageLink;

namespace {

// The plain ending, with a space after the exclamation mark. Endings that count failures are
// spelled out in the tests, as they put a comma directly after the mark.
const QString finishText = QStringLiteral("加心音乐下载完毕! ");

// Counts by path prefix, so requests of the same server for anything outside /mp3/ are left out
// and a result of 0 means that no song was even asked for.
int songRequests(const FakeService::Server &server)
{
    int n = 0;
    for (const FakeService::Request &request : server.requests())
        n += request.path.startsWith(QLatin1String("/mp3/")) ? 1 : 0;
    return n;
}

} // namespace

// Qt Test runs each test slot once per row of the slot with the same name plus _data. Each run
// builds its own FaultRig, so no playlist, file or window text carries over from one row to the
// next.
class TestInputFaults : public QObject
{
    Q_OBJECT

private slots:
    void playlistRefused_data();
    void playlistRefused();
    void oddSongsSkippedOrFailed_data();
    void oddSongsSkippedOrFailed();
    void hugePlaylist_data();
    void hugePlaylist();
    void likedPages_data();
    void likedPages();
};

// Each bad body makes two rows, one per workflow. The error column is compared only in the album
// workflow, since the liked one is expected to go on without an error box.
void TestInputFaults::playlistRefused_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reset"); // the connection is reset before the body
    QTest::addColumn<int>("error");

    for (const bool liked : {false, true}) {
        passRow(liked, "not JSON") << liked << QByteArray("<html><body>服务器忙</body></html>")
                                   << 200 << false << int(Common::InvalidJson);
        // The expected error is the one for unreadable JSON, the same as for the page with status
        // 200, so the status of 500 must not lead to a different error.
        passRow(liked, "server error page") << liked << QByteArray("<html><body>500</body></html>")
                                            << 500 << false << int(Common::InvalidJson);
        // The body would be a well-formed, empty playlist if it arrived, so the expected error can
        // come from the reset alone.
        passRow(liked, "connection reset") << liked << QByteArray("{\"r\":0,\"song\":[]}") << 200
                                           << true << int(Common::NetworkError);
        // The stray bytes stand after the closing bracket, where JSON allows no such characters.
        // The same bytes inside a title are accepted, see oddSongsSkippedOrFailed_data.
        passRow(liked, "invalid UTF-8 outside strings")
            << liked << QByteArray("{\"song\":[]\xff\xfe}") << 200 << false
            << int(Common::InvalidJson);
        passRow(liked, "array at the top level")
            << liked << QByteArray("[{\"song\":[]}]") << 200 << false << int(Common::JsonNotObject);
        passRow(liked, "song missing")
            << liked << QByteArray("{\"r\":0}") << 200 << false << int(Common::SongListMissing);
        // The inner element is a well-formed song, so the row fails if the members of an object
        // are walked as if they were an array.
        passRow(liked, "song an object")
            << liked
            << QByteArray("{\"song\":{\"0\":{\"aid\":\"300\",\"title\":\"一\",\"like\":true}}}")
            << 200 << false << int(Common::SongListMissing);
    }
}

// Album 300 gives the bad answer in both workflows. The liked one must carry on to album 301,
// while the album one must stop with a single error box and ask for no song.
void TestInputFaults::playlistRefused()
{
    QFETCH(bool, liked);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, reset);
    QFETCH(int, error);

    FaultRig rig;
    QVERIFY(rig.startAll());
    rig.playlists[QStringLiteral("300")] = body;
    rig.playlistStatuses[QStringLiteral("300")] = status;
    if (reset)
        rig.playlistFaults[QStringLiteral("300")]
            = FakeService::Fault{FakeService::Fault::Reset, 0, 0};
    // Only the liked branch asks for this album. Its one song is the proof that the run went on
    // after album 300 failed.
    rig.playlists[QStringLiteral("301")]
        = FakeService::playlist({rig.song(QStringLiteral("301"), QStringLiteral("乙"),
                                          QStringLiteral("二"), QStringLiteral("b.mp3"), true)});
    rig.songs[QStringLiteral("b.mp3")] = QByteArrayLiteral("ID3 b");
    // Files from earlier downloads, one in the top folder and one in the liked folder. They are
    // part of the snapshot, so a refused playlist that removes or overwrites them shows up as a
    // difference.
    QVERIFY(rig.writeFile(rig.dir.filePath(QStringLiteral("旧.mp3")), "ID3 old"));
    QVERIFY(rig.writeFile(rig.likedFolder() + QStringLiteral("/旧.mp3"), "ID3 old liked"));
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    // Starts as a copy of the state before the run. Each branch adds just what it should save, and
    // the album branch adds nothing.
    QMap<QString, QByteArray> expected = before;
    if (liked) {
        // The bad album costs itself only: no error box, the next album is saved.
        QVERIFY(rig.harvest({QStringLiteral("300"), QStringLiteral("301")}));
        QCOMPARE(rig.window.errorBoxes.size(), 0);
        QCOMPARE(rig.playlistRequests, (QStringList{QStringLiteral("300"), QStringLiteral("301")}));
        QCOMPARE(rig.window.albumIds, QStringList());
        // The end names the album that failed, in the list and the box too.
        const QString ending = QStringLiteral("加心音乐下载完毕!, 1 个专辑下载失败");
        QCOMPARE(rig.window.lines,
                 (QStringList{QStringLiteral("专辑 300 下载失败"), QStringLiteral("二... ... 100%"),
                              ending}));
        QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕!, 1 个专辑下载失败"));
        QCOMPARE(rig.window.informationBoxes, QStringList{ending});
        // The one request is for b.mp3 of album 301; album 300 offers no song to ask for.
        QCOMPARE(songRequests(rig.radio), 1);
        expected.insert(QFileInfo(rig.likedFolder()).fileName() + QStringLiteral("/二.mp3"),
                        "ID3 b");
    } else {
        rig.window.albumBox = QStringLiteral("300");
        // A refused playlist makes clickDown false. In the other tests it is true even when a song
        // failed or no song matched, as those runs still reach their end.
        QVERIFY(!rig.clickDown());
        // The button is switched off for the run and must come back on after the refusal, or the
        // user could not try again.
        QCOMPARE(rig.window.downloadEnabledHistory, (QList<bool>{false, true}));
        QCOMPARE(rig.window.statusHistory, QStringList());
        QCOMPARE(rig.window.errorBoxes.size(), 1);
        QCOMPARE(rig.window.errorBoxes.first().first, error);
        // Only the presence of a text is checked, so its wording can change without touching this
        // test.
        QVERIFY(!rig.window.errorBoxes.first().second.isEmpty());
        QCOMPARE(songRequests(rig.radio), 0);
    }
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

// Every oddElements value ends with a comma, because the test puts the good song straight after
// it. albumStatus is compared only in the album workflow and likedLines only in the liked one.
void TestInputFaults::oddSongsSkippedOrFailed_data()
{
    QTest::addColumn<bool>("liked");
    // Put before the one good song of album 300.
    QTest::addColumn<QByteArray>("oddElements");
    QTest::addColumn<QString>("albumStatus");
    QTest::addColumn<QStringList>("likedLines"); // the odd songs' lines in the liked drain
    QTest::addColumn<QString>("extraFile"); // saved besides the good song, if any

    const QString done = QStringLiteral("专辑《晚风》下载完毕");
    const QString oneFailed = QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败");
    // Built with Qt's own decoder, so the expected title and file name hold the same replacement
    // characters that it gives for the two bad bytes.
    const QString garbled = QStringLiteral("坏") + QString::fromUtf8("\xff\xfe");
    for (const bool liked : {false, true}) {
        // None of these elements counts as a failed song: the album status stays the plain one and
        // the liked list gets no line for them.
        passRow(liked, "song holds non-objects")
            << liked << QByteArray("1,\"300\",null,[],true,{},") << done << QStringList()
            << QString();
        // The number 300 still matches the album, the number 7 becomes the title "7" and the
        // string "True" counts as liked. Only the url object is of no use, so the song is taken up
        // and then fails, which gives one failure in both workflows.
        passRow(liked, "members of the wrong type")
            << liked
            << QByteArray("{\"aid\":300,\"albumtitle\":\"晚风\",\"title\":7,\"url\":{\"u\":1},"
                          "\"like\":\"True\"},")
            << oneFailed << QStringList{QStringLiteral("7... ... 下载失败")} << QString();
        // An array as aid does not match album 300 and the number 1 does not count as liked, so
        // both workflows pass the song over. Its url does work, so a wrong match would show as a
        // request for x.mp3.
        passRow(liked, "aid and like of the wrong type")
            << liked
            << QByteArray("{\"aid\":[\"300\"],\"albumtitle\":\"外\",\"title\":\"外\","
                          "\"url\":\"%1/mp3/x.mp3\",\"like\":1},")
            << done << QStringList() << QString();
        // Bad bytes inside a string spoil neither the playlist nor the song, which is saved under
        // the decoded title. In the literal, a hex escape swallows any hex digits after it, so the
        // character following \xfe must not be one.
        passRow(liked, "invalid UTF-8 in a title")
            << liked
            << QByteArray("{\"aid\":\"300\",\"albumtitle\":\"晚风\",\"title\":\"坏\xff\xfe\","
                          "\"url\":\"%1/mp3/x.mp3\",\"like\":true},")
            << done << QStringList{garbled + QStringLiteral("... ... 100%")}
            << garbled + QStringLiteral(".mp3");
    }
}

void TestInputFaults::oddSongsSkippedOrFailed()
{
    QFETCH(bool, liked);
    QFETCH(QByteArray, oddElements);
    QFETCH(QString, albumStatus);
    QFETCH(QStringList, likedLines);
    QFETCH(QString, extraFile);

    FaultRig rig;
    QVERIFY(rig.startAll());
    // The rows are made before any server is running, so they hold %1 where the address of this
    // run's server belongs.
    oddElements.replace("%1", rig.radio.base().toUtf8());
    // Joined from raw bytes because the odd elements cannot be expressed as PlaylistSong values.
    // Only the good song goes through the helper.
    rig.playlists[QStringLiteral("300")] = QByteArrayLiteral("{\"r\":0,\"song\":[") + oddElements
        + FakeService::playlistElement(rig.song(QStringLiteral("300"), QStringLiteral("晚风"),
                                                QStringLiteral("好"), QStringLiteral("a.mp3"),
                                                true))
        + QByteArrayLiteral("]}");
    rig.songs[QStringLiteral("a.mp3")] = QByteArrayLiteral("ID3 good");
    rig.songs[QStringLiteral("x.mp3")] = QByteArrayLiteral("ID3 odd");
    QVERIFY(rig.writeFile(rig.likedFolder() + QStringLiteral("/旧.mp3"), "ID3 old liked"));
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QMap<QString, QByteArray> expected = before;
    QString folder;
    if (liked) {
        QVERIFY(rig.harvest({QStringLiteral("300")}));
        // The end counts the odd songs that failed.
        const int failed = int(likedLines.filter(QStringLiteral("... ... 下载失败")).size());
        const QString ending = failed == 0
            ? finishText
            : QStringLiteral("加心音乐下载完毕!, %1 首下载失败").arg(failed);
        const QStringList goodLines{QStringLiteral("好... ... 100%"), ending};
        // The odd elements come first in the playlist, so their lines come before the good song's.
        QCOMPARE(rig.window.lines, likedLines + goodLines);
        QCOMPARE(rig.window.informationBoxes, QStringList{ending});
        folder = QFileInfo(rig.likedFolder()).fileName();
    } else {
        rig.window.albumBox = QStringLiteral("300");
        QVERIFY(rig.clickDown());
        QCOMPARE(rig.window.status, albumStatus);
        folder = QStringLiteral("晚风");
        // The album folder does not exist before the run, so it is a new entry of its own. The
        // liked folder already holds the old file and is in the snapshot from the start.
        expected.insert(folder, "<folder>");
    }
    QCOMPARE(rig.window.errorBoxes.size(), 0);
    expected.insert(folder + QStringLiteral("/好.mp3"), "ID3 good");
    if (!extraFile.isEmpty())
        expected.insert(folder + QLatin1Char('/') + extraFile, "ID3 odd");
    else
        QCOMPARE(rig.songRequests(QStringLiteral("x.mp3")), 0);
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void TestInputFaults::hugePlaylist_data()
{
    QTest::addColumn<bool>("liked");
    QTest::newRow("album: nothing matches") << false;
    QTest::newRow("liked: only the last is liked") << true;
}

// All 100000 songs carry aid 999 while album 300 is asked for. The album workflow goes by aid and
// finds nothing; the liked one goes by the like flag and saves the last song in spite of its
// foreign aid.
void TestInputFaults::hugePlaylist()
{
    QFETCH(bool, liked);
    constexpr int total = 100000;

    FaultRig rig;
    QVERIFY(rig.startAll());
    QList<FakeService::PlaylistSong> songs;
    songs.reserve(total);
    for (int i = 0; i < total; ++i) {
        const QString n = QString::number(i);
        songs << rig.song(QStringLiteral("999"), QStringLiteral("别的专辑"),
                          QStringLiteral("曲") + n, n + QStringLiteral(".mp3"),
                          liked && i == total - 1);
    }
    rig.playlists[QStringLiteral("300")] = FakeService::playlist(songs);
    rig.songs[QString::number(total - 1) + QStringLiteral(".mp3")] = QByteArrayLiteral("ID3 last");
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QMap<QString, QByteArray> expected = before;
    if (liked) {
        QVERIFY(rig.harvest({QStringLiteral("300")}));
        QCOMPARE(rig.window.lines,
                 (QStringList{QStringLiteral("曲99999... ... 100%"), finishText}));
        QCOMPARE(songRequests(rig.radio), 1);
        expected.insert(QFileInfo(rig.likedFolder()).fileName() + QStringLiteral("/曲99999.mp3"),
                        "ID3 last");
    } else {
        rig.window.albumBox = QStringLiteral("300");
        // Finding no song is a normal end with a status text, not an error: clickDown is true and
        // no error box appears.
        QVERIFY(rig.clickDown());
        QCOMPARE(rig.window.statusHistory,
                 QStringList{QStringLiteral("抱歉,没找到对应曲目,下载失败!")});
        QVERIFY(rig.window.downloadEnabled);
        QCOMPARE(songRequests(rig.radio), 0);
    }
    QCOMPARE(rig.window.errorBoxes.size(), 0);
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

// The first page is shown by the test itself, so navigations starts with what the harvest asks for
// next. albums counts collected entries, repeats included.
void TestInputFaults::likedPages_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QStringList>("navigations"); // page starts, "blank" for about:blank
    QTest::addColumn<int>("albums");
    QTest::addColumn<QList<int>>("counts"); // shown after each page

    // The second count is shown although the empty page added nothing, so it stays at 2.
    QTest::newRow("a later page with no links at all")
        << QStringLiteral("empty later page")
        << QStringList{QStringLiteral("15"), QStringLiteral("blank")} << 2 << QList<int>{2, 2};
    // Page 15 raises the count from 1 to 3, and its link back to itself is not followed;
    // about:blank comes next.
    QTest::newRow("后页 to the page itself")
        << QStringLiteral("self link") << QStringList{QStringLiteral("15"), QStringLiteral("blank")}
        << 3 << QList<int>{1, 3};
    // Page 15 is asked for twice and answered with the first page both times. With the first
    // showing that makes three readings of album 101, hence the counts 1, 2 and 3.
    QTest::newRow("later page sent back to the first page")
        << QStringLiteral("redirect to first")
        << QStringList{QStringLiteral("15"), QStringLiteral("15"), QStringLiteral("blank")} << 3
        << QList<int>{1, 2, 3};
    // The foreign address carries the address of page 15 in its query, so a mere search for that
    // text would accept it. The harvest must end after the first page.
    QTest::newRow("后页 to another host holding the marker")
        << QStringLiteral("other host") << QStringList{QStringLiteral("blank")} << 1
        << QList<int>{1};
    QTest::newRow("10 000 album links on one page")
        << QStringLiteral("many links") << QStringList{QStringLiteral("blank")} << 10000
        << QList<int>{10000};
}

// Shows a small site page by page, waits for harvest and drain to end, then compares the
// navigations, the state at the end of the harvest, the counts shown and the playlist requests.
void TestInputFaults::likedPages()
{
    QFETCH(QString, site);
    QFETCH(QStringList, navigations);
    QFETCH(int, albums);
    QFETCH(QList<int>, counts);

    FaultRig rig;
    QVERIFY(rig.startAll());
    QMap<QString, QList<PageLink>> pages;
    QMap<QString, QString> redirects; // where the service sends an address
    QStringList ids;
    // Also records the id, so ids becomes the expected harvest in call order. The page lists below
    // may call it several times because elements of a braced list are evaluated from left to
    // right.
    const auto albumLink = [&](int id) {
        ids << QString::number(id);
        return rig.album(ids.last(), QStringLiteral("专辑 ") + ids.last());
    };
    if (site == QLatin1String("empty later page")) {
        pages[rig.firstPage()]
            = {rig.user(), albumLink(101), albumLink(102), rig.next(rig.page(15))};
        pages[rig.page(15)] = {};
    } else if (site == QLatin1String("self link")) {
        pages[rig.firstPage()] = {rig.user(), albumLink(101), rig.next(rig.page(15))};
        pages[rig.page(15)] = {albumLink(102), albumLink(103), rig.next(rig.page(15))};
    } else if (site == QLatin1String("redirect to first")) {
        // Each page-complete reads the first page again, so its album is collected each time.
        pages[rig.firstPage()] = {rig.user(), albumLink(101), rig.next(rig.page(15))};
        ids << ids.first() << ids.first();
        redirects[rig.page(15)] = rig.firstPage();
    } else if (site == QLatin1String("other host")) {
        const QString elsewhere = QStringLiteral("http://127.0.0.9:1/go?to=") + rig.page(15);
        pages[rig.firstPage()] = {rig.user(), albumLink(101), rig.next(elsewhere)};
        // The foreign page can be loaded, so following the link by mistake would collect album 102
        // as well. Building that link also recorded its id, which is taken out again because it
        // must not be harvested.
        pages[elsewhere] = {albumLink(102)};
        ids.removeLast();
    } else {
        QList<PageLink> links{rig.user()};
        for (int id = 1; id <= 10000; ++id)
            links << albumLink(id);
        pages[rig.firstPage()] = links;
    }
    // Checks the row against the site built for it, before anything runs.
    QCOMPARE(ids.size(), albums);

    // The browser loads each page it is sent to and reports it later, as the real one does.
    QStringList titlesAtEnd;
    QStringList idsAtEnd;
    // about:blank marks the end of the harvest. The list and the ids are copied at that moment
    // because the drain changes them afterwards: at the end the list holds only the finish line.
    rig.browser.onNavigate = [&](const QString &address) {
        if (address == QLatin1String("about:blank")) {
            titlesAtEnd = rig.window.lines;
            idsAtEnd = rig.window.albumIds;
            return;
        }
        // An endless harvest shows as too many navigations; it is not followed further.
        const QString shown = redirects.value(address, address);
        if (!pages.contains(shown) || rig.browser.navigations.size() > 20)
            return;
        // Queued, so the page is shown only after the navigate call has returned. The address is
        // copied because it is local to this handler, while pages outlives the wait below.
        QTimer::singleShot(0, &rig.radio,
                           [&rig, &pages, shown] { rig.show(shown, pages.value(shown)); });
    };
    QVERIFY(rig.show(rig.firstPage(), pages.value(rig.firstPage())));
    // The second condition matches the limit in the handler, so an endless harvest ends the wait
    // early and fails on the navigations. The long timeout leaves room for the row with 10000
    // playlist requests.
    QTRY_VERIFY_WITH_TIMEOUT(
        !rig.window.informationBoxes.isEmpty() || rig.browser.navigations.size() > 20, 120000);

    QStringList expectedNavigations;
    for (const QString &n : std::as_const(navigations))
        expectedNavigations << (n == QLatin1String("blank") ? QStringLiteral("about:blank")
                                                            : rig.page(n.toInt()));
    QCOMPARE(rig.browser.navigations, expectedNavigations);

    QStringList titles;
    for (const QString &id : std::as_const(ids))
        titles << QStringLiteral("专辑 ") + id;
    QCOMPARE(titlesAtEnd, titles);
    QCOMPARE(idsAtEnd, ids);
    QStringList countsShown;
    // The history holds other texts as well; only those with the count prefix are compared.
    for (const QString &text : std::as_const(rig.window.statusHistory))
        if (text.startsWith(QStringLiteral("小青, 已为您收集红心专辑 ")))
            countsShown << text;
    QStringList expectedCounts;
    for (const int n : std::as_const(counts))
        expectedCounts << QStringLiteral("小青, 已为您收集红心专辑 %1 个").arg(n);
    QCOMPARE(countsShown, expectedCounts);
    // The drain ran over every album collected, in order.
    QCOMPARE(rig.playlistRequests, ids);
    // No playlist was set for these ids, yet the plain ending and the lone line require that no
    // album counts as failed and no song gets a line.
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
    QCOMPARE(rig.window.lines, QStringList{finishText});
    QCOMPARE(rig.window.errorBoxes.size(), 0);
}

// Runs the tests with a core application and no GUI; its event loop is what the timers and the
// servers rely on.
QTEST_GUILESS_MAIN(TestInputFaults)
#include "tst_inputfaults.moc"
