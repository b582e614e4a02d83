#pragma once

#include "workflows/harvestrules.h"

#include <QSet>
#include <QString>

#include <functional>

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
    // Throws Common::AppError when the page cannot be read.
    void WebBrowser1_DocumentComplete(const QString &address);

    // Drains the album queue, saving each liked song once, then announces the end.
    // An album whose playlist cannot be had is dropped with a line of its own.
    void downloadLikedAlbums();

    const QSet<QString> &seenUrls() const { return m_seenUrls; }

    // How a drain ended, for a caller that reports more than the window.
    struct PassResult
    {
        int songs = 0; // liked songs tried
        int failedSongs = 0;
        int failedAlbums = 0; // albums whose playlist could not be had
    };
    // Called once a drain has gone through the whole queue (not when it stopped early).
    std::function<void(const PassResult &)> onPassEnded;
    // Called when the browser lands on a sign-in page: the service wants a sign-in first.
    std::function<void()> onSentToSignIn;

private:
    void endHarvest();

    Context &m_context;
    QSet<QString> m_seenUrls;
    // Sign-in recognitions since the last liked-list page; the fifth stops the loop.
    int m_signInsInARow = 0;
    bool m_draining = false;
    HarvestTrail m_trail;
};

} // namespace Workflows
