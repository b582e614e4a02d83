/*
 * Gathers what a pass adds to its songs and writes the playlists at its end. For each song,
 * needsCover() and coverFetched() fill the cover store first, then songComing() files tags and
 * cover bytes under the song's address, and songStarted() takes them out, notes a playlist entry
 * and returns the tagging hook. finish() turns the noted entries into files.
 */
#include "songs/tagpass.h"

#include "common/folders.h"
#include "common/ports.h"
#include "service/transport.h"

#include <QDir>
#include <QFileInfo>

namespace Songs {

namespace {

// Covers kept at once: a liked pass meets thousands of albums, and the songs
// of one album come together.
constexpr int maxKeptCovers = 16;

} // namespace

TagPass::TagPass(const Service::Transport &transport, Common::WindowPort &window,
                 const QString &appFolder)
    : m_transport(transport), m_window(window), m_appFolder(QDir::cleanPath(appFolder))
{ }

TagPass::~TagPass()
{
    finish();
}

bool TagPass::needsCover(const QString &pictureUrl) const
{
    return !pictureUrl.isEmpty() && !m_covers.contains(pictureUrl) && !m_transport.stopping();
}

void TagPass::coverFetched(const QString &pictureUrl, const Cover &cover, const QString &album)
{
    // The whole store is dropped at the limit; songs already pending hold their own copy of the
    // bytes.
    if (m_covers.size() >= maxKeptCovers)
        m_covers.clear();
    // A failed cover is stored too, so needsCover() does not ask for it again with the album's
    // next song.
    m_covers.insert(pictureUrl, cover);
    if (cover.isEmpty() && !m_transport.stopping()) {
        try {
            m_window.appendLine(QStringLiteral("封面下载失败: ") + album + QStringLiteral(" (")
                                + cover.failure + QLatin1Char(')'));
        } catch (...) { }
    }
}

void TagPass::songComing(const QString &url, SongTags tags, const QString &pictureUrl)
{
    if (!pictureUrl.isEmpty())
        tags.cover = m_covers.value(pictureUrl).bytes;
    m_pending.insert(url, Pending{std::move(tags), pictureUrl});
}

std::function<bool(int fd)> TagPass::songStarted(const QString &url, const QString &path)
{
    const Pending pending = m_pending.take(url);
    const QFileInfo file(path);
    const QString folder = QDir::cleanPath(file.absolutePath());
    // Songs of an album without a title land in the program's folder itself,
    // which is no album's.
    if (folder != m_appFolder) {
        m_playlists[folder] << M3uEntry{file.fileName(), pending.tags.artist, pending.tags.title};
        const bool liked = folder == QDir::cleanPath(Common::likedFolder(m_appFolder));
        if (!liked && !pending.tags.cover.isEmpty() && !m_coverSaved.contains(folder)) {
            Cover cover;
            cover.bytes = pending.tags.cover;
            // The folder is marked only after a successful save, so after a failure the next song
            // with a cover tries again.
            if (saveCover(cover, folder))
                m_coverSaved.insert(folder);
        }
    }
    const SongTags tags = pending.tags;
    // The hook holds its own copy of the tags, so it may run after this pass is gone.
    return [tags](int fd) {
        return writeSongTags(fd, tags);
    };
}

void TagPass::finish()
{
    const QString liked = QDir::cleanPath(Common::likedFolder(m_appFolder));
    for (auto it = m_playlists.constBegin(); it != m_playlists.constEnd(); ++it) {
        // Entries were noted when their songs started, so a song whose file never arrived is left
        // out here.
        QList<M3uEntry> present;
        for (const M3uEntry &entry : it.value()) {
            if (QFileInfo(it.key() + QLatin1Char('/') + entry.fileName).isFile())
                present << entry;
        }
        const QString path = it.key() + QLatin1Char('/') + QFileInfo(it.key()).fileName()
            + QStringLiteral(".m3u8");
        // Two songs of one name are one file; the liked folder's earlier songs stay.
        present = mergedM3u(it.key() == liked ? readM3u(path) : QList<M3uEntry>(), present);
        if (!present.isEmpty())
            writeM3u(path, present);
    }
    // Leaves nothing to write for a second call, such as the destructor's after an explicit
    // finish().
    m_playlists.clear();
}

} // namespace Songs
