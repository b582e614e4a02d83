#include "common/passmeter.h"

#include <algorithm>

namespace Common {

void PassMeter::songsQueued(int count)
{
    m_known += std::max(count, 0);
}

void PassMeter::bytesArrived(qint64 count, qint64 nowMs)
{
    if (!m_haveBytes)
        m_samples.append({nowMs, 0});
    m_haveBytes = true;
    m_bytes += std::max<qint64>(count, 0);
    m_samples.append({nowMs, m_bytes});
    // Two samples stay, so a pause in the bytes still shows as a low speed.
    while (m_samples.size() > 2 && nowMs - m_samples.at(1).first >= speedWindowMs)
        m_samples.removeFirst();
}

void PassMeter::songEnded(bool saved)
{
    ++m_done;
    // A song that was never announced still counts among those known.
    m_known = std::max(m_known, m_done);
    if (!saved)
        ++m_failed;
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

qint64 PassMeter::msLeft() const
{
    const double speed = bytesPerSecond();
    if (m_done == 0 || speed <= 0)
        return -1;
    const double expected = double(m_bytes) / m_done * m_known;
    return qint64(std::max(0.0, expected - double(m_bytes)) * 1000 / speed);
}

} // namespace Common
