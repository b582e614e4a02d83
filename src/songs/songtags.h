#pragma once

#include <QByteArray>
#include <QString>

namespace Songs {

// What a saved song's tag says of it, from the playlist: an empty text
// leaves that frame as the served file has it, an empty cover leaves its
// pictures.
struct SongTags
{
    QString title;
    QString album;
    QString artist;
    QByteArray cover; // JPEG or PNG bytes
};

// "image/jpeg" or "image/png" when bytes begin as such an image does, else
// the empty text: a cover is told by its bytes, never by what its server says.
QString coverMimeType(const QByteArray &bytes);

// Writes tags into the ID3v2 tag (v2.4, UTF-8 text) at the head of the MP3
// file open as fd, which must be flushed and stays open. Frames tags does
// not set are kept; the bytes after the tag stay as they were. False when
// the tag could not be written (the file may then be half rewritten).
bool writeSongTags(int fd, const SongTags &tags);

// What identifies the audio of an MP3 file apart from its tags: the length of
// the bytes between a leading ID3v2 tag and trailing ID3v1/APE tags, and a
// digest of their start and end, as text. A tag editor that rewrites, grows or
// shrinks the tags leaves it as it was. Empty when the file cannot be read.
QByteArray audioMark(int fd);
QByteArray audioMark(const QString &path);

} // namespace Songs
