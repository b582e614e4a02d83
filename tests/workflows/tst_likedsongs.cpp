#include "workflowrig.h"

#include "common/apperror.h"
#include "common/folders.h"
#include "common/passmeter.h"
#include "common/ports.h"
#include "support/bigfolder.h"
#include "workflows/albumdownload.h"
#include "workflows/likedsongs.h"

#include <QDir>
#include <QTest>
#include <QTimer>

using Common::PageLink;

namespace {

// A harvest that ends navigates here, so this address in the navigation list marks the point where
// collecting stops and draining starts.
const QString blank = QStringLiteral("about:blank");
// The trailing space belongs to the text and is compared exactly. An ending that reports failures
// has a comma and the counts in its place.
const QString finishText = QStringLiteral("加心音乐下载完毕! ");

// A rig with the liked folder made as the window does at start-up, and page builders.
struct LikedRig : WorkflowRig
{
    // The folder is made only if the rig itself started. mkpath() also succeeds when the folder
    // already exists.
    bool startLiked() { return start() && QDir().mkpath(likedFolder()); }

    QString likedFolder() const { return Common::likedFolder(dir.path()); }
    QString firstPage() const { return radio.base() + QStringLiteral("/mine?type=liked"); }
    // The start number comes before the type here, so the address holds the text "&type=liked";
    // firstPage() has "?type=liked" instead. nextLinkNotQualifying() shows that a next link
    // without the "&" form is not followed.
    QString page(int start) const
    {
        // arg() applies to the literal alone, not to the base address joined in front of it.
        return radio.base() + QStringLiteral("/mine?start=%1&type=liked").arg(start);
    }

    // The "fm-user" mark in the first field sets this link apart from album and next links, which
    // leave that field empty. The link's text becomes the name in front of the status lines.
    PageLink user(const QString &name = QStringLiteral("小青")) const
    {
        return PageLink{QStringLiteral("fm-user"), name,
                        radio.base() + QStringLiteral("/people/qing/"), QString()};
    }
    // The id travels only inside the address: "101" gives ".../subject/101/", and the tests expect
    // "101" back in the window's queue. The title is what the harvest writes into the list.
    PageLink album(const QString &id, const QString &title,
                   const QString &className = QString()) const
    {
        return PageLink{QString(), title,
                        catalogue.base() + QStringLiteral("/subject/") + id + QStringLiteral("/"),
                        className};
    }
    // Static because the caller passes a complete address, so no server of the rig is needed. The
    // default text holds 后页, which a link needs to be followed.
    static PageLink next(const QString &href, const QString &text = QStringLiteral("后页>"))
    {
        return PageLink{QString(), text, href, QString()};
    }

    // Album 101 "甲" with two liked songs: "一" (s1.mp3) and "二" (s2.mp3).
    void serveAlbum101()
    {
        // The last argument marks a song as liked. The song files are not served here: each test
        // adds those it wants to succeed, and one left out fails to download.
        playlists[QStringLiteral("101")] = FakeService::playlist({
            song(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("一"),
                 QStringLiteral("s1.mp3"), true),
            song(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("二"),
                 QStringLiteral("s2.mp3"), true),
        });
    }

    // Shows a page in the browser stand-in and reports it complete.
    void show(const QString &address, const QList<PageLink> &links)
    {
        // The links must be in place before the report, since the workflow reads them while it
        // handles the page.
        browser.currentLinks = links;
        pageLoaded(address);
    }
};

} // namespace

// Each private slot is one test that builds its own rig, so no queue, folder or request log passes
// from one test to the next. A slot whose name ends in _data supplies the rows for the slot of the
// same name without that ending.
class TestLikedSongs : public QObject
{
    Q_OBJECT

private slots:
    void signInGoesToLikedList_data();
    void signInGoesToLikedList();
    void otherPagesIgnored();
    void harvestThenDrain();
    void nextLinkNotQualifying_data();
    void nextLinkNotQualifying();
    void emptyQueueFinishesAtOnce();
    void signInLoopGuard();
    void nextPageAlreadyHarvested();
    void harvestEndingInsideDrain();
    void albumDownloadInsideDrain();
    void playlistFailureCostsOneAlbum();
    void twoHarvestsInOneRun();
    void harvestStartedAgainByHand();
    void nextPageLeadsToFirstPage();
    void unreadablePage();
    void shutdownEndsDrain();
    void stopDuringFolderLook_data();
    void stopDuringFolderLook();
    void songsKnownCountEachSongOnce();
    void endSaysWhatFailed_data();
    void endSaysWhatFailed();
};

// The rows carry keys instead of addresses, because the addresses are built from the settings of a
// rig that exists only inside the test.
void TestLikedSongs::signInGoesToLikedList_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("radio root") << QStringLiteral("root");
    QTest::newRow("sign-in return") << QStringLiteral("sig");
    QTest::newRow("account return") << QStringLiteral("account");
    QTest::newRow("account root") << QStringLiteral("accountRoot");
}

void TestLikedSongs::signInGoesToLikedList()
{
    QFETCH(QString, form);
    LikedRig rig;
    QVERIFY(rig.startLiked());
    const Common::Settings &s = rig.context->settings;
    // Built after startLiked(), from the settings the workflow itself works with. The account
    // return form carries the radio address and a signature inside its query.
    const QMap<QString, QString> addresses{
        {QStringLiteral("root"), s.radioBase + QStringLiteral("/")},
        {QStringLiteral("sig"), s.radioBase + QStringLiteral("/?sig=d41d8")},
        {QStringLiteral("account"),
         QStringLiteral("https://") + s.accountsHost
             + QStringLiteral("/service/account/?return_to=") + s.radioBase
             + QStringLiteral("/&mode=checkid_setup&sig=d41d8")},
        {QStringLiteral("accountRoot"),
         QStringLiteral("https://") + s.accountsHost + QStringLiteral("/")},
    };

    // The page also shows a user and an album link. Neither may be picked up: a sign-in page leads
    // to the liked list but is not harvested itself, so the queue and the user name stay empty
    // below.
    rig.show(addresses.value(form),
             {rig.user(), rig.album(QStringLiteral("1"), QStringLiteral("不读"))});

    QCOMPARE(rig.browser.navigations, QStringList{rig.firstPage()});
    QCOMPARE(rig.window.statusHistory, QStringList{QStringLiteral("登录成功.正在跳转...")});
    QCOMPARE(rig.window.albumIds, QStringList());
    QCOMPARE(rig.window.user, QString());
}

