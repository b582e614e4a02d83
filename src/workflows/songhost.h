#pragma once

#include <QString>
#include <QUrl>

namespace Workflows {

struct Context;

// Opens the connections songsAtOnce songs will take, to the host the last
// playlist's songs came from (the radio host while none is known), while the
// pass still waits for its playlist.
void connectEarly(const Context &context, int songsAtOnce);

// The songs of a playlist come from songUrl's host: the next pass connects
// there early. An address without an http or https host changes nothing.
void noteSongHost(Context &context, const QString &songUrl);

// The song host as the last run left it, from the kept choices; empty when none.
QUrl keptSongHost();
void keepSongHost(const QUrl &host);

} // namespace Workflows
