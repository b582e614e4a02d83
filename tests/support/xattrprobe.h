#pragma once

#include <QFile>
#include <QString>

#include <sys/xattr.h>

namespace TestSupport {

// Whether files in folder can carry user extended attributes (ramfs, FAT and
// exFAT cannot).
inline bool keepsAttributes(const QString &folder)
{
    const QString probe = folder + QStringLiteral("/.xattr-probe");
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    const bool kept = setxattr(QFile::encodeName(probe).constData(), "user.probe", "1", 1, 0) == 0;
    QFile::remove(probe);
    return kept;
}

} // namespace TestSupport