// Pages that resemble the wanted ones must cause no navigation, no status line and no request to
// the radio server.
void TestLikedSongs::otherPagesIgnored()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.browser.unreadable = true; // reading the page would throw
    // Near misses: the radio root with a query other than the sign-in one, the list page with
    // another type, and an album page on the catalogue host.
    const QStringList addresses{blank, rig.radio.base() + QStringLiteral("/?foo=1"),
                                rig.radio.base() + QStringLiteral("/mine?type=banned"),
                                rig.catalogue.base() + QStringLiteral("/subject/1/")};
    for (const QString &address : addresses)
        rig.pageLoaded(address);
    QCOMPARE(rig.browser.navigations, QStringList());
    QCOMPARE(rig.window.statusHistory, QStringList());
    QCOMPARE(rig.radio.requests().size(), 0);
}

// Follows one harvest over three pages and then its drain. The queue grows to 101, 102, then 103,
// then 101 again, and no playlist is requested before the third page has ended the harvest.
void TestLikedSongs::harvestThenDrain()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    // The third song names album 999 although it comes with the playlist of 101. It is still
    // expected in the liked folder: the liked mark decides, not the album id.
    rig.playlists[QStringLiteral("101")] = FakeService::playlist({
        rig.song(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("晨光"),
                 QStringLiteral("s1.mp3"), true),
        rig.song(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("不爱"),
                 QStringLiteral("s2.mp3"), false),
        rig.song(QStringLiteral("999"), QStringLiteral("外"), QStringLiteral("外来"),
                 QStringLiteral("s9.mp3"), true),
    });
    // s1.mp3 appears here a second time under the same address, so this drain must not fetch it
    // again.
    rig.playlists[QStringLiteral("102")] = FakeService::playlist({
        rig.song(QStringLiteral("102"), QStringLiteral("乙"), QStringLiteral("晨光"),
                 QStringLiteral("s1.mp3"), true),
        rig.song(QStringLiteral("102"), QStringLiteral("乙"), QStringLiteral("暮色"),
                 QStringLiteral("s3.mp3"), true),
    });
    // The liked mark can also arrive as text. "True" counts as liked and "true" does not, so s4 is
    // fetched and s5 is not. s4 shares its title with s1 but has another address, which forces a
    // second file name.
    rig.playlists[QStringLiteral("103")] = FakeService::playlist({
        rig.song(QStringLiteral("103"), QStringLiteral("丙"), QStringLiteral("晨光"),
                 QStringLiteral("s4.mp3"), QStringLiteral("True")),
        rig.song(QStringLiteral("103"), QStringLiteral("丙"), QStringLiteral("半爱"),
                 QStringLiteral("s5.mp3"), QStringLiteral("true")),
    });
    // Each file's bytes contain its own name, so the checks below can tell which address ended up
    // in which file.
    for (const char *name : {"s1.mp3", "s2.mp3", "s3.mp3", "s4.mp3", "s5.mp3", "s9.mp3"})
        rig.songs[QString::fromLatin1(name)] = QByteArrayLiteral("ID3 ") + name;

    // A line left from earlier, which must be gone once the drain has run.
    rig.window.appendLine(QStringLiteral("上一次的行"));
    // Three album links put two ids into the queue: 101 is queued once for its "icon" link and its
    // plain link together, while the link of class "icon big" does queue 102. The status line
    // counts 3, and stays one ahead of the queue on the later pages: 4 against 3, then 5 against
    // 4.
    rig.show(rig.firstPage(),
             {
                 rig.album(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("icon")),
                 rig.user(),
                 rig.album(QStringLiteral("101"), QStringLiteral("甲")),
                 rig.album(QStringLiteral("102"), QStringLiteral("乙"), QStringLiteral("icon big")),
                 rig.next(rig.page(15)),
             });
    QCOMPARE(rig.window.user, QStringLiteral("小青"));
    QVERIFY(rig.window.statusHistory.contains(QStringLiteral("小青, 正在为您采集红心音乐... ...")));
    QCOMPARE(rig.window.status, QStringLiteral("小青, 已为您收集红心专辑 3 个"));
    QCOMPARE(rig.window.albumIds, (QStringList{QStringLiteral("101"), QStringLiteral("102")}));
    QCOMPARE(rig.browser.navigations, QStringList{rig.page(15)});

    // Later pages carry no user link: the name stays.
    rig.show(rig.page(15),
             {rig.album(QStringLiteral("103"), QStringLiteral("丙")), rig.next(rig.page(30))});
    QCOMPARE(rig.window.status, QStringLiteral("小青, 已为您收集红心专辑 4 个"));
    QCOMPARE(rig.browser.navigations.last(), rig.page(30));
    // Collecting and downloading do not overlap within one harvest: with three albums queued,
    // nothing has been requested yet.
    QCOMPARE(rig.playlistRequests, QStringList());

    // The link back to page 15 has a liked-list address, but its text lacks 后页. No next page is
    // left, so the harvest ends and the drain runs inside this call.
    rig.show(rig.page(30),
             {rig.album(QStringLiteral("101"), QStringLiteral("甲")),
              rig.next(rig.page(15), QStringLiteral("<前页"))});

    QCOMPARE(rig.browser.navigations, (QStringList{rig.page(15), rig.page(30), blank}));
    QVERIFY(rig.window.statusHistory.contains(QStringLiteral("小青, 已为您收集红心专辑 5 个")));
    // Album 101 was queued from two pages and its playlist is requested twice. The second pass
    // over it costs no song request, because its liked addresses have been seen by then.
    QCOMPARE(rig.playlistRequests,
             (QStringList{QStringLiteral("101"), QStringLiteral("102"), QStringLiteral("103"),
                          QStringLiteral("101")}));
    QCOMPARE(rig.window.albumIds, QStringList());

    // Each liked address once, whichever album it came with; unliked songs never.
    QCOMPARE(rig.songRequests(QStringLiteral("s1.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s2.mp3")), 0);
    QCOMPARE(rig.songRequests(QStringLiteral("s3.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s4.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s5.mp3")), 0);
    QCOMPARE(rig.songRequests(QStringLiteral("s9.mp3")), 1);
    // Songs are remembered by their full address, and unliked ones are not entered: s2 and s5 are
    // missing from the set.
    QCOMPARE(rig.session->likedSongs.seenUrls(),
             (QSet<QString>{
                 rig.songUrl(QStringLiteral("s1.mp3")), rig.songUrl(QStringLiteral("s9.mp3")),
                 rig.songUrl(QStringLiteral("s3.mp3")), rig.songUrl(QStringLiteral("s4.mp3"))}));
    // Two liked songs of the same title in one drain do not overwrite each other.
    QCOMPARE(rig.entries(rig.likedFolder()),
             (QStringList{QStringLiteral("外来.mp3"), QStringLiteral("晨光 (2).mp3"),
                          QStringLiteral("晨光.mp3"), QStringLiteral("暮色.mp3")}));
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/晨光.mp3")),
             QByteArrayLiteral("ID3 s1.mp3"));
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/晨光 (2).mp3")),
             QByteArrayLiteral("ID3 s4.mp3"));

    const QStringList &history = rig.window.statusHistory;
    const int downloading = history.indexOf(QStringLiteral("小青, 正在为您下载: 外来..."));
    QVERIFY2(downloading >= 0, qPrintable(history.join(QLatin1Char('\n'))));
    QVERIFY(history.indexOf(QStringLiteral("小青, 正在为您下载: 晨光...")) < downloading);
    QVERIFY(!history.contains(QStringLiteral("小青, 正在为您下载: 不爱...")));
    QCOMPARE(history.last(), QStringLiteral("小青, 加心音乐下载完毕! "));
    // Each song tells how many albums are queued after its own: 101, 102, 103, 101.
    QStringList albumsLeft;
    // Two kinds of status line name a song; only the one with 还剩 gives the number of albums left.
    for (const QString &status : history) {
        if (status.contains(QStringLiteral("还剩")))
            albumsLeft.append(status);
    }
    // Sorting makes the comparison independent of the order in which the songs' lines appeared.
    // Album 101 has three albums behind it, 102 has two and 103 has one. The second 101 brings no
    // new song, so there is no line with 0.
    albumsLeft.sort();
    QCOMPARE(albumsLeft,
             (QStringList{QStringLiteral("小青,正在为您下载: 外来, 还剩3首."),
                          QStringLiteral("小青,正在为您下载: 晨光, 还剩1首."),
                          QStringLiteral("小青,正在为您下载: 晨光, 还剩3首."),
                          QStringLiteral("小青,正在为您下载: 暮色, 还剩2首.")}));

    // The album titles of the harvest were cleared before the drain wrote its own lines.
    QVERIFY(!rig.window.lines.contains(QStringLiteral("上一次的行")));
    QVERIFY(!rig.window.lines.contains(QStringLiteral("甲")));
    QCOMPARE(rig.window.lines.last(), finishText);
    QCOMPARE(rig.window.lines.count(finishText), 1);
    // The selection follows the list to its last line, so the ending is the selected one.
    QCOMPARE(rig.window.selectedLine, rig.window.lines.size() - 1);
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
}

