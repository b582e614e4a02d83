#include "cookiebridge.h"

#include "common/settings.h"
#include "platform/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QUrl>
#include <QWebEngineCookieStore>

#include <libpsl.h>

#include <functional>
#include <memory>
#include <utility>

namespace Browser {

namespace {

// Marks in the kept file: a line of a cookie the browser gave, and the last
// lines written when a run ends cleanly: the time the browser last changed a
// lasting cookie of the service, then the end. The browser writes its database
// after those lines, so that database is as new as the file only once written
// after that time.
const QByteArray fromBrowserMark = QByteArrayLiteral("browser ");
const QByteArray browserChangedMark = QByteArrayLiteral("#browser-changed ");
const QByteArray cleanEndMark = QByteArrayLiteral("#ended");
// A deletion an answer sent while no browser ran: its address, a blank, the
// cookie as received; handed to the next browser.
const QByteArray goneMark = QByteArrayLiteral("#gone ");

// The file system's clock runs up to a few ticks behind the one the program reads.
constexpr qint64 fileClockSlackMs = 20;

// True when the browser's database beside the kept file was written after changeMs.
bool databaseWrittenSince(const QString &keptPath, qint64 changeMs)
{
    const std::optional<Platform::FileStamp> database
        = Platform::fileStamp(QFileInfo(keptPath).absolutePath() + QStringLiteral("/Cookies"));
    return database && database->modifiedNs / 1000000 >= changeMs - fileClockSlackMs;
}

const psl_ctx_t *publicSuffixes()
{
    // The distribution's list when it is newer than the one built into libpsl.
    static const std::unique_ptr<psl_ctx_t, void (*)(psl_ctx_t *)> latest(psl_latest(nullptr),
                                                                          psl_free);
    return latest ? latest.get() : psl_builtin();
}

QString bareHost(const QString &domain)
{
    QString host = domain.toLower();
    if (host.startsWith(QLatin1Char('.')))
        host.remove(0, 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}

// The site a host or cookie domain belongs to: its registrable domain, or the
// host itself for an address and for a name the public suffix list cannot place.
QString lookUpSite(const QString &domain)
{
    const QString host = bareHost(domain);
    if (host.isEmpty() || !QHostAddress(host).isNull())
        return host;
    const QByteArray ace = QUrl::toAce(host);
    const char *registrable = psl_registrable_domain(publicSuffixes(), ace.constData());
    return registrable ? QString::fromLatin1(registrable) : host;
}

bool withinSite(const QString &host, const QString &site)
{
    return host == site
        || (host.endsWith(site) && host.at(host.size() - site.size() - 1) == QLatin1Char('.'));
}

bool isDeletion(const QNetworkCookie &cookie, const QDateTime &now)
{
    return !cookie.isSessionCookie() && cookie.expirationDate() < now;
}

// Worth keeping in the file: neither a session cookie nor expired.
bool lastsBeyond(const QNetworkCookie &cookie, const QDateTime &now)
{
    return !cookie.isSessionCookie() && cookie.expirationDate() > now;
}

bool tooLarge(const QNetworkCookie &cookie)
{
    return cookie.name().size() + cookie.value().size() > CookieBridge::maxNameValueBytes;
}

QByteArray identifier(const QNetworkCookie &cookie)
{
    return cookie.name() + '\0' + cookie.domain().toUtf8() + '\0' + cookie.path().toUtf8();
}

// A cookie without a path, as the browser and the kept file may give one, has the root's.
QNetworkCookie withPath(QNetworkCookie cookie)
{
    if (cookie.path().isEmpty())
        cookie.setPath(QStringLiteral("/"));
    return cookie;
}

// The jar's cookies with those of the kept file added, in one pass with an
// index, so a long file costs no more than its length.
class KeptMerge
{
public:
    KeptMerge(QList<QNetworkCookie> held, std::function<QString(const QString &)> siteOf)
        : cookies(std::move(held)), m_alreadyHeld(cookies.size()), m_siteOf(std::move(siteOf))
    {
        for (qsizetype i = 0; i < cookies.size(); ++i) {
            m_index.insert(identifier(cookies.at(i)), i);
            ++m_perSite[m_siteOf(cookies.at(i).domain())];
        }
    }

    void read(QFile &file)
    {
        m_now = QDateTime::currentDateTimeUtc();
        while (!file.atEnd()) {
            QByteArray line = file.readLine().trimmed();
            if (line == cleanEndMark) {
                cleanEnd = true;
                continue;
            }
            if (line.startsWith(browserChangedMark)) {
                bool ok = false;
                const qint64 at = line.mid(browserChangedMark.size()).toLongLong(&ok);
                browserChangedMs = ok && at >= 0 ? at : 0;
                continue;
            }
            if (line.startsWith(goneMark)) {
                const qsizetype blank = line.indexOf(' ', goneMark.size());
                const QUrl address
                    = QUrl::fromEncoded(line.mid(goneMark.size(), blank - goneMark.size()));
                const QList<QNetworkCookie> deleted
                    = QNetworkCookie::parseCookies(blank < 0 ? QByteArray() : line.mid(blank + 1));
                if (address.isValid() && deleted.size() == 1)
                    gone.append({deleted.first(), address});
                continue;
            }
            const bool givenByBrowser = line.startsWith(fromBrowserMark);
            if (givenByBrowser)
                line.remove(0, fromBrowserMark.size());
            for (const QNetworkCookie &cookie : QNetworkCookie::parseCookies(line))
                take(cookie, givenByBrowser);
        }
    }

    QList<QNetworkCookie> cookies; // the jar's first, then the file's
    QList<qsizetype> fromFile; // rows of cookies that came from the file
    QSet<qsizetype> browserGave; // rows whose last line in the file the browser gave
    QList<std::pair<QNetworkCookie, QUrl>> gone; // deletions for the browser, in order
    bool cleanEnd = false; // the last run ended cleanly
    // When its browser last changed a lasting cookie; -1 when the file does
    // not say (an older version wrote it).
    qint64 browserChangedMs = -1;
    bool dropped = false; // the file holds lines that are not kept

private:
    void take(const QNetworkCookie &line, bool givenByBrowser)
    {
        if (!lastsBeyond(line, m_now) || line.domain().isEmpty() || tooLarge(line)) {
            dropped = true;
            return;
        }
        const QNetworkCookie cookie = withPath(line);
        const QByteArray id = identifier(cookie);
        const auto found = m_index.constFind(id);
        if (found != m_index.constEnd()) {
            // A later line of the same cookie; what the browser already gave wins.
            if (*found >= m_alreadyHeld) {
                cookies[*found] = cookie;
                if (givenByBrowser)
                    browserGave.insert(*found);
                else
                    browserGave.remove(*found);
            }
            dropped = true;
            return;
        }
        int &inSite = m_perSite[m_siteOf(cookie.domain())];
        if (inSite >= CookieBridge::maxPerDomain || cookies.size() >= CookieBridge::maxCookies) {
            dropped = true;
            return;
        }
        ++inSite;
        m_index.insert(id, cookies.size());
        if (givenByBrowser)
            browserGave.insert(cookies.size());
        fromFile.append(cookies.size());
        cookies.append(cookie);
    }

    const qsizetype m_alreadyHeld;
    const std::function<QString(const QString &)> m_siteOf;
    QHash<QByteArray, qsizetype> m_index;
    QHash<QString, int> m_perSite;
    QDateTime m_now;
};

} // namespace

QString CookieBridge::siteOf(const QString &domain) const
{
    // The jar's cookies share few domains, and every counted insert asks for
    // the site of each cookie held.
    auto found = m_siteOfDomain.constFind(domain);
    if (found == m_siteOfDomain.constEnd())
        found = m_siteOfDomain.insert(domain, lookUpSite(domain));
    return *found;
}

CookieBridge::CookieBridge(const Common::Settings &settings, QWebEngineCookieStore *store,
                           QObject *parent)
    : QNetworkCookieJar(parent), m_store(store)
{
    for (const QUrl &address : settings.serviceUrls()) {
        const QString site = siteOf(address.host(QUrl::FullyEncoded));
        if (!site.isEmpty() && !m_sites.contains(site))
            m_sites << site;
    }

    m_saveSoon.setSingleShot(true);
    m_saveSoon.setInterval(0);
    connect(&m_saveSoon, &QTimer::timeout, this, [this] { save(); });
    if (!store)
        return;
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieBridge::onBrowserCookieAdded);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this,
            &CookieBridge::onBrowserCookieRemoved);
    // Asks for the cookies of earlier runs; Qt 6.4 delivers none of them, which
    // is why keepLastingCookies() exists.
    store->loadAllCookies();
}

