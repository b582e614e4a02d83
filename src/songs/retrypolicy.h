#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>

namespace Songs {

// What one try of a song saw once its answer ended.
struct TryEnd
{
    bool refused = false; // no answer came: its redirects or its head were refused
    bool stopping = false; // the program is shutting down
    bool cannotWrite = false; // the part file could not be written, or the disk is low
    int status = 0; // the final answer's HTTP status; 0 when none came
    bool conditional = false; // the request asked whether the file there changed
    bool resuming = false; // the request asked for the rest of the part file
    bool bodyKept = false; // the answer's body went into the part file
    bool notTheRest = false; // a 206 that sent other than the rest it announced
    bool wireFailure = false; // no complete HTTP answer (see failedOnTheWire)
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool tooSlow = false; // the speed floor ended it
    int retryAfterMs = -1; // a 429 or 503 asked to wait this long; -1 when it did not
};

// What is to be done after a try.
enum class TryVerdict {
    NotModified, // a 304 to a conditional request: the file there may stay
    Complete, // the whole song is in the part file
    StartOver, // try again, asking for the whole song
    Retry, // try again, going on from the part file where it can
    Fail, // no try will do better
};

// Failures that another try cannot mend: the address or the peer itself is wrong.
bool failsEveryTime(QNetworkReply::NetworkError error);

TryVerdict judgeTry(const TryEnd &end);

// The longest a server may make a song wait before its retry.
constexpr int maxRetryAfterMs = 60000;

// The wait a Retry-After value asks for, in seconds or as an HTTP date, at most
// maxRetryAfterMs; -1 when the value is neither.
int retryAfterMs(const QByteArray &value, const QDateTime &now);

} // namespace Songs
