/*
 * Puts bytes at a path by way of a temporary sibling file and a rename, after comparing with what
 * is already there.
 */
#include "songs/folderfile.h"

#include "platform/files.h"

#include <QFile>
#include <QTemporaryFile>

namespace Songs {

bool putFolderFile(const QString &path, const QByteArray &bytes)
{
    switch (Platform::nameState(path).kind) {
    case Platform::NameKind::Other:
        return false;
    case Platform::NameKind::PlainFile: {
        QFile present;
        const int fd = Platform::openPlainFile(path, Platform::OpenFor::Reading);
        // A file that cannot be opened or read in full counts as different and is replaced.
        if (fd >= 0 && present.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
            && present.size() == bytes.size() && present.readAll() == bytes)
            return true;
        break;
    }
    case Platform::NameKind::Missing:
        break;
    }
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return false;
    // QTemporaryFile creates its file for the owner alone; the handle is needed, so this precedes
    // close().
    Platform::setModeBits(file.handle(), Platform::newFileMode());
    file.close();
    // Whatever took the name meanwhile, a link stays a link.
    if (Platform::nameState(path).kind == Platform::NameKind::Other
        || !Platform::renameReplacing(file.fileName(), path))
        return false;
    // Until here each early return lets the destructor delete the temporary file.
    file.setAutoRemove(false);
    return true;
}

} // namespace Songs
