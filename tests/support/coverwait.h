#pragma once

// A cover fetched as a call, and a song's coming with its cover fetched first
// as a pass does it, for tests of the tag pass.

#include "songs/cover.h"
#include "songs/tagpass.h"
#include "support/spin.h"

namespace TestSupport {

inline Songs::Cover fetchCover(const Service::Transport &transport, const QString &address)
{
    Songs::CoverFetch fetch(transport, address);
    bool ended = false;
    QObject::connect(&fetch, &Songs::CoverFetch::finished, [&ended] { ended = true; });
    fetch.start();
    spinUntil([&] { return ended; });
    return fetch.cover();
}

inline void songComing(Songs::TagPass &pass, const Service::Transport &transport,
                       const QString &url, const Songs::SongTags &tags, const QString &pictureUrl)
{
    if (pass.needsCover(pictureUrl))
        pass.coverFetched(pictureUrl, fetchCover(transport, pictureUrl), tags.album);
    pass.songComing(url, tags, pictureUrl);
}

} // namespace TestSupport
