/*
 * Emits requestedNow only when the flag goes up, not on repeated calls.
 */
#include "common/shutdown.h"

namespace Common {

void Shutdown::request()
{
    // Set before the early return, so a close during a stop becomes final.
    m_final = true;
    if (m_requested)
        return;
    m_requested = true;
    emit requestedNow();
}

void Shutdown::stop()
{
    if (m_requested)
        return;
    m_requested = true;
    emit requestedNow();
}

void Shutdown::resume()
{
    if (!m_final)
        m_requested = false;
}

} // namespace Common
