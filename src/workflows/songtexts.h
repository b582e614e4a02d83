#pragma once

#include "songs/songdownload.h"
#include "songs/songevents.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace Common {
class WindowPort;
}

namespace Songs {
class SongSlots;
} // namespace Songs

namespace Workflows {

// The status line of an album song: "正在下载曲目:  " + title + "...".
QString albumSongStatus(const QString &songTitle);

// The texts both front ends show of the songs' events, written to window: an
// album song's percentages and retries go on the status line while it is the
// song started last (its pass puts its title there as it starts it); a liked song appends a
// progress line of its own
// ("DownLoading: <title>... ...") and says on the status line how many albums
// follow, then keeps its line up to date and ends it with its result. A song
// that failed for lack of room says so ("磁盘空间不足") on its line or, an
// album song, on the status line.
class SongTexts : public QObject
{
    Q_OBJECT
public:
    SongTexts(Songs::SongSlots &songSlots, Common::WindowPort &window);

private:
    void started(const Songs::SongInfo &song);
    void progress(const Songs::SongInfo &song, int percent);
    void retrying(const Songs::SongInfo &song, int retry);
    void ended(const Songs::SongInfo &song, Songs::SongEnd end, Songs::SongDownload::Failure cause);

    Common::WindowPort &m_window;
    struct Shown
    {
        int key = -1; // a liked song's line
        QString progress; // what its percentages follow
    };
    QHash<quint64, Shown> m_shown;
    quint64 m_lastStarted = 0;
};

} // namespace Workflows
