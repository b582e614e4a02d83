#include "common/ports.h"
#include "common/settings.h"
#include "workflows/harvestrules.h"

#include <QTest>

using Common::PageLink;

namespace {

const QString radio = QStringLiteral("http://127.0.0.2:8421");
const QString catalogue = QStringLiteral("http://127.0.0.3:8421");
const QString accounts = QStringLiteral("127.0.0.4:8421");

Common::Settings settings()
{
    return Common::Settings{radio, catalogue, accounts, QStringLiteral("http://127.0.0.5:8421/")};
}

// A liked page in a trail's steps: "1" the first page, a number the page of that
// start, anything with a scheme as written.
QString likedPage(const QString &token)
{
    if (token == QStringLiteral("1"))
        return Workflows::likedListFirstPage(settings());
    if (token.contains(QStringLiteral("://")))
        return token;
    return radio + QStringLiteral("/mine?start=") + token + QStringLiteral("&type=liked");
}

} // namespace

class TestHarvestRules : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
    void links_data();
    void links();
    void likedFirstPage();
    void trail_data();
    void trail();
};

void TestHarvestRules::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("liked");
    QTest::addColumn<bool>("first"); // a liked list's first page, where a harvest begins

    const QString accountReturn = accounts + QStringLiteral("/service/account/?return_to=");

    QTest::newRow("radio root") << radio + QStringLiteral("/") << true << false << false;
    QTest::newRow("radio root with query")
        << radio + QStringLiteral("/?foo=1") << false << false << false;
    QTest::newRow("radio host without slash") << radio << false << false << false;
    QTest::newRow("radio root other path")
        << radio + QStringLiteral("/fm") << false << false << false;
    QTest::newRow("sign-in return")
        << radio + QStringLiteral("/?sig=abc") << true << false << false;
    QTest::newRow("sign-in return inside another address")
        << QStringLiteral("http://127.0.0.5:8421/go?next=") + radio + QStringLiteral("/?sig=1")
        << true << false << false;
    QTest::newRow("sign-in return of another host")
        << QStringLiteral("http://127.0.0.9:8421/?sig=1") << false << false << false;
    QTest::newRow("account return with checkid and sig") << QStringLiteral("https://")
            + accountReturn + radio + QStringLiteral("/&mode=checkid_setup&sig=xyz")
                                                         << true << false << false;
    QTest::newRow("account return in any order")
        << QStringLiteral("http://x/?sig=1&mode=checkid_setup&r=") + accountReturn << true << false
        << false;
    QTest::newRow("checkid and sig without account return") << QStringLiteral("https://") + accounts
            + QStringLiteral("/login?mode=checkid_setup&sig=xyz")
                                                            << false << false << false;
    QTest::newRow("account return without sig")
        << QStringLiteral("https://") + accountReturn + QStringLiteral("x&mode=checkid_setup")
        << false << false << false;
    QTest::newRow("account return without checkid")
        << QStringLiteral("https://") + accountReturn + QStringLiteral("x&sig=1") << false << false
        << false;
    QTest::newRow("account root https")
        << QStringLiteral("https://") + accounts + QStringLiteral("/") << true << false << false;
    QTest::newRow("account root http")
        << QStringLiteral("http://") + accounts + QStringLiteral("/") << false << false << false;
    QTest::newRow("account root without slash")
        << QStringLiteral("https://") + accounts << false << false << false;
    QTest::newRow("account page") << QStringLiteral("https://") + accounts
            + QStringLiteral("/login")
                                  << false << false << false;
    QTest::newRow("liked first page")
        << radio + QStringLiteral("/mine?type=liked") << false << true << true;
    QTest::newRow("liked first page with more query")
        << radio + QStringLiteral("/mine?type=liked&from=home") << false << true << true;
    QTest::newRow("liked later page")
        << radio + QStringLiteral("/mine?start=15&type=liked") << false << true << false;
    QTest::newRow("liked page at start=0")
        << radio + QStringLiteral("/mine?start=0&type=liked") << false << true << false;
    QTest::newRow("liked page with start after type")
        << radio + QStringLiteral("/mine?type=liked&start=15") << false << true << false;
    QTest::newRow("liked marker without type")
        << radio + QStringLiteral("/mine?start=15") << false << false << false;
    QTest::newRow("other list type")
        << radio + QStringLiteral("/mine?type=banned") << false << false << false;
    QTest::newRow("type=liked without mine query")
        << radio + QStringLiteral("/mine/type=liked") << false << false << false;
    QTest::newRow("liked on the catalogue host")
        << catalogue + QStringLiteral("/mine?type=liked") << false << false << false;
    QTest::newRow("upper-case scheme")
        << QStringLiteral("HTTP://127.0.0.2:8421/") << false << false << false;
    QTest::newRow("upper-case mine")
        << radio + QStringLiteral("/Mine?type=liked") << false << false << false;
    QTest::newRow("upper-case liked")
        << radio + QStringLiteral("/mine?type=LIKED") << false << false << false;
    QTest::newRow("upper-case sig") << radio + QStringLiteral("/?SIG=1") << false << false << false;
    QTest::newRow("upper-case checkid")
        << QStringLiteral("https://") + accountReturn + QStringLiteral("x&MODE=CHECKID_SETUP&sig=1")
        << false << false << false;
    QTest::newRow("upper-case account path") << QStringLiteral("https://") + accounts
            + QStringLiteral("/Service/Account/?return_to=x&mode=checkid_setup&sig=1")
                                             << false << false << false;
    QTest::newRow("blank page") << QStringLiteral("about:blank") << false << false << false;
    QTest::newRow("empty") << QString() << false << false << false;
}

