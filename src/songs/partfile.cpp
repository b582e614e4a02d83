#include "songs/partfile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

namespace ModXmlHttp {

namespace {

// What the process's umask leaves of rw-rw-rw-, as any new file gets. Read
// from /proc rather than by setting the umask and back: the browser's threads
// create files of their own meanwhile.
mode_t newFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return 0666 & ~mode_t(mask);
        }
    }
    return 0644;
}

DiskRoom askDisk(int fd, const QString &folder)
{
    struct statvfs disk;
    const int asked
        = fd >= 0 ? fstatvfs(fd, &disk) : statvfs(QFile::encodeName(folder).constData(), &disk);
    if (asked != 0)
        return DiskRoom();
    DiskRoom room;
    room.size = qint64(disk.f_blocks) * qint64(disk.f_frsize);
    room.available = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    return room;
}

} // namespace

PartFile::PartFile(const QString &target, qint64 marginBytes, int marginPercent, RoomProbe probe)
    : m_target(target),
      m_marginBytes(marginBytes),
      m_marginPercent(marginPercent),
      m_probe(probe ? std::move(probe) : RoomProbe(askDisk))
{ }

PartFile::~PartFile() = default;

bool PartFile::isOpen() const
{
    return m_temp && m_temp->isOpen();
}

qint64 PartFile::size() const
{
    return isOpen() ? m_temp->size() : 0;
}

int PartFile::handle() const
{
    return isOpen() ? m_temp->handle() : -1;
}

bool PartFile::restart()
{
    m_checkedAt = -1;
    m_temp = std::make_unique<QTemporaryFile>(QFileInfo(m_target).absolutePath()
                                              + QStringLiteral("/.qingfeng-XXXXXX.part"));
    return m_temp->open();
}

bool PartFile::leavesMargin(qint64 stillToCome) const
{
    if (m_marginBytes <= 0 || m_marginPercent <= 0)
        return true;
    const DiskRoom room = m_probe(handle(), QFileInfo(m_target).absolutePath());
    // Some file systems (ramfs, some network ones) report no size at all.
    if (room.size <= 0)
        return true;
    const qint64 margin = std::min<qint64>(m_marginBytes, room.size / 100 * m_marginPercent);
    return room.available - std::max<qint64>(stillToCome, 0) >= margin;
}

PartFile::Write PartFile::write(const QByteArray &bytes, qint64 stillAnnounced)
{
    const qint64 at = size();
    if (m_checkedAt < 0 || at + bytes.size() - m_checkedAt > marginCheckBytes) {
        m_checkedAt = at;
        const qint64 coming
            = stillAnnounced >= 0 ? stillAnnounced : bytes.size() + marginCheckBytes;
        if (!leavesMargin(coming))
            return Write::DiskLow;
    }
    return m_temp->write(bytes) == bytes.size() ? Write::Done : Write::Failed;
}

bool PartFile::commit(const Origin &origin, const QDateTime &modified)
{
    if (!m_temp->flush())
        return false;
    struct stat old;
    const mode_t mode = ::stat(QFile::encodeName(m_target).constData(), &old) == 0
        ? (old.st_mode & 07777)
        : newFileMode();
    fchmod(m_temp->handle(), mode);
    const bool recorded = writeOrigin(m_temp->handle(), origin);
    setModificationTime(m_temp->handle(), modified);
    m_temp->close();
    // rename(2) replaces an existing file in one step; QFile::rename would refuse.
    if (std::rename(QFile::encodeName(m_temp->fileName()).constData(),
                    QFile::encodeName(m_target).constData())
        != 0)
        return false;
    m_temp->setAutoRemove(false);
    m_temp.reset();
    if (!recorded)
        recordInFolderIndex(m_target, origin);
    return true;
}

void PartFile::cancel()
{
    m_temp.reset();
}

} // namespace ModXmlHttp
