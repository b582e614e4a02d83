#include "workflows/likedsongs.h"

#include "common/apperror.h"
#include "common/ports.h"
#include "service/playlist.h"
#include "songs/songfile.h"
#include "workflows/context.h"
#include "workflows/harvestrules.h"

#include <QUrl>

#include <utility>

namespace Workflows {

namespace {

constexpr int maxSignInsInARow = 5;

// The browser reports a page's address decoded, while links carry it encoded:
// compare them in one form.
QString pageKey(const QString &address)
{
    return QUrl(address).toString(QUrl::FullyEncoded);
}

class FlagGuard
{
public:
    explicit FlagGuard(bool &flag) : m_flag(flag) { m_flag = true; }
    ~FlagGuard() { m_flag = false; }
    FlagGuard(const FlagGuard &) = delete;
    FlagGuard &operator=(const FlagGuard &) = delete;

private:
    bool &m_flag;
};

// Empties the album queue when the drain stops before it is done (when it is
// done, the queue is empty already).
class QueueGuard
{
public:
    explicit QueueGuard(Common::WindowPort &window) : m_window(window) { }
    ~QueueGuard()
    {
        while (m_window.albumIdCount() > 0)
            m_window.removeFirstAlbumId();
    }
    QueueGuard(const QueueGuard &) = delete;
    QueueGuard &operator=(const QueueGuard &) = delete;

private:
    Common::WindowPort &m_window;
};

} // namespace

LikedSongs::LikedSongs(Context &context) : m_context(context)
{ }

void LikedSongs::WebBrowser1_DocumentComplete(const QString &address)
{
    const Common::Settings &settings = m_context.settings;
    Common::WindowPort &window = m_context.window;
    Common::BrowserPort &browser = m_context.browser;

    // Set while the page our last "后页" link asked for is on its way; any page
    // that completes next ends the wait, wherever the link led.
    const QString followed = std::exchange(m_followedNext, QString());

    if (isSignInAddress(settings, address)) {
        if (onSentToSignIn)
            onSentToSignIn();
        m_harvestedPages.clear();
        m_linksToFirstPage.clear();
        if (++m_signInsInARow >= maxSignInsInARow) {
            // The liked list keeps sending us back to sign-in: stop bouncing.
            m_signInsInARow = 0;
            window.setStatus(QStringLiteral("登录未成功,请重新登录."));
            return;
        }
        window.setStatus(QStringLiteral("登录成功.正在跳转..."));
        browser.navigate(likedListFirstPage(settings));
        return;
    }

    if (!isLikedListAddress(settings, address))
        return;

    m_signInsInARow = 0;
    const QList<Common::PageLink> links = browser.links();
    // Opening the first page starts the harvest again, so every page is read anew.
    const QString followedKey = followed.isEmpty() ? QString() : pageKey(followed);
    bool restart = isLikedListFirstPage(settings, address);
    if (restart && !followed.isEmpty()) {
        // A "后页" link ended on the first page: a redirect, or the user went back
        // while it loaded. Start again once; the second time the service loops.
        restart = !m_linksToFirstPage.contains(followedKey);
        m_linksToFirstPage.insert(followedKey);
    }
    if (restart)
        m_harvestedPages.clear();
    else if (!followed.isEmpty())
        m_harvestedPages.insert(followedKey); // read, wherever it was redirected
    m_harvestedPages.insert(pageKey(address));

    for (const Common::PageLink &link : links) {
        if (link.id == QStringLiteral("fm-user")) {
            window.setUserName(link.innerText);
            window.setStatus(window.userName() + QStringLiteral(", 正在为您采集红心音乐... ..."));
            break;
        }
    }

    for (const Common::PageLink &link : links) {
        if (isAlbumLink(settings, link)) {
            window.appendLine(link.innerText);
            window.appendAlbumId(albumIdFromHref(settings, link.href));
        }
    }
    window.setStatus(window.userName() + QStringLiteral(", 已为您收集红心专辑 ")
                     + QString::number(window.lineCount()) + QStringLiteral(" 个"));

    for (const Common::PageLink &link : links) {
        if (isNextPageLink(settings, link)) {
            if (m_harvestedPages.contains(pageKey(link.href)))
                break;
            m_followedNext = link.href;
            browser.navigate(link.href);
            return;
        }
    }
    endHarvest();
}

void LikedSongs::endHarvest()
{
    m_harvestedPages.clear();
    m_linksToFirstPage.clear();
    m_context.browser.navigate(QStringLiteral("about:blank"));
    // Nested inside a running drain: it takes the newly queued albums itself.
    if (m_draining)
        return;
    m_seenUrls = QSet<QString>();
    m_context.window.clearLines();
    downloadLikedAlbums();
}

void LikedSongs::downloadLikedAlbums()
{
    if (m_draining)
        return;

    Common::WindowPort &window = m_context.window;
    const ModXmlHttp::Transport &transport = m_context.transport;
    int failedAlbums = 0;
    PassResult result;

    {
        const FlagGuard draining(m_draining);
        // However the drain stops early (shutdown, an error), the albums it
        // leaves must not be the first ones the next harvest asks for.
        QueueGuard queue(window);
        ModXmlHttp::DownloadPass pass;
        const ModXmlHttp::SongContext songContext{transport, window, pass, m_context.appFolder};

        while (window.albumIdCount() > 0) {
            if (transport.stopping())
                return;
            const QString albumId = window.firstAlbumId();
            ModXmlHttp::SongList songs;
            try {
                songs = ModXmlHttp::fetchPlaylist(transport, m_context.settings, albumId);
            } catch (const Common::AppError &) {
                if (transport.stopping())
                    return;
                // A playlist that cannot be had costs its own album, not the pass.
                window.removeFirstAlbumId();
                window.appendLine(QStringLiteral("专辑 ") + albumId + QStringLiteral(" 下载失败"));
                window.selectLastLine();
                ++failedAlbums;
                continue;
            }
            if (transport.stopping())
                return;
            int queued = 0;
            for (int x = 0; x < songs.count(); ++x)
                queued += songs.ifLike(x) && !m_seenUrls.contains(songs.getURL(x)) ? 1 : 0;
            window.songsQueued(queued);
            for (int x = 0; x < songs.count(); ++x) {
                const QString url = songs.getURL(x);
                if (!songs.ifLike(x) || m_seenUrls.contains(url))
                    continue;
                m_seenUrls.insert(url);
                const QString title = songs.getTitle(x);
                window.setStatus(window.userName() + QStringLiteral(", 正在为您下载: ") + title
                                 + QStringLiteral("..."));
                ++result.songs;
                if (!ModXmlHttp::downloadLikedSong(songContext, url, title))
                    ++result.failedSongs;
                if (transport.stopping())
                    return;
            }
            window.removeFirstAlbumId();
        }
    }

    // The drain is over before the box opens, so a harvest ending meanwhile starts its own.
    if (failedAlbums == 0)
        window.setStatus(window.userName() + QStringLiteral(", 加心音乐下载完毕! "));
    else
        window.setStatus(window.userName() + QStringLiteral(", 加心音乐下载完毕!, ")
                         + QString::number(failedAlbums) + QStringLiteral(" 个专辑下载失败"));
    window.appendLine(QStringLiteral("加心音乐下载完毕! "));
    window.selectLastLine();
    window.showInformation(QStringLiteral("加心音乐下载完毕! "));
    result.failedAlbums = failedAlbums;
    if (onPassEnded)
        onPassEnded(result);
}

} // namespace Workflows
