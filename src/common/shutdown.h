#pragma once

#include <QObject>

namespace Common {

// Raised once when the window closes while handlers may still be waiting on
// the network: every wait ends at once and no new transfer starts, so the
// nested handlers unwind and the program can exit cleanly.
class Shutdown : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    bool requested() const { return m_requested; }
    void request();

signals:
    void requestedNow();

private:
    bool m_requested = false;
};

} // namespace Common
