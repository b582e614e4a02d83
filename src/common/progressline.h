#pragma once

#include "common/passmeter.h"

#include <QString>

// How far the passes are, as a line: the window's
// "37/1200 首 · 2.1 MB/s · 约 3 分钟" (and at the end where the songs went),
// and a terminal's "[37/1200] 59% 56 KB 5.8 KB/s 0:04 left 0:09".
namespace ProgressLine {

// While the pass runs: songs done of songs known, the speed of the last seconds
// and the time left, each once the meter knows it; failed songs are counted apart.
QString running(const Common::PassMeter &meter);

// When it ended: the counts and, unless stopped, the folder songs went to (as shown).
QString ended(const Common::PassMeter &meter, bool stopped, const QString &shownFolder);

// A terminal's line: songs done of songs known, the percentage of the song
// that spoke last (percent < 0: none), the bytes, their speed and the time
// left once known, and the time gone; empty while there is nothing to show.
QString terminal(const Common::PassMeter &meter, int percent, qint64 elapsedMs);

// "1.5 MB", "320 KB", "17 B".
QString formatBytes(qint64 bytes);
// "0:07", "12:03", "1:02:03".
QString formatDuration(qint64 seconds);

} // namespace ProgressLine
