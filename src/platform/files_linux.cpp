/*
 * Answers the program's questions about files through Linux and POSIX calls, turning each failure
 * into an empty optional, false, -1 or a fallback value. Paths are encoded just before each call,
 * while functions taking a descriptor act on the open file whatever its name has become since.
 * Stamps, disk space and the plain-file test each have one shared helper, so asking by path and by
 * descriptor gives comparable results.
 */
#include "platform/files.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

// Far more than any value the program records.
constexpr int maxAttributeBytes = 64 * 1024;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Reads with a small buffer first and a large one only when the value is longer.
template <typename Get>
std::optional<QByteArray> readAttribute(Get get)
{
    // ERANGE means the buffer was too small for the value. The second try has the largest size
    // accepted, so a value above 64 KiB fails again and comes back as nothing.
    QByteArray value(4096, Qt::Uninitialized);
    ssize_t size = get(value.data(), size_t(value.size()));
    if (size < 0 && errno == ERANGE) {
        value.resize(maxAttributeBytes);
        size = get(value.data(), size_t(value.size()));
    }
    if (size < 0)
        return std::nullopt;
    // Cuts the buffer to the bytes really read; an attribute that exists but is empty yields an
    // empty array, not nullopt.
    value.resize(size);
    return value;
}

FileStamp stampOf(const struct stat &status)
{
    const auto ns = [](const timespec &time) {
        return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
    };
    FileStamp stamp;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    stamp.modifiedNs = ns(status.st_mtim);
    stamp.changedNs = ns(status.st_ctim);
    return stamp;
}

bool plainWithOneName(const struct stat &status)
{
    // A link count above 1 means the same file can be reached, and changed, under another name as
    // well.
    return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

std::optional<DiskSpace> spaceOf(const struct statvfs &disk)
{
    DiskSpace space;
    // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes make 4096000 bytes.
    space.size = qint64(disk.f_blocks) * qint64(disk.f_frsize);
    space.available = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    return space;
}

} // namespace

std::optional<QByteArray> attribute(const QString &path, const char *name)
{
    const QByteArray file = encoded(path);
    return readAttribute([&](char *buffer, size_t size) {
        return ::getxattr(file.constData(), name, buffer, size);
    });
}

bool setAttribute(int fd, const char *name, const QByteArray &value)
{
    return ::fsetxattr(fd, name, value.constData(), size_t(value.size()), 0) == 0;
}

bool keepsAttributes(const QString &path)
{
    // Size 0 asks only for the value's length, so nothing is written to this byte. A missing
    // attribute is an error too, but with another errno than ENOTSUP, and so still counts as kept.
    char none;
    return ::getxattr(encoded(path).constData(), "user.qingfeng.probe", &none, 0) >= 0
        || errno != ENOTSUP;
}

std::optional<DiskSpace> diskSpace(const QString &path)
{
    struct statvfs disk;
    if (::statvfs(encoded(path).constData(), &disk) != 0)
        return std::nullopt;
    return spaceOf(disk);
}

std::optional<DiskSpace> diskSpace(int fd)
{
    struct statvfs disk;
    if (::fstatvfs(fd, &disk) != 0)
        return std::nullopt;
    return spaceOf(disk);
}

std::optional<uint> modeBits(const QString &path)
{
    struct stat status;
    if (::stat(encoded(path).constData(), &status) != 0)
        return std::nullopt;
    return uint(status.st_mode & 07777);
}

bool setModeBits(int fd, uint mode)
{
    return ::fchmod(fd, mode_t(mode & 07777)) == 0;
}

uint newFileMode()
{
    const std::optional<uint> mask = fileCreationMask();
    // A mask of 022 leaves 0644, one of 077 leaves 0600.
    return mask ? 0666 & ~*mask : 0644;
}

std::optional<uint> fileCreationMask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (!line.startsWith("Umask:"))
            continue;
        bool ok = false;
        // The kernel writes the mask in octal after a tab, so "0022" must be read in base 8 to
        // give 18.
        const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok && mask <= 0777)
            return mask;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FileStamp> fileStamp(const QString &path)
{
    struct stat status;
    if (::stat(encoded(path).constData(), &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

std::optional<FileStamp> fileStamp(int fd)
{
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

NameState nameState(const QString &path)
{
    NameState state;
    struct stat status;
    // lstat looks at a link itself, so a link to a plain file ends up as Other below.
    if (path.isEmpty() || ::lstat(encoded(path).constData(), &status) != 0) {
        // A name that cannot be asked about is not one to write to.
        state.kind = errno == ENOENT ? NameKind::Missing : NameKind::Other;
        return state;
    }
    if (!plainWithOneName(status)) {
        state.kind = NameKind::Other;
        return state;
    }
    state.kind = NameKind::PlainFile;
    state.stamp = stampOf(status);
    return state;
}

int openPlainFile(const QString &path, OpenFor purpose)
{
    const int access = purpose == OpenFor::Reading ? O_RDONLY : O_WRONLY | O_APPEND;
    // O_NONBLOCK keeps the open from waiting on a fifo without a peer, and O_NOFOLLOW makes it
    // fail when the last component is a link.
    const int fd = ::open(encoded(path).constData(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    // The check is made on the descriptor, so it holds for the very file that was opened even if
    // the name is given to another meanwhile.
    if (::fstat(fd, &status) != 0 || !plainWithOneName(status)) {
        ::close(fd);
        return -1;
    }
    // Plain files never block; what follows reads and writes as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool syncData(int fd)
{
    return fd >= 0 && ::fdatasync(fd) == 0;
}

bool renameReplacing(const QString &from, const QString &to)
{
    // rename works only within one file system; across two it fails and this returns false.
    return std::rename(encoded(from).constData(), encoded(to).constData()) == 0;
}

bool nameInUse(const QString &path)
{
    struct stat status;
    return !path.isEmpty() && ::lstat(encoded(path).constData(), &status) == 0;
}

bool setModificationTime(int fd, qint64 msecsSinceEpoch)
{
    // A negative time would leave a negative remainder below, which is no valid nanosecond count.
    if (msecsSinceEpoch < 0)
        return false;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // 1500 ms become 1 second and 500000000 nanoseconds.
    times[1].tv_sec = time_t(msecsSinceEpoch / 1000);
    times[1].tv_nsec = long(msecsSinceEpoch % 1000) * 1000000;
    return ::futimens(fd, times) == 0;
}

} // namespace Platform
