#pragma once

#include <QByteArray>
#include <QString>

namespace Songs {

// Gives path in a folder of songs the content bytes, whole or not at all: under
// a temporary name in the same folder, renamed into place. A plain file that
// already holds bytes is left as it is (no new write, same file); a link, a
// folder or anything else odd at path is never written through or replaced.
// False when bytes could not be put there.
bool putFolderFile(const QString &path, const QByteArray &bytes);

} // namespace Songs
