#pragma once

#include <QList>

class QNetworkAccessManager;

namespace Common {
class Shutdown;
}

namespace Service {

// How requests go out: the program's network manager (whose cookie jar is
// shared with the embedded browser; songs beyond six to one host go out on
// further managers made from it, see Service::Connections) and the limits the
// program sets itself.
struct Transport
{
    QNetworkAccessManager *manager = nullptr;
    // A request that receives no byte for this long ends as failed.
    int inactivityTimeoutMs = 30000;
    // A text answer (a page, a playlist) longer than this fails unread.
    qint64 maxTextBytes = 32 * 1024 * 1024;
    // Pauses before the second and third try of a song transfer.
    QList<int> retryDelaysMs{1000, 3000};
    // A song stops before the free space of its disk falls under the smaller of
    // these two (bytes, percent of the file system); 0 turns the check off.
    qint64 diskMarginBytes = 512LL * 1024 * 1024;
    int diskMarginPercent = 2;
    // A try that averages under speedFloorBytesPerSecond over speedFloorWindowMs
    // ends as timed out (as curl's --speed-limit); 0 turns the floor off.
    int speedFloorBytesPerSecond = 1024;
    int speedFloorWindowMs = 60000;
    // When set and raised, waits end at once and no transfer starts.
    const Common::Shutdown *shutdown = nullptr;

    // True once the program is shutting down.
    bool stopping() const;
};

} // namespace Service
