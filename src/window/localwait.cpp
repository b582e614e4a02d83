#include "localwait.h"

#include "common/shutdown.h"

#include <QTimer>

namespace Window {

LocalWait::LocalWait(const Common::Shutdown *shutdown) : m_shutdown(shutdown)
{
    if (m_shutdown)
        QObject::connect(m_shutdown, &Common::Shutdown::requestedNow, &m_loop, &QEventLoop::quit);
}

bool LocalWait::until(const std::function<bool()> &done, int timeoutMs)
{
    const auto stopping = [this] {
        return m_shutdown && m_shutdown->requested();
    };
    if (done())
        return true;
    bool timedOut = false;
    QTimer timer;
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &m_loop, [&] {
            timedOut = true;
            m_loop.quit();
        });
        timer.start(timeoutMs);
    }
    while (!done() && !stopping() && !timedOut) {
        // Called from a posted-event handler, the work that would end the wait
        // may already be queued behind us. Under the GLib dispatcher a nested
        // loop delivers posted events only after something new is posted, so
        // post something.
        QMetaObject::invokeMethod(
            &m_loop, [] {}, Qt::QueuedConnection);
        m_loop.exec();
    }
    return done();
}

} // namespace Window