void TestHarvestRules::addresses()
{
    QFETCH(QString, address);
    QFETCH(bool, signedIn);
    QFETCH(bool, liked);
    QFETCH(bool, first);
    QCOMPARE(Workflows::isSignInAddress(settings(), address), signedIn);
    QCOMPARE(Workflows::isLikedListAddress(settings(), address), liked);
    QCOMPARE(Workflows::isLikedListFirstPage(settings(), address), first);
}

void TestHarvestRules::links_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("album");
    QTest::addColumn<QString>("albumId");
    QTest::addColumn<bool>("next");

    const QString subject = catalogue + QStringLiteral("/subject/");
    const QString nextHref = radio + QStringLiteral("/mine?start=15&type=liked");

    QTest::newRow("album") << subject + QStringLiteral("1234567/") << QString()
                           << QStringLiteral("晨曦") << true << QStringLiteral("1234567") << false;
    QTest::newRow("album without slash")
        << subject + QStringLiteral("42") << QStringLiteral("title") << QStringLiteral("x") << true
        << QStringLiteral("42") << false;
    QTest::newRow("album cover icon")
        << subject + QStringLiteral("1234567/") << QStringLiteral("icon") << QString() << false
        << QStringLiteral("1234567") << false;
    QTest::newRow("icon big counts")
        << subject + QStringLiteral("1234567/") << QStringLiteral("icon big") << QString() << true
        << QStringLiteral("1234567") << false;
    QTest::newRow("Icon counts") << subject + QStringLiteral("7/") << QStringLiteral("Icon")
                                 << QString() << true << QStringLiteral("7") << false;
    QTest::newRow("query kept without slashes")
        << subject + QStringLiteral("1234567/?from=liked/x") << QString() << QStringLiteral("晨曦")
        << true << QStringLiteral("1234567?from=likedx") << false;
    QTest::newRow("fragment kept")
        << subject + QStringLiteral("12/34/#top") << QString() << QStringLiteral("a") << true
        << QStringLiteral("1234#top") << false;
    QTest::newRow("subject on the radio host")
        << radio + QStringLiteral("/subject/1/") << QString() << QStringLiteral("a") << false
        << QString() << false;
    QTest::newRow("next page") << nextHref << QString() << QStringLiteral("后页>") << false
                               << QString() << true;
    QTest::newRow("next page text only")
        << nextHref << QString() << QStringLiteral("后页") << false << QString() << true;
    QTest::newRow("previous page")
        << nextHref << QString() << QStringLiteral("<前页") << false << QString() << false;
    QTest::newRow("next text without type=liked")
        << radio + QStringLiteral("/mine?start=15") << QString() << QStringLiteral("后页>") << false
        << QString() << false;
    QTest::newRow("type=liked first, not after &")
        << radio + QStringLiteral("/mine?type=liked&start=15") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next on another host")
        << catalogue + QStringLiteral("/mine?start=15&type=liked") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next https on the radio host")
        << QStringLiteral("https://127.0.0.2:8421/mine?start=15&type=liked") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next with more query first")
        << radio + QStringLiteral("/mine?x=1&u=") + nextHref << QString() << QStringLiteral("后页>")
        << false << QString() << true;
    // The marker text inside addresses that are not liked pages of the radio host.
    QTest::newRow("next javascript:")
        << QStringLiteral("javascript:location='") + nextHref + QStringLiteral("'") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next file:") << QStringLiteral("file:///tmp/") + nextHref << QString()
                                << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next behind another host")
        << QStringLiteral("http://127.0.0.9:8421/go?to=") + nextHref << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next on a host that starts like the radio's")
        << QStringLiteral("http://127.0.0.2:84210/mine?start=15&type=liked") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next with user info before the host")
        << QStringLiteral("http://127.0.0.2:8421@127.0.0.9/mine?start=15&type=liked") << QString()
        << QStringLiteral("后页>") << false << QString() << false;
    QTest::newRow("next with blanks before it")
        << QStringLiteral(" ") + nextHref << QString() << QStringLiteral("后页>") << false
        << QString() << false;
}

