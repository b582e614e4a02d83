#include "songs/partfile.h"

#include "platform/files.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <optional>

namespace Songs {

namespace {

// Less free room than this beside a failed write: the disk is full.
constexpr qint64 minimumRoomBytes = 64 * 1024;

DiskRoom askDisk(int fd, const QString &folder)
{
    const std::optional<Platform::DiskSpace> space
        = fd >= 0 ? Platform::diskSpace(fd) : Platform::diskSpace(folder);
    DiskRoom room;
    if (space) {
        room.size = space->size;
        room.available = space->available;
    }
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
    m_written = 0;
    m_checkedAt = -1;
    m_outOfRoom = false;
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
    const bool leaves = room.available - std::max<qint64>(stillToCome, 0) >= margin;
    m_outOfRoom = !leaves;
    return leaves;
}

PartFile::Write PartFile::write(const QByteArray &bytes, qint64 stillAnnounced)
{
    // Counted here: asking the file its size would write out its buffer and
    // ask the system each time.
    const qint64 at = m_written;
    if (m_checkedAt < 0 || at + bytes.size() - m_checkedAt > marginCheckBytes) {
        m_checkedAt = at;
        const qint64 coming
            = stillAnnounced >= 0 ? stillAnnounced : bytes.size() + marginCheckBytes;
        if (!leavesMargin(coming))
            return Write::DiskLow;
    }
    if (m_temp->write(bytes) == bytes.size()) {
        m_written += bytes.size();
        return Write::Done;
    }
    noteFailure(bytes.size());
    return Write::Failed;
}

void PartFile::noteFailure(qint64 wanted)
{
    // Qt does not always tell a full disk (ENOSPC) from other write errors:
    // the disk is asked whether what was to be written still fits.
    if (m_temp && m_temp->error() == QFileDevice::ResourceError) {
        m_outOfRoom = true;
        return;
    }
    const DiskRoom room = m_probe(handle(), QFileInfo(m_target).absolutePath());
    m_outOfRoom = room.size > 0 && room.available >= 0
        && room.available < std::max<qint64>(wanted, 0) + minimumRoomBytes;
}

bool PartFile::flush()
{
    return isOpen() && m_temp->flush();
}

bool PartFile::commit(const Origin &origin, const QDateTime &modified)
{
    if (!m_temp->flush()) {
        noteFailure(0);
        return false;
    }
    // A replaced song keeps its mode; a new one gets what the umask allows.
    const std::optional<uint> oldMode = Platform::modeBits(m_target);
    Platform::setModeBits(m_temp->handle(), oldMode ? *oldMode : Platform::newFileMode());
    const bool recorded = writeOrigin(m_temp->handle(), origin);
    setModificationTime(m_temp->handle(), modified);
    m_temp->close();
    if (!Platform::renameReplacing(m_temp->fileName(), m_target))
        return false;
    m_temp->setAutoRemove(false);
    m_temp.reset();
    if (!recorded)
        recordInFolderIndex(m_target, origin);
    return true;
}

void PartFile::cancel()
{
    m_written = 0;
    m_temp.reset();
}

} // namespace Songs
