#include "songs/retrypolicy.h"

namespace ModXmlHttp {

bool failsEveryTime(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolUnknownError:
        return true;
    default:
        return false;
    }
}

TryVerdict judgeTry(const TryEnd &end)
{
    // Refused before any answer came: each of those reasons comes again on a retry.
    if (end.refused)
        return TryVerdict::Fail;
    if (end.status == 304 && end.conditional && !end.wireFailure)
        return TryVerdict::NotModified;
    // A full disk or a file that cannot be written is no reason to ask again.
    if (end.cannotWrite || end.stopping)
        return TryVerdict::Fail;
    if (end.notTheRest)
        return TryVerdict::StartOver;
    if (end.bodyKept && !end.wireFailure && end.error == QNetworkReply::NoError)
        return TryVerdict::Complete;
    // Not the rest asked for (a 206 elsewhere in the song, a 416, ...).
    if (end.resuming && !end.bodyKept && end.status >= 200 && end.status < 500)
        return TryVerdict::StartOver;
    if (end.tooSlow)
        return TryVerdict::Retry;
    if ((end.wireFailure && !failsEveryTime(end.error)) || (end.status >= 500 && end.status < 600))
        return TryVerdict::Retry;
    return TryVerdict::Fail;
}

} // namespace ModXmlHttp
