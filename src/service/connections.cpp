/*
 * Spreads song transfers over several network managers by counting how many each one carries for a
 * scheme, host and port. take() picks a manager and raises its count, and the Lease it returns
 * lowers that count again when it is destroyed or assigned over. Handshakes and finished replies
 * on the managers go through heard(), which sorts https origins into the two sets that take()
 * reads, then emits settled(). The vector of managers only grows until the pool is destroyed, so a
 * lease can name its manager by index.
 */
#include "service/connections.h"

#include "service/networkmanager.h"
#include "service/proxysettings.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

#include <utility>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

namespace Service {

namespace {

// Scheme, host and port: what Qt keeps one set of connections for.
QString originOf(const QUrl &url)
{
    QString scheme = url.scheme().toLower();
    // QNetworkAccessManager::connectToHost(Encrypted) asks under these names.
    if (scheme.startsWith(QLatin1String("preconnect-")))
        scheme = scheme.mid(11);
    // The default port is filled in so that both spellings share one count: https without a port
    // and https with port 443 both end in ":443". The prefix must be gone by now, or
    // "preconnect-https" would get 80.
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(port);
}

QString proxyKey(const QNetworkProxy &proxy)
{
    return proxy.hostName().toLower() + QLatin1Char(':') + QString::number(proxy.port());
}

} // namespace

Connections::Lease::Lease(Lease &&other) noexcept
{
    *this = std::move(other);
}

Connections::Lease &Connections::Lease::operator=(Lease &&other) noexcept
{
    // The place held so far is given back before the other's is taken over. The other is left
    // empty, so its destructor lowers no count for the place that moved.
    if (this != &other) {
        giveBack();
        m_pool = std::exchange(other.m_pool, nullptr);
        m_manager = std::exchange(other.m_manager, nullptr);
        m_index = std::exchange(other.m_index, -1);
        m_origin = std::exchange(other.m_origin, QString());
        m_waits = std::exchange(other.m_waits, false);
    }
    return *this;
}

Connections::Lease::~Lease()
{
    giveBack();
}

void Connections::Lease::giveBack()
{
    // The pool pointer is null once the pool is destroyed. Clearing the fields below makes a
    // second call do nothing, so a place is never given back twice.
    if (m_pool && !m_origin.isEmpty())
        m_pool->giveBack(m_index, m_origin);
    m_pool = nullptr;
    m_manager = nullptr;
    m_index = -1;
    m_origin.clear();
    m_waits = false;
}

Connections::Connections(QNetworkAccessManager *first) : m_first(first)
{
    if (!first)
        return;
    // The first manager is always index 0, which take() relies on for its smaller limit and for
    // HTTP/2 hosts. Its owned pointer stays null, so the pool never deletes it.
    m_managers.push_back(Managed{first, nullptr, {}});
    watch(first);
    // Connected after whatever the program set to answer the first (a
    // watcher set later is not seen here), so its answer is in by now.
    connect(first, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [this](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                // Both empty means nobody answered, so there is nothing to remember.
                if (authenticator->user().isEmpty() && authenticator->password().isEmpty())
                    return;
                ProxyAnswer &known = m_proxyAnswers[proxyKey(proxy)];
                if (known.user == authenticator->user()
                    && known.password == authenticator->password())
                    return;
                // A changed answer starts with an empty given set, so each further manager may be
                // handed the new one once.
                known = ProxyAnswer{authenticator->user(), authenticator->password(), {}};
            });
}

Connections::~Connections()
{
    // Leases that outlive the pool count nowhere.
    m_managers.clear();
}

QNetworkAccessManager *Connections::manager(int index) const
{
    return index >= 0 && index < managerCount() ? m_managers[std::size_t(index)].manager : nullptr;
}

int Connections::carrying(int index, const QUrl &url) const
{
    return index >= 0 && index < managerCount()
        ? m_managers[std::size_t(index)].carried.value(originOf(url))
        : 0;
}

bool Connections::speaksHttp2(const QUrl &url) const
{
    return m_http2.contains(originOf(url));
}

Connections::Lease Connections::take(const QUrl &url)
{
    Lease lease;
    if (!m_first)
        return lease;
    const QString origin = originOf(url);
    lease.m_pool = this;
    // No origin is set on this lease, so it raises no count and no limit applies.
    if (m_http2.contains(origin)) {
        lease.m_manager = m_first;
        lease.m_index = 0;
        return lease;
    }
    // With five songs on the first and six on a second, the loop ends at index 2, which equals
    // managerCount(), and a third manager is made.
    int index = 0;
    while (index < managerCount()
           && m_managers[std::size_t(index)].carried.value(origin)
               >= (index == 0 ? songsOnFirstManager : songsPerManager))
        ++index;
    if (index > 0 && origin.startsWith(QLatin1String("https:")) && !m_http1.contains(origin)) {
        // It may speak HTTP/2, which its first connection tells soon.
        lease.m_waits = true;
        return lease;
    }
    if (index == managerCount())
        index = makeManager();
    // Taken only after makeManager(), whose push_back may move the vector's elements.
    Managed &managed = m_managers[std::size_t(index)];
    ++managed.carried[origin];
    lease.m_manager = managed.manager;
    lease.m_index = index;
    lease.m_origin = origin;
    return lease;
}

void Connections::giveBack(int index, const QString &origin)
{
    if (index < 0 || index >= managerCount())
        return;
    QHash<QString, int> &carried = m_managers[std::size_t(index)].carried;
    // An origin that drops to zero is removed; value() then reads it as 0 in take().
    const auto it = carried.find(origin);
    if (it != carried.end() && --*it <= 0)
        carried.erase(it);
}

int Connections::makeManager()
{
    QNetworkAccessManager *first = m_first;
    auto made = std::make_unique<NetworkManager>();
    // setCookieJar makes the jar its child; it stays the first's.
    QNetworkCookieJar *jar = first->cookieJar();
    // Read before setCookieJar changes it. Unless it is restored, the jar would be deleted along
    // with the made manager.
    QObject *owner = jar->parent();
    made->setCookieJar(jar);
    jar->setParent(owner);
    if (const auto *factory = dynamic_cast<const ProxyFactory *>(first->proxyFactory()))
        made->setProxyFactory(new ProxyFactory(factory->rules()));
    else
        made->setProxy(first->proxy());
    made->setRedirectPolicy(first->redirectPolicy());
    made->setTransferTimeout(first->transferTimeout());
    made->setAutoDeleteReplies(first->autoDeleteReplies());
    made->setStrictTransportSecurityEnabled(first->isStrictTransportSecurityEnabled());

    QNetworkAccessManager *asker = made.get();
    connect(asker, &QNetworkAccessManager::authenticationRequired, first,
            &QNetworkAccessManager::authenticationRequired);
#if QT_CONFIG(ssl)
    connect(asker, &QNetworkAccessManager::sslErrors, first, &QNetworkAccessManager::sslErrors);
#endif
    connect(asker, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [this, asker](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                proxyAsked(asker, proxy, authenticator);
            });
    watch(asker);
    m_managers.push_back(Managed{asker, std::move(made), {}});
    return managerCount() - 1;
}

void Connections::watch(QNetworkAccessManager *manager)
{
#if QT_CONFIG(ssl)
    // The protocol is settled in the handshake, before any answer comes.
    connect(manager, &QNetworkAccessManager::encrypted, this,
            [this](QNetworkReply *reply) { heard(reply); });
#endif
    connect(manager, &QNetworkAccessManager::finished, this,
            [this](QNetworkReply *reply) { heard(reply); });
}

void Connections::heard(const QNetworkReply *reply)
{
    // One reply can come here twice, after its handshake and when it finishes. An origin may move
    // from m_http1 to m_http2 but never back, and settled() is emitted only when a set changes.
    const QString origin = originOf(reply->url());
    if (!origin.startsWith(QLatin1String("https:")) || m_http2.contains(origin))
        return;
    bool http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
#if QT_CONFIG(ssl)
    http2 = http2
        || reply->sslConfiguration().nextNegotiatedProtocol()
            == QSslConfiguration::ALPNProtocolHTTP2;
#endif
    if (http2) {
        m_http1.remove(origin);
        m_http2.insert(origin);
    } else if (!m_http1.contains(origin)) {
        // A handshake without HTTP/2, or a request that ended without one
        // (refused, failed): songs that wait go on as over HTTP/1.1.
        m_http1.insert(origin);
    } else {
        return;
    }
    emit settled();
}

void Connections::proxyAsked(QNetworkAccessManager *asker, const QNetworkProxy &proxy,
                             QAuthenticator *authenticator)
{
    // Each manager asks once for what it has not been given; the first's
    // answer serves it without a word, so whoever answers the first counts a
    // further ask as the proxy's refusal, as it does for the first.
    const QString key = proxyKey(proxy);
    auto known = m_proxyAnswers.find(key);
    // A manager asking again after it was given the known answer skips this branch, so the
    // question goes on to the first's signal.
    if (known != m_proxyAnswers.end() && !known->given.contains(asker)) {
        known->given.insert(asker);
        authenticator->setUser(known->user);
        authenticator->setPassword(known->password);
        return;
    }
    if (!m_first)
        return;
    emit m_first->proxyAuthenticationRequired(proxy, authenticator);
    // Looked up again because the emit runs the constructor's lambda, which may insert an answer
    // and invalidate the iterator. The asker is marked as served, since the authenticator it
    // passed was filled during the emit.
    known = m_proxyAnswers.find(key);
    if (known != m_proxyAnswers.end())
        known->given.insert(asker);
}

} // namespace Service
