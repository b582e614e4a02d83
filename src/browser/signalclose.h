#pragma once

#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QWidget;

namespace Browser {

// Ends the program on SIGTERM, SIGINT and SIGHUP as closing the window does,
// so the workflows unwind and both cookie stores are written out. The signal
// handler only writes a byte to a pipe; the window is closed from the event loop.
// One instance at a time; the signals take their default course again when it goes.
// Without a window (null) it needs no QApplication: it then quits the event loop.
class SignalClose : public QObject
{
    Q_OBJECT
public:
    explicit SignalClose(QWidget *window, QObject *parent = nullptr);
    ~SignalClose() override;

    // False when the handlers could not be set up (the signals then end the program as before).
    bool isActive() const { return m_notifier != nullptr; }

signals:
    // The first ending signal of a burst, before anything is closed.
    void arrived(int number);

private:
    void onSignal();

    QPointer<QWidget> m_window;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace Browser
