#include "workflows/harvestrules.h"

#include "common/ports.h"
#include "common/settings.h"

namespace Workflows {

namespace {

QString albumPrefix(const Common::Settings &settings)
{
    return settings.catalogueBase + QStringLiteral("/subject/");
}

} // namespace

bool isSignInAddress(const Common::Settings &settings, const QString &address)
{
    if (address == settings.radioBase + QLatin1Char('/'))
        return true;
    if (address.contains(settings.radioBase + QStringLiteral("/?sig=")))
        return true;
    if (address.contains(QStringLiteral("mode=checkid_setup"))
        && address.contains(QStringLiteral("sig="))
        && address.contains(settings.accountsHost + QStringLiteral("/service/account/?return_to=")))
        return true;
    return address == QStringLiteral("https://") + settings.accountsHost + QLatin1Char('/');
}

bool isLikedListAddress(const Common::Settings &settings, const QString &address)
{
    return address.contains(settings.radioBase + QStringLiteral("/mine?"))
        && address.contains(QStringLiteral("type=liked"));
}

QString likedListPagesPattern(const Common::Settings &settings)
{
    return settings.radioBase + QStringLiteral("/mine?*");
}

bool isLikedListFirstPage(const Common::Settings &settings, const QString &address)
{
    return isLikedListAddress(settings, address) && !address.contains(QStringLiteral("start="));
}

bool isAlbumLink(const Common::Settings &settings, const Common::PageLink &link)
{
    return link.href.contains(albumPrefix(settings)) && link.className != QStringLiteral("icon");
}

QString albumIdFromHref(const Common::Settings &settings, const QString &href)
{
    QString id = href;
    id.remove(albumPrefix(settings));
    id.remove(QLatin1Char('/'));
    return id;
}

bool isNextPageLink(const Common::Settings &settings, const Common::PageLink &link)
{
    // radioBase is a scheme and a host, so this also keeps to http and https.
    return link.href.startsWith(settings.radioBase + QStringLiteral("/mine?"))
        && link.href.contains(settings.radioBase + QStringLiteral("/mine?start="))
        && link.href.contains(QStringLiteral("&type=liked"))
        && link.innerText.contains(QStringLiteral("后页"));
}

QString likedListFirstPage(const Common::Settings &settings)
{
    return settings.radioBase + QStringLiteral("/mine?type=liked");
}

} // namespace Workflows