void TestHarvestRules::links()
{
    QFETCH(QString, href);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(bool, album);
    QFETCH(QString, albumId);
    QFETCH(bool, next);

    const PageLink link{QString(), text, href, className};
    QCOMPARE(Workflows::isAlbumLink(settings(), link), album);
    if (!albumId.isNull())
        QCOMPARE(Workflows::albumIdFromHref(settings(), href), albumId);
    QCOMPARE(Workflows::isNextPageLink(settings(), link), next);
}

void TestHarvestRules::likedFirstPage()
{
    const QString first = Workflows::likedListFirstPage(settings());
    QCOMPARE(first, radio + QStringLiteral("/mine?type=liked"));
    QVERIFY(Workflows::isLikedListAddress(settings(), first));
    QVERIFY(Workflows::isLikedListFirstPage(settings(), first));
    QVERIFY(!Workflows::isSignInAddress(settings(), first));
}

void TestHarvestRules::trail_data()
{
    // Each step is a page that completes: "signin", "other" (neither sign-in nor
    // liked), or "page > next" for a liked page and its "后页" link ("-" for none).
    // decisions holds F (follow the link) or E (the harvest ends) per liked page.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("decisions");

    const QString decoded = radio + QStringLiteral("/mine?start=20&type=liked&tag=红心");
    const QString encoded
        = radio + QStringLiteral("/mine?start=20&type=liked&tag=%E7%BA%A2%E5%BF%83");

    QTest::newRow("first page only") << QStringList{QStringLiteral("1 > -")} << QStringLiteral("E");
    QTest::newRow("next pages to the last")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("20 > 40"),
                       QStringLiteral("40 > -")}
        << QStringLiteral("FFE");
    QTest::newRow("next link back to a read page")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("20 > 40"),
                       QStringLiteral("40 > 20")}
        << QStringLiteral("FFE");
    QTest::newRow("next link to itself")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("20 > 20")} << QStringLiteral("FE");
    QTest::newRow("next page redirected elsewhere counts its link as read")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("30 > 20")} << QStringLiteral("FE");
    QTest::newRow("redirect to the first page once starts again")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("1 > 20"), QStringLiteral("20 > -")}
        << QStringLiteral("FFE");
    QTest::newRow("redirect to the first page twice ends")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("1 > 20"), QStringLiteral("1 > 20")}
        << QStringLiteral("FFE");
    QTest::newRow("first page opened again reads every page anew") << QStringList{
        QStringLiteral("1 > 20"), QStringLiteral("20 > 40"), QStringLiteral("1 > 20"),
        QStringLiteral("20 > 40"), QStringLiteral("40 > -")} << QStringLiteral("FFFFE");
    QTest::newRow("sign-in in between forgets the redirects")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("1 > 20"), QStringLiteral("signin"),
                       QStringLiteral("1 > 20"), QStringLiteral("1 > 20"), QStringLiteral("20 > -")}
        << QStringLiteral("FFFFE");
    QTest::newRow("sign-in in between forgets the read pages") << QStringList{
        QStringLiteral("1 > 20"), QStringLiteral("20 > 40"), QStringLiteral("signin"),
        QStringLiteral("40 > 20"), QStringLiteral("20 > -")} << QStringLiteral("FFFE");
    QTest::newRow("another page between a link and its page")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("other"), QStringLiteral("1 > 20"),
                       QStringLiteral("1 > 20")}
        << QStringLiteral("FFF");
    QTest::newRow("a page read decoded is its link encoded")
        << QStringList{QStringLiteral("1 > ") + encoded, QStringLiteral("other"),
                       decoded + QStringLiteral(" > 40"), QStringLiteral("40 > ") + encoded}
        << QStringLiteral("FFE");
    QTest::newRow("the next harvest starts empty")
        << QStringList{QStringLiteral("1 > 20"), QStringLiteral("20 > -"),
                       QStringLiteral("40 > 20"), QStringLiteral("20 > -")}
        << QStringLiteral("FEFE");
}

void TestHarvestRules::trail()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, decisions);

    Workflows::HarvestTrail trail;
    QString made;
    for (const QString &step : std::as_const(steps)) {
        trail.pageCompleted();
        if (step == QStringLiteral("signin")) {
            trail.startAgain();
            continue;
        }
        if (step == QStringLiteral("other"))
            continue;
        const QStringList parts = step.split(QStringLiteral(" > "));
        QCOMPARE(parts.size(), 2);
        const QString page = likedPage(parts.at(0));
        const QString next
            = parts.at(1) == QStringLiteral("-") ? QString() : likedPage(parts.at(1));
        const bool follow
            = trail.likedPageRead(page, Workflows::isLikedListFirstPage(settings(), page), next);
        made += follow ? QLatin1Char('F') : QLatin1Char('E');
    }
    QCOMPARE(made, decisions);
}

QTEST_GUILESS_MAIN(TestHarvestRules)
#include "tst_harvestrules.moc"
