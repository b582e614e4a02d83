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
    // Looked at after every event batch: the loop wakes for each.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(2);
    while (!done() && !timedOut)
        loop.exec();
    return done();
}

} // namespace TestSupport
