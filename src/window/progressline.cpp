/*
 * Builds the progress text from a PassMeter: running and ended share the same counts, and running
 * appends speed and time only when there is a figure to show.
 */
#include "progressline.h"

namespace ProgressLine {

namespace {

QString counts(const Common::PassMeter &meter)
{
    QString text = QStringLiteral("%1/%2 首").arg(meter.songsDone()).arg(meter.songsKnown());
    if (meter.songsFailed() > 0)
        text += QStringLiteral(" (%1 首失败)").arg(meter.songsFailed());
    return text;
}

QString speed(double bytesPerSecond)
{
    const double kb = bytesPerSecond / 1024.0;
    // The unit changes at 1024 KB: 512000 bytes a second give 500 KB/s, 2202010 give 2.1 MB/s.
    if (kb < 1024.0)
        return QStringLiteral("%1 KB/s").arg(qRound(kb));
    return QStringLiteral("%1 MB/s").arg(kb / 1024.0, 0, 'f', 1);
}

QString timeLeft(qint64 ms)
{
    // Each unit is rounded up, so the time is not understated: 61000 ms are 61 seconds, then (61 +
    // 59) / 60 = 2 minutes.
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("约 %1 秒").arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 120)
        return QStringLiteral("约 %1 分钟").arg(minutes);
    return QStringLiteral("约 %1 小时").arg((minutes + 59) / 60);
}

} // namespace

QString running(const Common::PassMeter &meter)
{
    QString text = counts(meter);
    const double bytesPerSecond = meter.bytesPerSecond();
    if (meter.hasBytes() && bytesPerSecond > 0)
        text += QStringLiteral(" · ") + speed(bytesPerSecond);
    const qint64 left = meter.msLeft();
    // A negative msLeft means no estimate, and none is shown once the done count reaches the known
    // one.
    if (left >= 0 && meter.songsDone() < meter.songsKnown())
        text += QStringLiteral(" · ") + timeLeft(left);
    return text;
}

QString ended(const Common::PassMeter &meter, bool stopped, const QString &shownFolder)
{
    if (stopped)
        return QStringLiteral("已停止: ") + counts(meter);
    if (shownFolder.isEmpty())
        return counts(meter);
    return counts(meter) + QStringLiteral(" · 已保存到 ") + shownFolder;
}

} // namespace ProgressLine
