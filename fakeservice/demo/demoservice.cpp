/*
 * Plays a small music service on four HTTP servers, for the start page, accounts, radio and
 * catalogue, which draw on one fixed table of albums. Signing in crosses hosts: the accounts form
 * makes a one-time token, the radio home page trades it for a signed cookie, and the liked list
 * and playlists read the user back from that cookie. Playlist entries then point to the radio for
 * songs and to the catalogue for covers. Routes are bound once in the constructor, and start()
 * opens all four servers or none. keepSessionsWith() swaps the signing key, so it belongs before
 * any cookie is handed out.
 */
#include "demoservice.h"

#include "fakeservice.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

using FakeService::Request;
using FakeService::Response;

namespace {

// Not the number of albums shown: likedPages() puts two or three on a page. It only turns "start"
// into a page number, so start=15 is the second page and start=30 the third.
constexpr int albumsPerPage = 15; // the step of "start" between liked-list pages
// Used for the expiry inside the token and for the cookie's Max-Age, so the browser and the server
// give up a session together.
constexpr int sessionDays = 30; // as a real service keeps its users signed in
// The key file holds these as 64 hex digits. readKey() takes a key of another length for damaged,
// so a change here replaces existing key files.
constexpr int keyBytes = 32;

DemoService::Song song(const QString &title, const QString &file, const QString &tone, bool liked,
                       bool likeAsText = false)
{
    return DemoService::Song{title, file, tone, liked, likeAsText};
}

// The order counts: playlist() adds a song of the album that follows, and answers an unknown ID
// from the first three albums, which therefore need at least one song each. Many titles carry
// characters that Windows refuses in file names, such as / : ? * and |. Two albums share the file
// shared-1, so one song can be met twice under the same address.
QList<DemoService::Album> makeAlbums()
{
    const QString a = QStringLiteral("tone-a");
    const QString c = QStringLiteral("tone-c");
    const QString e = QStringLiteral("tone-e");
    const QString g = QStringLiteral("tone-g");
    const QString shared = QStringLiteral("shared-1");
    return {
        {QStringLiteral("1419363"),
         QStringLiteral("青枫: 晨曦集 Vol.1"),
         QStringLiteral("青枫乐队"),
         false,
         {song(QStringLiteral("晨光/序曲"), QStringLiteral("1419363-1"), a, true),
          song(QStringLiteral("问?"), QStringLiteral("1419363-2"), c, true, true),
          song(QStringLiteral("薄雾*微风"), QStringLiteral("1419363-3"), e, false)}},
        {QStringLiteral("2250117"),
         QStringLiteral("山间小调"),
         QStringLiteral("林间合唱团"),
         true,
         {song(QStringLiteral("山: 风"), QStringLiteral("2250117-1"), g, true),
          song(QStringLiteral("溪水 \"潺潺\""), QStringLiteral("2250117-2"), a, false)}},
        {QStringLiteral("3318042"),
         QStringLiteral("夜航"),
         QStringLiteral("北岸"),
         false,
         {song(QStringLiteral("夜航 Vol. 2"), QStringLiteral("3318042-1"), c, true),
          song(QStringLiteral("灯塔<彼岸>"), QStringLiteral("3318042-2"), e, false),
          song(QStringLiteral("星河|远方"), QStringLiteral("3318042-3"), g, true)}},
        {QStringLiteral("4100256"),
         QStringLiteral("湖畔手记"),
         QStringLiteral("苏小满"),
         false,
         {song(QStringLiteral("湖心"), QStringLiteral("4100256-1"), a, true),
          song(QStringLiteral("同一首歌"), shared, c, true)}},
        {QStringLiteral("5127733"),
         QStringLiteral("城南旧事集"),
         QStringLiteral("老街乐坊"),
         false,
         {song(QStringLiteral("同一首歌"), shared, c, true),
          song(QStringLiteral("巷口"), QStringLiteral("5127733-2"), e, false),
          song(QStringLiteral("黄昏\\晚霞"), QStringLiteral("5127733-3"), g, true)}},
        {QStringLiteral("6203914"),
         QStringLiteral("归途"),
         QStringLiteral("青枫乐队"),
         false,
         {song(QStringLiteral("归途"), QStringLiteral("6203914-1"), e, true),
          song(QStringLiteral("远行?"), QStringLiteral("6203914-2"), a, false),
          song(QStringLiteral("故乡的云"), QStringLiteral("6203914-3"), g, true),
          song(QStringLiteral("尾声"), QStringLiteral("6203914-4"), c, false)}},
        {QStringLiteral("7045581"),
         QStringLiteral("春日: 序章"),
         QStringLiteral("木棉"),
         false,
         {song(QStringLiteral("花开"), QStringLiteral("7045581-1"), a, true),
          song(QStringLiteral("燕归来"), QStringLiteral("7045581-2"), e, true, true)},
         true},
    };
}

// Escapes < > & and the double quote, so the result fits text and double-quoted attributes, but
// not single-quoted ones.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// Written into each page by page(), so a page needs no second request for its style.
const QString styleSheet = QStringLiteral(
    "body{margin:0;font-family:\"Noto Sans CJK SC\",\"Microsoft YaHei\",sans-serif;"
    "background:#f3f6f1;color:#2b3a2e;font-size:15px}"
    "header{background:#3d7a4c;color:#fff;padding:12px 24px;font-size:19px;"
    "display:flex;justify-content:space-between;align-items:center}"
    "header a{color:#fff}"
    "main{max-width:720px;margin:24px auto;padding:0 16px}"
    "a{color:#2e6a3d}"
    "h1{font-size:22px;font-weight:normal}"
    "h2{font-size:17px;font-weight:normal}"
    ".box{background:#fff;border:1px solid #d6e0d3;border-radius:6px;padding:16px 20px;margin:16px 0}"
    ".albums{list-style:none;padding:0}"
    ".albums li{display:flex;align-items:center;gap:14px;background:#fff;border:1px solid #d6e0d3;"
    "border-radius:6px;padding:10px;margin:10px 0}"
    ".cover{display:inline-block;width:56px;height:56px;border-radius:4px}"
    ".muted{color:#718072;font-size:13px}"
    ".paginator{margin:20px 0;display:flex;gap:18px}"
    "form label{display:block;margin:10px 0 4px}"
    "input[type=text],input[type=password]{width:240px;padding:6px}"
    "button{margin-top:14px;padding:6px 22px;background:#3d7a4c;color:#fff;border:0;border-radius:4px}"
    "ol li{margin:4px 0}");

// Escapes the title but inserts headerRight and body as they are, so callers must pass finished
// HTML with user text already through esc(). The parts are joined with + and not arg(), so a user
// name containing "%1" stays as typed.
QByteArray page(const QString &title, const QString &headerRight, const QString &body)
{
    const QString html
        = QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                         "<title>")
        + esc(title) + QStringLiteral("</title><style>") + styleSheet
        + QStringLiteral("</style></head>\n<body><header><span>") + esc(title)
        + QStringLiteral("</span><span>") + headerRight
        + QStringLiteral("</span></header>\n<main>\n") + body
        + QStringLiteral("\n</main></body></html>\n");
    return html.toUtf8();
}

