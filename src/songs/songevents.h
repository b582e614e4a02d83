#pragma once

#include <QString>

namespace Songs {

// One song as the song room reports it: which pass took it up, what it is and
// where it goes. The front ends turn its events into their own texts.
struct SongInfo
{
    quint64 id = 0; // unique in the program's run
    const void *pass = nullptr; // the pass that took it up
    bool liked = false; // a liked song (a progress line of its own) or an album song
    QString title; // as the playlist gives it
    QString path; // the file it is saved as
    int albumsAfter = 0; // for a liked song: the albums queued after its own
};

// How a song's transfer ended.
enum class SongEnd {
    Saved, // the body is under the song's name
    UpToDate, // the file there is current and was not touched
    Failed,
    Stopped, // a stop or the program's end cut it off; nothing of it stays
};

} // namespace Songs
