#pragma once

#include "common/settings.h"

#include <QString>

class QNetworkAccessManager;
class QWebEngineProfile;

namespace Cli {

// What a run without a window is asked to do.
struct Request
{
    bool liked = false; // --liked; otherwise --album
    QString album; // the album's ID or address, for --album
    int jobs = 4;
    bool printPaths = false;
    bool quiet = false; // nothing on stderr but errors
    bool noTags = false; // songs exactly as served
};

// Runs --album or --liked to its end with no window: the same workflows over
// a Console, the browser (for the liked list) unseen on the profile given.
// Needs the QApplication running; returns the program's exit status. SIGINT,
// SIGTERM and SIGHUP stop the run as closing the window does (128 + the signal).
int runCommand(const Request &options, const Common::Settings &settings, QWebEngineProfile *profile,
               QNetworkAccessManager *manager, const QString &appFolder);

} // namespace Cli
