/*
 * Drives the demo service over real HTTP, without a window, and checks the answers the main
 * program depends on. One demo on four loopback addresses serves the whole run, while every test
 * and data row gets a new network manager and so an empty cookie jar. signIn() fills that jar by
 * posting the form and opening the token address it leads to; after that the same requests count
 * as signed in. Answers are read as JSON by playlist() or as HTML by linksOf(). A test that
 * changes the shared demo must put it back, and the tests of restarts and key files make demos of
 * their own.
 */
#include "demoservice.h"
#include "fakeservice.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>

namespace {

// One anchor of a page, with its entities already undone. A field stays empty when the anchor
// lacks that attribute.
struct Link
{
    QString id;
    QString className;
    QString href;
    QString text;
};

QString unescape(QString text)
{
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    // The ampersand must come last. The text "&amp;lt;" stands for "&lt;", but with this
    // replacement first it would go on to become "<".
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

// Reads just the markup the demo writes: lower-case names, values in double quotes and no anchor
// inside another. It is not a general HTML parser.
QList<Link> linksOf(const QString &html)
{
    // The lazy group ends at the first closing tag, so two links on one line stay two, and the
    // option lets a link's content run over several lines.
    static const QRegularExpression anchor(QStringLiteral("<a\\s([^>]*)>(.*?)</a>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression attribute(QStringLiteral("([a-z-]+)=\"([^\"]*)\""));
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QList<Link> links;
    for (auto m = anchor.globalMatch(html); m.hasNext();) {
        const auto a = m.next();
        Link link;
        for (auto n = attribute.globalMatch(a.captured(1)); n.hasNext();) {
            const auto attr = n.next();
            const QString value = unescape(attr.captured(2));
            if (attr.captured(1) == QStringLiteral("href"))
                link.href = value;
            else if (attr.captured(1) == QStringLiteral("class"))
                link.className = value;
            else if (attr.captured(1) == QStringLiteral("id"))
                link.id = value;
        }
        // Tags are removed before entities are undone. The other way round, a "&lt;" in a title
        // would turn into "<" and could be cut out as part of a tag.
        link.text = unescape(QString(a.captured(2)).remove(tag)).trimmed();
        links.append(link);
    }
    return links;
}

// Tells whether MPEG audio starts at the first byte or right behind an ID3v2 tag, whose length has
// to be worked out first.
bool startsWithMpegFrame(const QByteArray &data)
{
    qsizetype at = 0;
    if (data.startsWith("ID3") && data.size() >= 10) {
        // Goes through quint8 because char may be signed: a byte above 0x7F would otherwise widen
        // to a huge number.
        const auto b = [&](int i) {
            return quint32(quint8(data.at(i)));
        };
        // The four size bytes carry seven bits each and leave out the 10-byte header. Hex 00 00 01
        // 76 gives 128 + 118 = 246, so the audio would start at 256.
        at = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    }
    // Checks the size before it reads the two sync bytes, so a tag longer than the data gives
    // false.
    return data.size() >= at + 2 && quint8(data.at(at)) == 0xFF
        && (quint8(data.at(at + 1)) & 0xE0) == 0xE0;
}

} // namespace

class TestDemoService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void settingsMatchTheServers();
    void playlistWithoutSessionLikesNothing();
    void signInGivesSessionAndLikes();
    void signInTokenWorksOnce();
    void sessionOutlastsRestart();
    void keyFileMended_data();
    void keyFileMended();
    void sessionRefused_data();
    void sessionRefused();
    void playlistOfUnknownAlbumMatchesNothing();
    void likedPages_data();
    void likedPages();
    void visitorsSentToSignIn_data();
    void visitorsSentToSignIn();
    void brokenAlbumAnswersServerError();
    void albumPage();
    void twoAlbumsShareASong();
    void everySongIsAnMp3_data();
    void everySongIsAnMp3();

private:
    // Follows redirects, so status, headers and body are those of the last answer. Use
    // withoutRedirects() where the redirect itself is what a test looks at.
    std::unique_ptr<QNetworkReply> get(const QString &address);
    std::unique_ptr<QNetworkReply> postLogin(const QByteArray &form);
    static QNetworkRequest withoutRedirects(const QString &address);
    std::unique_ptr<QNetworkReply> wait(QNetworkReply *reply);
    QJsonArray playlist(const QString &albumId);
    void signIn();
    // Status and Location of the first liked page asked with that session cookie.
    std::pair<int, QString> likedPageWith(const QByteArray &session);

    // Lives as long as the test object, since sessionRefused_data() signs cookies with it and
    // every request to m_settings addresses goes to its servers.
    DemoService m_demo;
    // Copied after start(), because the addresses contain the servers' ports.
    Common::Settings m_settings;
    std::unique_ptr<QNetworkAccessManager> m_nam;
};

