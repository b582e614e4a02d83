#pragma once

#include <QString>

namespace Common {

// Folder names are built with "/" (the "\" of the home platform mapped).
QString likedFolder(const QString &appFolder); // appFolder + "/青枫FM.加心"
QString albumFolder(const QString &appFolder,
                    const QString &cleanedTitle); // appFolder + "/" + title

bool folderExists(const QString &path);
// Creates one folder whose parent exists; throws AppError(FolderNotCreated).
void createFolder(const QString &path);
// Creates the folder when it does not exist yet (its parent must); throws as createFolder.
void makeFolderIfMissing(const QString &path);

} // namespace Common
