/*
 * Writes tags into an MP3 through an open descriptor, and computes a mark of its audio that does
 * not depend on those tags. For tagging, writeSongTags() lets TagLib parse and save through
 * FileDescriptorStream, which remembers failed writes because TagLib's write calls return nothing.
 * setText() and setCover() touch only frames they have a value for. For the mark, both audioMark()
 * forms hand an open QFile to markOf(), which steps over leading and trailing tags by their own
 * length fields and hashes samples of what lies between.
 */
#include "songs/songtags.h"

#include <QCryptographicHash>
#include <QFile>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>

#include <algorithm>
#include <memory>

namespace Songs {

namespace {

TagLib::String tagText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return TagLib::String(std::string(utf8.constData(), size_t(utf8.size())), TagLib::String::UTF8);
}

void setText(TagLib::ID3v2::Tag *tag, const char *id, const QString &text)
{
    if (text.isEmpty())
        return;
    // Existing frames of this id go first, so that the tag ends up with one value and not the
    // served one beside ours.
    tag->removeFrames(id);
    auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(TagLib::ByteVector(id),
                                                                          TagLib::String::UTF8);
    frame->setText(tagText(text));
    tag->addFrame(frame.release());
}

void setCover(TagLib::ID3v2::Tag *tag, const QByteArray &cover)
{
    const QString mime = coverMimeType(cover);
    if (mime.isEmpty())
        return;
    // Only the front cover is ours; a served artist photo or back cover stays.
    const TagLib::ID3v2::FrameList pictures = tag->frameList("APIC");
    // pictures is a copy of the list, so removing frames from the tag does not disturb this loop.
    for (TagLib::ID3v2::Frame *frame : pictures) {
        auto *picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame *>(frame);
        if (picture && picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
            tag->removeFrame(picture);
    }
    auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    frame->setTextEncoding(TagLib::String::UTF8);
    frame->setMimeType(tagText(mime));
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(TagLib::ByteVector(cover.constData(), uint(cover.size())));
    tag->addFrame(frame.release());
}

// TagLib's view of the open part file. Qt's own unbuffered file, so every
// write that fails is seen here and not lost in a buffer that is flushed
// after the tag was reported saved.
class FileDescriptorStream : public TagLib::IOStream
{
public:
    explicit FileDescriptorStream(int fd)
    {
        m_open = m_file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered,
                             QFileDevice::DontCloseHandle);
    }

    bool failed() const { return m_failed; }

    TagLib::FileName name() const override { return ""; }

    TagLib::ByteVector readBlock(unsigned long length) override
    {
        const QByteArray bytes = m_file.read(qint64(length));
        return TagLib::ByteVector(bytes.constData(), uint(bytes.size()));
    }

    void writeBlock(const TagLib::ByteVector &data) override
    {
        // A short write counts as failed too, and the flag is never cleared, so one lost block
        // fails the whole save.
        if (m_file.write(data.data(), qint64(data.size())) != qint64(data.size()))
            m_failed = true;
    }

    void insert(const TagLib::ByteVector &data, unsigned long start, unsigned long replace) override
    {
        // The bytes behind the replaced range move first, or a longer block would overwrite them.
        // Replacing 100 bytes at 0 with 150 moves everything from 100 on by +50.
        shift(qint64(start) + qint64(replace), qint64(data.size()) - qint64(replace));
        seek(long(start), Beginning);
        writeBlock(data);
    }

    void removeBlock(unsigned long start, unsigned long length) override
    {
        shift(qint64(start) + qint64(length), -qint64(length));
    }

    bool readOnly() const override { return false; }
    bool isOpen() const override { return m_open; }

    void seek(long offset, Position p) override
    {
        // TagLib looks for tags at the end of files shorter than those tags;
        // as with a stdio stream, a seek before the start leaves the position.
        const qint64 base = p == Beginning ? 0 : p == Current ? m_file.pos() : m_file.size();
        if (base + offset >= 0)
            m_file.seek(base + offset);
    }

    long tell() const override { return long(m_file.pos()); }
    long length() override { return long(m_file.size()); }

    void truncate(long length) override
    {
        if (!m_file.resize(length))
            m_failed = true;
    }

private:
    // Moves the bytes from from to the end by delta, a chunk at a time, so a
    // tag that grows or shrinks costs no copy of the song in memory.
    void shift(qint64 from, qint64 delta)
    {
        constexpr qint64 chunk = 64 * 1024;
        const qint64 end = m_file.size();
        if (delta == 0 || from >= end) {
            // Nothing lies behind the range, but a shrink must still cut the file: removing 20
            // bytes at 90 from a file of 100 gives from 110, delta -20 and a new size of 90.
            if (delta < 0 && from >= end && !m_file.resize(std::max<qint64>(from + delta, 0)))
                m_failed = true;
            return;
        }
        if (delta > 0) {
            // Growing copies from the end backwards, so no chunk lands on bytes not yet read. With
            // from 10K and end 150K the chunks start at 86K, 22K and 10K, the last one 12K long.
            for (qint64 at = end; at > from && !m_failed;) {
                const qint64 n = std::min(chunk, at - from);
                at -= n;
                move(at, n, delta);
            }
        } else {
            // Shrinking copies forwards for the same reason, and the leftover tail is cut off only
            // after the last chunk has moved.
            for (qint64 at = from; at < end && !m_failed; at += chunk)
                move(at, std::min(chunk, end - at), delta);
            if (!m_failed && !m_file.resize(end + delta))
                m_failed = true;
        }
    }

    void move(qint64 at, qint64 count, qint64 delta)
    {
        if (!m_file.seek(at)) {
            m_failed = true;
            return;
        }
        const QByteArray bytes = m_file.read(count);
        if (bytes.size() != count || !m_file.seek(at + delta) || m_file.write(bytes) != count)
            m_failed = true;
    }

    QFile m_file;
    bool m_open = false;
    bool m_failed = false;
};

// Reads four bytes of seven bits each, highest first: 00 00 02 01 is 2 * 128 + 1 = 257. A set top
// bit is not allowed and gives quint32(-1), which no valid value reaches, as they stay below 2^28.
quint32 syncSafe(const QByteArray &bytes, int at)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(bytes.at(at + i));
        if (byte & 0x80)
            return quint32(-1);
        value = (value << 7) | byte;
    }
    return value;
}

