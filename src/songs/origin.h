#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QString>

#include <memory>

namespace Songs {

// Where a saved song came from, kept with the file in extended attributes
// (user.xdg.origin.url, as browsers record it on Linux, and user.qingfeng.*),
// so a later pass can tell its own earlier file from anyone else's and ask the
// server only for what changed. Where the file system keeps no extended
// attributes (FAT, exFAT, ramfs, ...), the same records live in one hidden
// index file per folder, folderIndexName.
struct Origin
{
    QString url; // the song address the file was saved from
    QByteArray etag; // the answer's ETag as sent, quotes included
    QByteArray lastModified; // the answer's Last-Modified as sent
    qint64 length = -1; // the file's size when it was saved
    // The audio's own mark (audioMark): the file is still the one saved when
    // only its tags were edited since.
    QByteArray audio;

    bool isEmpty() const { return url.isEmpty(); }
};

// A song's address without its query and fragment. Services that sign their
// media addresses give a song another token in every playlist answer, so an
// address is its song's where it differs from the recorded one only there.
QString songPlace(const QString &address);
bool sameSong(const QString &recorded, const QString &address);

// The name of a folder's index of records, for file systems without
// extended attributes.
extern const QString folderIndexName;

// True when value may be sent back to a server as a validator: at most 1024
// bytes and no control character (a byte under 0x20, or 0x7f). An empty
// value (no validator) is usable.
bool usableValidator(const QByteArray &value);

// The record of the file at path: its extended attributes first, else its
// entry in the folder's index. Empty when there is none, the file is
// missing, or the record is unusable (no address, or a validator that
// usableValidator refuses).
Origin readOrigin(const QString &path);

// The usable records of every file in folder, by file name, reading the
// folder's index at most once. A file whose extended attributes hold no
// record falls back to its index entry, as readOrigin does. Records of files
// that are gone leave the index.
QHash<QString, Origin> readFolderOrigins(const QString &folder);

// What readFolderOrigins does, in steps a caller can spread over event-loop
// turns: a folder of hundreds of thousands of files with an index of tens of
// megabytes takes seconds to read, and nothing else (a signal, a stop) would
// be heard meanwhile. The records come out the same however the work is cut.
class FolderOriginsRead
{
public:
    explicit FolderOriginsRead(const QString &folder);
    ~FolderOriginsRead();
    FolderOriginsRead(const FolderOriginsRead &) = delete;
    FolderOriginsRead &operator=(const FolderOriginsRead &) = delete;

    // Works on until the deadline has passed (at least one unit of work: a
    // directory entry, an index line, a read of the index) or everything is
    // read; true once it is.
    bool step(QDeadlineTimer deadline);
    bool isDone() const;
    // The records, once done.
    QHash<QString, Origin> takeRecords();

private:
    struct State;
    std::unique_ptr<State> d;
};

// Records origin with the open file fd. Returns false when nothing could be
// recorded (the file system keeps no extended attributes): the caller may
// then keep it in the folder's index with recordInFolderIndex. A validator
// that usableValidator refuses is left out of the record.
bool writeOrigin(int fd, const Origin &origin);

// Keeps origin as the record of the file at path in its folder's index,
// written whole under a temporary name and renamed into place. Entries of
// files that are gone are dropped; an empty origin removes the file's
// entry. A validator that usableValidator refuses is left out. Failures are
// silent: the song then simply has no record.
void recordInFolderIndex(const QString &path, const Origin &origin);

// Keeps origin as the record of the file at path, with the file where it
// carries one, else in its folder's index: a file that is the song still
// though the server now names it by another address.
void rerecordOrigin(const QString &path, const Origin &origin);

// Sets the open file's modification time to time (a server's Last-Modified);
// does nothing for an invalid time.
void setModificationTime(int fd, const QDateTime &time);

} // namespace Songs
