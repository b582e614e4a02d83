#pragma once

#include <QEventLoop>
#include <QObject>

#include <functional>

namespace Common {
class Shutdown;
}

namespace Window {

// The window's way to wait for a box the user answers: a local event loop, so
// the window goes on processing its events, that runs until done() holds or the
// program shuts down. What may change done() is named with wakeOn(); the loop
// looks at done() again after each of those signals. Safe to nest.
class LocalWait
{
public:
    explicit LocalWait(const Common::Shutdown *shutdown);
    LocalWait(const LocalWait &) = delete;
    LocalWait &operator=(const LocalWait &) = delete;

    template <typename Sender, typename Signal>
    LocalWait &wakeOn(const Sender *sender, Signal signal)
    {
        QObject::connect(sender, signal, &m_loop, &QEventLoop::quit);
        return *this;
    }

    // Returns done(): false when the shutdown or, with timeoutMs >= 0, the
    // time-out came first.
    bool until(const std::function<bool()> &done, int timeoutMs = -1);

private:
    QEventLoop m_loop;
    const Common::Shutdown *m_shutdown;
};

} // namespace Window