quint32 littleEndian(const QByteArray &bytes, int at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

QByteArray readAt(QFile &file, qint64 at, qint64 count)
{
    if (at < 0 || !file.seek(at))
        return QByteArray();
    return file.read(count);
}

// The length of the ID3v2 tag at at, footer included; 0 when none starts there.
qint64 id3v2Length(QFile &file, qint64 at)
{
    const QByteArray head = readAt(file, at, 10);
    if (head.size() < 10 || !head.startsWith("ID3")
        || static_cast<unsigned char>(head.at(3)) == 0xff
        || static_cast<unsigned char>(head.at(4)) == 0xff)
        return 0;
    const quint32 size = syncSafe(head, 6);
    if (size == quint32(-1))
        return 0;
    const bool footer = head.at(5) & 0x10;
    // The stored size leaves out the ten-byte header and the equally long footer: 257 with a
    // footer is 277 bytes in all.
    return 10 + qint64(size) + (footer ? 10 : 0);
}

QByteArray markOf(QFile &file)
{
    const qint64 size = file.size();
    qint64 begin = 0;
    // Some files carry more than one tag in a row; all of them are tags.
    for (qint64 length; (length = id3v2Length(file, begin)) > 0 && begin + length <= size;)
        begin += length;
    // Trailing tags are peeled from the end inwards: the 128-byte ID3v1 tag is last, an APE tag
    // sits before it. Neither may reach back past begin.
    qint64 end = size;
    if (end - begin >= 128 && readAt(file, end - 128, 3) == "TAG")
        end -= 128;
    if (end - begin >= 32) {
        const QByteArray footer = readAt(file, end - 32, 32);
        if (footer.size() == 32 && footer.startsWith("APETAGEX")) {
            // The APE size field counts the items and the footer but not the optional header,
            // which the top flag bit announces: 1000 with that bit set means 1032 bytes.
            const qint64 length = qint64(littleEndian(footer, 12))
                + ((littleEndian(footer, 20) & 0x80000000u) ? 32 : 0);
            if (length >= 32 && end - length >= begin)
                end -= length;
        }
    }
    // The start and the end of the audio: enough to tell another version of a
    // song, without reading every byte of thousands of songs on a re-run.
    constexpr qint64 sample = 16 * 1024;
    const qint64 audio = end - begin;
    QCryptographicHash digest(QCryptographicHash::Sha1);
    const QByteArray head = readAt(file, begin, std::min(sample, audio));
    // The tail starts no earlier than the head ended, so short audio is not hashed twice: 20K
    // gives a 16K head and a 4K tail, 10K a head alone.
    const qint64 tailAt = std::max(begin + head.size(), end - sample);
    const QByteArray tail = readAt(file, tailAt, end - tailAt);
    if (head.size() + tail.size() != std::min(audio, head.size() + (end - tailAt)))
        return QByteArray();
    digest.addData(head);
    digest.addData(tail);
    return QByteArray::number(audio) + ':' + digest.result().toHex();
}

} // namespace

QString coverMimeType(const QByteArray &bytes)
{
    if (bytes.startsWith("\xff\xd8\xff"))
        return QStringLiteral("image/jpeg");
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("image/png");
    return QString();
}

bool writeSongTags(int fd, const SongTags &tags)
{
    FileDescriptorStream stream(fd);
    if (!stream.isOpen())
        return false;
    // The false skips reading bitrate and duration, which tagging does not need. stream is
    // declared before file because it has to outlive it.
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isOpen())
        return false;
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    setText(tag, "TIT2", tags.title);
    setText(tag, "TALB", tags.album);
    setText(tag, "TPE1", tags.artist);
    setCover(tag, tags.cover);
    // Only the ID3v2 tag is written: StripNone keeps the other tags and DoNotDuplicate stops
    // TagLib from copying values into ID3v1. failed() must be asked after save(), whose result
    // does not cover a lost write.
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                     TagLib::File::DoNotDuplicate)
        && !stream.failed();
}

QByteArray audioMark(int fd)
{
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return QByteArray();
    return markOf(file);
}

QByteArray audioMark(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return markOf(file);
}

} // namespace Songs
