#pragma once

// One song run to its end with the texts the front ends show of it, as a call:
// for tests of the song room that look at a song's texts and file.

#include "service/transport.h"
#include "songs/namepass.h"
#include "songs/songfile.h"
#include "songs/songslots.h"
#include "support/fakewindow.h"
#include "support/passwait.h"
#include "workflows/songtexts.h"

namespace TestSupport {

// Where a song goes and whom it tells.
struct SongRun
{
    const Service::Transport &transport;
    FakeWindow &window;
    Songs::DownloadPass &pass;
    QString appFolder;
};

namespace Detail {

inline bool runSong(const SongRun &run,
                    const std::function<void(const Songs::SongContext &, Songs::SongSlots &,
                                             Songs::SongSlots::Done)> &startIt)
{
    Songs::SongSlots songSlots(run.transport, 1);
    Workflows::SongTexts texts(songSlots, run.window);
    const Songs::SongContext context{run.transport, run.pass, run.appFolder};
    bool ended = false;
    bool ok = false;
    QObject asker;
    songSlots.whenRoom(&asker, [&] {
        startIt(context, songSlots, [&](Songs::SongEnd end) {
            ended = true;
            ok = end == Songs::SongEnd::Saved || end == Songs::SongEnd::UpToDate;
        });
    });
    spinUntil([&] { return ended; });
    return ok;
}

} // namespace Detail

// Saves the song into appFolder/albumTitle; true when it was saved or its file
// was already up to date.
inline bool downloadAlbumSong(const SongRun &run, const QString &url, const QString &albumTitle,
                              const QString &songTitle)
{
    return Detail::runSong(run,
                           [&](const Songs::SongContext &context, Songs::SongSlots &songSlots,
                               Songs::SongSlots::Done done) {
                               Songs::startAlbumSong(context, songSlots, nullptr, url, albumTitle,
                                                     songTitle, std::move(done));
                           });
}

// Saves the song into the liked folder, the albums after its own being those
// the window's queue shows after the first.
inline bool downloadLikedSong(const SongRun &run, const QString &url, const QString &songTitle)
{
    const int albumsAfter = int(run.window.albumIds.size()) - 1;
    return Detail::runSong(run,
                           [&](const Songs::SongContext &context, Songs::SongSlots &songSlots,
                               Songs::SongSlots::Done done) {
                               Songs::startLikedSong(context, songSlots, nullptr, url, songTitle,
                                                     albumsAfter, std::move(done));
                           });
}

} // namespace TestSupport
