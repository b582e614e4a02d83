#pragma once

#include <QByteArray>
#include <QString>

namespace FileSystem {

// Where songs and album folders go, without a trailing separator: the folder
// of the running executable for a portable copy (the build folder, or a folder
// outside the install prefix that this user owns and may write), otherwise the
// user's music folder, made when missing.
QString appFolder();
QString chooseAppFolder(const QString &executableFolder, const QString &musicFolder,
                        const QString &installPrefix, const QString &buildFolder);
// True when songs may go beside the executable in that folder.
bool isPortableCopy(const QString &executableFolder, const QString &installPrefix,
                    const QString &buildFolder);

bool folderExists(const QString &path);
// Creates one folder whose parent exists; throws Common::AppError(FolderNotCreated).
void createFolder(const QString &path);
// True for an ordinary file (not a folder) of exactly that path.
bool fileExists(const QString &path);
bool deleteFile(const QString &path);
// Writes bytes to a file that does not exist yet; false if it exists or cannot be written.
bool saveNewFile(const QString &path, const QByteArray &bytes);

} // namespace FileSystem
