#include "cli/console.h"

#include "common/apperror.h"
#include "common/visibletext.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace Cli {

namespace {

constexpr qint64 percentEveryMs = 1000;
// A terminal's progress line is redrawn at most this often, unless the counts change.
constexpr qint64 redrawEveryMs = 200;

// A running percentage at the end of a text: " 37%".
const QRegularExpression &percentAtEnd()
{
    static const QRegularExpression pattern(QStringLiteral("^(.*) (\\d{1,3})%$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

} // namespace

QString formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024;
    int unit = 0;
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

Console::Console(Output output, const QString &albumBoxText)
    : m_out(std::move(output)), m_albumBoxText(albumBoxText), m_startedAt(m_out.nowMs())
{ }

void Console::end(const QString &text, bool failed)
{
    if (m_ended)
        return;
    // The pass's own end texts count failed songs; this says why they failed.
    const QString lackedRoom = m_lackedRoom > 0
        ? QString::number(m_lackedRoom) + QStringLiteral(" 首下载失败: 磁盘空间不足")
        : QString();
    if (!m_out.quiet) {
        if (!lackedRoom.isEmpty())
            writeLine(lackedRoom);
        if (!text.isEmpty())
            writeLine(text);
    } else if (failed) {
        // Quiet, the texts before were not shown: the status tells what failed.
        const QString word = text.isEmpty() && !m_errorSaid ? m_said.value(0).seen : text;
        for (const QString &said : {lackedRoom, word}) {
            if (!said.isEmpty())
                m_out.err(Common::visibleText(said).toUtf8() + '\n');
        }
    }
    m_ended = true;
}

void Console::finish()
{
    if (m_out.terminal && m_progressShown)
        m_out.err("\r\033[K");
    m_progressShown = false;
}

void Console::writeLine(const QString &text)
{
    if (m_out.quiet)
        return;
    if (m_out.terminal && m_progressShown)
        m_out.err("\r\033[K");
    m_progressShown = false;
    // The service's texts are data: shown, never obeyed by the terminal.
    m_out.err(Common::visibleText(text).toUtf8() + '\n');
    drawProgress(true);
}

void Console::say(int source, const QString &text)
{
    if (m_ended)
        return;
    Said &said = m_said[source];
    const QString before = std::exchange(said.seen, text);
    if (text == said.shown)
        return;
    const QRegularExpressionMatch match = percentAtEnd().match(text);
    // A percentage of the text said last (the song's line as it goes on), not a
    // new text that happens to end in one ("... ... 100%" when a song is done).
    const bool running = match.hasMatch() && before.startsWith(match.captured(1).trimmed());
    if (running) {
        m_percent = match.captured(2).toInt();
        if (m_out.terminal) {
            drawProgress(false);
            return;
        }
        const qint64 now = m_out.nowMs();
        if (said.shownAt >= 0 && now - said.shownAt < percentEveryMs)
            return;
        said.shownAt = now;
    } else {
        said.shownAt = m_out.nowMs();
    }
    said.shown = text;
    writeLine(text);
}

void Console::setStatus(const QString &text)
{
    say(0, text);
}

int Console::appendLine(const QString &text)
{
    const int key = m_firstLineKey + m_lineCount++;
    say(key, text);
    return key;
}

void Console::replaceLine(int key, const QString &text)
{
    const int row = key - m_firstLineKey;
    if (row < 0 || row >= m_lineCount)
        return;
    say(key, text);
}

void Console::clearLines()
{
    for (int i = 0; i < m_lineCount; ++i)
        m_said.remove(m_firstLineKey + i);
    m_firstLineKey += m_lineCount;
    m_lineCount = 0;
}

QString Console::firstAlbumId() const
{
    return m_albumIds.isEmpty() ? QString() : m_albumIds.first();
}

void Console::removeFirstAlbumId()
{
    if (!m_albumIds.isEmpty())
        m_albumIds.removeFirst();
}

QString Console::caption() const
{
    return QStringLiteral("青枫音乐|青枫电台 下载工具");
}

void Console::showInformation(const QString &)
{
    // The window's box repeats what its status line and list said already.
}

void Console::showError(const Common::AppError &error)
{
    const QString text = QStringLiteral("错误 ") + QString::number(error.number())
        + QStringLiteral(": ") + error.description();
    if (m_out.quiet && !m_ended) {
        m_out.err(text.toUtf8() + '\n');
        m_errorSaid = true;
    }
    say(0, text);
    say(0, QStringLiteral("下载已停止."));
}

void Console::songsQueued(int count)
{
    m_meter.songsQueued(count);
    drawProgress(true);
}

void Console::bytesArrived(qint64 count)
{
    m_meter.bytesArrived(count, m_out.nowMs());
    drawProgress(false);
}

void Console::songEnded(const QString &path, bool saved)
{
    m_meter.songEnded(saved);
    m_percent = -1;
    if (saved && m_out.printPaths)
        m_out.out(Common::visibleText(path).toUtf8() + '\n'); // one path, one line
    drawProgress(true);
}

QString Console::progressLine() const
{
    if (m_meter.songsKnown() == 0 && !m_meter.hasBytes())
        return QString();
    const qint64 now = m_out.nowMs();
    QString line = QStringLiteral("[%1/%2]").arg(m_meter.songsDone()).arg(m_meter.songsKnown());
    if (m_percent >= 0)
        line += QStringLiteral(" %1%").arg(m_percent);
    if (m_meter.hasBytes()) {
        line += QLatin1Char(' ') + formatBytes(m_meter.bytes());
        const double speed = m_meter.bytesPerSecond();
        if (speed > 0) {
            line += QStringLiteral(" %1/s").arg(formatBytes(qint64(speed)));
            const qint64 left = m_meter.msLeft();
            if (left >= 0)
                line += QStringLiteral(" %1 left").arg(formatDuration(left / 1000));
        }
    }
    line += QStringLiteral(" %1").arg(formatDuration((now - m_startedAt) / 1000));
    return line;
}

void Console::drawProgress(bool force)
{
    if (!m_out.terminal || m_out.quiet || m_ended)
        return;
    const qint64 now = m_out.nowMs();
    if (!force && m_drawnAt >= 0 && now - m_drawnAt < redrawEveryMs)
        return;
    const QString line = progressLine();
    if (line.isEmpty())
        return;
    m_drawnAt = now;
    m_out.err("\r\033[K" + Common::visibleText(line).toUtf8());
    m_progressShown = true;
}

} // namespace Cli