// The address and the text are escaped here, so callers pass them raw; escaping "A&B" beforehand
// would show "A&amp;B" on the page. The attributes go in unescaped.
QString link(const QString &href, const QString &text, const QString &attributes = QString())
{
    return QStringLiteral("<a href=\"") + esc(href) + QLatin1Char('"')
        + (attributes.isEmpty() ? QString() : QLatin1Char(' ') + attributes) + QLatin1Char('>')
        + esc(text) + QStringLiteral("</a>");
}

QString coverColour(const QString &albumId)
{
    // The remainder is taken while the hash is still unsigned, which keeps the hue within 0 to
    // 359. cover() works it out the same way, so an album's picture and its square on the pages
    // match.
    const int hue = int(qHash(albumId) % 360);
    return QStringLiteral("hsl(%1,45%,55%)").arg(hue);
}

QByteArray randomBytes(int size)
{
    // Whole words from the generator, so no byte is left unfilled.
    QByteArray raw((size + 3) / 4 * 4, Qt::Uninitialized);
    // The system generator is used because these bytes become session keys and sign-in tokens,
    // which must not be predictable. A size of 10 is rounded up to 12 bytes, filled as 3 words and
    // then cut back to 10.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()),
                                          qsizetype(raw.size() / 4));
    raw.truncate(size);
    return raw;
}

// 16 bytes give 32 hex digits, which can go into a query without percent-encoding.
QByteArray randomToken()
{
    return randomBytes(16).toHex();
}

// HMAC-SHA-256 as 64 hex digits. Qt takes the message first and the key second, the reverse of
// this function's order. Hex holds no dot, which lets userOfSession() find the signature after the
// last one.
QByteArray sessionMac(const QByteArray &key, const QByteArray &payload)
{
    return QMessageAuthenticationCode::hash(payload, key, QCryptographicHash::Sha256).toHex();
}

// Compares every byte, so the time taken does not tell how much of a forged
// signature was right.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // Signatures have one fixed length, so leaving early here tells nothing about their content.
    if (a.size() != b.size())
        return false;
    // Each differing pair leaves bits set that later pairs cannot clear: 0x61 against 0x63 adds
    // 0x02, and the result stays non-zero to the end.
    unsigned char differ = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return differ == 0;
}

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The key in the file as hex; empty when it is missing or damaged.
QByteArray readKey(QFile &file)
{
    // Trimming drops the newline that loadOrMakeKey() writes after the digits.
    const QByteArray hex = file.readAll().trimmed();
    const QByteArray key = QByteArray::fromHex(hex);
    // fromHex skips characters that are not hex digits, so the length alone would let a file with
    // stray characters through. Turning the key back into hex and comparing catches them, while
    // capital digits are still accepted.
    return key.size() == keyBytes && key.toHex() == hex.toLower() ? key : QByteArray();
}

