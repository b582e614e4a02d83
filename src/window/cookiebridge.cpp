#include "cookiebridge.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QNetworkCookie>
#include <QUrl>
#include <QWebEngineCookieStore>

CookieBridge::CookieBridge(QWebEngineCookieStore *store, QObject *parent)
    : QNetworkCookieJar(parent), m_store(store)
{
    m_saveSoon.setSingleShot(true);
    m_saveSoon.setInterval(0);
    connect(&m_saveSoon, &QTimer::timeout, this, &CookieBridge::save);
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieBridge::onBrowserCookieAdded);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieBridge::onBrowserCookieRemoved);
    // Asks for the cookies of earlier runs; Qt 6.4 delivers none of them, which
    // is why keepIn() exists.
    store->loadAllCookies();
}

bool CookieBridge::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    bool added = false;
    for (const QNetworkCookie &cookie : cookieList) {
        QNetworkCookie normalized = cookie;
        normalized.normalize(url);
        const bool valid = validateCookie(normalized, url);
        if (QNetworkCookieJar::setCookiesFromUrl({cookie}, url))
            added = true;
        // As received, with its origin: the browser applies the same rules to it
        // as to a header of its own, deletions included.
        if (valid)
            m_store->setCookie(cookie, url);
    }
    return added;
}

void CookieBridge::onBrowserCookieAdded(const QNetworkCookie &cookie)
{
    // The browser's cookies carry their domain already (with a leading dot only
    // for domain cookies); one without cannot be placed.
    if (cookie.domain().isEmpty())
        return;
    QNetworkCookie copy = cookie;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    if (!copy.isSessionCookie() && copy.expirationDate() < QDateTime::currentDateTimeUtc()) {
        onBrowserCookieRemoved(copy);
        return;
    }
    insertCookie(copy);
}

void CookieBridge::onBrowserCookieRemoved(const QNetworkCookie &cookie)
{
    // An overwrite is announced as removal of the old value and then the new
    // one added; a jar that already holds a newer value keeps it.
    QNetworkCookie copy = cookie;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    const QList<QNetworkCookie> all = allCookies();
    for (const QNetworkCookie &held : all) {
        if (held.hasSameIdentifier(copy) && held.value() == copy.value()) {
            deleteCookie(held);
            return;
        }
    }
}

void CookieBridge::keepIn(const QString &path)
{
    m_path.clear(); // nothing is written while the file is read
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            for (const QNetworkCookie &cookie : QNetworkCookie::parseCookies(file.readLine().trimmed()))
                QNetworkCookieJar::insertCookie(cookie);
        }
    }
    m_path = path;
}

CookieBridge::~CookieBridge()
{
    if (m_saveSoon.isActive())
        save();
}

bool CookieBridge::insertCookie(const QNetworkCookie &cookie)
{
    const bool inserted = QNetworkCookieJar::insertCookie(cookie);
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

void CookieBridge::save() const
{
    if (m_path.isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QByteArray lines;
    for (const QNetworkCookie &cookie : allCookies()) {
        if (!cookie.isSessionCookie() && cookie.expirationDate() > now)
            lines += cookie.toRawForm(QNetworkCookie::Full) + '\n';
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(lines);
    file.commit(); // a cookie that cannot be kept is only missing next time
}
