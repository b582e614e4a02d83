#pragma once

#include <QHash>
#include <QList>
#include <QPair>

namespace Common {

// How far the passes are, for a progress line: songs done of songs known, the
// bytes received, their speed over the last seconds and the time still to go.
// Songs may run side by side; each is told by its id. The time left counts
// what the songs in flight still lack (by the length they announced, or the
// average size of the songs done) and the songs to come at that average; it
// never rises while nothing new is known. Times are a steady clock's
// milliseconds. Bytes and ends told without an id belong to no song in flight.
class PassMeter
{
public:
    // The speed is taken over this much of the recent past.
    static constexpr qint64 speedWindowMs = 5000;
    // Samples of the bytes so far lie at least this far apart (but the newest).
    static constexpr qint64 sampleEveryMs = 100;

    void songsQueued(int count);
    void songStarted(quint64 id);
    // The song's whole length as its answer announced it.
    void songLength(quint64 id, qint64 length);
    void bytesArrived(quint64 id, qint64 count, qint64 nowMs);
    void bytesArrived(qint64 count, qint64 nowMs) { bytesArrived(0, count, nowMs); }
    void songEnded(quint64 id, bool saved);
    void songEnded(bool saved) { songEnded(0, saved); }
    // A stop cut the song off: it is one of those left, neither done nor failed.
    void songStopped(quint64 id);

    int songsKnown() const { return m_known; }
    int songsDone() const { return m_done; }
    int songsFailed() const { return m_failed; }
    bool hasBytes() const { return m_haveBytes; }
    qint64 bytes() const { return m_bytes; }
    // Bytes a second over the speed window; 0 until two samples are there.
    double bytesPerSecond() const;
    // The time still to go; -1 while nothing tells it yet (no song done, no speed).
    qint64 msLeft() const;

private:
    struct InFlight
    {
        qint64 received = 0;
        qint64 length = -1;
    };
    qint64 estimate() const;

    int m_known = 0;
    int m_done = 0;
    int m_failed = 0;
    bool m_haveBytes = false;
    qint64 m_bytes = 0;
    QList<QPair<qint64, qint64>> m_samples; // (time, bytes so far)
    QHash<quint64, InFlight> m_inFlight;
    // Bumped whenever something is learnt that may raise the time left.
    int m_knowledge = 0;
    // The last time left given, when and with what knowledge.
    mutable qint64 m_lastLeft = -1;
    mutable qint64 m_lastLeftAt = 0;
    mutable int m_lastKnowledge = -1;
};

} // namespace Common
