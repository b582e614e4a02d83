#pragma once

#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace TestSupport {

// Runs the event loop until done() holds, or for at most ms (a test that hangs
// fails instead). Returns done().
inline bool spinUntil(const std::function<bool()> &done, int ms = 60000)
{
    QEventLoop loop;
    QTimer poll;
    bool timedOut = false;
    QTimer::singleShot(ms, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
        // Started from a posted event's handler, a loop under the GLib dispatcher
        // delivers the events posted meanwhile only once something new is posted.
        QMetaObject::invokeMethod(
            &loop, [] {}, Qt::QueuedConnection);
    });
    poll.start(2);
    while (!done() && !timedOut)
        loop.exec();
    return done();
}

} // namespace TestSupport
