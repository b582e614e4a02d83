#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace ModXmlHttp {

// Where a saved song came from, kept with the file in extended attributes
// (user.xdg.origin.url, as browsers record it on Linux, and user.qingfeng.*),
// so a later pass can tell its own earlier file from anyone else's and ask the
// server only for what changed.
struct Origin
{
    QString url; // the song address the file was saved from
    QByteArray etag; // the answer's ETag as sent, quotes included
    QByteArray lastModified; // the answer's Last-Modified as sent
    qint64 length = -1; // the file's size when it was saved

    bool isEmpty() const { return url.isEmpty(); }
};

// The record kept with the file at path; empty when there is none, the file
// is missing, or its file system keeps no extended attributes.
Origin readOrigin(const QString &path);

// Records origin with the open file fd. Returns false when nothing could be
// recorded (the file system keeps no extended attributes): the file is then
// saved as it always was, with no record.
bool writeOrigin(int fd, const Origin &origin);

// Sets the open file's modification time to time (a server's Last-Modified);
// does nothing for an invalid time.
void setModificationTime(int fd, const QDateTime &time);

// Records origin for path where the file system keeps no extended attributes.
void recordInFolderIndex(const QString &path, const Origin &origin);

// True when value may be kept and sent as a validator: no control character
// (CR, LF, NUL, ...) and at most 1024 bytes, so it is data, never a header.
bool usableValidator(const QByteArray &value);

} // namespace ModXmlHttp
