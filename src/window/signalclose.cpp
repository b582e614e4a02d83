#include "signalclose.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};
const int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onEndingSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    // A full pipe already holds a request to close; nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalClose::SignalClose(QWidget *window, QObject *parent) : QObject(parent), m_window(window)
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalClose::onSignal);

    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : endingSignals)
        ::sigaction(number, &action, nullptr);
}

SignalClose::~SignalClose()
{
    if (!m_notifier)
        return;
    for (const int number : endingSignals)
        ::signal(number, SIG_DFL);
    delete m_notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void SignalClose::onSignal()
{
    char bytes[64];
    int first = 0;
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
        if (first == 0)
            first = bytes[0];
    }
    if (first != 0)
        emit arrived(first);

    // The window first, so the workflows learn of the ending before a box they
    // wait on returns; then every other window (a message box), which would
    // otherwise keep the program open.
    if (m_window)
        m_window->close();
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *other : windows) {
        if (other != m_window && other->isVisible())
            other->close();
    }
    if (!m_window || !m_window->isVisible())
        QCoreApplication::quit();
}