// Leaves a usable key in "key" and returns true, or returns false with the reason in "error" and
// "key" untouched.
bool loadOrMakeKey(const QString &path, QByteArray &key, QString &error)
{
    // The second round is for a lost race: when the file appears between the failed open and the
    // rename, the next round reads it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray found = readKey(file);
            file.close();
            // On Unix Qt reports the current user's rights beside the owner's, so ReadUser and
            // WriteUser are left out of the test. Any other bit, such as group read, has the file
            // set back to owner-only.
            if (!found.isEmpty()) {
                // Anyone who can read the key can sign in as anyone.
                if (file.permissions()
                    & ~(ownerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser))
                    file.setPermissions(ownerOnly);
                key = found;
                return true;
            }
            // A damaged key costs only the sessions it signed.
            file.remove();
        } else if (file.exists()) {
            // The file is there but cannot be opened. It may hold a good key, so the call fails
            // and does not replace it.
            error = QStringLiteral("cannot read the session key %1: %2")
                        .arg(path, file.errorString());
            return false;
        }

        // The absolute path gives a bare file name a folder too, the current one. mkpath also
        // succeeds when the folder already exists.
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            error = QStringLiteral("cannot make the folder %1 for the session key").arg(folder);
            return false;
        }
        // Made owner-only under another name and moved into place, so a demo
        // starting at the same time never reads half a key.
        QTemporaryFile made(folder + QStringLiteral("/.demo-key-XXXXXX"));
        const QByteArray fresh = randomBytes(keyBytes);
        // The file has 64 digits and a newline, 65 bytes. Writes are buffered, so the flush brings
        // out a full disk here, before the file gets its final name. The rights are set before the
        // rename too, so the key never stands under that name with wider ones.
        if (!made.open() || made.write(fresh.toHex() + '\n') != keyBytes * 2 + 1 || !made.flush()
            || !made.setPermissions(ownerOnly)) {
            error = QStringLiteral("cannot write the session key %1: %2")
                        .arg(path, made.errorString());
            return false;
        }
        if (made.rename(path)) {
            // Without this the temporary file object would delete the key under its new name on
            // leaving this scope.
            made.setAutoRemove(false);
            key = fresh;
            return true;
        }
        // Another demo made it first: read that one.
    }
    // Both rounds ended without a key that could be read or moved into place.
    error = QStringLiteral("cannot make the session key %1").arg(path);
    return false;
}

} // namespace

struct DemoService::Impl
{
    FakeService::Server radio;
    FakeService::Server catalogue;
    FakeService::Server accounts;
    FakeService::Server startPage;
    // The last failure of start() or keepSessionsWith(). A successful start() clears it.
    QString error;
    // login() adds an entry and radioHome() takes it out again, the one link between the accounts
    // host and the radio.
    QHash<QByteArray, QString> signInTokens; // one-time, token -> user name
    // Random for each object until keepSessionsWith() sets a stored one, so without that call no
    // cookie outlives this object.
    QByteArray sessionKey = randomBytes(keyBytes);
    // Tone name to the bytes of its MP3, filled once by the constructor. Many songs share one
    // tone.
    QHash<QString, QByteArray> tones;
    // IDs whose playlist answers with a 500 page; their other pages work as before.
    QStringList brokenAlbums;

    // The accounts entry is host and port without a scheme, which signInForm() has to add, and the
    // start page ends in a slash. The values are given by position, so their order must match the
    // fields of Common::Settings.
    Common::Settings settings() const
    {
        return Common::Settings{radio.base(), catalogue.base(), accounts.hostPort(),
                                startPage.base() + QLatin1Char('/')};
    }
    QString signInForm() const
    {
        return QStringLiteral("http://") + accounts.hostPort() + QStringLiteral("/login");
    }
    QByteArray sessionToken(const QString &user, const QDateTime &expires) const;
    QString userOfSession(const QByteArray &token) const;
    // An empty name means not signed in, whether the cookie is missing, expired or wrongly signed.
    // Callers need no other test.
    QString userOf(const Request &r) const { return userOfSession(r.cookies.value("qf_session")); }
    QString signInPageFor(const QString &returnTo) const;
    // Sends a visitor who is not signed in from the address asked to the sign-in page.
    Response toSignIn(const Request &r) const;

    void addRoutes();
    Response startPageRoot() const;
    Response loginForm() const;
    Response login(const Request &r);
    Response radioHome(const Request &r);
    Response logout(const Request &r);
    Response likedList(const Request &r) const;
    Response playlist(const Request &r) const;
    Response song(const Request &r) const;
    Response cover(const Request &r) const;
    Response catalogueHome() const;
    Response albumPage(const Request &r) const;
    Response notFound(const QString &what) const;
};

// The handlers capture this, so Impl must not move once they are bound; the unique_ptr in
// DemoService keeps it in place.
void DemoService::Impl::addRoutes()
{
    startPage.routePrefix(QStringLiteral("/"), [this](const Request &) { return startPageRoot(); });

    accounts.route(QStringLiteral("/"), [this](const Request &) { return loginForm(); });
    accounts.route(QStringLiteral("/service/account/"),
                   [this](const Request &) { return loginForm(); });
    // One address shows the form and receives it: a POST signs in, any other method gets the form
    // again.
    accounts.route(QStringLiteral("/login"), [this](const Request &r) {
        return r.method == "POST" ? login(r) : loginForm();
    });

    radio.route(QStringLiteral("/"), [this](const Request &r) { return radioHome(r); });
    radio.route(QStringLiteral("/logout"), [this](const Request &r) { return logout(r); });
    radio.route(QStringLiteral("/mine"), [this](const Request &r) { return likedList(r); });
    radio.route(QStringLiteral("/j/mine/playlist"),
                [this](const Request &r) { return playlist(r); });
    radio.routePrefix(QStringLiteral("/mp3/"), [this](const Request &r) { return song(r); });

    catalogue.route(QStringLiteral("/"), [this](const Request &) { return catalogueHome(); });
    // Album covers come from another host than the radio's, as on the real service.
    catalogue.routePrefix(QStringLiteral("/cover/"), [this](const Request &r) { return cover(r); });
    catalogue.routePrefix(QStringLiteral("/subject/"),
                          [this](const Request &r) { return albumPage(r); });

    // Anything no other route takes gets the 404 page. The start page server is left out because
    // its own prefix already answers every path.
    for (auto *server : {&radio, &catalogue, &accounts}) {
        server->routePrefix(QStringLiteral("/"),
                            [this](const Request &r) { return notFound(r.path); });
    }
}

