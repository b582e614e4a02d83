#pragma once

// A folder for song files on a file system that keeps user extended
// attributes (the temporary folder) or on one that keeps none (a ramfs
// mounted for the test, which needs root), and the song saving that the
// transfer does: the body, then the record with the file or, where the file
// system keeps none, in the folder's index.

#include "songs/origin.h"
#include "xattrprobe.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/xattr.h>
#include <unistd.h>

class SongDisk
{
public:
    QString path;
    QString problem; // why there is no such folder, when there is none

    // A folder whose file system keeps user extended attributes or not, as
    // asked; false (with problem set) when this machine has none.
    bool make(bool attributes)
    {
        if (!m_dir.isValid()) {
            problem = QStringLiteral("no temporary folder");
            return false;
        }
        const QString at = m_dir.path();
        if (!attributes) {
            if (geteuid() != 0) {
                problem = QStringLiteral("mounting a file system without extended attributes "
                                         "needs root");
                return false;
            }
            QProcess mount;
            mount.start(
                QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("ramfs"), QStringLiteral("ramfs"), at});
            if (!mount.waitForFinished(60000) || mount.exitStatus() != QProcess::NormalExit
                || mount.exitCode() != 0) {
                problem = QStringLiteral("mount -t ramfs failed: ")
                    + QString::fromLocal8Bit(mount.readAllStandardError()).trimmed()
                    + mount.errorString();
                return false;
            }
            m_mounted = at;
        }
        if (keepsAttributes(at) != attributes) {
            problem = attributes
                ? QStringLiteral("the temporary folder keeps no extended attributes")
                : QStringLiteral("ramfs keeps user extended attributes here");
            return false;
        }
        path = at;
        return true;
    }

    ~SongDisk()
    {
        if (m_mounted.isEmpty())
            return;
        QProcess umount;
        umount.start(QStringLiteral("umount"), {m_mounted});
        umount.waitForFinished(60000);
    }

    static bool keepsAttributes(const QString &folder)
    {
        return TestSupport::keepsAttributes(folder);
    }

    // Saves body at path as the transfer does, recorded as coming from
    // address (no record when address is empty).
    static bool save(const QString &path, const QByteArray &body, const QString &address)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.flush())
            return false;
        if (address.isEmpty())
            return true;
        Songs::Origin origin;
        origin.url = address;
        origin.etag = "\"" + QByteArray::number(qHash(body)) + "\"";
        origin.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
        origin.length = body.size();
        if (Songs::writeOrigin(file.handle(), origin))
            return true;
        file.close();
        Songs::recordInFolderIndex(path, origin);
        return true;
    }

private:
    QTemporaryDir m_dir;
    QString m_mounted;
};