// Each row breaks one condition for following a next link. Where the address contains %1, the test
// puts the radio base there; otherwise the row is a path to be appended to that base.
void TestLikedSongs::nextLinkNotQualifying_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("text");
    QTest::newRow("without &type=liked")
        << QStringLiteral("/mine?start=15") << QStringLiteral("后页>");
    // The type is right, but it follows "?" and so the text "&type=liked" does not occur in the
    // address.
    QTest::newRow("type=liked first")
        << QStringLiteral("/mine?type=liked&start=15") << QStringLiteral("后页>");
    // The address would qualify, but the link's text does not contain 后页.
    QTest::newRow("without 后页") << QStringLiteral("/mine?start=15&type=liked")
                                  << QStringLiteral("下一页");
    // Addresses that hold the marker but are not liked pages of the radio host.
    QTest::newRow("javascript:") << QStringLiteral(
        "javascript:location='%1/mine?start=15&type=liked'")
                                 << QStringLiteral("后页>");
    QTest::newRow("file:") << QStringLiteral("file:///tmp/%1/mine?start=15&type=liked")
                           << QStringLiteral("后页>");
    QTest::newRow("another host") << QStringLiteral(
        "http://127.0.0.9:1/go?to=%1/mine?start=15&type=liked")
                                  << QStringLiteral("后页>");
}

