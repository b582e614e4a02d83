#pragma once

#include <QByteArray>
#include <QString>

namespace FileSystem {

// The folder that holds the running executable, without a trailing separator.
QString appFolder();

bool folderExists(const QString &path);
// Creates one folder whose parent exists; throws Common::AppError(FolderNotCreated).
void createFolder(const QString &path);
// True for an ordinary file (not a folder) of exactly that path.
bool fileExists(const QString &path);
bool deleteFile(const QString &path);
// Writes bytes to a file that does not exist yet; false if it exists or cannot be written.
bool saveNewFile(const QString &path, const QByteArray &bytes);

} // namespace FileSystem
