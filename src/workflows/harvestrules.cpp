/*
 * Decides what a page or link of the browser means to the harvest of the liked list, by comparing
 * address text with the settings. The free functions keep no state. HarvestTrail does: it
 * remembers the pages read and the link last followed, and likedPageRead uses both to choose
 * between following the next link and ending.
 */
#include "workflows/harvestrules.h"

#include "common/ports.h"
#include "common/settings.h"

#include <QUrl>

#include <utility>

namespace Workflows {

namespace {

QString albumPrefix(const Common::Settings &settings)
{
    return settings.catalogueBase + QStringLiteral("/subject/");
}

} // namespace

bool isAccountsSiteAddress(const Common::Settings &settings, const QString &address)
{
    const QUrl url(address);
    const QString hostPort
        = url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
    return !url.host().isEmpty()
        && hostPort.compare(settings.accountsHost, Qt::CaseInsensitive) == 0;
}

bool isSignInAddress(const Common::Settings &settings, const QString &address)
{
    // The whole address must match, since the liked list's pages begin with the same text.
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
    // The class is compared as a whole, so a link with "icon" among several classes still counts.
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

void HarvestTrail::pageCompleted()
{
    // Emptying m_following makes a page opened without a "后页" link arrive with no link to its
    // name.
    m_arrivedBy = std::exchange(m_following, QString());
}

void HarvestTrail::startAgain()
{
    m_readPages.clear();
    m_linksToFirstPage.clear();
    m_arrivedBy.clear();
}

// If page A leads to B, B to C, and C links back to B, B is already among the read pages, so the
// harvest ends at C.
bool HarvestTrail::likedPageRead(const QString &address, bool firstPage, const QString &next)
{
    const QString via = std::exchange(m_arrivedBy, QString());
    const QString arrivedBy = via.isEmpty() ? QString() : Common::pageKey(QUrl(via));
    // Opening the first page starts the harvest again, so every page is read anew.
    bool restart = firstPage;
    // Say link L keeps landing on the first page. The first time L is noted, the read pages are
    // cleared and L is followed again; the second time L itself counts as read, so the harvest
    // ends.
    if (restart && !arrivedBy.isEmpty()) {
        // A "后页" link ended on the first page: a redirect, or the user went back
        // while it loaded. Start again once; the second time the service loops.
        restart = !m_linksToFirstPage.contains(arrivedBy);
        m_linksToFirstPage.insert(arrivedBy);
    }
    // m_linksToFirstPage is kept here, or a looping link would look new each time.
    if (restart)
        m_readPages.clear();
    else if (!arrivedBy.isEmpty())
        m_readPages.insert(arrivedBy); // read, wherever it was redirected
    m_readPages.insert(Common::pageKey(QUrl(address)));

    if (next.isEmpty() || m_readPages.contains(Common::pageKey(QUrl(next)))) {
        startAgain();
        return false;
    }
    m_following = next;
    return true;
}

} // namespace Workflows