Response DemoService::Impl::startPageRoot() const
{
    // Read for each request and not in the constructor, since the servers get their addresses
    // later, in start().
    const Common::Settings s = settings();
    const QString body
        = QStringLiteral("<div class=\"box\"><h1>欢迎来到青枫电台 演示站</h1>"
                         "<p>这是一个在本机运行的演示站, 有专辑, 播放列表和加心歌曲, "
                         "供青枫下载工具试用.</p><p>")
        + link(signInForm(), QStringLiteral("登录青枫账号"))
        + QStringLiteral(
              " (任意用户名和密码都可以), 然后工具会自动找到你加心的专辑.</p><p class=\"muted\">")
        + link(s.catalogueBase + QLatin1Char('/'), QStringLiteral("浏览音乐库"))
        + QStringLiteral(" · ")
        + link(s.radioBase + QLatin1Char('/'), QStringLiteral("青枫电台首页"))
        + QStringLiteral("</p></div>");
    return Response::html(page(QStringLiteral("青枫电台 演示站"), QString(), body));
}

// The form posts to the full address of /login, so it works the same from "/", "/login" and
// "/service/account/". The name is filled in, so a single click on the button signs in.
Response DemoService::Impl::loginForm() const
{
    const QString body
        = QStringLiteral("<div class=\"box\"><h1>登录青枫账号</h1><form method=\"post\" action=\"")
        + esc(signInForm())
        + QStringLiteral("\"><label for=\"username\">用户名</label>"
                         "<input type=\"text\" id=\"username\" name=\"username\" value=\"")
        + esc(DemoService::defaultUserName())
        + QStringLiteral(
              "\"><label for=\"password\">密码</label>"
              "<input type=\"password\" id=\"password\" name=\"password\" value=\"demo\">"
              "<br><button type=\"submit\" id=\"login\">登录</button></form>"
              "<p class=\"muted\">演示站接受任意用户名和密码.</p></div>");
    return Response::html(page(QStringLiteral("青枫账号"), QString(), body));
}

QString DemoService::Impl::signInPageFor(const QString &returnTo) const
{
    // As an OpenID-style provider's check: the page to return to, the mode and a
    // signature over the request.
    const QByteArray back = QUrl::toPercentEncoding(returnTo);
    // The first 16 of SHA-1's 40 hex digits, taken over the address in its encoded form. This
    // "sig" is unrelated to the one radioHome() reads, which is a one-time token.
    const QByteArray sig
        = QCryptographicHash::hash(back, QCryptographicHash::Sha1).toHex().left(16);
    return QStringLiteral("http://") + accounts.hostPort()
        + QStringLiteral("/service/account/?return_to=") + QString::fromLatin1(back)
        + QStringLiteral("&mode=checkid_setup&sig=") + QString::fromLatin1(sig);
}

// Builds on the radio's base because the callers, the home page, the liked list and the playlist,
// are all radio routes.
Response DemoService::Impl::toSignIn(const Request &r) const
{
    const QString asked = radio.base() + QString::fromUtf8(r.target);
    return Response::redirect(signInPageFor(asked).toUtf8());
}

// "1." + user name (base64url) + "." + expiry (seconds since the epoch) + "." + HMAC
QByteArray DemoService::Impl::sessionToken(const QString &user, const QDateTime &expires) const
{
    // Base64url has no dot among its characters, so the dots split the token without doubt even
    // when a user name contains one. For the user "Ann" and an expiry of 1000 the payload is
    // "1.QW5u.1000", followed by a dot and the signature.
    const QByteArray payload = "1."
        + user.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        + '.' + QByteArray::number(expires.toSecsSinceEpoch());
    return payload + '.' + sessionMac(sessionKey, payload);
}

// Returns the user's name, or an empty string for a token that fails any step. The signature is
// checked before the payload is parsed, so the steps after it see data this service signed.
QString DemoService::Impl::userOfSession(const QByteArray &token) const
{
    // The last dot, since the payload has two of its own.
    const qsizetype dot = token.lastIndexOf('.');
    if (dot < 0)
        return {};
    const QByteArray payload = token.left(dot);
    // The signature covers the expiry and the name, so changing either one makes the token fail
    // here.
    if (!sameBytes(token.mid(dot + 1), sessionMac(sessionKey, payload)))
        return {};
    const QList<QByteArray> parts = payload.split('.');
    if (parts.size() != 3 || parts.at(0) != "1")
        return {};
    bool number = false;
    const qint64 expires = parts.at(2).toLongLong(&number);
    // The second of expiry itself no longer counts: a token for 1000 is accepted at 999 and
    // refused at 1000.
    if (!number || expires <= QDateTime::currentSecsSinceEpoch())
        return {};
    // Decoding stops at a bad character and gives no name, where the default would skip it and
    // return a different one.
    const auto name = QByteArray::fromBase64Encoding(parts.at(1),
                                                     QByteArray::Base64UrlEncoding
                                                         | QByteArray::OmitTrailingEquals
                                                         | QByteArray::AbortOnBase64DecodingErrors);
    return name ? QString::fromUtf8(*name) : QString();
}