bool CookieBridge::isServiceHost(const QString &host) const
{
    const QString bare = bareHost(host);
    for (const QString &site : m_sites) {
        if (withinSite(bare, site))
            return true;
    }
    return false;
}

bool CookieBridge::validateCookie(const QNetworkCookie &cookie, const QUrl &url) const
{
    return !tooLarge(cookie) && QNetworkCookieJar::validateCookie(cookie, url);
}

bool CookieBridge::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool added = false;
    for (const QNetworkCookie &cookie : cookieList) {
        QNetworkCookie normalized = cookie;
        normalized.normalize(url);
        if (!validateCookie(normalized, url))
            continue;
        if (insertWithin(normalized, true)) {
            added = true;
            m_fromBrowser.remove(identifier(normalized));
        } else if (!isDeletion(normalized, now))
            continue; // refused: the browser must not hold what the jar does not
        // As received, with its origin: the browser applies the same rules to it
        // as to a header of its own, deletions included.
        if (m_store)
            m_store->setCookie(cookie, url);
        else if (isDeletion(normalized, now))
            keepForBrowser(cookie, url);
    }
    return added;
}

QList<QNetworkCookie> CookieBridge::cookiesForUrl(const QUrl &url) const
{
    QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    if (!isServiceHost(url.host(QUrl::FullyEncoded))) {
        // The program's requests act for the service; to any other site they are cross-site.
        cookies.removeIf([](const QNetworkCookie &cookie) {
            return cookie.sameSitePolicy() == QNetworkCookie::SameSite::Lax
                || cookie.sameSitePolicy() == QNetworkCookie::SameSite::Strict;
        });
    }
    return cookies;
}

