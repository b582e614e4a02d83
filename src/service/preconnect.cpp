#include "service/preconnect.h"

#include "service/transport.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <algorithm>

namespace Service {

namespace {

bool goesDirect(const QNetworkAccessManager &manager, const QUrl &origin)
{
    QNetworkProxy proxy = manager.proxy();
    if (QNetworkProxyFactory *factory = manager.proxyFactory()) {
        const QList<QNetworkProxy> proxies = factory->queryProxy(QNetworkProxyQuery(origin));
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    }
    if (proxy.type() == QNetworkProxy::DefaultProxy)
        proxy = QNetworkProxy::applicationProxy();
    return proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy;
}

} // namespace

QUrl originOf(const QString &address)
{
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QUrl();
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host());
    origin.setPort(url.port(scheme == QLatin1String("https") ? 443 : 80));
    return origin;
}

void preconnect(const Transport &transport, const QUrl &origin, int count)
{
    QNetworkAccessManager *manager = transport.manager;
    const QString scheme = origin.scheme();
    if (!manager || transport.stopping() || origin.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    // A proxy's connection is not the host's: the requests would not take it.
    if (!goesDirect(*manager, origin))
        return;
    const bool tls = scheme == QLatin1String("https");
    const auto port = quint16(origin.port(tls ? 443 : 80));
    // Each call gets the manager to open one more connection to the host.
    for (int k = 0; k < std::min(count, connectionsPerHost); ++k) {
#if QT_CONFIG(ssl)
        if (tls) {
            manager->connectToHostEncrypted(origin.host(), port);
            continue;
        }
#endif
        if (!tls)
            manager->connectToHost(origin.host(), port);
    }
}

} // namespace Service
