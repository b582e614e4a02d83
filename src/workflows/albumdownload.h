#pragma once

#include <QString>

namespace Workflows {

struct Context;

// The album ID in the album box's text: every catalogueBase + "/subject/" and
// then every "/" removed; nothing else is trimmed.
QString albumIdFromBox(const QString &catalogueBase, const QString &boxText);

// How an album download ended, for a caller that reports more than the window.
struct AlbumResult
{
    bool matched = false; // the playlist held songs of the album
    int songs = 0; // songs of the album tried
    int failed = 0; // of those, not saved
    bool stopped = false; // the program began to shut down first
};

// The start button's click: downloads the album named in the album box.
// Throws Common::AppError when the playlist cannot be had or the folder cannot
// be created; the button is enabled again in every case.
AlbumResult cmdDown_Click(Context &context);

} // namespace Workflows
