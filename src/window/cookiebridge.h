#pragma once

#include <QNetworkCookieJar>

class QWebEngineCookieStore;

// The program's cookie jar, kept in step with the embedded browser's store:
// what the browser receives is sent with the program's requests, and what the
// answers to the program's requests set is seen by the browser afterwards.
class CookieBridge : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieBridge(QWebEngineCookieStore *store, QObject *parent = nullptr);

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

private:
    void onBrowserCookieAdded(const QNetworkCookie &cookie);
    void onBrowserCookieRemoved(const QNetworkCookie &cookie);

    QWebEngineCookieStore *m_store;
};
