#pragma once

#include "common/linekeys.h"
#include "common/passmeter.h"
#include "common/ports.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace Cli {

// The window's texts for a run without a window: every status text and every
// line of the progress list goes to stderr once, in order, as the window would
// show it. A running percentage is a line at most once a second per status
// line or list line, and only when it changed; on a terminal a single progress
// line rewrites itself instead (songs done of songs known, bytes, speed, time
// left, time gone, read from meter), kept under the texts.
class Console : public Common::WindowPort
{
public:
    struct Output
    {
        std::function<void(const QByteArray &)> err; // stderr
        std::function<void(const QByteArray &)> out; // stdout, for --print-paths
        std::function<qint64()> nowMs; // a steady clock
        bool terminal = false; // stderr is a terminal
        bool printPaths = false;
        // Only errors reach stderr: a failed run's last word and error boxes.
        bool quiet = false;
    };

    explicit Console(Output output, const Common::PassMeter *meter = nullptr);
    // The counts the progress line shows.
    void readMeter(const Common::PassMeter *meter) { m_meter = meter; }

    // Says text as the run's last word and takes nothing more, so what
    // unwinding handlers still say does not follow it; before it, how many
    // songs failed for lack of room on the disk, when any did. A failed run that
    // is quiet says text, or else the status it ended on, unless an error was said.
    void end(const QString &text, bool failed = false);
    // Clears the progress line from a terminal; what was said stays.
    void finish();

    // The progress line as it is drawn now (empty until there is something to show).
    QString progressLine() const;

    // What the meter counts changed: more songs known, one ended.
    void countsChanged();
    // Bytes arrived.
    void bytesArrived();
    // A song ended: its file is printed when saved and --print-paths asks.
    void songEnded(const QString &path, bool saved);

    void setStatus(const QString &text) override;
    int appendLine(const QString &text) override;
    void replaceLine(int key, const QString &text) override;
    void showPercent(int key, const QString &text, int percent) override;
    void clearLines() override;
    int lineCount() const override { return m_keys.count(); }
    QString userName() const override { return m_userName; }
    void setUserName(const QString &name) override { m_userName = name; }
    void showError(const Common::AppError &error, bool passEnded) override;
    // A song failed for lack of room on its disk; the last word counts them.
    void songLackedRoom() { ++m_lackedRoom; }

private:
    struct Said
    {
        QString seen; // the last text given, shown or not
        QString shown; // the last text written out
        qint64 shownAt = -1;
    };
    // source: 0 for the status line, a line's key for a list line.
    void say(int source, const QString &text);
    void sayPercent(int source, const QString &text, int percent);
    void writeLine(const QString &text);
    // A line on stderr, quiet or not.
    void writeAlways(const QString &text);
    void drawProgress(bool force);

    Output m_out;
    const Common::PassMeter *m_meter;
    QString m_userName;
    bool m_ended = false;
    int m_lackedRoom = 0; // songs that failed for lack of room on the disk
    bool m_errorSaid = false;
    QHash<int, Said> m_said;
    Common::LineKeys m_keys; // of the progress list since it was last cleared

    const qint64 m_startedAt;
    int m_percent = -1; // of the song that spoke last
    qint64 m_drawnAt = -1;
    bool m_progressShown = false;
};

} // namespace Cli
