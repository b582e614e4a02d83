#pragma once

#include <QSet>
#include <QString>

namespace Workflows {

struct Context;

// The second main function: the harvest of liked albums driven by the
// browser's page-complete events, and the drain of the album queue it fills.
// One object lives as long as the window.
class LikedSongs
{
public:
    explicit LikedSongs(Context &context);

    // The browser's page-complete handler; address is the page's final address.
    // Throws Common::AppError (page unreadable, playlist failures in the drain).
    void WebBrowser1_DocumentComplete(const QString &address);

    // Drains the album queue, saving each liked song once, then announces the end.
    void downloadLikedAlbums();

    const QSet<QString> &seenUrls() const { return m_seenUrls; }

private:
    Context &m_context;
    QSet<QString> m_seenUrls;
    // Further state of the mends (loop guard, running drain, pages seen) lives here.
};

} // namespace Workflows
