#pragma once

// Where a page's time goes in a browser run: inside the engine's load (started
// to finished) and between a load's end and the next one's start. Shared by the
// program's driver and the bare view so both split the same way.

#include <QWebEngineLoadingInfo>
#include <QtGlobal>

namespace Bench {

struct LoadSplit
{
    qint64 loadNs = 0;
    qint64 betweenNs = 0;

    // Feed it every loadingChanged, with the run's clock reading.
    void record(const QWebEngineLoadingInfo &info, qint64 nowNs)
    {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
            if (m_lastEndNs >= 0)
                betweenNs += nowNs - m_lastEndNs;
            m_lastStartNs = nowNs;
        } else if (m_lastStartNs >= 0) {
            loadNs += nowNs - m_lastStartNs;
            m_lastEndNs = nowNs;
        }
    }

private:
    qint64 m_lastStartNs = -1;
    qint64 m_lastEndNs = -1;
};

} // namespace Bench
