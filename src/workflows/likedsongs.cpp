#include "workflows/likedsongs.h"

#include "common/apperror.h"
#include "common/ports.h"
#include "service/playlist.h"
#include "songs/songfile.h"
#include "songs/tagpass.h"
#include "workflows/context.h"
#include "workflows/harvestrules.h"

#include <QScopeGuard>

#include <optional>

namespace Workflows {

namespace {

constexpr int maxSignInsInARow = 5;

} // namespace

LikedSongs::LikedSongs(Context &context) : m_context(context)
{ }

void LikedSongs::WebBrowser1_DocumentComplete(const QString &address)
{
    const Common::Settings &settings = m_context.settings;
    Common::WindowPort &window = m_context.window;
    Common::BrowserPort &browser = m_context.browser;

    m_trail.pageCompleted();

    if (isSignInAddress(settings, address)) {
        if (onSentToSignIn)
            onSentToSignIn();
        m_trail.startAgain();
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

    QString next;
    for (const Common::PageLink &link : links) {
        if (isNextPageLink(settings, link)) {
            next = link.href;
            break;
        }
    }
    if (m_trail.likedPageRead(address, isLikedListFirstPage(settings, address), next)) {
        browser.navigate(next);
        return;
    }
    endHarvest();
}

void LikedSongs::endHarvest()
{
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
        m_draining = true;
        window.likedPassBegan();
        // However the drain stops early (shutdown, an error), the albums it
        // leaves must not be the first ones the next harvest asks for (when it
        // is done, the queue is empty already).
        const auto ending = qScopeGuard([this, &window] {
            while (window.albumIdCount() > 0)
                window.removeFirstAlbumId();
            m_draining = false;
            window.likedPassEnded();
        });
        ModXmlHttp::DownloadPass pass;
        std::optional<ModXmlHttp::TagPass> tags;
        if (m_context.songTags)
            tags.emplace(transport, window, m_context.appFolder);
        const ModXmlHttp::SongContext songContext{transport, window, pass, m_context.appFolder,
                                                  tags ? &*tags : nullptr};
        // Songs of one album may still transfer while the next album's playlist
        // is asked for: a playlist waits for a free slot like a song.
        ModXmlHttp::SongSlots songSlots(transport, m_context.jobs);

        while (window.albumIdCount() > 0) {
            if (!songSlots.waitForRoom())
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
                if (!songSlots.waitForRoom())
                    return;
                const QString title = songs.getTitle(x);
                if (tags)
                    tags->songComing(
                        url, {title, songs.getAlbumTitle(x), songs.getArtist(x), QByteArray()},
                        songs.getPicture(x));
                window.setStatus(window.userName() + QStringLiteral(", 正在为您下载: ") + title
                                 + QStringLiteral("..."));
                ++result.songs;
                ModXmlHttp::startLikedSong(
                    songContext, songSlots, url, title, window.albumIdCount() - 1,
                    [&result](ModXmlHttp::SongDownload::Result ended) {
                        if (ended == ModXmlHttp::SongDownload::Result::Failed)
                            ++result.failedSongs;
                    });
            }
            // The album's last songs may still transfer; the next one's playlist
            // waits for their slot.
            if (!songSlots.waitForRoom())
                return;
            window.removeFirstAlbumId();
        }
        if (!songSlots.waitForAll())
            return;
        if (tags)
            tags->finish();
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
