#pragma once

namespace Common {

// The keys of a progress list's lines, as WindowPort gives them: lines are only
// appended or all cleared, so a line's row is its key minus the first key, and
// a key is never given twice.
class LineKeys
{
public:
    // The key of a new last line.
    int append() { return m_firstKey + m_count++; }
    // The row of key's line; -1 when that line is gone.
    int rowOf(int key) const
    {
        const int row = key - m_firstKey;
        return row >= 0 && row < m_count ? row : -1;
    }
    int count() const { return m_count; }
    void clear()
    {
        m_firstKey += m_count;
        m_count = 0;
    }

private:
    int m_firstKey = 1;
    int m_count = 0;
};

} // namespace Common
