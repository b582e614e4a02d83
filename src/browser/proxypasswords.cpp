#include "proxypasswords.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QWebEnginePage>

namespace Browser {

namespace {

ProxyPasswords *currentPasswords = nullptr;

} // namespace

ProxyPasswords::ProxyPasswords(const QString &user, const QString &password, QObject *parent)
    : QObject(parent), m_user(user), m_password(password)
{
    currentPasswords = this;
}

ProxyPasswords::~ProxyPasswords()
{
    if (currentPasswords == this)
        currentPasswords = nullptr;
}

ProxyPasswords *ProxyPasswords::current()
{
    return currentPasswords;
}

void ProxyPasswords::watch(QNetworkAccessManager *manager)
{
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [this](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                answer(proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port()),
                       authenticator);
            });
}

void ProxyPasswords::watch(QWebEnginePage *page)
{
    connect(page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &, QAuthenticator *authenticator, const QString &proxyHost) {
                // The engine ends the load on a null authenticator; one left as
                // it is it would send with empty names over and over.
                if (!answer(proxyHost, authenticator))
                    *authenticator = QAuthenticator();
            });
}

bool ProxyPasswords::answer(const QString &proxyHost, QAuthenticator *authenticator)
{
    // Each side asks once with what it has; a second ask from the same side
    // means the proxy refused it, so the user (if any, once) gets the word.
    const bool known = !m_user.isEmpty();
    if (!known || m_answersGiven >= 2) {
        if (m_asked || !m_asker)
            return false;
        m_asked = true;
        QString user = m_user;
        QString password;
        bool given = false;
        try {
            given = m_asker(proxyHost, &user, &password);
        } catch (...) {
            // Called from a Qt signal: nothing may leave; no answer is a refusal.
        }
        if (!given)
            return false;
        m_user = user;
        m_password = password;
        m_answersGiven = 0;
    }
    ++m_answersGiven;
    authenticator->setUser(m_user);
    authenticator->setPassword(m_password);
    return true;
}

} // namespace Browser
