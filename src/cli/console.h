#pragma once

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
// left, time gone), kept under the texts. The lists and the album box live here
// as plain data, so the workflows run on it as they do on the window.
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

    Console(Output output, const QString &albumBoxText);

    // Says text as the run's last word and takes nothing more, so what
    // unwinding handlers still say does not follow it; before it, how many
    // songs failed for lack of room on the disk, when any did. A failed run that
    // is quiet says text, or else the status it ended on, unless an error was said.
    void end(const QString &text, bool failed = false);
    // Clears the progress line from a terminal; what was said stays.
    void finish();

    int songsDone() const { return m_meter.songsDone(); }
    int songsKnown() const { return m_meter.songsKnown(); }
    int songsFailed() const { return m_meter.songsFailed(); }
    // The progress line as it is drawn now (empty until there is something to show).
    QString progressLine() const;

    void setStatus(const QString &text) override;
    int appendLine(const QString &text) override;
    void replaceLine(int key, const QString &text) override;
    void selectLastLine() override { }
    void clearLines() override;
    int lineCount() const override { return m_lineCount; }
    void appendAlbumId(const QString &id) override { m_albumIds.append(id); }
    QString firstAlbumId() const override;
    void removeFirstAlbumId() override;
    int albumIdCount() const override { return int(m_albumIds.size()); }
    QString albumBoxText() const override { return m_albumBoxText; }
    void setDownloadEnabled(bool) override { }
    QString caption() const override;
    QString userName() const override { return m_userName; }
    void setUserName(const QString &name) override { m_userName = name; }
    void showInformation(const QString &text) override;
    void showError(const Common::AppError &error) override;
    void songsQueued(int count) override;
    void bytesArrived(qint64 count) override;
    void songEnded(const QString &path, bool saved) override;
    void songLackedRoom() override { ++m_lackedRoom; }

private:
    struct Said
    {
        QString seen; // the last text given, shown or not
        QString shown; // the last text written out
        qint64 shownAt = -1;
    };
    // source: 0 for the status line, a line's key for a list line.
    void say(int source, const QString &text);
    void writeLine(const QString &text);
    void drawProgress(bool force);

    Output m_out;
    QString m_albumBoxText;
    QString m_userName;
    bool m_ended = false;
    int m_lackedRoom = 0; // songs that failed for lack of room on the disk
    bool m_errorSaid = false;
    QHash<int, Said> m_said;
    int m_lineCount = 0; // lines of the progress list since it was last cleared
    int m_firstLineKey = 1;
    QStringList m_albumIds;

    const qint64 m_startedAt;
    Common::PassMeter m_meter;
    int m_percent = -1; // of the song started last, from its texts
    qint64 m_drawnAt = -1;
    bool m_progressShown = false;
};

// "1.5 MB", "320 KB", "17 B".
QString formatBytes(qint64 bytes);
// "0:07", "12:03", "1:02:03".
QString formatDuration(qint64 seconds);

} // namespace Cli