Response DemoService::Impl::login(const Request &r)
{
    QByteArray form = r.body;
    // Forms send a space as "+", which QUrlQuery leaves alone. The swap must come before decoding,
    // while a typed plus is still "%2B": "a+b%2Bc" becomes "a%20b%2Bc" and then "a b+c".
    form.replace('+', "%20");
    const QUrlQuery query(QString::fromUtf8(form));
    QString name = query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded).trimmed();
    // A name of nothing but spaces is empty after trimming and gets the default too. An empty name
    // could not be stored, because userOf() means "not signed in" by it.
    if (name.isEmpty())
        name = DemoService::defaultUserName();
    const QByteArray token = randomToken();
    signInTokens.insert(token, name);
    // The accounts host cannot set a cookie for the radio's host, so the token travels in the
    // address and the radio sets its own.
    return Response::redirect(radio.base().toUtf8() + "/?sig=" + token);
}

Response DemoService::Impl::radioHome(const Request &r)
{
    const QUrlQuery query(QString::fromUtf8(r.query));
    const QByteArray sig = query.queryItemValue(QStringLiteral("sig")).toUtf8();
    // An existing session is read first, and a valid token below overrides it, so signing in again
    // under another name changes the user.
    QString user = userOf(r);
    QByteArray newSession;
    if (!sig.isEmpty() && signInTokens.contains(sig)) {
        // take() removes the token, so the same address opened again starts no new session and
        // relies on the cookie. An unknown or used token is ignored, not refused.
        user = signInTokens.take(sig);
        newSession = sessionToken(user, QDateTime::currentDateTimeUtc().addDays(sessionDays));
    }

    // Reached with no name when there is neither a valid cookie nor a valid token.
    if (user.isEmpty())
        return toSignIn(r);

    const Common::Settings s = settings();
    const QString body = QStringLiteral("<div class=\"box\"><h1>你好, ") + esc(user)
        + QStringLiteral("!</h1><p>欢迎回到青枫电台.</p><p>")
        + link(s.radioBase + QStringLiteral("/mine?type=liked"), QStringLiteral("我加心的专辑"))
        + QStringLiteral("</p></div>");
    const QString right = esc(user) + QStringLiteral(" · ")
        + link(s.radioBase + QStringLiteral("/logout"), QStringLiteral("退出"));
    Response response = Response::html(page(QStringLiteral("青枫电台"), right, body));
    // Set only after a fresh sign-in, so later visits do not extend a session. Max-Age is 30 * 24
    // * 3600 = 2592000 seconds.
    if (!newSession.isEmpty())
        response.setCookie("qf_session", newSession,
                           "; Max-Age=" + QByteArray::number(sessionDays * 24 * 3600)
                               + "; HttpOnly");
    return response;
}

// Sessions are not stored here, so signing out means having the browser drop its cookie with a
// Max-Age of 0. The home page it is sent to then finds no user and leads on to the sign-in page.
Response DemoService::Impl::logout(const Request &)
{
    return Response::redirect(radio.base().toUtf8() + '/')
        .setCookie("qf_session", "", "; Max-Age=0");
}