void CookieBridge::onBrowserCookieAdded(const QNetworkCookie &cookie)
{
    // The browser's cookies carry their domain already (with a leading dot only
    // for domain cookies); one without cannot be placed. Only the service's own
    // are the program's business.
    if (cookie.domain().isEmpty() || !isServiceHost(cookie.domain()))
        return;
    const QNetworkCookie copy = withPath(cookie);
    if (isDeletion(copy, QDateTime::currentDateTimeUtc())) {
        onBrowserCookieRemoved(copy);
        return;
    }
    // The browser keeps to its own limits and reports what it evicts.
    m_fromBrowser.insert(identifier(copy));
    if (lastsBeyond(copy, QDateTime::currentDateTimeUtc()))
        m_browserChangedMs = QDateTime::currentMSecsSinceEpoch();
    insertWithin(copy, false);
}

void CookieBridge::onBrowserCookieRemoved(const QNetworkCookie &cookie)
{
    // An overwrite is announced as removal of the old value and then the new
    // one added; a jar that already holds a newer value keeps it.
    const QNetworkCookie copy = withPath(cookie);
    const QList<QNetworkCookie> all = allCookies();
    for (const QNetworkCookie &held : all) {
        if (held.hasSameIdentifier(copy) && held.value() == copy.value()) {
            if (!held.isSessionCookie())
                m_browserChangedMs = QDateTime::currentMSecsSinceEpoch();
            deleteCookie(held);
            return;
        }
    }
}

void CookieBridge::keepLastingCookies(const QString &path)
{
    m_path.clear(); // nothing is written while the file is read
    QDir().mkpath(QFileInfo(path).absolutePath());

    KeptMerge kept(allCookies(), [this](const QString &domain) { return siteOf(domain); });
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        kept.read(file);
    setAllCookies(kept.cookies);
    for (const qsizetype i : std::as_const(kept.browserGave))
        m_fromBrowser.insert(identifier(kept.cookies.at(i)));

    // A run that died after its clean end but before the browser wrote its
    // last changes leaves the browser's database older than the file.
    const bool databaseCurrent = kept.cleanEnd
        && (kept.browserChangedMs < 0 || databaseWrittenSince(path, kept.browserChangedMs));
    m_browserChangedMs = std::max(m_browserChangedMs, kept.browserChangedMs);
    // What answers deleted while no browser ran, before what the file holds
    // (which is newer where both name the same cookie).
    for (const auto &[cookie, address] : std::as_const(kept.gone)) {
        if (m_store) {
            m_store->setCookie(cookie, address);
            kept.dropped = true;
        } else {
            keepForBrowser(cookie, address);
        }
    }
    for (const qsizetype i : std::as_const(kept.fromFile)) {
        // The browser's database holds this one as it was given, SameSite included,
        // which the copy here lacks.
        if (!(databaseCurrent && kept.browserGave.contains(i)))
            handToBrowser(kept.cookies.at(i));
    }

    m_path = path;
    if (kept.dropped)
        m_saveSoon.start();
}

