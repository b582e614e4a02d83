#pragma once

#include <QString>

namespace Common {
struct PageLink;
struct Settings;
} // namespace Common

namespace Workflows {

// The address tests of the page-complete handler, pure so they can be tested
// and fuzzed without a browser.
bool isSignInAddress(const Common::Settings &settings, const QString &address);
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

} // namespace Workflows
