#include "signalclose.h"

#include "platform/process.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

namespace Browser {

SignalClose::SignalClose(QWidget *window, QObject *parent) : QObject(parent), m_window(window)
{
    const int fd = Platform::watchEndingSignals();
    if (fd < 0)
        return;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalClose::onSignal);
}

SignalClose::~SignalClose()
{
    if (!m_notifier)
        return;
    delete m_notifier;
    Platform::unwatchEndingSignals();
}

void SignalClose::onSignal()
{
    const int number = Platform::drainEndingSignals();
    if (number != 0)
        emit arrived(number);

    // The window first, so the workflows learn of the ending before a box they
    // wait on returns; then every other window (a message box), which would
    // otherwise keep the program open.
    if (m_window)
        m_window->close();
    // A command without a browser runs on a QCoreApplication: no windows at all.
    const QWidgetList windows = qobject_cast<QApplication *>(QCoreApplication::instance())
        ? QApplication::topLevelWidgets()
        : QWidgetList();
    for (QWidget *other : windows) {
        if (other != m_window && other->isVisible())
            other->close();
    }
    if (!m_window || !m_window->isVisible())
        QCoreApplication::quit();
}

} // namespace Browser
