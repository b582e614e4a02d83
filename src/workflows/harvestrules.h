#pragma once

#include <QSet>
#include <QString>

namespace Common {
struct PageLink;
struct Settings;
} // namespace Common

namespace Workflows {

// The address tests of the page-complete handler, pure so they can be tested
// and fuzzed without a browser.
bool isSignInAddress(const Common::Settings &settings, const QString &address);
// A page of the account site: where a service sends a visitor without a session.
bool isAccountsSiteAddress(const Common::Settings &settings, const QString &address);
bool isLikedListAddress(const Common::Settings &settings, const QString &address);
// The liked list's pages as an address pattern (* for any run of characters),
// for the browser to know whose links the harvest will read.
QString likedListPagesPattern(const Common::Settings &settings);
// A liked-list address without "start=": where a harvest begins. No next-page
// link can name one, since those all hold radioBase + "/mine?start=".
bool isLikedListFirstPage(const Common::Settings &settings, const QString &address);
bool isAlbumLink(const Common::Settings &settings, const Common::PageLink &link);
QString albumIdFromHref(const Common::Settings &settings, const QString &href);
// A "后页" link holding the next-page marker, on the radio host itself: its
// address starts with radioBase + "/mine?", so no other scheme or host is followed.
bool isNextPageLink(const Common::Settings &settings, const Common::PageLink &link);
QString likedListFirstPage(const Common::Settings &settings); // radioBase + "/mine?type=liked"

// The liked-list pages one harvest has read, so that a "后页" link back to one
// of them, or a service that keeps redirecting to the first page, ends the
// harvest instead of looping. Told of every page that completes, in order.
class HarvestTrail
{
public:
    // Any page completed: the page a followed "后页" link asked for has come,
    // or another came instead. Call first, for every page.
    void pageCompleted();
    // A sign-in: the next liked page begins a new harvest.
    void startAgain();
    // A liked-list page was read at address; next is its first "后页" link
    // (empty when it has none). True when next is to be followed; false when
    // the harvest ends here, which leaves the trail empty for the next one.
    bool likedPageRead(const QString &address, bool firstPage, const QString &next);

private:
    QSet<QString> m_readPages;
    // "后页" addresses of this harvest that ended on the first page.
    QSet<QString> m_linksToFirstPage;
    // The "后页" address last followed, until the next page completes.
    QString m_following;
    // The one that led to the page that completed last, if any did.
    QString m_arrivedBy;
};

} // namespace Workflows
