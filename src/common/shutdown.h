#pragma once

#include <QObject>

namespace Common {

// Raised when the window closes while passes may still be under way: every
// request and transfer ends at once and no new one starts, so the passes end
// and the program can exit cleanly. The user's stop raises it too, but only
// until the stopped passes have ended: resume() lowers it again then, unless
// the close came meanwhile.
class Shutdown : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    bool requested() const { return m_requested; }
    // For good: the window is closing.
    void request();

    // For a while: the passes running now end, the program goes on.
    void stop();
    bool stopping() const { return m_requested && !m_final; }
    // Lowers a stop; does nothing after request().
    void resume();

signals:
    void requestedNow();

private:
    bool m_requested = false;
    bool m_final = false;
};

} // namespace Common
