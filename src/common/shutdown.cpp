#include "common/shutdown.h"

namespace Common {

void Shutdown::request()
{
    if (m_requested)
        return;
    m_requested = true;
    emit requestedNow();
}

} // namespace Common
