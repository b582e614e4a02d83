#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// What the program asks of the operating system about files beyond what Qt
// offers. Paths are Qt's (encoded as QFile::encodeName does); a descriptor is
// an open file's QFile::handle(). Failures come back as values, never thrown.
namespace Platform {

// Extended attributes ("user.*" names on Linux): read by the file's name, written
// through the open file that is about to get it. A value read is at most 64 KiB;
// nothing comes back when the attribute is missing or cannot be read.
std::optional<QByteArray> attribute(const QString &path, const char *name);
bool setAttribute(int fd, const char *name, const QByteArray &value);

// False when the file system that holds path keeps no user extended
// attributes at all (FAT, ramfs, ...); true when it may, or cannot be asked.
bool keepsAttributes(const QString &path);

struct DiskSpace
{
    qint64 size = 0; // the whole file system; 0 where it reports none (ramfs)
    qint64 available = 0; // what an unprivileged user may still write
};

// The file system that holds path or the open file fd; nothing when it cannot be asked.
std::optional<DiskSpace> diskSpace(const QString &path);
std::optional<DiskSpace> diskSpace(int fd);

// Permission bits (07777) of what path names, links followed.
std::optional<uint> modeBits(const QString &path);
bool setModeBits(int fd, uint mode);

// The process's file-creation mask, read without setting it: setting it and
// back would race with other threads (the browser's) making files meanwhile.
std::optional<uint> fileCreationMask();
// What that mask leaves of rw-rw-rw-, as any new file gets (rw-r--r-- when it
// cannot be read).
uint newFileMode();

// What tells one state of a file from another without reading it: a file
// rewritten or replaced under the same name gets another stamp.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0; // nanoseconds since the epoch
    qint64 changedNs = 0; // of the last change to the file or its attributes

    bool operator==(const FileStamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of what path names, links followed; nothing when there is nothing.
std::optional<FileStamp> fileStamp(const QString &path);

// What a name is, its last component never followed.
enum class NameKind {
    Missing, // nothing has this name
    PlainFile, // a regular file, this its only name
    Other, // a link, a folder, a fifo, a device, a socket, or a file with other names
};
struct NameState
{
    NameKind kind = NameKind::Missing;
    FileStamp stamp; // of a plain file
};
NameState nameState(const QString &path);

// Opens what path names for reading or for appending only when it is a plain
// file with no other name, never through a link and never blocking on a
// fifo; -1 otherwise. Nothing is created. The descriptor is the caller's to
// close (a QFile opened on it with AutoCloseHandle does).
enum class OpenFor { Reading, Appending };
int openPlainFile(const QString &path, OpenFor purpose);

// The stamp of the open file fd.
std::optional<FileStamp> fileStamp(int fd);

// Waits until the open file's data is on the disk.
bool syncData(int fd);

// Renames from to to in one step, replacing a file already there.
bool renameReplacing(const QString &from, const QString &to);

// True when anything has this name, a link to nothing included.
bool nameInUse(const QString &path);

// Sets the modification time of the open file fd; its access time stays.
bool setModificationTime(int fd, qint64 msecsSinceEpoch);

} // namespace Platform