void CookieBridge::keepForBrowser(const QNetworkCookie &deletion, const QUrl &address)
{
    QNetworkCookie normalized = deletion;
    normalized.normalize(address);
    const QByteArray id = identifier(withPath(normalized));
    // No more than the browser could have held.
    if (m_goneForBrowser.size() < maxCookies || m_goneForBrowser.contains(id))
        m_goneForBrowser.insert(id, {deletion, address});
}

void CookieBridge::handToBrowser(QNetworkCookie cookie) const
{
    if (!m_store)
        return; // kept for the browser of a later run
    // A host-only cookie is handed over without a domain, from its own host,
    // so the browser does not widen it to the host's subdomains.
    QUrl origin;
    origin.setScheme(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"));
    origin.setHost(bareHost(cookie.domain()));
    origin.setPath(QStringLiteral("/"));
    if (!cookie.domain().startsWith(QLatin1Char('.')))
        cookie.setDomain(QString());
    m_store->setCookie(cookie, origin);
}

int CookieBridge::handToBrowserAgain(const QUrl &address) const
{
    if (!m_store)
        return 0;
    const QList<QNetworkCookie> kept = cookiesForUrl(address);
    for (const QNetworkCookie &cookie : kept)
        handToBrowser(cookie);
    return int(kept.size());
}

CookieBridge::~CookieBridge()
{
    save(true);
}

bool CookieBridge::insertCookie(const QNetworkCookie &cookie)
{
    return insertWithin(cookie, true);
}

bool CookieBridge::insertWithin(const QNetworkCookie &cookie, bool countLimits)
{
    if (!isDeletion(cookie, QDateTime::currentDateTimeUtc())) {
        if (tooLarge(cookie))
            return false;
        const QList<QNetworkCookie> all = allCookies();
        // Below the per-site limit neither limit can be reached.
        if (countLimits && all.size() >= maxPerDomain) {
            const QString site = siteOf(cookie.domain());
            int inSite = 0;
            bool replaces = false;
            for (const QNetworkCookie &held : all) {
                if (held.hasSameIdentifier(cookie)) {
                    replaces = true;
                    break;
                }
                if (siteOf(held.domain()) == site)
                    ++inSite;
            }
            if (!replaces && (inSite >= maxPerDomain || all.size() >= maxCookies))
                return false;
        }
    }
    const bool inserted = QNetworkCookieJar::insertCookie(cookie);
    if (inserted && !m_goneForBrowser.isEmpty())
        m_goneForBrowser.remove(identifier(withPath(cookie)));
    if (!m_path.isEmpty())
        m_saveSoon.start();
    return inserted;
}

bool CookieBridge::deleteCookie(const QNetworkCookie &cookie)
{
    const bool deleted = QNetworkCookieJar::deleteCookie(cookie);
    if (deleted && !m_path.isEmpty())
        m_saveSoon.start();
    return deleted;
}

void CookieBridge::save(bool ending) const
{
    if (m_path.isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QByteArray lines;
    for (const QNetworkCookie &cookie : allCookies()) {
        if (!lastsBeyond(cookie, now))
            continue;
        if (m_fromBrowser.contains(identifier(cookie)))
            lines += fromBrowserMark;
        lines += cookie.toRawForm(QNetworkCookie::Full) + '\n';
    }
    for (const auto &[cookie, address] : std::as_const(m_goneForBrowser))
        lines
            += goneMark + address.toEncoded() + ' ' + cookie.toRawForm(QNetworkCookie::Full) + '\n';
    if (ending)
        lines += browserChangedMark + QByteArray::number(m_browserChangedMs) + '\n' + cleanEndMark
            + '\n';
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(lines);
    file.commit(); // a cookie that cannot be kept is only missing next time
}

} // namespace Browser
