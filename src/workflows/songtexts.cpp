/*
 * Turns the song slots' events into text in the window. started() makes an entry in m_shown under
 * the song's id, progress() and retrying() build on its text, and ended() takes it out, so
 * percentages and retries outside that span are dropped. Liked songs write to a line of their own,
 * found by its key, while album songs share the status line, which m_lastStarted gives to the
 * latest song.
 */
#include "workflows/songtexts.h"

#include "common/ports.h"
#include "songs/filename.h"
#include "songs/songslots.h"

namespace Workflows {

namespace {

// A text that cannot be shown does not stop the song.
template <typename Report>
void tryToShow(const Report &report)
{
    try {
        report();
    } catch (...) { }
}

// What a song that failed for lack of room says of itself.
const QString diskFullText = QStringLiteral("磁盘空间不足");

QString likedLine(const QString &title)
{
    return QStringLiteral("DownLoading: ") + title + QStringLiteral("... ...");
}

} // namespace

QString albumSongStatus(const QString &songTitle)
{
    return QStringLiteral("正在下载曲目:  ") + songTitle + QStringLiteral("...");
}

SongTexts::SongTexts(Songs::SongSlots &songSlots, Common::WindowPort &window) : m_window(window)
{
    connect(&songSlots, &Songs::SongSlots::songStarted, this, &SongTexts::started);
    connect(&songSlots, &Songs::SongSlots::songProgress, this, &SongTexts::progress);
    connect(&songSlots, &Songs::SongSlots::songRetrying, this, &SongTexts::retrying);
    connect(&songSlots, &Songs::SongSlots::songEnded, this, &SongTexts::ended);
}

void SongTexts::started(const Songs::SongInfo &song)
{
    // Set for liked songs too, so an album song still running gives up the status line as soon as
    // any other song starts.
    m_lastStarted = song.id;
    // The entry exists before anything is shown: if appendLine() throws, the key stays -1 and the
    // later events still find the song.
    Shown &shown = m_shown[song.id];
    tryToShow([&] {
        if (!song.liked) {
            // The pass has put the song's title on the status line itself.
            shown.progress = albumSongStatus(song.title) + QLatin1Char(' ');
            return;
        }
        shown.progress = likedLine(song.title);
        shown.key = m_window.appendLine(shown.progress);
        m_window.setStatus(m_window.userName() + QStringLiteral(",正在为您下载: ") + song.title
                           + QStringLiteral(", 还剩") + QString::number(song.albumsAfter)
                           + QStringLiteral("首."));
        m_window.selectLastLine();
    });
}

void SongTexts::progress(const Songs::SongInfo &song, int percent)
{
    const auto shown = m_shown.constFind(song.id);
    if (shown == m_shown.cend())
        return;
    tryToShow([&] {
        // A liked song at 45 percent reads "DownLoading: <title>... ... 45%". An album song has no
        // line, hence the key -1, and its text already ends in a space.
        if (song.liked)
            m_window.showPercent(shown->key,
                                 shown->progress + QLatin1Char(' ') + QString::number(percent)
                                     + QLatin1Char('%'),
                                 percent);
        else if (m_lastStarted == song.id)
            m_window.showPercent(-1, shown->progress + QString::number(percent) + QLatin1Char('%'),
                                 percent);
    });
}

void SongTexts::retrying(const Songs::SongInfo &song, int retry)
{
    const auto shown = m_shown.find(song.id);
    if (shown == m_shown.end())
        return;
    // While a retry runs its percentages follow its number, so the line keeps saying it.
    tryToShow([&] {
        if (song.liked) {
            // Built afresh from the title, so a second retry reads "重试 2" and does not pile up
            // behind "重试 1".
            shown->progress
                = likedLine(song.title) + QStringLiteral(" 重试 ") + QString::number(retry);
            m_window.replaceLine(shown->key, shown->progress);
            return;
        }
        shown->progress
            = albumSongStatus(song.title) + QStringLiteral(" 重试 ") + QString::number(retry);
        if (m_lastStarted == song.id)
            m_window.setStatus(shown->progress);
        // Added after the status is set, so the percentage that follows reads "重试 2 45%".
        shown->progress += QLatin1Char(' ');
    });
}

void SongTexts::ended(const Songs::SongInfo &song, Songs::SongEnd end,
                      Songs::SongDownload::Failure cause)
{
    // Taken by value, as the entry goes now but its key is needed below; a song without an entry
    // gives the default key -1.
    const Shown shown = m_shown.take(song.id);
    // Only the latest song clears this. No earlier song gets the status line back, so its
    // percentages stay hidden.
    if (m_lastStarted == song.id)
        m_lastStarted = 0;
    const bool diskFull = cause == Songs::SongDownload::Failure::DiskFull;
    if (!song.liked) {
        // Lack of room is written even when another song started later; the other endings of an
        // album song leave the status line alone.
        if (diskFull)
            tryToShow([&] {
                m_window.setStatus(albumSongStatus(song.title) + QLatin1Char(' ') + diskFullText);
            });
        return;
    }
    // A song a stop cut off did not fail: it is one of those left.
    QString ending = QStringLiteral("... ... 下载失败");
    // The end is tested before the cause, so a full disk changes the text only of a song that was
    // not saved, up to date or stopped.
    if (end == Songs::SongEnd::Saved)
        ending = QStringLiteral("... ... 100%");
    else if (end == Songs::SongEnd::UpToDate)
        ending = QStringLiteral("... ... 已是最新");
    else if (end == Songs::SongEnd::Stopped)
        ending = QStringLiteral("... ... 已停止");
    else if (diskFull)
        ending = QStringLiteral("... ... ") + diskFullText;
    // The final line drops the "DownLoading: " prefix and any retry number, leaving the cleaned
    // title and its result.
    tryToShow(
        [&] { m_window.replaceLine(shown.key, Songs::cleanFileName(song.title, false) + ending); });
}

} // namespace Workflows