// Runs the event loop until the reply is finished or 20 seconds have passed. In the second case it
// returns the unfinished reply, so callers must check its status or content. The reply is also a
// child of its network manager: the owner returned here has to be destroyed before that manager,
// or the reply would be deleted twice.
std::unique_ptr<QNetworkReply> TestDemoService::wait(QNetworkReply *reply)
{
    std::unique_ptr<QNetworkReply> owned(reply);
    QElapsedTimer t;
    t.start();
    while (!reply->isFinished() && t.elapsed() < 20000)
        QTest::qWait(5);
    return owned;
}

std::unique_ptr<QNetworkReply> TestDemoService::get(const QString &address)
{
    // The braces matter: with round brackets this line would declare a function named request.
    QNetworkRequest request{QUrl(address)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    return wait(m_nam->get(request));
}

// Redirects are left to the test, so it sees where each one goes.
QNetworkRequest TestDemoService::withoutRedirects(const QString &address)
{
    QNetworkRequest request{QUrl(address)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// The sign-in form sent to the account site, its redirect not followed.
std::unique_ptr<QNetworkReply> TestDemoService::postLogin(const QByteArray &form)
{
    QNetworkRequest request = withoutRedirects(QStringLiteral("http://") + m_settings.accountsHost
                                               + QStringLiteral("/login"));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("application/x-www-form-urlencoded"));
    return wait(m_nam->post(request, form));
}

// The address is built as the program builds it, "|" and all.
QJsonArray TestDemoService::playlist(const QString &albumId)
{
    auto reply
        = get(m_settings.radioBase
              + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:")
              + albumId + QStringLiteral("&from=mainsite"));
    // An error, or an answer that is not JSON, gives the same empty array as a playlist without
    // songs. Tests that loop over the result also need a check that it is not empty, or they would
    // pass without looking at anything.
    if (reply->error() != QNetworkReply::NoError)
        return {};
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    return answer.value(QStringLiteral("song")).toArray();
}

// Leaves a valid session in m_nam's cookie jar. A failed check in here returns only from this
// function, so callers test currentTestFailed() before they go on.
void TestDemoService::signIn()
{
    // The name is 小青 as percent-encoded UTF-8: E5 B0 8F and E9 9D 92.
    auto reply = postLogin(QByteArray("username=%E5%B0%8F%E9%9D%92&password=demo"));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    // The account site cannot set a cookie for the radio site's host, so it passes a token in the
    // address, and the radio site sets the cookie itself when that address is opened.
    QVERIFY2(location.startsWith(m_settings.radioBase + QStringLiteral("/?sig=")),
             qPrintable(location));

    auto home = get(location);
    QCOMPARE(home->error(), QNetworkReply::NoError);
    const QList<QNetworkCookie> cookies
        = m_nam->cookieJar()->cookiesForUrl(QUrl(m_settings.radioBase + QStringLiteral("/mine")));
    QCOMPARE(cookies.size(), 1);
    QCOMPARE(cookies.at(0).name(), QByteArray("qf_session"));
    QVERIFY(cookies.at(0).isHttpOnly());
    QVERIFY(!cookies.at(0).value().isEmpty());
    // Host-only: the catalogue host does not get it.
    QVERIFY(m_nam->cookieJar()
                ->cookiesForUrl(QUrl(m_settings.catalogueBase + QStringLiteral("/")))
                .isEmpty());
}

// Sends a session value of the test's choosing. It should be the only one in the request, so m_nam
// must not be signed in when this is called.
std::pair<int, QString> TestDemoService::likedPageWith(const QByteArray &session)
{
    QNetworkRequest request
        = withoutRedirects(m_settings.radioBase + QStringLiteral("/mine?type=liked"));
    request.setRawHeader("Cookie", "qf_session=" + session);
    auto reply = wait(m_nam->get(request));
    // Without an answer the status is 0, and without a redirect the address is empty.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QString::fromUtf8(reply->rawHeader("Location"))};
}

void TestDemoService::initTestCase()
{
    // Started once for all tests. If it fails, Qt Test runs none of them.
    QVERIFY2(m_demo.start(QHostAddress(QStringLiteral("127.0.0.2")),
                          QHostAddress(QStringLiteral("127.0.0.3")),
                          QHostAddress(QStringLiteral("127.0.0.4")),
                          QHostAddress(QStringLiteral("127.0.0.5"))),
             qPrintable(m_demo.errorString()));
    m_settings = m_demo.settings();
}

void TestDemoService::init()
{
    // The old manager takes its cookies with it, so each test and each data row begins signed out
    // although the demo keeps running.
    m_nam = std::make_unique<QNetworkAccessManager>();
}

void TestDemoService::settingsMatchTheServers()
{
    const auto port = [](const FakeService::Server &s) {
        return QString::number(s.port());
    };
    // The four settings differ in form, and code that joins paths to them relies on it: the two
    // bases have a scheme and no closing slash, the accounts host has no scheme, and the start
    // page ends with a slash.
    QCOMPARE(m_settings.radioBase,
             QStringLiteral("http://127.0.0.2:") + port(m_demo.radioServer()));
    QCOMPARE(m_settings.catalogueBase,
             QStringLiteral("http://127.0.0.3:") + port(m_demo.catalogueServer()));
    QCOMPARE(m_settings.accountsHost, QStringLiteral("127.0.0.4:") + port(m_demo.accountsServer()));
    QCOMPARE(m_settings.startPageUrl,
             QStringLiteral("http://127.0.0.5:") + port(m_demo.startPageServer())
                 + QLatin1Char('/'));

    auto start = get(m_settings.startPageUrl);
    QCOMPARE(start->error(), QNetworkReply::NoError);
    const QString html = QString::fromUtf8(start->readAll());
    QVERIFY(html.contains(QStringLiteral("青枫电台 演示站")));
    const QList<Link> links = linksOf(html);
    QVERIFY(std::any_of(links.cbegin(), links.cend(), [&](const Link &l) {
        return l.href
            == QStringLiteral("http://") + m_settings.accountsHost + QStringLiteral("/login");
    }));
}

void TestDemoService::playlistWithoutSessionLikesNothing()
{
    const QJsonArray songs = playlist(QStringLiteral("1419363"));
    int own = 0;
    for (const QJsonValue &v : songs) {
        const QJsonObject song = v.toObject();
        // QJsonValue compares the type too, so a missing field or the text "False" would fail
        // here.
        QCOMPARE(song.value(QStringLiteral("like")), QJsonValue(false));
        if (song.value(QStringLiteral("aid")) == QJsonValue(QStringLiteral("1419363"))) {
            ++own;
            QCOMPARE(song.value(QStringLiteral("albumtitle")).toString(),
                     QStringLiteral("青枫: 晨曦集 Vol.1"));
        }
        QVERIFY(song.value(QStringLiteral("url"))
                    .toString()
                    .startsWith(m_settings.radioBase + QStringLiteral("/mp3/")));
        QVERIFY(!song.value(QStringLiteral("title")).toString().isEmpty());
    }
    QVERIFY(own >= 2);
    // The demo mixes in songs of other albums, so whoever reads a playlist has to pick the album's
    // own by aid.
    QVERIFY2(songs.size() > own, "no song of another album in the playlist");
    // playlist() has waited for its answer, so the newest request is the one it sent. The "|" of
    // the address arrives as %7C.
    QCOMPARE(
        m_demo.radioServer().requests().constLast().query,
        QByteArray("type=n&h=&channel=0&context=channel:0%7Csubject_id:1419363&from=mainsite"));
}

void TestDemoService::signInGivesSessionAndLikes()
{
    signIn();
    if (QTest::currentTestFailed())
        return;

    const QJsonArray songs = playlist(QStringLiteral("1419363"));
    // The demo marks a liked song either with the value true or with the text "True", and one
    // album holds both along with songs that are not liked. A reader that knows only one form
    // would miss songs.
    bool likedTrue = false, likedText = false, notLiked = false, otherAlbumLiked = false;
    for (const QJsonValue &v : songs) {
        const QJsonObject song = v.toObject();
        const QJsonValue like = song.value(QStringLiteral("like"));
        const bool own = song.value(QStringLiteral("aid")) == QJsonValue(QStringLiteral("1419363"));
        if (own) {
            likedTrue = likedTrue || like == QJsonValue(true);
            likedText = likedText || like == QJsonValue(QStringLiteral("True"));
            notLiked = notLiked || like == QJsonValue(false);
        } else {
            // A liked song of another album is in the list as well, so being liked is not enough
            // to tell that a song belongs to the album asked for.
            otherAlbumLiked = otherAlbumLiked || like == QJsonValue(true)
                || like == QJsonValue(QStringLiteral("True"));
        }
    }
    QVERIFY(likedTrue);
    QVERIFY(likedText);
    QVERIFY(notLiked);
    QVERIFY(otherAlbumLiked);

    // One album answers with its ID as a number.
    const QJsonArray numeric = playlist(QStringLiteral("2250117"));
    QVERIFY(!numeric.isEmpty());
    // Compared as a number on purpose: the text "2250117" would not be equal to it. Readers of aid
    // must cope with both types.
    QCOMPARE(numeric.at(0).toObject().value(QStringLiteral("aid")), QJsonValue(2250117));
}

void TestDemoService::signInTokenWorksOnce()
{
    // Any name and password will do for the demo's form.
    auto reply = postLogin(QByteArray("username=a&password=b"));
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    QVERIFY(location.contains(QStringLiteral("/?sig=")));

    auto first = get(location);
    QVERIFY(first->rawHeader("Set-Cookie").startsWith("qf_session="));

    // A second use signs nobody in: the visitor is sent to the sign-in page.
    QNetworkAccessManager withoutCookie;
    auto again = wait(withoutCookie.get(withoutRedirects(location)));
    QCOMPARE(again->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    QCOMPARE(QString::fromUtf8(again->rawHeader("Location")), m_demo.signInPageFor(location));
    QVERIFY(!again->hasRawHeader("Set-Cookie"));
}

// A user signed in before the demo restarts is still signed in after it, when
// the new demo keeps its sessions with the same key file, and only then.
void TestDemoService::sessionOutlastsRestart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder "data" does not exist yet, so keepSessionsWith() has to create it along with the
    // key.
    const QString keyFile = dir.filePath(QStringLiteral("data/demo-service-key"));
    // Other addresses than the shared demo's, which is running at the same time.
    const QList<QHostAddress> hosts
        = {QHostAddress(QStringLiteral("127.0.0.12")), QHostAddress(QStringLiteral("127.0.0.13")),
           QHostAddress(QStringLiteral("127.0.0.14")), QHostAddress(QStringLiteral("127.0.0.15"))};
    // Filled in the order start() takes them: radio, catalogue, accounts, start page. The
    // restarted demo must come up at the same places for the browser to find it again.
    QList<DemoService::Endpoint> endpoints;
    QNetworkAccessManager browser; // keeps the cookie across the restart, as a browser does
    {
        // The block ends this demo's life and frees its ports before the next one asks for them.
        DemoService before;
        QVERIFY2(before.keepSessionsWith(keyFile), qPrintable(before.errorString()));
        QVERIFY2(before.start(hosts.at(0), hosts.at(1), hosts.at(2), hosts.at(3)),
                 qPrintable(before.errorString()));
        for (const FakeService::Server *s : {&before.radioServer(), &before.catalogueServer(),
                                             &before.accountsServer(), &before.startPageServer()})
            endpoints.append({s->address(), s->port()});

        QNetworkRequest login(QUrl(QStringLiteral("http://") + before.settings().accountsHost
                                   + QStringLiteral("/login")));
        login.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArray("application/x-www-form-urlencoded"));
        login.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::NoLessSafeRedirectPolicy);
        // The name is 阿枫 in percent-encoded UTF-8; the pages are searched for it after the
        // restart.
        auto home = wait(browser.post(login, QByteArray("username=%E9%98%BF%E6%9E%AB&password=x")));
        QCOMPARE(home->error(), QNetworkReply::NoError);
        QVERIFY(home->url().toString().startsWith(before.settings().radioBase
                                                  + QStringLiteral("/?sig=")));
    }
    // The address has no port, since cookies belong to a host whatever the port.
    const QList<QNetworkCookie> cookies = browser.cookieJar()->cookiesForUrl(
        QUrl(QStringLiteral("http://") + hosts.at(0).toString() + QStringLiteral("/")));
    QCOMPARE(cookies.size(), 1);
    // A cookie without an expiry date would be gone once the browser closes, so the sign-in could
    // not last.
    QVERIFY(!cookies.at(0).isSessionCookie());
    QVERIFY(cookies.at(0).expirationDate() > QDateTime::currentDateTime().addDays(29));

    // Anyone who could read the key could sign in as anyone.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QVERIFY(QFile::exists(keyFile));
    QCOMPARE(QFile::permissions(keyFile) & others, QFile::Permissions());
    QFile key(keyFile);
    QVERIFY(key.open(QIODevice::ReadOnly));
    // Kept for the comparison at the end, which shows that neither later demo wrote to this file.
    const QByteArray kept = key.readAll();
    key.close();
    QVERIFY(!kept.trimmed().isEmpty());
    // The file holds the key that signs sessions, not the sessions themselves.
    QVERIFY(!kept.contains(cookies.at(0).value()));

    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    // The first round restarts with the same key file. The second uses a path with no file yet, so
    // that demo makes a new key and must turn away the same cookie.
    for (const QString &file : {keyFile, elsewhere.filePath(QStringLiteral("demo-service-key"))}) {
        const bool sameKey = file == keyFile;
        // Declared inside the loop, so the first restarted demo has released its ports before the
        // second one starts on them.
        DemoService after;
        QVERIFY2(after.keepSessionsWith(file), qPrintable(after.errorString()));
        QVERIFY2(after.start(endpoints.at(0), endpoints.at(1), endpoints.at(2), endpoints.at(3)),
                 qPrintable(after.errorString()));
        const QString radio = after.settings().radioBase;
        for (const QString &path : {QStringLiteral("/"), QStringLiteral("/mine?type=liked")}) {
            QNetworkRequest request{QUrl(radio + path)};
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            auto reply = wait(browser.get(request));
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QString html = QString::fromUtf8(reply->readAll());
            if (sameKey) {
                QCOMPARE(status, 200);
                // This demo never saw the sign-in, so it can know the name only from the cookie.
                QVERIFY2(html.contains(QStringLiteral("阿枫")), qPrintable(path));
            } else {
                QCOMPARE(status, 302);
                // Compared in encoded form, as the address went over the wire.
                QCOMPARE(QString::fromUtf8(reply->rawHeader("Location")),
                         after.signInPageFor(QString::fromUtf8(QUrl(radio + path).toEncoded())));
            }
        }
    }
    // Read, not made again.
    QVERIFY(key.open(QIODevice::ReadOnly));
    QCOMPARE(key.readAll(), kept);
}