Response DemoService::Impl::likedList(const Request &r) const
{
    const Common::Settings s = settings();
    const QUrlQuery query(QString::fromUtf8(r.query));
    const QString user = userOf(r);
    const QString title = QStringLiteral("我的青枫电台");

    if (user.isEmpty())
        return toSignIn(r);

    const QString userLink
        = link(s.radioBase + QLatin1Char('/'), user, QStringLiteral("id=\"fm-user\""));
    // /mine without type=liked is a short page that links to the list.
    if (query.queryItemValue(QStringLiteral("type")) != QStringLiteral("liked")) {
        const QString body = QStringLiteral("<div class=\"box\"><h1>我的电台</h1><p>")
            + link(s.radioBase + QStringLiteral("/mine?type=liked"), QStringLiteral("我加心的专辑"))
            + QStringLiteral("</p></div>");
        return Response::html(page(title, userLink, body));
    }

    const QList<QStringList> pages = DemoService::likedPages();
    // A missing "start" or one that is not a number gives 0, the first page.
    const int start = query.queryItemValue(QStringLiteral("start")).toInt();
    // Whole division, so an offset inside a page still finds it: 20 / 15 is page 1, counted from
    // 0.
    const int index = start / albumsPerPage;
    // The first page carries no "start" at all; page 2, counted from 0, becomes start=30.
    const auto pageAddress = [&](int i) -> QString {
        return i == 0
            ? s.radioBase + QStringLiteral("/mine?type=liked")
            : s.radioBase + QStringLiteral("/mine?start=%1&type=liked").arg(i * albumsPerPage);
    };

    QString body = QStringLiteral("<h1>我加心的专辑</h1>");
    // The test for a negative start is needed beside the index: -5 / 15 is 0 in C++ and would pass
    // for the first page. Past the end, start=45 gives index 3 of 3 pages, and the answer is an
    // empty page with a link back to the last one.
    if (start < 0 || index >= pages.size()) {
        body += QStringLiteral("<p>这一页没有专辑.</p><div class=\"paginator\">")
            + link(pageAddress(pages.size() - 1), QStringLiteral("<前页"))
            + QStringLiteral("</div>");
        return Response::html(page(title, userLink, body));
    }

    body += QStringLiteral("<p class=\"muted\">第 %1 页, 共 %2 页</p><ul class=\"albums\">")
                .arg(index + 1)
                .arg(pages.size());
    for (const QString &id : pages.at(index)) {
        // Used without a null check, so each ID in likedPages() must also be in makeAlbums().
        const Album *album = DemoService::album(id);
        const QString href = s.catalogueBase + QStringLiteral("/subject/") + id + QLatin1Char('/');
        const int liked = int(std::count_if(album->songs.cbegin(), album->songs.cend(),
                                            [](const Song &x) { return x.liked; }));
        body += QStringLiteral("<li><a class=\"icon\" href=\"") + esc(href)
            + QStringLiteral("\"><span class=\"cover\" style=\"background:") + coverColour(id)
            + QStringLiteral("\"></span></a><div>") + link(href, album->title)
            + QStringLiteral("<br><span class=\"muted\">") + esc(album->artist)
            + QStringLiteral(" · 加心 %1 首</span></div></li>").arg(liked);
    }
    body += QStringLiteral("</ul><div class=\"paginator\">");
    // The first page has no link back and the last none forward, so a reader following the links
    // stops at the ends.
    if (index > 0)
        body += link(pageAddress(index - 1), QStringLiteral("<前页"));
    if (index + 1 < pages.size())
        body += link(pageAddress(index + 1), QStringLiteral("后页>"));
    body += QStringLiteral("</div>");
    return Response::html(page(title, userLink, body));
}

// Answers in the order sign-in, broken, list. An album that is both sign-in-only and broken
// therefore sends a visitor to sign in first and shows the 500 page afterwards.
Response DemoService::Impl::playlist(const Request &r) const
{
    // The album ID sits between "subject_id:" and "&from=" of the raw query.
    QByteArray albumId;
    // The ID is part of the "context" value and not a parameter of its own, so it is cut out by
    // text: "context=channel:0%7Csubject_id:2250117&from=mainsite" gives 2250117. The colon must
    // be a plain one here. Without "&from=" the rest of the query is taken, and without
    // "subject_id:" the ID stays empty and counts as unknown.
    const int from = r.query.indexOf("subject_id:");
    if (from >= 0) {
        const int begin = from + int(qstrlen("subject_id:"));
        const int end = r.query.indexOf("&from=", begin);
        albumId = QByteArray::fromPercentEncoding(end < 0 ? r.query.mid(begin)
                                                          : r.query.mid(begin, end - begin));
    }

    const QList<Album> &all = DemoService::albums();
    const QString id = QString::fromUtf8(albumId);
    const Album *found = DemoService::album(id);
    const bool signedIn = !userOf(r).isEmpty();
    // An unknown ID never asks for a sign-in; it gets the mixed list further down.
    if (found && found->signInOnly && !signedIn)
        return toSignIn(r);
    if (brokenAlbums.contains(id)) {
        const QString body = QStringLiteral(
            "<div class=\"box\"><h1>服务器忙</h1><p class=\"muted\">请稍后再试.</p></div>");
        return Response::html(page(QStringLiteral("青枫电台"), QString(), body), 500);
    }

    const QString radioBase = radio.base();
    // Builds one song in the service's JSON form. It reads signedIn from outside, so a visitor who
    // is not signed in sees "like" as false for every song.
    const auto entry = [&](const Album &album, const Song &x, bool liked) {
        QJsonObject o;
        // The ID goes out as a number for some albums and as a string for others, so a client has
        // to accept both.
        if (album.numericAid)
            o.insert(QStringLiteral("aid"), album.id.toLongLong());
        else
            o.insert(QStringLiteral("aid"), album.id);
        o.insert(QStringLiteral("sid"), x.file);
        o.insert(QStringLiteral("albumtitle"), album.title);
        o.insert(QStringLiteral("artist"), album.artist);
        o.insert(QStringLiteral("title"), x.title);
        o.insert(QStringLiteral("url"),
                 QString(radioBase + QStringLiteral("/mp3/") + x.file + QStringLiteral(".mp3")));
        o.insert(QStringLiteral("picture"),
                 QString(catalogue.base() + QStringLiteral("/cover/") + album.id
                         + QStringLiteral(".png")));
        // For these songs a like is the text "True" in place of a JSON true. When not liked or not
        // signed in they send a plain false like the rest.
        if (signedIn && liked && x.likeAsText)
            o.insert(QStringLiteral("like"), QStringLiteral("True"));
        else
            o.insert(QStringLiteral("like"), signedIn && liked);
        return o;
    };

    QJsonArray songs;
    // An unknown or missing ID is no error: the first song of each of the first three albums makes
    // a list that belongs to no single album.
    if (!found) {
        for (int i = 0; i < 3; ++i)
            songs.append(entry(all.at(i), all.at(i).songs.first(), all.at(i).songs.first().liked));
    } else {
        for (const Song &x : found->songs)
            songs.append(entry(*found, x, x.liked));
        // Like the real personal radio, the list carries a liked song of another album.
        const Album &next = all.at((int(found - all.constData()) + 1) % all.size());
        // Searched from the back, so the last liked song is taken. For 4100256 that is 5127733-3,
        // where a search from the front would find shared-1, which 4100256 already lists.
        for (auto x = next.songs.crbegin(); x != next.songs.crend(); ++x) {
            if (x->liked) {
                songs.append(entry(next, *x, true));
                break;
            }
        }
    }
    QJsonObject answer;
    answer.insert(QStringLiteral("r"), 0);
    answer.insert(QStringLiteral("song"), songs);
    return Response::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

Response DemoService::Impl::song(const Request &r) const
{
    // "/mp3/1419363-2.mp3" becomes "1419363-2", the song's file field. The suffix may be missing.
    QString file = r.path.mid(int(qstrlen("/mp3/")));
    if (file.endsWith(QStringLiteral(".mp3")))
        file.chop(4);
    for (const Album &album : DemoService::albums()) {
        for (const Song &x : album.songs) {
            // The first match is enough: shared-1 stands in two albums, with the same tone in
            // both. A tone the constructor could not load gives an empty body, not a 404.
            if (x.file == file)
                return Response::bytes(tones.value(x.tone), "audio/mpeg");
        }
    }
    return notFound(r.path);
}

Response DemoService::Impl::cover(const Request &r) const
{
    QString id = r.path.mid(int(qstrlen("/cover/")));
    // Unlike a song, a cover needs its suffix. The test on the left runs first, so four characters
    // are cut only from a name that has them.
    if (!id.endsWith(QStringLiteral(".png")) || !DemoService::album(id.chopped(4)))
        return notFound(r.path);
    id.chop(4);
    // A record in the album's colour, as the catalogue pages show it.
    const int hue = int(qHash(id) % 360);
    QImage image(300, 300, QImage::Format_RGB32);
    // 115 and 140 out of 255 are the 45% and 55% of coverColour(), so the picture has the same
    // shade as the page.
    image.fill(QColor::fromHsl(hue, 115, 140));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(30, 30, 30));
    painter.drawEllipse(QPointF(150, 150), 120, 120);
    // The label takes the opposite hue, brought back under 360: 300 becomes 480 and then 120.
    painter.setBrush(QColor::fromHsl((hue + 180) % 360, 150, 170));
    painter.drawEllipse(QPointF(150, 150), 40, 40);
    // Drawing has to be finished before the image is saved, as the painter still holds it until
    // then.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to tell it from.
    image.save(&buffer, "PNG");
    return Response::bytes(png, "image/png");
}

