#pragma once

#include "common/settings.h"
#include "window/commandline.h"

#include <QString>

class QNetworkAccessManager;
class QWebEngineProfile;

namespace Cli {

// Runs --album or --liked to its end with no window: the same workflows over
// a Console, the browser (for the liked list) unseen on the profile given.
// Needs the QApplication running; returns the program's exit status. SIGINT,
// SIGTERM and SIGHUP stop the run as closing the window does (128 + the signal).
int runCommand(const CommandLine::Options &options, const Common::Settings &settings,
               QWebEngineProfile *profile, QNetworkAccessManager *manager,
               const QString &appFolder);

} // namespace Cli
