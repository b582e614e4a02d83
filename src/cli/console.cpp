#include "cli/console.h"

#include "common/apperror.h"
#include "common/progressline.h"
#include "common/visibletext.h"

#include <algorithm>
#include <utility>

namespace Cli {

namespace {

constexpr qint64 percentEveryMs = 1000;
// A terminal's progress line is redrawn at most this often, unless the counts change.
constexpr qint64 redrawEveryMs = 200;

} // namespace

Console::Console(Output output, const Common::PassMeter *meter)
    : m_out(std::move(output)), m_meter(meter), m_startedAt(m_out.nowMs())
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
                writeAlways(said);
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
    finish();
    writeAlways(text);
    drawProgress(true);
}

void Console::writeAlways(const QString &text)
{
    // The service's texts are data: shown, never obeyed by the terminal.
    m_out.err(Common::visibleText(text).toUtf8() + '\n');
}

void Console::say(int source, const QString &text)
{
    if (m_ended)
        return;
    // Every text is its own line, the same as the one before or not: two
    // songs may well share a title.
    Said &said = m_said[source];
    said.seen = text;
    said.shownAt = m_out.nowMs();
    said.shown = text;
    writeLine(text);
}

void Console::sayPercent(int source, const QString &text, int percent)
{
    if (m_ended)
        return;
    m_percent = percent;
    if (m_out.terminal) {
        drawProgress(false);
        return;
    }
    Said &said = m_said[source];
    said.seen = text;
    if (text == said.shown)
        return;
    const qint64 now = m_out.nowMs();
    if (said.shownAt >= 0 && now - said.shownAt < percentEveryMs)
        return;
    said.shownAt = now;
    said.shown = text;
    writeLine(text);
}

void Console::setStatus(const QString &text)
{
    say(0, text);
}

int Console::appendLine(const QString &text)
{
    const int key = m_keys.append();
    say(key, text);
    return key;
}

void Console::replaceLine(int key, const QString &text)
{
    if (m_keys.rowOf(key) < 0)
        return;
    say(key, text);
}

void Console::showPercent(int key, const QString &text, int percent)
{
    if (key < 0) {
        sayPercent(0, text, percent);
        return;
    }
    if (m_keys.rowOf(key) < 0)
        return;
    sayPercent(key, text, percent);
}

void Console::clearLines()
{
    for (auto it = m_said.begin(); it != m_said.end();) {
        // The status line's texts stay; the lines' go with them.
        if (it.key() != 0 && m_keys.rowOf(it.key()) >= 0)
            it = m_said.erase(it);
        else
            ++it;
    }
    m_keys.clear();
}

void Console::showError(const Common::AppError &error, bool)
{
    const QString text = QStringLiteral("错误 ") + QString::number(error.number())
        + QStringLiteral(": ") + error.description();
    if (m_out.quiet && !m_ended) {
        writeAlways(text);
        m_errorSaid = true;
    }
    say(0, text);
    say(0, QStringLiteral("下载已停止."));
}

void Console::countsChanged()
{
    drawProgress(true);
}

void Console::bytesArrived()
{
    drawProgress(false);
}

void Console::songEnded(const QString &path, bool saved)
{
    m_percent = -1;
    if (saved && m_out.printPaths) {
        // On a terminal the path would run on from the progress line.
        finish();
        m_out.out(Common::visibleText(path).toUtf8() + '\n'); // one path, one line
    }
    drawProgress(true);
}

QString Console::progressLine() const
{
    if (!m_meter)
        return QString();
    return ProgressLine::terminal(*m_meter, m_percent, m_out.nowMs() - m_startedAt);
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
