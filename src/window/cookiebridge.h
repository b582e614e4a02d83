#pragma once

#include <QNetworkCookieJar>
#include <QTimer>

class QWebEngineCookieStore;

// The program's cookie jar, kept in step with the embedded browser's store:
// what the browser receives is sent with the program's requests, and what the
// answers to the program's requests set is seen by the browser afterwards.
class CookieBridge : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieBridge(QWebEngineCookieStore *store, QObject *parent = nullptr);
    ~CookieBridge() override;

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    // Keeps the jar's lasting cookies in this file (readable by the user only)
    // and takes back those of an earlier run now. The browser remembers its
    // own, but Qt WebEngine does not hand cookies of an earlier run to us.
    void keepIn(const QString &path);

    bool insertCookie(const QNetworkCookie &cookie) override;
    bool deleteCookie(const QNetworkCookie &cookie) override;

private:
    void save() const;

    void onBrowserCookieAdded(const QNetworkCookie &cookie);
    void onBrowserCookieRemoved(const QNetworkCookie &cookie);

    QWebEngineCookieStore *m_store;
    QString m_path;
    // A page sets many cookies at once: they are written out once, afterwards.
    QTimer m_saveSoon;
};