void TestLikedSongs::nextLinkNotQualifying()
{
    QFETCH(QString, query);
    QFETCH(QString, text);
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.playlists[QStringLiteral("101")]
        = FakeService::playlist({rig.song(QStringLiteral("101"), QStringLiteral("甲"),
                                          QStringLiteral("晨光"), QStringLiteral("s1.mp3"), true)});
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3");

    // With the link refused, this first page is also the last one: the harvest goes to the blank
    // page and drains its single album at once.
    rig.show(rig.firstPage(),
             {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲")),
              rig.next(query.contains(QStringLiteral("%1")) ? query.arg(rig.radio.base())
                                                            : rig.radio.base() + query,
                       text)});

    QCOMPARE(rig.browser.navigations, QStringList{blank});
    QCOMPARE(rig.playlistRequests, QStringList{QStringLiteral("101")});
    QVERIFY(QFile::exists(rig.likedFolder() + QStringLiteral("/晨光.mp3")));
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
}

// A harvest that found no album still ends in the normal way, with the count of 0, the finishing
// line, its selection and the box, but without a request to the radio server.
void TestLikedSongs::emptyQueueFinishesAtOnce()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.show(rig.firstPage(), {rig.user(QStringLiteral("阿枫"))});

    QCOMPARE(rig.browser.navigations, QStringList{blank});
    QCOMPARE(rig.radio.requests().size(), 0);
    QCOMPARE(rig.window.statusHistory,
             (QStringList{QStringLiteral("阿枫, 正在为您采集红心音乐... ..."),
                          QStringLiteral("阿枫, 已为您收集红心专辑 0 个"),
                          QStringLiteral("阿枫, 加心音乐下载完毕! ")}));
    QCOMPARE(rig.window.lines, QStringList{finishText});
    QCOMPARE(rig.window.selectedLine, 0);
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
}

// The radio root reported again and again means that signing in leads back to itself. Four reports
// in a row are each answered with a navigation to the liked list; the fifth is answered with the
// failure text and no navigation.
void TestLikedSongs::signInLoopGuard()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    const QString root = rig.radio.base() + QStringLiteral("/");
    const QString failed = QStringLiteral("登录未成功,请重新登录.");

    for (int i = 0; i < 4; ++i)
        rig.pageLoaded(root);
    QCOMPARE(rig.browser.navigations.size(), 4);
    rig.pageLoaded(root);
    QCOMPARE(rig.browser.navigations.size(), 4);
    QCOMPARE(rig.window.status, failed);

    // The count starts afresh after the stop...
    for (int i = 0; i < 4; ++i)
        rig.pageLoaded(root);
    QCOMPARE(rig.browser.navigations.size(), 8);
    QCOMPARE(rig.window.statusHistory.count(failed), 1);

    // ...and after every liked-list page.
    rig.show(rig.firstPage(), {rig.next(rig.page(15))});
    QCOMPARE(rig.browser.navigations.size(), 9);
    for (int i = 0; i < 4; ++i)
        rig.pageLoaded(root);
    QCOMPARE(rig.browser.navigations.size(), 13);
    // The fourth report after the list page still got the jumping message, which shows that the
    // count restarted at zero and not at some value in between.
    QCOMPARE(rig.window.status, QStringLiteral("登录成功.正在跳转..."));
    rig.pageLoaded(root);
    QCOMPARE(rig.browser.navigations.size(), 13);
    QCOMPARE(rig.window.statusHistory.count(failed), 2);
}

// A harvest remembers the pages it has visited and ends when a next link points to one of them;
// otherwise pages that link in a circle would never let it finish. The set is per harvest, so the
// same pages can be read again later.
void TestLikedSongs::nextPageAlreadyHarvested()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    const QString root = rig.radio.base() + QStringLiteral("/");

    rig.show(rig.firstPage(), {rig.next(rig.page(15))});
    rig.show(rig.page(15), {rig.next(rig.page(30))});
    // The last page points back at a page of this harvest: the harvest ends there.
    rig.show(rig.page(30), {rig.next(rig.page(15))});
    QCOMPARE(rig.browser.navigations, (QStringList{rig.page(15), rig.page(30), blank}));
    QCOMPARE(rig.window.informationBoxes.size(), 1);

    // A new harvest follows the same links again.
    rig.show(rig.firstPage(), {rig.next(rig.page(15))});
    rig.show(rig.page(15), {rig.next(rig.page(30))});
    // mid(3) skips the first harvest's three navigations: page 15, page 30 and the blank page.
    QCOMPARE(rig.browser.navigations.mid(3), (QStringList{rig.page(15), rig.page(30)}));

    // A page that links to itself.
    rig.show(rig.page(30), {rig.next(rig.page(30))});
    QCOMPARE(rig.browser.navigations.last(), blank);
    QCOMPARE(rig.window.informationBoxes.size(), 2);

    // A sign-in starts the set afresh too.
    rig.show(rig.page(15), {rig.next(rig.page(30))});
    rig.pageLoaded(root);
    rig.show(rig.page(30), {rig.next(rig.page(15))});
    // Page 15 was read just before the sign-in, yet the link back to it is followed afterwards.
    // The harvest that the sign-in cut short shows no finishing box, so the count stays at 2.
    QCOMPARE(rig.browser.navigations.mid(6),
             (QStringList{rig.page(30), rig.firstPage(), rig.page(15)}));
    QCOMPARE(rig.window.informationBoxes.size(), 2);

    // The browser reports a page decoded, its link names it encoded: still the same page.
    const QString decoded = rig.page(45) + QStringLiteral("&tag=红心");
    const QString encoded = rig.page(45) + QStringLiteral("&tag=%E7%BA%A2%E5%BF%83");
    rig.show(decoded, {rig.next(encoded)});
    QCOMPARE(rig.browser.navigations.last(), blank);
    QCOMPARE(rig.window.informationBoxes.size(), 3);
}

