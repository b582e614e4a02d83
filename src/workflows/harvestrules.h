#pragma once

#include <QString>

namespace Common {
struct PageLink;
struct Settings;
}

namespace Workflows {

// The address tests of the page-complete handler, pure so they can be tested
// and fuzzed without a browser.
bool isSignInAddress(const Common::Settings &settings, const QString &address);
bool isLikedListAddress(const Common::Settings &settings, const QString &address);
bool isAlbumLink(const Common::Settings &settings, const Common::PageLink &link);
QString albumIdFromHref(const Common::Settings &settings, const QString &href);
bool isNextPageLink(const Common::Settings &settings, const Common::PageLink &link);
QString likedListFirstPage(const Common::Settings &settings); // radioBase + "/mine?type=liked"

} // namespace Workflows
