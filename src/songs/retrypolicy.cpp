#include "songs/retrypolicy.h"

#include <algorithm>

namespace Songs {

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
    // The server is busy and said when to come back; a 429 that did not say
    // so is tried again after the usual pause, as a 503 is.
    if (!end.bodyKept && (end.status == 429 || (end.status == 503 && end.retryAfterMs >= 0)))
        return TryVerdict::Retry;
    // Not the rest asked for (a 206 elsewhere in the song, a 416, ...).
    if (end.resuming && !end.bodyKept && end.status >= 200 && end.status < 500)
        return TryVerdict::StartOver;
    if (end.tooSlow)
        return TryVerdict::Retry;
    if ((end.wireFailure && !failsEveryTime(end.error)) || (end.status >= 500 && end.status < 600))
        return TryVerdict::Retry;
    return TryVerdict::Fail;
}

int retryAfterMs(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool isNumber = false;
    const qlonglong seconds = text.toLongLong(&isNumber);
    if (isNumber)
        return seconds < 0 ? -1 : int(std::min<qlonglong>(seconds, maxRetryAfterMs / 1000) * 1000);
    // Qt reads a date of mail, whose zone is a number, not the "GMT" HTTP dates end with.
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QLatin1String(" GMT")))
        date = date.chopped(4) + QStringLiteral(" +0000");
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    const qint64 wait = now.msecsTo(when);
    return int(std::clamp<qint64>(wait, 0, maxRetryAfterMs));
}

} // namespace Songs