// Leaving the list in mid-harvest neither ends the harvest nor drains it. Opening the first page
// again forgets the visited pages but keeps the albums already queued.
void TestLikedSongs::harvestStartedAgainByHand()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    const QString elsewhere = rig.catalogue.base() + QStringLiteral("/subject/1/");

    // The user leaves after page 2 of 3, while page 3 loads...
    rig.show(rig.firstPage(),
             {rig.album(QStringLiteral("101"), QStringLiteral("甲")), rig.next(rig.page(15))});
    rig.show(rig.page(15),
             {rig.album(QStringLiteral("102"), QStringLiteral("乙")), rig.next(rig.page(30))});
    // A page on the catalogue host is ignored, so there is no blank page and no drain; 101 and 102
    // stay in the queue.
    rig.pageLoaded(elsewhere);
    QCOMPARE(rig.browser.navigations, (QStringList{rig.page(15), rig.page(30)}));

    // ...and later opens the first page again: every page is read again.
    rig.show(rig.firstPage(),
             {rig.album(QStringLiteral("101"), QStringLiteral("甲")), rig.next(rig.page(15))});
    rig.show(rig.page(15),
             {rig.album(QStringLiteral("102"), QStringLiteral("乙")), rig.next(rig.page(30))});
    rig.show(rig.page(30),
             {rig.album(QStringLiteral("103"), QStringLiteral("丙")), rig.next(rig.page(15))});
    QCOMPARE(rig.browser.navigations,
             (QStringList{rig.page(15), rig.page(30), rig.page(15), rig.page(30), blank}));
    // The first two ids come from the abandoned harvest and the last three from the full one. The
    // queue does not drop the repeats.
    QCOMPARE(rig.playlistRequests,
             (QStringList{QStringLiteral("101"), QStringLiteral("102"), QStringLiteral("101"),
                          QStringLiteral("102"), QStringLiteral("103")}));

    // The first page also restarts a harvest whose next page never completed.
    rig.show(rig.firstPage(), {rig.next(rig.page(15))});
    rig.show(rig.firstPage(), {rig.next(rig.page(15))});
    QCOMPARE(rig.browser.navigations.mid(5), (QStringList{rig.page(15), rig.page(15)}));
}

// The first page restarts a harvest, so a service that answers each later page with the first one
// could keep it going for ever. One such return is taken as a restart; the second in a row ends
// the harvest.
void TestLikedSongs::nextPageLeadsToFirstPage()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    // The service sends every later page back to the first one.
    int shown = 0;
    rig.browser.onNavigate = [&](const QString &address) {
        // The blank page gets no answer, as it marks the end. The limit of 10 stops the exchange
        // if the harvest does not end by itself, so that the test fails instead of hanging.
        if (address == blank || ++shown > 10)
            return;
        // The answer comes from the event loop, after the navigation call has returned, so the
        // page reports do not nest inside each other. The inner function must not use address,
        // whose reference is no longer valid when it runs.
        QTimer::singleShot(0, [&] {
            rig.show(
                rig.firstPage(),
                {rig.album(QStringLiteral("101"), QStringLiteral("甲")), rig.next(rig.page(15))});
        });
    };
    rig.show(rig.firstPage(),
             {rig.album(QStringLiteral("101"), QStringLiteral("甲")), rig.next(rig.page(15))});
    // Runs the event loop until the box appears or the limit is reached; the comparisons below
    // then tell the two apart.
    QTRY_VERIFY(!rig.window.informationBoxes.isEmpty() || shown > 10);

    // The first report opens page 15, the first return opens it once more, and the second return
    // leads to the blank page.
    QCOMPARE(rig.browser.navigations, (QStringList{rig.page(15), rig.page(15), blank}));
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
}

