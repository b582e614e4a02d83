#pragma once

#include "common/passmeter.h"

#include <QString>

// The one line of the window that tells how far a pass is:
// "37/1200 首 · 2.1 MB/s · 约 3 分钟", and at its end where the songs went.
namespace ProgressLine {

// While the pass runs: songs done of songs known, the speed of the last seconds
// and the time left, each once the meter knows it; failed songs are counted apart.
QString running(const Common::PassMeter &meter);

// When it ended: the counts and, unless stopped, the folder songs went to (as shown).
QString ended(const Common::PassMeter &meter, bool stopped, const QString &shownFolder);

} // namespace ProgressLine