void TestDemoService::keyFileMended_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QFile::Permissions>("permissions");
    QTest::addColumn<bool>("kept"); // the key in it is used, not replaced

    // The shape of a good key file: 64 characters and a newline.
    const QByteArray key = QByteArray(64, 'a') + '\n';
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // Only the permissions are wrong here. They must be tightened with the key left as it is,
    // since a new key would end every session signed with the old one.
    QTest::newRow("readable by others")
        << key << (ownerOnly | QFile::ReadGroup | QFile::ReadOther) << true;
    QTest::newRow("damaged") << QByteArray("not a key\n") << ownerOnly << false;
    QTest::newRow("empty") << QByteArray() << ownerOnly << false;
    // Forty of the 64 characters, without the newline.
    QTest::newRow("key cut short") << key.left(40) << ownerOnly << false;
}

void TestDemoService::keyFileMended()
{
    QFETCH(QByteArray, content);
    QFETCH(QFile::Permissions, permissions);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("demo-service-key"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // Closed so that the content is on disk before the demo reads the file.
    file.close();
    QVERIFY(file.setPermissions(permissions));

    DemoService demo;
    QVERIFY2(demo.keepSessionsWith(path), qPrintable(demo.errorString()));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // Holds for every row, whether the key was kept or made anew.
    QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray now = file.readAll();
    file.close();
    if (kept) {
        // Byte for byte, the closing newline included.
        QCOMPARE(now, content);
    } else {
        QCOMPARE(now.trimmed().size(), 64);
        // The new key is the one in use: a second demo on it accepts the first's sessions.
        DemoService again;
        QVERIFY(again.keepSessionsWith(path));
        // One moment for both calls: the cookie depends on name, expiry and key, so with the first
        // two equal, equal cookies mean equal keys.
        const QDateTime until = QDateTime::currentDateTimeUtc().addDays(1);
        QCOMPARE(again.sessionCookieFor(QStringLiteral("小青"), until),
                 demo.sessionCookieFor(QStringLiteral("小青"), until));
    }
    // Nothing else may be left beside the key, such as a temporary file, hidden ones included.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("demo-service-key")});
}

void TestDemoService::sessionRefused_data()
{
    QTest::addColumn<QByteArray>("session");

    // The rows are built after initTestCase(), so the shared demo can sign for them. Each takes a
    // good session and spoils one thing, except the last, which was never a session.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray good = m_demo.sessionCookieFor(QStringLiteral("小青"), now.addDays(1));
    const QByteArray other = m_demo.sessionCookieFor(QStringLiteral("别人"), now.addDays(1));
    const QByteArray later = m_demo.sessionCookieFor(QStringLiteral("小青"), now.addDays(400));
    // What a session signs, and its signature, end at its last dot.
    const auto payload = [](const QByteArray &t) {
        // payload() leaves out the last dot and signature() keeps it, so the two can simply be
        // joined: "p.q.s" splits into "p.q" and ".s".
        return t.left(t.lastIndexOf('.'));
    };
    const auto signature = [](const QByteArray &t) {
        return t.mid(t.lastIndexOf('.'));
    };
    QByteArray flipped = good;
    // Always picks a different character: a final '0' becomes '1', and anything else becomes '0'.
    flipped.back() = flipped.back() == '0' ? '1' : '0';

    QTest::newRow("signature changed") << flipped;
    // Each half comes from a genuine session, but the signature was made for a different name. The
    // next row does the same with the expiry.
    QTest::newRow("another user's name under this signature") << payload(other) + signature(good);
    QTest::newRow("later expiry under this signature") << payload(later) + signature(good);
    // Eight characters are missing. A comparison over just the characters present would let this
    // one through.
    QTest::newRow("signature cut short") << good.chopped(8);
    QTest::newRow("no signature") << payload(good);
    // Correctly signed, so the expiry a minute ago is the one reason to refuse it.
    QTest::newRow("expired") << m_demo.sessionCookieFor(QStringLiteral("小青"), now.addSecs(-60));
    // Never started and given no key file: signing a session needs no running server, and this
    // demo's key differs from the shared one's.
    DemoService foreign;
    QTest::newRow("another demo's key")
        << foreign.sessionCookieFor(QStringLiteral("小青"), now.addDays(1));
    QTest::newRow("not a session") << QByteArray("0123abcd");
}

void TestDemoService::sessionRefused()
{
    QFETCH(QByteArray, session);

    // The session these are made from is good, so a refusal is the change's doing.
    const auto good = likedPageWith(m_demo.sessionCookieFor(
        QStringLiteral("小青"), QDateTime::currentDateTimeUtc().addDays(1)));
    QCOMPARE(good.first, 200);

    const auto refused = likedPageWith(session);
    // A refused session is treated like none at all: the visitor goes to the sign-in page, which
    // will lead back to the liked list.
    QCOMPARE(refused.first, 302);
    QCOMPARE(refused.second,
             m_demo.signInPageFor(m_settings.radioBase + QStringLiteral("/mine?type=liked")));
}

// An unknown album is answered with other albums' songs and not with an empty list, so a caller
// cannot go by the length of the answer.
void TestDemoService::playlistOfUnknownAlbumMatchesNothing()
{
    const QJsonArray songs = playlist(QStringLiteral("999"));
    // Without this the loop would also pass on a failed request.
    QVERIFY(!songs.isEmpty());
    for (const QJsonValue &v : songs) {
        const QJsonValue aid = v.toObject().value(QStringLiteral("aid"));
        // Both types are tried because the demo writes aid as text for some albums and as a number
        // for another.
        QVERIFY(aid != QJsonValue(QStringLiteral("999")) && aid != QJsonValue(999));
    }
}

void TestDemoService::likedPages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("albums");
    QTest::addColumn<QString>("next"); // empty: last page

    // The start value grows by 15 a page and has nothing to do with the 3, 3 and 2 albums listed,
    // so the next page must be taken from the link and not worked out from a count.
    QTest::newRow("page 1") << QStringLiteral("/mine?type=liked") << 3
                            << QStringLiteral("/mine?start=15&type=liked");
    QTest::newRow("page 2") << QStringLiteral("/mine?start=15&type=liked") << 3
                            << QStringLiteral("/mine?start=30&type=liked");
    QTest::newRow("page 3") << QStringLiteral("/mine?start=30&type=liked") << 2 << QString();
}