// A harvest that ends while a drain is running must hand its albums to that drain and not start a
// second one: one set of seen songs, one finishing line and one box.
void TestLikedSongs::harvestEndingInsideDrain()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.serveAlbum101();
    rig.playlists[QStringLiteral("102")] = FakeService::playlist({
        rig.song(QStringLiteral("102"), QStringLiteral("乙"), QStringLiteral("一"),
                 QStringLiteral("s1.mp3"), true),
        rig.song(QStringLiteral("102"), QStringLiteral("乙"), QStringLiteral("三"),
                 QStringLiteral("s3.mp3"), true),
    });
    for (const char *name : {"s1.mp3", "s2.mp3", "s3.mp3"})
        rig.songs[QString::fromLatin1(name)] = QByteArrayLiteral("ID3 ") + name;

    // While the first song is on its way, the user opens the liked list again and
    // that harvest ends at once.
    bool nestedRan = false;
    // Noted inside the timer function and checked at the end, because a failing QVERIFY there
    // would return from that function alone and the test would carry on.
    bool drainWasRunning = false;
    QString nestedError;
    rig.onSong = [&](const QString &file) {
        // The hook runs for each song request, so this lets the nested harvest start once, at the
        // first request for s1.mp3.
        if (file != QStringLiteral("s1.mp3") || nestedRan)
            return;
        nestedRan = true;
        // Deferred to the event loop, which the waiting drain keeps running, so the nested harvest
        // does not start inside the fake server's handling of the request.
        QTimer::singleShot(0, [&] {
            // Album 101 stays in the queue while its songs are being fetched, so this queue
            // without a finishing box shows the drain at work.
            drainWasRunning = rig.window.albumIds == QStringList{QStringLiteral("101")}
                && rig.window.informationBoxes.isEmpty();
            // An exception must not pass through Qt's event loop, so its text is kept and compared
            // after the drain.
            try {
                rig.show(rig.firstPage(),
                         {rig.user(), rig.album(QStringLiteral("102"), QStringLiteral("乙"))});
            } catch (const std::exception &error) {
                nestedError = QString::fromUtf8(error.what());
            }
        });
    };
    rig.show(rig.firstPage(), {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲"))});

    QVERIFY(nestedRan);
    QVERIFY(drainWasRunning);
    QCOMPARE(nestedError, QString());
    // Both harvests go to the blank page, although only one drain reports an end.
    QCOMPARE(rig.browser.navigations, (QStringList{blank, blank}));
    // The running drain took the new album; nothing was fetched twice.
    QCOMPARE(rig.playlistRequests, (QStringList{QStringLiteral("101"), QStringLiteral("102")}));
    QCOMPARE(rig.songRequests(QStringLiteral("s1.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s2.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s3.mp3")), 1);
    QCOMPARE(rig.entries(rig.likedFolder()),
             (QStringList{QStringLiteral("一.mp3"), QStringLiteral("三.mp3"),
                          QStringLiteral("二.mp3")}));
    // The nested harvest did not clear the running drain's lines.
    QVERIFY(rig.window.lines.contains(QStringLiteral("乙")));
    QCOMPARE(rig.window.lines.count(finishText), 1);
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
    QCOMPARE(rig.window.statusHistory.count(QStringLiteral("小青, 加心音乐下载完毕! ")), 1);
    QCOMPARE(rig.window.albumIds, QStringList());
}

// An album download started by hand during a liked drain must neither fail nor disturb it. Each
// pass writes to its own folder: the album to one named after its title, the liked song to the
// liked folder.
void TestLikedSongs::albumDownloadInsideDrain()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.playlists[QStringLiteral("101")]
        = FakeService::playlist({rig.song(QStringLiteral("101"), QStringLiteral("甲"),
                                          QStringLiteral("一"), QStringLiteral("s1.mp3"), true)});
    // This song carries no liked mark; an album download takes it all the same.
    rig.playlists[QStringLiteral("201")]
        = FakeService::playlist({rig.song(QStringLiteral("201"), QStringLiteral("专辑"),
                                          QStringLiteral("歌"), QStringLiteral("a1.mp3"))});
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    rig.songs[QStringLiteral("a1.mp3")] = QByteArrayLiteral("ID3 a1");
    rig.window.albumBox = QStringLiteral("201");

    bool clicked = false;
    QString clickError;
    rig.onSong = [&](const QString &file) {
        if (file != QStringLiteral("s1.mp3") || clicked)
            return;
        clicked = true;
        QTimer::singleShot(0, [&] {
            try {
                QVERIFY(rig.downloadAlbum());
            } catch (const std::exception &error) {
                clickError = QString::fromUtf8(error.what());
            }
        });
    };
    rig.show(rig.firstPage(), {rig.album(QStringLiteral("101"), QStringLiteral("甲"))});
    // The album pass runs beside the liked pass and may end after it.
    QVERIFY(TestSupport::spinUntil([&] { return rig.passesEnded == 2; }));

    QVERIFY(clicked);
    QCOMPARE(clickError, QString());
    QCOMPARE(TestFiles::readFile(rig.dir.path() + QStringLiteral("/专辑/歌.mp3")),
             QByteArrayLiteral("ID3 a1"));
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/一.mp3")),
             QByteArrayLiteral("ID3 s1"));
    QVERIFY(rig.window.statusHistory.contains(QStringLiteral("专辑《专辑》下载完毕")));
    // The one box belongs to the liked pass. The album pass announces its end in the status line.
    QCOMPARE(rig.window.informationBoxes, QStringList{finishText});
}

// A playlist that cannot be had or read costs its own album and nothing more. The drain goes on
// with the next one and names the number of lost albums at its end.
void TestLikedSongs::playlistFailureCostsOneAlbum()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    // The first album's playlist is a server error page, the last one is not JSON.
    rig.playlists[QStringLiteral("301")]
        = QByteArrayLiteral("<html><body>服务器错误</body></html>");
    rig.playlistStatuses[QStringLiteral("301")] = 500;
    rig.playlists[QStringLiteral("302")]
        = FakeService::playlist({rig.song(QStringLiteral("302"), QStringLiteral("乙"),
                                          QStringLiteral("一"), QStringLiteral("s1.mp3"), true)});
    rig.playlists[QStringLiteral("303")] = QByteArrayLiteral("not json");
    rig.playlists[QStringLiteral("304")]
        = FakeService::playlist({rig.song(QStringLiteral("304"), QStringLiteral("丁"),
                                          QStringLiteral("二"), QStringLiteral("s2.mp3"), true)});
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    rig.songs[QStringLiteral("s2.mp3")] = QByteArrayLiteral("ID3 s2");

    rig.show(rig.firstPage(),
             {rig.user(), rig.album(QStringLiteral("301"), QStringLiteral("甲")),
              rig.album(QStringLiteral("302"), QStringLiteral("乙")),
              rig.album(QStringLiteral("303"), QStringLiteral("丙"))});

    // The albums that fail are asked for once each: neither the server error nor the unreadable
    // answer leads to a second request.
    QCOMPARE(rig.playlistRequests,
             (QStringList{QStringLiteral("301"), QStringLiteral("302"), QStringLiteral("303")}));
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/一.mp3")),
             QByteArrayLiteral("ID3 s1"));
    const QString ending = QStringLiteral("加心音乐下载完毕!, 2 个专辑下载失败");
    // Failed albums leave their line in queue order, between the lines of the songs. The ending
    // counts 301 and 303 as 2.
    QCOMPARE(rig.window.lines,
             (QStringList{QStringLiteral("专辑 301 下载失败"), QStringLiteral("一... ... 100%"),
                          QStringLiteral("专辑 303 下载失败"), ending}));
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕!, 2 个专辑下载失败"));
    QCOMPARE(rig.window.informationBoxes, QStringList{ending});
    QCOMPARE(rig.window.albumIds, QStringList());

    // The user comes back to the liked list: the failed albums are not asked again,
    // and a pass without failures ends as always.
    rig.show(rig.firstPage(), {rig.user(), rig.album(QStringLiteral("304"), QStringLiteral("丁"))});
    QCOMPARE(rig.playlistRequests.mid(3), QStringList{QStringLiteral("304")});
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/二.mp3")),
             QByteArrayLiteral("ID3 s2"));
    QCOMPARE(rig.window.status, QStringLiteral("小青, 加心音乐下载完毕! "));
    QCOMPARE(rig.window.informationBoxes, (QStringList{ending, finishText}));
}

