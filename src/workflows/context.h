#pragma once

#include "common/settings.h"
#include "service/transport.h"

#include <QString>
#include <QUrl>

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
    // Where the songs of the last playlist came from (scheme, host and port):
    // while a pass waits for a playlist it opens the songs' connections there,
    // or to the radio host while it is unknown. Each playlist sets it again.
    QUrl songHost;
};

} // namespace Workflows
