#include "service/preconnect.h"

#include "service/directlinks.h"
#include "service/networkmanager.h"
#include "service/proxysettings.h"
#include "service/transport.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <algorithm>

namespace Service {

namespace {

// A song's request to origin, as the songs will ask there.
QNetworkRequest songRequest(const QUrl &origin)
{
    QNetworkRequest request(origin);
    request.setAttribute(songBodyAttribute, true);
    return request;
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
    const bool tls = scheme == QLatin1String("https");
    const auto port = quint16(origin.port(tls ? 443 : 80));
    if (!tls && qobject_cast<NetworkManager *>(manager)
        && goesDirect(*manager, songRequest(origin))) {
        // Songs from such a host go out on connections of the program's own.
        DirectLinks::of(*manager).warm(origin.host(), port, std::min(count, songsOnFirstManager));
        return;
    }
    // The manager asks its proxy for the connection under a scheme of its own
    // ("preconnect-https"); the connection is the requests' only when that
    // comes to the proxy they take (a proxy's own connection or a tunnel
    // through it, or none).
    QUrl asked = origin;
    asked.setScheme(QStringLiteral("preconnect-") + scheme);
    asked.setPort(port);
    if (proxyFor(manager, asked) != proxyFor(manager, origin))
        return;
    // Each call asks for one more connection (one already open and idle may
    // answer it instead).
    for (int k = 0; k < std::min(count, songsOnFirstManager); ++k) {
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
