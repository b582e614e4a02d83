#pragma once

#include <QByteArray>
#include <QString>

namespace FileSystem {

// Where songs and album folders go, without a trailing separator: the folder
// of the running executable when it is writable (a portable copy), otherwise
// the user's music folder.
QString appFolder();
QString chooseAppFolder(const QString &executableFolder, const QString &musicFolder);

bool folderExists(const QString &path);
// Creates one folder whose parent exists; throws Common::AppError(FolderNotCreated).
void createFolder(const QString &path);
// True for an ordinary file (not a folder) of exactly that path.
bool fileExists(const QString &path);
bool deleteFile(const QString &path);
// Writes bytes to a file that does not exist yet; false if it exists or cannot be written.
bool saveNewFile(const QString &path, const QByteArray &bytes);

} // namespace FileSystem
