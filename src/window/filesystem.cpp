#include "window/filesystem.h"

#include "common/apperror.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace FileSystem {

QString chooseAppFolder(const QString &executableFolder, const QString &musicFolder)
{
    if (QFileInfo(executableFolder).isDir() && QFileInfo(executableFolder).isWritable())
        return executableFolder;
    // An installed copy: its folder belongs to the system, so the songs go to
    // the user's music folder, made if this user never had one.
    if (musicFolder.isEmpty() || !QDir().mkpath(musicFolder))
        return executableFolder;
    return QDir::cleanPath(musicFolder);
}

QString appFolder()
{
    return chooseAppFolder(QCoreApplication::applicationDirPath(),
                           QStandardPaths::writableLocation(QStandardPaths::MusicLocation));
}

bool folderExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

void createFolder(const QString &path)
{
    if (path.isEmpty() || !QDir().mkdir(path))
        throw Common::AppError(Common::FolderNotCreated, QStringLiteral("无法创建文件夹: ") + path);
}

bool fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool deleteFile(const QString &path)
{
    return fileExists(path) && QFile::remove(path);
}

bool saveNewFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written) {
        file.remove();
        return false;
    }
    return true;
}

} // namespace FileSystem