// The memory of seen songs lasts for one drain. If it lasted longer, a song that failed once could
// not be fetched by a later harvest in the same run.
void TestLikedSongs::twoHarvestsInOneRun()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.serveAlbum101();
    rig.songs[QStringLiteral("s2.mp3")] = QByteArrayLiteral("ID3 s2");
    const QList<PageLink> page{rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲"))};

    // s1 is missing on the server the first time.
    rig.show(rig.firstPage(), page);
    // A failing song may be requested more than once, so the number is recorded here and the
    // second harvest is compared with it, not with a fixed count.
    const int firstTries = rig.songRequests(QStringLiteral("s1.mp3"));
    QVERIFY(firstTries > 0);
    QVERIFY(!QFile::exists(rig.likedFolder() + QStringLiteral("/一.mp3")));
    QVERIFY(rig.window.lines.contains(QStringLiteral("一... ... 下载失败")));

    // The next harvest tries every song again, the failed one included.
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    rig.show(rig.firstPage(), page);
    QCOMPARE(rig.playlistRequests, (QStringList{QStringLiteral("101"), QStringLiteral("101")}));
    QVERIFY(rig.songRequests(QStringLiteral("s1.mp3")) > firstTries);
    // One request in each harvest: s2 was saved the first time and is still fetched again.
    QCOMPARE(rig.songRequests(QStringLiteral("s2.mp3")), 2);
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/一.mp3")),
             QByteArrayLiteral("ID3 s1"));
    QCOMPARE(TestFiles::readFile(rig.likedFolder() + QStringLiteral("/二.mp3")),
             QByteArrayLiteral("ID3 s2"));
    // The first pass says its song failed; the second saved all.
    QCOMPARE(rig.window.informationBoxes,
             (QStringList{QStringLiteral("加心音乐下载完毕!, 1 首下载失败"), finishText}));
}

// A page that cannot be read is reported in an error box with its own code. The harvest neither
// goes on nor ends: there is no navigation, no drain and no finishing box.
void TestLikedSongs::unreadablePage()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.browser.unreadable = true;
    // The exception from reading the page is turned into the box before it gets here, so the
    // report itself still returns true.
    QVERIFY(rig.pageLoaded(rig.firstPage()));
    QCOMPARE(rig.window.errorBoxes.size(), 1);
    QCOMPARE(rig.window.errorBoxes.value(0).first, int(Common::PageUnreadable));
    // A page's failure leaves the status line as it was.
    QCOMPARE(rig.window.errorEndedPass, QList<bool>{false});
    QCOMPARE(rig.browser.navigations, QStringList());
    QCOMPARE(rig.window.informationBoxes, QStringList());
}

// A shutdown in the middle of a song ends the drain without a finishing message: no further song
// is asked for and the rest of the queue is dropped.
void TestLikedSongs::shutdownEndsDrain()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.serveAlbum101();
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    rig.songs[QStringLiteral("s2.mp3")] = QByteArrayLiteral("ID3 s2");
    // Requests the shutdown from within the song request, when the drain is certain to be waiting
    // for an answer.
    rig.onSong = [&](const QString &) {
        rig.shutdown().request();
    };

    rig.show(rig.firstPage(),
             {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲")),
              rig.album(QStringLiteral("102"), QStringLiteral("乙")),
              rig.album(QStringLiteral("103"), QStringLiteral("丙")),
              rig.album(QStringLiteral("104"), QStringLiteral("丁"))});

    QCOMPARE(rig.songRequests(QStringLiteral("s2.mp3")), 0);
    // The two playlists after the first are fetched ahead (the stop may cut
    // them before the server reads them); the album after those never.
    const QStringList ahead{QStringLiteral("101"), QStringLiteral("102"), QStringLiteral("103")};
    // The requests must be a beginning of the expected list, one to three long. 101 and 102 pass;
    // 101 and 103 do not; a fourth id fails too, since mid() cannot return more than the three
    // entries.
    QVERIFY2(!rig.playlistRequests.isEmpty()
                 && rig.playlistRequests == ahead.mid(0, rig.playlistRequests.size()),
             qPrintable(rig.playlistRequests.join(QLatin1Char(' '))));
    QCOMPARE(rig.window.informationBoxes, QStringList());
    QVERIFY(!rig.window.statusHistory.contains(QStringLiteral("小青, 加心音乐下载完毕! ")));
    // Nothing of the stopped drain is left for a next one to start from.
    QCOMPARE(rig.window.albumIds, QStringList());
}

void TestLikedSongs::stopDuringFolderLook_data()
{
    // Supplies the "close" column, which selects between closing and stopping in closeOrStop().
    closeOrStopRows();
}

