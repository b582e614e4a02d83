#include "platform/sockets.h"

#include <cerrno>
#include <sys/socket.h>

namespace Platform {

bool socketHasInput(qintptr descriptor)
{
    if (descriptor < 0)
        return false;
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0)
        return true; // a byte, or 0 for the peer's close
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

} // namespace Platform