// Needs no sign-in and lists every album of the table. The IDs go in without esc(), since they are
// plain digits.
Response DemoService::Impl::catalogueHome() const
{
    const QString base = catalogue.base();
    QString body = QStringLiteral("<h1>音乐库</h1><ul class=\"albums\">");
    for (const Album &album : DemoService::albums()) {
        const QString href = base + QStringLiteral("/subject/") + album.id + QLatin1Char('/');
        body += QStringLiteral("<li><a class=\"icon\" href=\"") + esc(href)
            + QStringLiteral("\"><span class=\"cover\" style=\"background:") + coverColour(album.id)
            + QStringLiteral("\"></span></a><div>") + link(href, album.title)
            + QStringLiteral("<br><span class=\"muted\">") + esc(album.artist)
            + QStringLiteral(" · 专辑 ID ") + album.id + QStringLiteral("</span></div></li>");
    }
    body += QStringLiteral("</ul>");
    return Response::html(page(QStringLiteral("青枫音乐"), QString(), body));
}

Response DemoService::Impl::albumPage(const Request &r) const
{
    // "/subject/2250117/" and "/subject/2250117" both find the album. The pages here link with the
    // slash.
    QString id = r.path.mid(int(qstrlen("/subject/")));
    if (id.endsWith(QLatin1Char('/')))
        id.chop(1);
    const Album *album = DemoService::album(id);
    if (!album)
        return notFound(r.path);

    QString body
        = QStringLiteral("<div class=\"box\" style=\"display:flex;gap:18px\"><span class=\"cover\" "
                         "style=\"width:120px;height:120px;background:")
        + coverColour(album->id) + QStringLiteral("\"></span><div><h1>") + esc(album->title)
        + QStringLiteral("</h1><p>表演者: ") + esc(album->artist)
        + QStringLiteral("</p><p class=\"muted\">专辑 ID ") + album->id
        + QStringLiteral("</p></div></div><div class=\"box\"><h2>曲目</h2><ol>");
    for (const Song &x : album->songs)
        body += QStringLiteral("<li>") + esc(x.title) + QStringLiteral("</li>");
    body += QStringLiteral("</ol></div>");
    return Response::html(page(QStringLiteral("青枫音乐"),
                               link(catalogue.base() + QLatin1Char('/'), QStringLiteral("音乐库")),
                               body));
}

// Shared by the fallback routes and by songs, covers and album pages that are not found. The path
// comes from the request, so it is escaped before it is shown.
Response DemoService::Impl::notFound(const QString &what) const
{
    const QString body = QStringLiteral("<div class=\"box\"><h1>页面不存在</h1><p class=\"muted\">")
        + esc(what) + QStringLiteral("</p></div>");
    return Response::html(page(QStringLiteral("青枫电台"), QString(), body), 404);
}

