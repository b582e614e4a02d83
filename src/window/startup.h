#pragma once

namespace Startup {

// Process settings the browser engine needs; call before QApplication exists.
// Chromium will not start as root with its sandbox on, so only then is the
// sandbox switched off (unless the user already chose either way).
void prepareEnvironment();

} // namespace Startup