void TestDemoService::likedPages()
{
    QFETCH(QString, path);
    QFETCH(int, albums);
    QFETCH(QString, next);

    signIn();
    if (QTest::currentTestFailed())
        return;
    auto reply = get(m_settings.radioBase + path);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(reply->header(QNetworkRequest::ContentTypeHeader)
                .toString()
                .contains(QStringLiteral("utf-8")));
    const QList<Link> links = linksOf(QString::fromUtf8(reply->readAll()));

    // The anchor with the ID fm-user carries the name of the signed-in user as its text.
    const auto user = std::find_if(links.cbegin(), links.cend(),
                                   [](const Link &l) { return l.id == QStringLiteral("fm-user"); });
    QVERIFY(user != links.cend());
    QCOMPARE(user->text, QStringLiteral("小青"));
    QVERIFY(user->href.startsWith(m_settings.radioBase + QLatin1Char('/')));

    const QString albumPrefix = m_settings.catalogueBase + QStringLiteral("/subject/");
    QStringList icons, titles;
    for (const Link &l : links) {
        if (!l.href.startsWith(albumPrefix))
            continue;
        // Cuts off the prefix and the closing slash, so ".../subject/1419363/" gives "1419363".
        // The check below then makes sure that a slash was what got cut and that no further path
        // is left.
        const QString id = l.href.mid(albumPrefix.size()).chopped(1);
        QVERIFY2(l.href.endsWith(QLatin1Char('/')) && !id.isEmpty()
                     && !id.contains(QLatin1Char('/')),
                 qPrintable(l.href));
        // Each album is linked twice, once by its icon and once by its title. Whoever gathers
        // albums must skip the icon links or would count every album double.
        if (l.className == QStringLiteral("icon")) {
            icons << id;
        } else {
            QVERIFY(!l.text.isEmpty());
            // Null for an ID the demo does not know, so it is checked before the title is read.
            const DemoService::Album *album = DemoService::album(id);
            QVERIFY(album);
            QCOMPARE(l.text, album->title);
            titles << id;
        }
    }
    QCOMPARE(titles.size(), albums);
    // Also compares the order: icon and title links name the same albums in the same sequence.
    QCOMPARE(icons, titles);

    QStringList nextLinks, backLinks;
    for (const Link &l : links) {
        // The pages are told apart by the words in their links, 后页 for the next page and 前页 for
        // the one before.
        if (l.text.contains(QStringLiteral("后页")))
            nextLinks << l.href;
        if (l.text.contains(QStringLiteral("前页")))
            backLinks << l.href;
    }
    if (next.isEmpty()) {
        QVERIFY(nextLinks.isEmpty());
        // The last page still has its link back, so a page must not be taken for having a next one
        // just because it has page links.
        QCOMPARE(backLinks.size(), 1);
    } else {
        // The address is whole, with scheme and host, and linksOf() has already turned any "&amp;"
        // back into "&".
        QCOMPARE(nextLinks, QStringList{m_settings.radioBase + next});
        QVERIFY(nextLinks.at(0).contains(QStringLiteral("&type=liked")));
    }
}

