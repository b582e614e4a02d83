// Page addresses and links come from whatever page the user opens in the
// browser. Input: address, id, innerText, href and className, one per line.

#include "common/ports.h"
#include "common/settings.h"
#include "workflows/harvestrules.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

const Common::Settings &settings()
{
    static const Common::Settings fixed{
        QStringLiteral("http://127.0.0.2:8421"), QStringLiteral("http://127.0.0.3:8421"),
        QStringLiteral("127.0.0.4:8421"), QStringLiteral("http://127.0.0.5:8421/")};
    return fixed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QStringList fields = text.split(QLatin1Char('\n'));
    while (fields.size() < 5)
        fields.append(QString());

    const QString &address = fields.at(0);
    const Common::PageLink link{fields.at(1), fields.at(2), fields.at(3), fields.at(4)};
    const Common::Settings &s = settings();

    Workflows::isSignInAddress(s, address);
    if (Workflows::isLikedListAddress(s, address))
        check(address.contains(QStringLiteral("type=liked")),
              "a liked list address says type=liked");

    const bool album = Workflows::isAlbumLink(s, link);
    if (album)
        check(link.href.contains(s.catalogueBase + QStringLiteral("/subject/")),
              "an album link holds the album prefix");
    // The ID goes into a playlist address and a folder name, so it never holds a slash.
    for (const QString &href : {link.href, address}) {
        const QString id = Workflows::albumIdFromHref(s, href);
        check(!id.contains(QLatin1Char('/')), "an album ID holds no slash");
        check(id.size() <= href.size(), "an album ID is never longer than its link");
    }

    if (Workflows::isNextPageLink(s, link)) {
        check(link.innerText.contains(QStringLiteral("后页")), "a next-page link says 后页");
        // Only the radio host's own liked pages are followed, never another scheme or host.
        check(link.href.startsWith(s.radioBase + QStringLiteral("/mine?")),
              "a next-page link stays on the radio host");
        // ...and none of them starts a new harvest, so the harvest's page guard holds.
        check(!Workflows::isLikedListFirstPage(s, link.href), "a next-page link is no first page");
    }
    if (Workflows::isLikedListFirstPage(s, address))
        check(Workflows::isLikedListAddress(s, address), "a first page is a liked list page");

    check(Workflows::likedListFirstPage(s) == s.radioBase + QStringLiteral("/mine?type=liked"),
          "the liked list starts at its first page");
    return 0;
}