DemoService::DemoService(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    // The names must match those in makeAlbums(), since song() looks the bytes up by them. A
    // resource that cannot be opened is skipped without an error.
    for (const QString &tone : {QStringLiteral("tone-a"), QStringLiteral("tone-c"),
                                QStringLiteral("tone-e"), QStringLiteral("tone-g")}) {
        QFile file(QStringLiteral(":/demo/media/") + tone + QStringLiteral(".mp3"));
        if (file.open(QIODevice::ReadOnly))
            d->tones.insert(tone, file.readAll());
    }
    d->addRoutes();
}

// Defined here and not in the header, because unique_ptr needs the complete Impl to delete it.
DemoService::~DemoService() = default;

// One port for all four, so with a fixed port the addresses must differ, or the second server
// finds it taken.
bool DemoService::start(const QHostAddress &radio, const QHostAddress &catalogue,
                        const QHostAddress &accounts, const QHostAddress &startPage, quint16 port)
{
    return start(Endpoint{radio, port}, Endpoint{catalogue, port}, Endpoint{accounts, port},
                 Endpoint{startPage, port});
}

bool DemoService::start(const Endpoint &radio, const Endpoint &catalogue, const Endpoint &accounts,
                        const Endpoint &startPage)
{
    // Closing first lets start() be called again to move the servers to other addresses.
    stop();
    const struct
    {
        FakeService::Server *server;
        Endpoint at;
        const char *name;
    } parts[] = {{&d->radio, radio, "radio"},
                 {&d->catalogue, catalogue, "catalogue"},
                 {&d->accounts, accounts, "accounts"},
                 {&d->startPage, startPage, "start page"}};
    for (const auto &part : parts) {
        if (!part.server->listen(part.at.address, part.at.port)) {
            // The message is set before stop(), which leaves it alone. The two texts fill %1 and
            // %2 and the port then takes %3.
            d->error
                = QStringLiteral(
                      "cannot serve the %1 on %2:%3 (not a loopback address, or the port is taken)")
                      .arg(QLatin1String(part.name), part.at.address.toString())
                      .arg(part.at.port);
            // Closes the servers already listening, so a failed start leaves none of them open.
            stop();
            return false;
        }
    }
    d->error.clear();
    return true;
}

// Closes the servers and nothing else. The key and the unused sign-in tokens stay, so cookies
// still hold after another start().
void DemoService::stop()
{
    for (auto *server : {&d->radio, &d->catalogue, &d->accounts, &d->startPage})
        server->close();
}

// Replaces the earlier list and does not add to it; an empty list makes every playlist work again.
void DemoService::setBrokenAlbums(const QStringList &albumIds)
{
    d->brokenAlbums = albumIds;
}

bool DemoService::keepSessionsWith(const QString &keyFile)
{
    // Read into a local first, so a failure leaves the present key and its sessions as they were.
    // On success, cookies signed with the earlier key are no longer accepted.
    QByteArray key;
    if (!loadOrMakeKey(keyFile, key, d->error))
        return false;
    d->sessionKey = key;
    return true;
}

// Gives the value alone; the cookie's name is qf_session. The expiry is not checked, so a time in
// the past makes a cookie that counts as expired.
QByteArray DemoService::sessionCookieFor(const QString &userName, const QDateTime &expires) const
{
    return d->sessionToken(userName, expires);
}

QString DemoService::signInPageFor(const QString &returnTo) const
{
    return d->signInPageFor(returnTo);
}

// May still hold an old failure after keepSessionsWith() succeeds, so it has meaning only right
// after a call that returned false.
QString DemoService::errorString() const
{
    return d->error;
}

Common::Settings DemoService::settings() const
{
    return d->settings();
}

// The four servers belong to Impl, so these references hold as long as this object does.
FakeService::Server &DemoService::radioServer()
{
    return d->radio;
}
FakeService::Server &DemoService::catalogueServer()
{
    return d->catalogue;
}
FakeService::Server &DemoService::accountsServer()
{
    return d->accounts;
}
FakeService::Server &DemoService::startPageServer()
{
    return d->startPage;
}

const QList<DemoService::Album> &DemoService::albums()
{
    // Built on the first call and never changed, so pointers from album() stay good and can be
    // compared by position, as playlist() does.
    static const QList<Album> all = makeAlbums();
    return all;
}

// Compares the whole ID as text and returns null when there is none, which callers handling a
// request's ID must test for.
const DemoService::Album *DemoService::album(const QString &id)
{
    for (const Album &a : albums()) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

// 3318042 closes the first page and opens the second, so a client that walks the pages meets it
// twice. The three pages answer start=0, 15 and 30.
QList<QStringList> DemoService::likedPages()
{
    return {{QStringLiteral("1419363"), QStringLiteral("2250117"), QStringLiteral("3318042")},
            {QStringLiteral("3318042"), QStringLiteral("4100256"), QStringLiteral("5127733")},
            {QStringLiteral("6203914"), QStringLiteral("7045581")}};
}

// Filled into the sign-in form, and used again by login() when the name comes back empty.
QString DemoService::defaultUserName()
{
    return QStringLiteral("小青");
}
