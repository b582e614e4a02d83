#pragma once

#include <QList>
#include <QPair>

namespace Common {

// How far a download pass is, for a progress line: songs done of songs known,
// the bytes received, their speed over the last seconds and the time still to
// go, estimated from the songs done so far. Songs may run side by side; the
// meter only counts. Times are a steady clock's milliseconds.
class PassMeter
{
public:
    // The speed is taken over this much of the recent past.
    static constexpr qint64 speedWindowMs = 5000;

    void songsQueued(int count);
    void bytesArrived(qint64 count, qint64 nowMs);
    void songEnded(bool saved);

    int songsKnown() const { return m_known; }
    int songsDone() const { return m_done; }
    int songsFailed() const { return m_failed; }
    bool hasBytes() const { return m_haveBytes; }
    qint64 bytes() const { return m_bytes; }
    // Bytes a second over the speed window; 0 until two samples are there.
    double bytesPerSecond() const;
    // The time still to go, from the average size of the songs done and the
    // speed; -1 while nothing tells it yet.
    qint64 msLeft() const;

private:
    int m_known = 0;
    int m_done = 0;
    int m_failed = 0;
    bool m_haveBytes = false;
    qint64 m_bytes = 0;
    QList<QPair<qint64, qint64>> m_samples; // (time, bytes so far)
};

} // namespace Common