void TestDemoService::visitorsSentToSignIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("json"); // what a signed-in user gets instead: a playlist, or a page
    QString signInOnly;
    for (const DemoService::Album &album : DemoService::albums())
        if (album.signInOnly)
            signInOnly = album.id;
    // The last row needs an album whose playlist is closed to visitors. Should the demo's data
    // lose it, this stops here and no empty ID is tested.
    QVERIFY(!signInOnly.isEmpty());

    QTest::newRow("radio home") << QStringLiteral("/") << false;
    QTest::newRow("radio home with a used sign-in token")
        << QStringLiteral("/?sig=0123abcd") << false;
    QTest::newRow("liked list, first page") << QStringLiteral("/mine?type=liked") << false;
    QTest::newRow("liked list, later page") << QStringLiteral("/mine?start=15&type=liked") << false;
    QTest::newRow("my radio") << QStringLiteral("/mine") << false;
    QTest::newRow("playlist that needs the sign-in")
        << QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:")
            + signInOnly + QStringLiteral("&from=mainsite")
        << true;
}

void TestDemoService::visitorsSentToSignIn()
{
    QFETCH(QString, path);
    QFETCH(bool, json);
    const QString address = m_settings.radioBase + path;

    // The same request is sent again after the sign-in, so the cookie is all that differs between
    // the two answers.
    const QNetworkRequest request = withoutRedirects(address);
    auto reply = wait(m_nam->get(request));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    QVERIFY(!reply->hasRawHeader("Set-Cookie"));
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    const QString asked = QString::fromUtf8(QUrl(address).toEncoded()); // "|" goes out as %7C
    QCOMPARE(location, m_demo.signInPageFor(asked));
    // The form of address the program takes for a sign-in, so it goes on to the
    // liked list and its loop guard ends the round trip.
    QVERIFY2(location.startsWith(QStringLiteral("http://") + m_settings.accountsHost
                                 + QStringLiteral("/service/account/?return_to=")),
             qPrintable(location));
    QVERIFY(location.contains(QStringLiteral("mode=checkid_setup")));
    QVERIFY(location.contains(QStringLiteral("sig=")));
    // return_to holds a whole address with its own "?" and "&", so it has to be encoded once more.
    // A "|" is %7C in the address asked for and %257C inside return_to; decoding once must give
    // back the former.
    QCOMPARE(
        QUrlQuery(QUrl(location)).queryItemValue(QStringLiteral("return_to"), QUrl::FullyDecoded),
        asked);

    // The sign-in page holds the form, and nothing the harvest would read.
    auto form = get(location);
    QCOMPARE(form->error(), QNetworkReply::NoError);
    const QString html = QString::fromUtf8(form->readAll());
    QVERIFY(html.contains(QStringLiteral("id=\"login\"")));
    for (const Link &l : linksOf(html)) {
        QVERIFY(l.id != QStringLiteral("fm-user"));
        QVERIFY(!l.href.contains(QStringLiteral("/subject/")));
        QVERIFY(!l.text.contains(QStringLiteral("后页")));
    }

    signIn();
    if (QTest::currentTestFailed())
        return;
    auto signedIn = wait(m_nam->get(request));
    QCOMPARE(signedIn->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QString type = signedIn->header(QNetworkRequest::ContentTypeHeader).toString();
    // Shows that the visitor was turned away from a real page or playlist, not from an address
    // that answers everyone the same.
    QVERIFY2(type.contains(json ? QStringLiteral("json") : QStringLiteral("html")),
             qPrintable(type));
}

void TestDemoService::brokenAlbumAnswersServerError()
{
    signIn();
    if (QTest::currentTestFailed())
        return;
    // This changes the demo that all later tests share, so it has to be undone in this function.
    m_demo.setBrokenAlbums({QStringLiteral("2250117")});
    // Asked for directly, because playlist() would turn the error into an empty array and lose the
    // status.
    auto reply = get(
        m_settings.radioBase
        + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:2250117"
                         "&from=mainsite"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // Fetched while the other album is broken, to show that one failure leaves the rest working.
    const QJsonArray other = playlist(QStringLiteral("1419363"));
    // Put back before the first check: a failed check returns at once and would leave the album
    // broken for the tests that follow.
    m_demo.setBrokenAlbums({});
    QCOMPARE(status, 500);
    QVERIFY(body.contains("<html"));
    QVERIFY(!other.isEmpty());
    // Asked for again after the reset, so the fault ends when the list is emptied.
    QVERIFY(!playlist(QStringLiteral("2250117")).isEmpty());
}

void TestDemoService::albumPage()
{
    auto reply = get(m_settings.catalogueBase + QStringLiteral("/subject/1419363/"));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    const QString html = QString::fromUtf8(reply->readAll());
    QVERIFY(html.contains(QStringLiteral("青枫: 晨曦集 Vol.1")));
    // The page shows titles as they are, with characters such as "/" and "*" that the program
    // leaves out of file names.
    QVERIFY(html.contains(QStringLiteral("晨光/序曲")));
    QVERIFY(html.contains(QStringLiteral("薄雾*微风")));

    auto missing = get(m_settings.catalogueBase + QStringLiteral("/subject/999/"));
    // Unlike the playlist, which answers an unknown ID with other songs, the catalogue says that
    // there is no such album.
    QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
}

void TestDemoService::twoAlbumsShareASong()
{
    signIn(); // every playlist, those that need the sign-in too
    if (QTest::currentTestFailed())
        return;
    // Collects the addresses of the songs that carry the album's own ID. The extra songs of a
    // playlist are left out, or albums would seem to share songs they do not own.
    const auto ownUrls = [this](const QString &albumId) {
        QSet<QString> urls;
        for (const QJsonValue &v : playlist(albumId)) {
            const QJsonObject song = v.toObject();
            // Going through QVariant makes the number 2250117 and the text "2250117" compare
            // alike.
            if (song.value(QStringLiteral("aid")).toVariant().toString() == albumId)
                urls.insert(song.value(QStringLiteral("url")).toString());
        }
        return urls;
    };
    int sharing = 0;
    const auto &all = DemoService::albums();
    for (int i = 0; i < all.size(); ++i) {
        // Starting at i + 1 looks at each pair once and never at an album with itself, so one
        // shared song between two albums counts as 1.
        for (int j = i + 1; j < all.size(); ++j) {
            if (ownUrls(all.at(i).id).intersects(ownUrls(all.at(j).id)))
                ++sharing;
        }
    }
    // A playlist that failed to load gives an empty set and shares nothing, so it can lower this
    // number but not raise it.
    QCOMPARE(sharing, 1);
}

void TestDemoService::everySongIsAnMp3_data()
{
    QTest::addColumn<QString>("albumId");
    QTest::addColumn<QString>("file");
    // A file that belongs to two albums gets one row, under the first album that has it.
    QSet<QString> seen;
    for (const DemoService::Album &album : DemoService::albums()) {
        for (const DemoService::Song &song : album.songs) {
            if (seen.contains(song.file))
                continue;
            seen.insert(song.file);
            QTest::newRow(qPrintable(song.file)) << album.id << song.file;
        }
    }
}

// Every song address a playlist names serves MPEG audio.
void TestDemoService::everySongIsAnMp3()
{
    QFETCH(QString, albumId);
    QFETCH(QString, file);
    signIn(); // every playlist, those that need the sign-in too
    if (QTest::currentTestFailed())
        return;
    const QJsonArray songs = playlist(albumId);
    QString address;
    for (const QJsonValue &v : songs) {
        const QString u = v.toObject().value(QStringLiteral("url")).toString();
        // The slash in front keeps a name from matching the tail of a longer one: "/b.mp3" does
        // not fit "/ab.mp3".
        if (u.endsWith(QStringLiteral("/") + file + QStringLiteral(".mp3")))
            address = u;
    }
    QVERIFY2(!address.isEmpty(), "the playlist does not name the song");

    auto reply = get(address);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("audio/mpeg"));
    const QByteArray data = reply->readAll();
    // Rules out an empty body or a short error text sent under the audio type.
    QVERIFY2(data.size() > 8000, qPrintable(QString::number(data.size())));
    QVERIFY(startsWithMpegFrame(data));
}

// Runs with a core application and no display. The event loop it provides is what the servers and
// the network manager need to work in one process.
QTEST_GUILESS_MAIN(TestDemoService)
#include "tst_demoservice.moc"
