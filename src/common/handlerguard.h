#pragma once

#include <functional>

namespace Common {

class WindowPort;

// The boundary every event handler runs through: an exception raised inside
// the handler's call tree is shown in the error box and ends that handler
// only; nothing crosses back into the Qt event loop.
// Returns false when the handler ended with an error.
bool runGuarded(WindowPort &window, const std::function<void()> &handler) noexcept;

} // namespace Common
