#pragma once

#include "support/filesnapshot.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QtDebug>

// Small MP3 files for the tests of tags: frames of audio, a served tag, covers.
namespace Mp3Fixture {

// Debian's own, which python3-mutagen is installed for, whatever else is first on PATH.
inline const QString python = QStringLiteral("/usr/bin/python3");

// A few MPEG-1 layer III frames (128 kbit/s, 44.1 kHz), each filled with its
// own byte, so a shifted or changed frame shows.
inline QByteArray mpegFrames(int count, char fill = 0)
{
    QByteArray audio;
    for (int i = 0; i < count; ++i) {
        QByteArray frame(417, char(fill + i));
        frame[0] = char(0xff);
        frame[1] = char(0xfb);
        frame[2] = char(0x90);
        frame[3] = char(0x00);
        audio += frame;
    }
    return audio;
}

inline QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, 0);
    for (int i = 3; i >= 0; --i, value >>= 8)
        bytes[i] = char(value & 0xff);
    return bytes;
}

inline QByteArray syncSafe(quint32 value)
{
    QByteArray bytes(4, 0);
    for (int i = 3; i >= 0; --i, value >>= 7)
        bytes[i] = char(value & 0x7f);
    return bytes;
}

inline QByteArray frameV23(const char *id, const QByteArray &body)
{
    return QByteArray(id) + bigEndian(quint32(body.size())) + QByteArray(2, 0) + body;
}

// An ID3v2.3 tag as a server's file may carry one: genre, year, lyrics, a
// title of its own and an artist photo.
inline QByteArray servedTag()
{
    const QByteArray frames = frameV23("TIT2", QByteArray("\0Served title", 13))
        + frameV23("TCON", QByteArray("\0Folk", 5))
        + frameV23("TYER",
                   QByteArray("\0"
                              "1999",
                              5))
        + frameV23("USLT", QByteArray("\0eng\0la la la", 13))
        + frameV23("APIC",
                   QByteArray("\0image/png\0\x08\0", 12)
                       + QByteArray("\x89PNG\r\n\x1a\nartist", 14));
    return QByteArray("ID3\x03\x00\x00", 6) + syncSafe(quint32(frames.size() + 64)) + frames
        + QByteArray(64, 0);
}

inline QByteArray jpegCover()
{
    return QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + QByteArray(3000, 'j');
}

inline QByteArray pngCover()
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2000, 'p');
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

using TestFiles::readFile;

// The tag as mutagen, the tag library of many players and taggers, reads it.
inline QJsonObject readWithMutagen(const QString &path)
{
    static const char script[] = R"(
import json, sys
from mutagen.id3 import ID3
t = ID3(sys.argv[1])
out = {"version": t.version[1]}
for key in ("TIT2", "TALB", "TPE1", "TCON", "TDRC", "TYER"):
    if key in t:
        out[key] = str(t[key].text[0])
out["USLT"] = [str(f.text) for f in t.getall("USLT")]
out["APIC"] = [{"mime": f.mime, "type": int(f.type), "size": len(f.data)} for f in t.getall("APIC")]
print(json.dumps(out))
)";
    QProcess reader;
    reader.start(python, {QStringLiteral("-c"), QString::fromUtf8(script), path});
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0) {
        qWarning() << reader.readAllStandardError();
        return QJsonObject();
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

// The bytes after the file's leading ID3v2 tag, read from its header.
inline QByteArray afterTag(const QByteArray &file)
{
    if (!file.startsWith("ID3"))
        return file;
    quint32 size = 0;
    for (int i = 6; i < 10; ++i)
        size = (size << 7) | (quint8(file.at(i)) & 0x7f);
    return file.mid(10 + int(size));
}

} // namespace Mp3Fixture
