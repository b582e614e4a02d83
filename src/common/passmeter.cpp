#include "common/passmeter.h"

#include <algorithm>

namespace Common {

void PassMeter::songsQueued(int count)
{
    m_known += std::max(count, 0);
    ++m_knowledge;
}

void PassMeter::songStarted(quint64 id)
{
    m_inFlight.insert(id, InFlight());
}

void PassMeter::songLength(quint64 id, qint64 length)
{
    const auto song = m_inFlight.find(id);
    if (song == m_inFlight.end() || length < 0 || song->length == length)
        return;
    song->length = length;
    ++m_knowledge;
}

void PassMeter::bytesArrived(quint64 id, qint64 count, qint64 nowMs)
{
    count = std::max<qint64>(count, 0);
    if (!m_haveBytes)
        m_samples.append({nowMs, 0});
    m_haveBytes = true;
    m_bytes += count;
    const auto song = m_inFlight.find(id);
    if (song != m_inFlight.end())
        song->received += count;
    // Bytes come a chunk at a time, far more often than the speed needs: the
    // newest sample moves along until it lies sampleEveryMs past the one
    // before (the first bytes keep a sample of their own, beside the start).
    const qsizetype n = m_samples.size();
    if (n >= 3 && m_samples.at(n - 1).first - m_samples.at(n - 2).first < sampleEveryMs)
        m_samples.last() = {nowMs, m_bytes};
    else
        m_samples.append({nowMs, m_bytes});
    // Two samples stay, so a pause in the bytes still shows as a low speed.
    while (m_samples.size() > 2 && nowMs - m_samples.at(1).first >= speedWindowMs)
        m_samples.removeFirst();
}

void PassMeter::songEnded(quint64 id, bool saved)
{
    m_inFlight.remove(id);
    ++m_done;
    // A song that was never announced still counts among those known.
    m_known = std::max(m_known, m_done);
    if (!saved)
        ++m_failed;
    ++m_knowledge;
}

void PassMeter::songStopped(quint64 id)
{
    // Its bytes stay received; it no longer needs the rest.
    if (m_inFlight.remove(id) > 0)
        ++m_knowledge;
}

double PassMeter::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return 0;
    const auto &first = m_samples.first();
    const auto &last = m_samples.last();
    if (last.first <= first.first)
        return 0;
    return double(last.second - first.second) * 1000 / double(last.first - first.first);
}

qint64 PassMeter::estimate() const
{
    const double speed = bytesPerSecond();
    if (m_done == 0 || speed <= 0)
        return -1;
    qint64 inFlightBytes = 0;
    for (const InFlight &song : m_inFlight)
        inFlightBytes += song.received;
    // The songs done tell the size of those not yet announced.
    const double average = double(std::max<qint64>(m_bytes - inFlightBytes, 0)) / m_done;
    double remaining = 0;
    for (const InFlight &song : m_inFlight) {
        const double whole = song.length >= 0 ? double(song.length) : average;
        remaining += std::max(0.0, whole - double(song.received));
    }
    const int toCome = std::max(0, m_known - m_done - int(m_inFlight.size()));
    remaining += average * toCome;
    return qint64(remaining * 1000 / speed);
}

qint64 PassMeter::msLeft() const
{
    const qint64 fresh = estimate();
    const qint64 now = m_samples.isEmpty() ? 0 : m_samples.last().first;
    if (fresh >= 0 && m_lastLeft >= 0 && m_lastKnowledge == m_knowledge) {
        // Nothing new is known: the time left only runs down.
        const qint64 ranDown = std::max<qint64>(0, m_lastLeft - (now - m_lastLeftAt));
        if (fresh > ranDown)
            return ranDown;
    }
    m_lastLeft = fresh;
    m_lastLeftAt = now;
    m_lastKnowledge = m_knowledge;
    return fresh;
}

} // namespace Common
