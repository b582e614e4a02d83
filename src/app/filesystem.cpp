#include "app/filesystem.h"

#include "buildsettings.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace FileSystem {

namespace {

bool sameOrInside(const QString &path, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QString base = canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
    return path == base || path.startsWith(base.endsWith(u'/') ? base : base + u'/');
}

} // namespace

bool isPortableCopy(const QString &executableFolder, const QString &installPrefix,
                    const QString &buildFolder)
{
    const QFileInfo folder(executableFolder);
    if (!folder.isDir())
        return false;
    const QString path = folder.canonicalFilePath();
    // The owner's write bit, not only access(): root may write anywhere, yet a
    // folder its owner made read-only is no place for songs.
    const bool writable = folder.isWritable() && folder.permission(QFile::WriteOwner);
    if (!writable)
        return false;
    if (!buildFolder.isEmpty() && path == QFileInfo(buildFolder).canonicalFilePath())
        return true;
    // Anything under the install prefix, or in a folder of another user (/usr/bin,
    // /opt/... unpacked by root), is an installed copy, also when run as root.
    if (sameOrInside(path, installPrefix))
        return false;
    return Platform::ownedByEffectiveUser(path);
}

QString chooseSongsFolder(const QString &executableFolder, const QString &musicFolder,
                          const QString &installPrefix, const QString &buildFolder)
{
    if (isPortableCopy(executableFolder, installPrefix, buildFolder))
        return executableFolder;
    // An installed copy: the songs go to the user's music folder, made if this
    // user never had one. When it cannot be made, creating the liked folder in
    // it fails at start-up and says so; the system folder stays untouched.
    const QString music = musicFolder.isEmpty() ? QDir::homePath() + QStringLiteral("/Music")
                                                : QDir::cleanPath(musicFolder);
    QDir().mkpath(music);
    return music;
}

QString songsFolder()
{
    return chooseSongsFolder(QCoreApplication::applicationDirPath(),
                             QStandardPaths::writableLocation(QStandardPaths::MusicLocation),
                             QStringLiteral(QINGFENG_INSTALL_PREFIX),
                             QStringLiteral(QINGFENG_BUILD_FOLDER));
}

} // namespace FileSystem
