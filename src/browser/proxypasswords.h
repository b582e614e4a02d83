#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;
class QWebEnginePage;

namespace Browser {

// The proxy's user name and password for this run, shared by the program's
// requests and the browser's pages. They come from the proxy's address, or
// from the user when the proxy asks (407) and an asker is set: once per run.
// Never written anywhere.
class ProxyPasswords : public QObject
{
    Q_OBJECT
public:
    // Asks the user for the user name and password of the named proxy; false
    // when the user declined.
    using Asker = std::function<bool(const QString &proxy, QString *user, QString *password)>;

    ProxyPasswords(const QString &user, const QString &password, QObject *parent = nullptr);
    ~ProxyPasswords() override;

    void setAsker(Asker asker) { m_asker = std::move(asker); }
    void watch(QNetworkAccessManager *manager);
    void watch(QWebEnginePage *page);

    // The one the browser's pages answer from; null when none is made.
    static ProxyPasswords *current();

    // Fills authenticator for proxyHost, asking once per run when the known
    // answer is missing or was refused. False, leaving it as it is, when
    // there is none: the request then fails with the proxy's 407.
    bool answer(const QString &proxyHost, QAuthenticator *authenticator);

private:
    QString m_user;
    QString m_password;
    bool m_asked = false;
    // The proxy asked again after it was given this answer: it is refused.
    int m_answersGiven = 0;
    Asker m_asker;
};

} // namespace Browser
