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
    Service::Transport transport;
    Common::WindowPort &window;
    Common::BrowserPort &browser;
    QString appFolder;
    // True: the songs get tags, their albums covers and playlists (the front
    // ends turn it on unless asked not to); false: songs exactly as served.
    bool songTags = false;
};

} // namespace Workflows
