#pragma once

// Blocking helpers for tests: run a text fetch, a playlist fetch or redirects
// to their end in a local event loop, so a test reads like the call it checks. The
// program itself never waits like this.

#include "common/apperror.h"
#include "service/hops.h"
#include "service/httptext.h"
#include "service/playlist.h"

#include "support/spin.h"

namespace TestSupport {

// Starts fetch and returns once it finished; throws the AppError it ended
// with (or one saying it never ended).
template <typename Fetch>
void runFetch(Fetch &fetch)
{
    bool ended = false;
    QObject::connect(&fetch, &Fetch::finished, [&ended] { ended = true; });
    fetch.start();
    spinUntil([&] { return ended; });
    if (!ended)
        throw Common::AppError(Common::UnexpectedError, QStringLiteral("fetch never ended"));
    if (fetch.error())
        throw *fetch.error();
}

// httpGetText as a call: the text, or the fetch's AppError thrown.
inline QString httpGetText(const Service::Transport &transport, const QString &charset,
                           const QString &url, const QString &body)
{
    Service::TextFetch fetch(transport, charset, url, body);
    runFetch(fetch);
    return fetch.text();
}

// The playlist as a call: its songs, or the fetch's AppError thrown.
inline Service::SongList fetchPlaylist(const Service::Transport &transport,
                                       const Common::Settings &settings, const QString &albumId)
{
    Service::PlaylistFetch fetch(transport, settings, albumId);
    runFetch(fetch);
    return fetch.songs();
}

// The redirects of request followed to the final answer, as a call.
inline Service::FinalAnswer getFollowingRedirects(const Service::Transport &transport,
                                                  const QNetworkRequest &request)
{
    Service::RedirectFollower follower(transport, request);
    follower.start();
    spinUntil([&] { return follower.isDone(); });
    follower.stop();
    return follower.take();
}

// Returns once reply has finished.
inline void waitForReply(QNetworkReply *reply)
{
    spinUntil([reply] { return reply->isFinished(); });
}

} // namespace TestSupport
