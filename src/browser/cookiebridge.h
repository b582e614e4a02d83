#pragma once

#include <QHash>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <utility>

class QWebEngineCookieStore;

namespace Common {
struct Settings;
}

namespace Browser {

// The program's cookie jar, kept in step with the embedded browser's store:
// what the browser receives from the service's sites is sent with the
// program's requests, and what the answers to the program's requests set is
// seen by the browser afterwards.
//
// The service's sites are the hosts of the settings and their registrable
// domains. Cookies of other sites the user visits in the browser are not
// taken, and a SameSite=Lax or Strict cookie goes only to the service's sites.
// The browser's own limits apply, so nothing it refuses is sent or kept.
//
// Without a store (a command that starts no browser) it is the program's jar
// alone, over the kept file: what the browser gave in earlier runs is sent,
// and what answers set or delete now is kept for the browser of a later run.
class CookieBridge : public QNetworkCookieJar
{
    Q_OBJECT
public:
    // The browser's limits: Chromium refuses a cookie whose name and value
    // together exceed 4096 bytes, and keeps 180 per registrable domain and
    // 3300 in all.
    static constexpr int maxNameValueBytes = 4096;
    static constexpr int maxPerDomain = 180;
    static constexpr int maxCookies = 3300;

    // store may be null: no browser runs.
    CookieBridge(const Common::Settings &settings, QWebEngineCookieStore *store,
                 QObject *parent = nullptr);
    ~CookieBridge() override;

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;

    // Keeps the jar's lasting cookies in this file (readable by the user only)
    // and takes back those of an earlier run now, handing them to the browser
    // too: its own database may be older than the file when the last run did
    // not end cleanly. After a clean end those the browser gave stay as its own
    // database has them, unless that database (the browser's "Cookies" in the
    // same folder as the file) was last written before the browser's last change.
    // Qt WebEngine does not hand cookies of an earlier run to us.
    void keepLastingCookies(const QString &path);

    bool insertCookie(const QNetworkCookie &cookie) override;
    bool deleteCookie(const QNetworkCookie &cookie) override;

    // True when host (lower case, as in an address) belongs to one of the service's sites.
    bool isServiceHost(const QString &host) const;

    // Gives the browser again the cookies kept for address, as start-up does
    // (a host-only cookie stays host-only); returns how many (none without a browser).
    int handToBrowserAgain(const QUrl &address) const;

protected:
    bool validateCookie(const QNetworkCookie &cookie, const QUrl &url) const override;

private:
    QString siteOf(const QString &domain) const;
    bool insertWithin(const QNetworkCookie &cookie, bool countLimits);
    void save(bool ending = false) const;
    // Gives the browser a cookie read back from the kept file.
    void handToBrowser(QNetworkCookie cookie) const;
    // Keeps a deletion an answer sent while no browser runs, for the next one.
    void keepForBrowser(const QNetworkCookie &deletion, const QUrl &address);

    void onBrowserCookieAdded(const QNetworkCookie &cookie);
    void onBrowserCookieRemoved(const QNetworkCookie &cookie);

    QWebEngineCookieStore *m_store; // null without a browser
    QStringList m_sites;
    mutable QHash<QString, QString> m_siteOfDomain;
    QString m_path;
    // Cookies whose value the jar has from the browser. Qt hands them over
    // without their SameSite, so they are written back to the browser only when
    // its own copy may be older: after a run that did not end cleanly.
    QSet<QByteArray> m_fromBrowser;
    // Deletions that answers sent while no browser ran, by the identifier of
    // the cookie: as received, with their address, for the next browser.
    QHash<QByteArray, std::pair<QNetworkCookie, QUrl>> m_goneForBrowser;
    // When the browser last changed a lasting cookie of the service (ms since
    // the epoch), this run or an earlier one; 0 when never.
    qint64 m_browserChangedMs = 0;
    // A page sets many cookies at once: they are written out once, afterwards.
    QTimer m_saveSoon;
};

} // namespace Browser
