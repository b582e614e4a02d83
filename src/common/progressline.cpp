/*
 * Turns a PassMeter's figures into text: one form for the window while a pass runs, one for its
 * end and one for a terminal, put together from small helpers for counts, speed, sizes and
 * durations. Nothing is stored here, but asking the meter for the time left updates what it
 * remembers, so that figure depends on earlier calls. Speed and time left are dropped from a line
 * while the meter cannot tell them.
 */
#include "common/progressline.h"

#include <algorithm>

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
    if (kb < 1024.0)
        return QStringLiteral("%1 KB/s").arg(qRound(kb));
    return QStringLiteral("%1 MB/s").arg(kb / 1024.0, 0, 'f', 1);
}

QString timeLeft(qint64 ms)
{
    // Each step rounds up, so a rest of 1 ms shows as 1 second and 61 seconds as 2 minutes.
    // Minutes run on to 120 before hours take over: 120 minutes show as 2 hours, 121 already as 3.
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
    // Once every known song is done the meter may still answer 0, so the counts are compared too
    // and a complete line carries no time left.
    const qint64 left = meter.msLeft();
    if (left >= 0 && meter.songsDone() < meter.songsKnown())
        text += QStringLiteral(" · ") + timeLeft(left);
    return text;
}

QString formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index within the four names, so 2048 TB stays in TB. 1536 bytes
    // come out as 1.5 KB, 10240 as 10 KB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QLatin1Char(' ')
        + QLatin1String(units[unit]);
}

QString formatDuration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 h = seconds / 3600;
    const qint64 m = seconds / 60 % 60;
    const qint64 s = seconds % 60;
    const QString mmss
        = QStringLiteral("%1:%2").arg(h > 0 ? m : seconds / 60).arg(s, 2, 10, QLatin1Char('0'));
    if (h == 0)
        return mmss;
    return QStringLiteral("%1:%2:%3")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'));
}

QString ended(const Common::PassMeter &meter, bool stopped, const QString &shownFolder)
{
    if (stopped)
        return QStringLiteral("已停止: ") + counts(meter);
    if (shownFolder.isEmpty())
        return counts(meter);
    return counts(meter) + QStringLiteral(" · 已保存到 ") + shownFolder;
}

QString terminal(const Common::PassMeter &meter, int percent, qint64 elapsedMs)
{
    if (meter.songsKnown() == 0 && !meter.hasBytes())
        return QString();
    QString line = QStringLiteral("[%1/%2]").arg(meter.songsDone()).arg(meter.songsKnown());
    if (percent >= 0)
        line += QStringLiteral(" %1%").arg(percent);
    if (meter.hasBytes()) {
        line += QLatin1Char(' ') + formatBytes(meter.bytes());
        const double speed = meter.bytesPerSecond();
        if (speed > 0) {
            line += QStringLiteral(" %1/s").arg(formatBytes(qint64(speed)));
            const qint64 left = meter.msLeft();
            if (left >= 0)
                line += QStringLiteral(" %1 left").arg(formatDuration(left / 1000));
        }
    }
    return line + QStringLiteral(" %1").arg(formatDuration(elapsedMs / 1000));
}

} // namespace ProgressLine
