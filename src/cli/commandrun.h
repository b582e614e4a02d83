#pragma once

#include "common/settings.h"

#include <QString>

class QNetworkAccessManager;
class QWebEngineProfile;

namespace Cli {

// What a run without a window is asked to do.
struct Request
{
    QString album; // the album's ID or address, for --album
    int jobs = Common::defaultJobs;
    bool printPaths = false;
    bool quiet = false; // nothing on stderr but errors
    bool noTags = false; // songs exactly as served
};

// Both run to their end with no window, the same workflows over a Console,
// and return the program's exit status. SIGINT, SIGTERM and SIGHUP stop the
// run as closing the window does (128 + the signal).
//
// --album: no browser at all; needs only a QCoreApplication running, and the
// program's requests carry the cookies of manager's jar.
int runAlbum(const Request &options, const Common::Settings &settings,
             QNetworkAccessManager *manager, const QString &appFolder);
// --liked: the browser unseen on the profile given, for the liked list;
// needs the QApplication running.
int runLiked(const Request &options, const Common::Settings &settings, QWebEngineProfile *profile,
             QNetworkAccessManager *manager, const QString &appFolder);

} // namespace Cli
