/*
 * Asks the kernel about the process and passes ending signals on through a pipe. The pipe is
 * opened before the handler is installed; the handler writes the signal's number, and draining
 * reads it back in normal code. These functions share pipeEnds, where -1 means that no watch is
 * on.
 */
#include "platform/process.h"

#include <QFile>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

int pipeEnds[2] = {-1, -1};
const int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onEndingSignal(int number)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = char(number);
    // A full pipe already holds a request to end; nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

bool effectiveUserIsRoot()
{
    return ::geteuid() == 0;
}

bool errorOutputIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

bool ownedByEffectiveUser(const QString &path)
{
    struct stat status;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &status) == 0
        && status.st_uid == ::geteuid();
}

bool endWithParent()
{
    return ::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0;
}

int watchEndingSignals()
{
    if (pipeEnds[0] >= 0)
        return -1;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
        return -1;
    }
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls such as read() resume where the kernel can restart them.
    action.sa_flags = SA_RESTART;
    for (const int number : endingSignals)
        ::sigaction(number, &action, nullptr);
    return pipeEnds[0];
}

int drainEndingSignals()
{
    if (pipeEnds[0] < 0)
        return 0;
    char bytes[64];
    int first = 0;
    ssize_t got = 0;
    // Reads until the non-blocking pipe is empty and read() gives -1; SIGINT followed by SIGTERM
    // returns 2.
    while ((got = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
        if (first == 0)
            first = bytes[0];
    }
    return first;
}

void unwatchEndingSignals()
{
    if (pipeEnds[0] < 0)
        return;
    // Defaults return first, so a signal arriving after the close does not reach a handler without
    // a pipe.
    for (const int number : endingSignals)
        ::signal(number, SIG_DFL);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace Platform
