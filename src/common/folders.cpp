/*
 * Builds the download folders' paths and creates missing folders one level at a time.
 */
#include "common/folders.h"

#include "common/apperror.h"

#include <QDir>
#include <QFileInfo>

namespace Common {

QString likedFolder(const QString &appFolder)
{
    return appFolder + QStringLiteral("/青枫FM.加心");
}

QString albumFolder(const QString &appFolder, const QString &cleanedTitle)
{
    return appFolder + QLatin1Char('/') + cleanedTitle;
}

bool folderExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// mkdir also returns false when the path already exists, so a caller unsure of that goes through
// makeFolderIfMissing().
void createFolder(const QString &path)
{
    if (path.isEmpty() || !QDir().mkdir(path))
        throw AppError(FolderNotCreated, QStringLiteral("无法创建文件夹: ") + path);
}

void makeFolderIfMissing(const QString &path)
{
    if (!folderExists(path))
        createFolder(path);
}

} // namespace Common
