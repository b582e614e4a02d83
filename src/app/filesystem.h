#pragma once

#include <QString>

namespace FileSystem {

// Where songs and album folders go, without a trailing separator: the folder
// of the running executable for a portable copy (the build folder, or a folder
// outside the install prefix that this user owns and may write), otherwise the
// user's music folder, made when missing.
QString songsFolder();
QString chooseSongsFolder(const QString &executableFolder, const QString &musicFolder,
                          const QString &installPrefix, const QString &buildFolder);
// True when songs may go beside the executable in that folder.
bool isPortableCopy(const QString &executableFolder, const QString &installPrefix,
                    const QString &buildFolder);

} // namespace FileSystem