// The liked folder holds thousands of files: a close or a stop while the pass
// takes its first look at it ends the pass before its first playlist, with
// the look not taken to its end and the queue emptied.
void TestLikedSongs::stopDuringFolderLook()
{
    QFETCH(bool, close);
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.serveAlbum101();
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    rig.songs[QStringLiteral("s2.mp3")] = QByteArrayLiteral("ID3 s2");
    QVERIFY(TestSupport::fillFolder(rig.likedFolder(), 3000, 100));
    const QString indexPath = rig.likedFolder() + QLatin1Char('/') + Songs::folderIndexName;
    // Read before the pass, so that the comparison at the end can show that an interrupted look
    // leaves the index file as it was.
    const QByteArray index = TestFiles::readFile(indexPath);
    LookWatch look;
    // The watch has to be set before the page is shown, because the look at the folder begins
    // inside that call.
    look.watch(rig.session->scheduler);
    look.onPiece = [&] {
        rig.closeOrStop(close);
    };
    // Empty until a pass has ended, so a pass that never reported its end cannot be mistaken for a
    // stopped one.
    std::optional<Workflows::Pass::Ending> ending;
    connect(rig.session.get(), &Workflows::Session::passEnded, this,
            [&](Workflows::Pass *pass) { ending = pass->ending(); });

    rig.show(rig.firstPage(), {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲"))});

    // The look came to an end but did not cover the whole folder. The stop was given at its first
    // piece, and the count of 1 shows that no second piece followed.
    QVERIFY(look.finished);
    QVERIFY(!look.done);
    QCOMPARE(look.pieces, 1);
    QCOMPARE(ending, std::optional(Workflows::Pass::Ending::Stopped));
    QCOMPARE(rig.playlistRequests, QStringList());
    QCOMPARE(rig.songRequests(QStringLiteral("s1.mp3")), 0);
    QCOMPARE(TestFiles::readFile(indexPath), index);
    QCOMPARE(rig.window.informationBoxes, QStringList());
    QVERIFY(!rig.window.statusHistory.contains(QStringLiteral("小青, 加心音乐下载完毕! ")));
    QCOMPARE(rig.window.albumIds, QStringList());
}

// A song listed twice in one playlist, and again in the next album's, is known
// once: at the end the songs done and failed are the songs known.
void TestLikedSongs::songsKnownCountEachSongOnce()
{
    LikedRig rig;
    QVERIFY(rig.startLiked());
    // One value is used for the three listings, so they share the same address.
    const FakeService::PlaylistSong one
        = rig.song(QStringLiteral("101"), QStringLiteral("甲"), QStringLiteral("一"),
                   QStringLiteral("s1.mp3"), true);
    // s1 is listed twice here and s2 once, and album 102 lists s1 again: four listings of two
    // songs. s2.mp3 is not served, so its download fails.
    rig.playlists[QStringLiteral("101")]
        = FakeService::playlist({one, one,
                                 rig.song(QStringLiteral("101"), QStringLiteral("甲"),
                                          QStringLiteral("二"), QStringLiteral("s2.mp3"), true)});
    rig.playlists[QStringLiteral("102")] = FakeService::playlist({one});
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");

    rig.show(rig.firstPage(),
             {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲")),
              rig.album(QStringLiteral("102"), QStringLiteral("乙"))});

    const Common::PassMeter &meter = rig.session->meter();
    QCOMPARE(meter.songsKnown(), 2);
    // The failed song is among the two done: s1 was saved and s2 failed. Adding the failed count
    // to the done count would give 3 for 2 known songs.
    QCOMPARE(meter.songsDone(), 2);
    QCOMPARE(meter.songsFailed(), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("s1.mp3")), 1);
}

// The rows cover both kinds of failure alone and together. When both occur, the songs are named
// before the albums.
void TestLikedSongs::endSaysWhatFailed_data()
{
    QTest::addColumn<bool>("songFails");
    QTest::addColumn<bool>("albumFails");
    QTest::addColumn<QString>("ending"); // the list's last line and the box

    QTest::newRow("nothing failed") << false << false << finishText;
    QTest::newRow("a song failed")
        << true << false << QStringLiteral("加心音乐下载完毕!, 1 首下载失败");
    QTest::newRow("an album failed")
        << false << true << QStringLiteral("加心音乐下载完毕!, 1 个专辑下载失败");
    QTest::newRow("both") << true << true
                          << QStringLiteral("加心音乐下载完毕!, 1 首下载失败, 1 个专辑下载失败");
}

// The liked pass's end says "下载完毕" alone only when nothing failed: the
// status line, the list and the box name the failed songs and albums alike.
void TestLikedSongs::endSaysWhatFailed()
{
    QFETCH(bool, songFails);
    QFETCH(bool, albumFails);
    QFETCH(QString, ending);
    LikedRig rig;
    QVERIFY(rig.startLiked());
    rig.serveAlbum101();
    rig.songs[QStringLiteral("s1.mp3")] = QByteArrayLiteral("ID3 s1");
    // A song fails by being left out of the server's files; its playlist still lists it as liked.
    if (!songFails)
        rig.songs[QStringLiteral("s2.mp3")] = QByteArrayLiteral("ID3 s2");
    // Without this entry album 102 has no playlist of its own, and that does not count as a
    // failure: the first row still expects the plain ending. Text that is not JSON does count.
    if (albumFails)
        rig.playlists[QStringLiteral("102")] = QByteArrayLiteral("not json");

    rig.show(rig.firstPage(),
             {rig.user(), rig.album(QStringLiteral("101"), QStringLiteral("甲")),
              rig.album(QStringLiteral("102"), QStringLiteral("乙"))});

    // The status line puts the user's name in front of the ending; the list and the box show the
    // ending alone.
    QCOMPARE(rig.window.status, QStringLiteral("小青, ") + ending);
    QCOMPARE(rig.window.lines.last(), ending);
    QCOMPARE(rig.window.informationBoxes, QStringList{ending});
}

// Creates an application object without a GUI, so the tests need no display. The moc output is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLikedSongs)
#include "tst_likedsongs.moc"
