#pragma once

#include "common/settings.h"
#include "service/transport.h"

#include <QString>

namespace Common {
class BrowserPort;
class WindowPort;
} // namespace Common

namespace Workflows {

// Everything a workflow takes from the session that runs it.
struct Context
{
    Common::Settings settings;
    ModXmlHttp::Transport transport;
    Common::WindowPort &window;
    Common::BrowserPort &browser;
    QString appFolder;
};

} // namespace Workflows
