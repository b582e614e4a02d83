#pragma once

#include <QtGlobal>

// What the program asks of the operating system about its connections.
namespace Platform {

// True when the connected socket descriptor holds something its reader has
// not taken yet: bytes, the peer's close or an error. False when nothing
// waits there.
bool socketHasInput(qintptr descriptor);

} // namespace Platform
