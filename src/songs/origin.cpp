#include "songs/origin.h"

#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>

namespace ModXmlHttp {

const QString folderIndexName = QStringLiteral(".qingfeng-origins");

namespace {

const char urlName[] = "user.xdg.origin.url";
const char etagName[] = "user.qingfeng.etag";
const char lastModifiedName[] = "user.qingfeng.last-modified";
const char lengthName[] = "user.qingfeng.length";
const char audioName[] = "user.qingfeng.audio";

// Far more than the index of any folder of songs; a bigger file is not ours.
constexpr qint64 maxIndexBytes = 64 * 1024 * 1024;

QByteArray attribute(const QString &path, const char *name)
{
    return Platform::attribute(path, name).value_or(QByteArray());
}

// The record as it may be used: none at all when it names no address or holds
// a validator no server should get back.
Origin usable(const Origin &origin)
{
    if (origin.url.isEmpty() || !usableValidator(origin.etag)
        || !usableValidator(origin.lastModified))
        return Origin();
    return origin;
}

// The record as it may be kept: what cannot be sent back is left out, so the
// address (and with it the song's name) is still recorded.
Origin storable(Origin origin)
{
    if (!usableValidator(origin.etag))
        origin.etag.clear();
    if (!usableValidator(origin.lastModified))
        origin.lastModified.clear();
    return origin;
}

qint64 parsedLength(const QByteArray &text)
{
    bool ok = false;
    const qint64 length = text.toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// The record in the file's extended attributes; the address is empty when it
// holds none (or the file system keeps none).
Origin attributeRecord(const QString &path)
{
    Origin origin;
    origin.url = QString::fromUtf8(attribute(path, urlName));
    if (origin.url.isEmpty())
        return Origin();
    origin.etag = attribute(path, etagName);
    origin.lastModified = attribute(path, lastModifiedName);
    origin.length = parsedLength(attribute(path, lengthName));
    origin.audio = attribute(path, audioName);
    return origin;
}

QString indexPath(const QString &folder)
{
    return folder + QLatin1Char('/') + folderIndexName;
}

// The usable entries of the folder's index by file name; none when the index
// is missing, unreadable or damaged.
QHash<QString, Origin> parseIndex(const QString &folder)
{
    QHash<QString, Origin> entries;
    QFile file(indexPath(folder));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxIndexBytes)
        return entries;
    const QByteArray text = file.read(maxIndexBytes + 1);
    if (text.size() > maxIndexBytes)
        return entries;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return entries;
    const QJsonValue files = document.object().value(QLatin1String("files"));
    if (!files.isObject())
        return entries;
    const QJsonObject all = files.toObject();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (!it.value().isObject() || it.key().isEmpty())
            continue;
        const QJsonObject entry = it.value().toObject();
        Origin origin;
        origin.url = entry.value(QLatin1String("url")).toString();
        // Validators are bytes as the server sent them, kept one byte a character.
        origin.etag = entry.value(QLatin1String("etag")).toString().toLatin1();
        origin.lastModified = entry.value(QLatin1String("lastModified")).toString().toLatin1();
        const double length = entry.value(QLatin1String("length")).toDouble(-1);
        origin.length = length >= 0 && length < 9e15 ? qint64(length) : -1;
        origin.audio = entry.value(QLatin1String("audio")).toString().toLatin1();
        origin = usable(origin);
        if (!origin.isEmpty())
            entries.insert(it.key(), origin);
    }
    return entries;
}

// Which file the index is, as far as the program can tell without reading it:
// a new one (written under another name and renamed) or one written in place
// has another stamp; nothing when there is no index.
using IndexStamp = std::optional<Platform::FileStamp>;

struct CachedIndex
{
    Platform::FileStamp stamp;
    QHash<QString, Origin> entries;
};

// The indexes last read or written, by folder: each song of a pass asks for
// its record, and a folder of thousands of songs is not to be parsed for each.
// Only the window's thread gets here; the lock is for any other caller.
QMutex indexLock;
QHash<QString, CachedIndex> indexCache;
// Folders one run of the program may pass through; past that it starts over.
constexpr int maxCachedIndexes = 64;

void remember(const QString &folder, const IndexStamp &stamp, const QHash<QString, Origin> &entries)
{
    const QMutexLocker locker(&indexLock);
    if (!stamp) {
        indexCache.remove(folder);
        return;
    }
    if (indexCache.size() >= maxCachedIndexes && !indexCache.contains(folder))
        indexCache.clear();
    indexCache.insert(folder, CachedIndex{*stamp, entries});
}

QHash<QString, Origin> readIndex(const QString &folder)
{
    const IndexStamp stamp = Platform::fileStamp(indexPath(folder));
    if (!stamp) {
        remember(folder, stamp, {});
        return {};
    }
    {
        const QMutexLocker locker(&indexLock);
        const auto cached = indexCache.constFind(folder);
        if (cached != indexCache.constEnd() && cached->stamp == *stamp)
            return cached->entries;
    }
    // Stamped before it is read: a file replaced meanwhile is read again next time.
    const QHash<QString, Origin> entries = parseIndex(folder);
    remember(folder, stamp, entries);
    return entries;
}

bool writeIndex(const QString &folder, const QHash<QString, Origin> &entries)
{
    QJsonObject files;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        QJsonObject entry{{QLatin1String("url"), it.value().url}};
        if (!it.value().etag.isEmpty())
            entry.insert(QLatin1String("etag"), QString::fromLatin1(it.value().etag));
        if (!it.value().lastModified.isEmpty())
            entry.insert(QLatin1String("lastModified"),
                         QString::fromLatin1(it.value().lastModified));
        if (it.value().length >= 0)
            entry.insert(QLatin1String("length"), double(it.value().length));
        if (!it.value().audio.isEmpty())
            entry.insert(QLatin1String("audio"), QString::fromLatin1(it.value().audio));
        files.insert(it.key(), entry);
    }
    QSaveFile file(indexPath(folder));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text
        = QJsonDocument(QJsonObject{{QLatin1String("version"), 1}, {QLatin1String("files"), files}})
              .toJson(QJsonDocument::Compact);
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    remember(folder, Platform::fileStamp(indexPath(folder)), entries);
    return true;
}

} // namespace

bool usableValidator(const QByteArray &value)
{
    if (value.size() > 1024)
        return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

Origin readOrigin(const QString &path)
{
    const QFileInfo file(path);
    const Origin recorded = attributeRecord(path);
    if (!recorded.isEmpty())
        return usable(recorded);
    if (!file.exists() || file.fileName().isEmpty())
        return Origin();
    return readIndex(file.absolutePath()).value(file.fileName());
}

QHash<QString, Origin> readFolderOrigins(const QString &folder)
{
    QHash<QString, Origin> records;
    const QStringList names = QDir(folder).entryList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QHash<QString, Origin> index;
    bool indexRead = false;
    for (const QString &name : names) {
        if (name == folderIndexName)
            continue;
        Origin origin = attributeRecord(folder + QLatin1Char('/') + name);
        if (!origin.isEmpty()) {
            origin = usable(origin);
        } else {
            if (!indexRead) {
                index = readIndex(folder);
                indexRead = true;
            }
            origin = index.value(name);
        }
        if (!origin.isEmpty())
            records.insert(name, origin);
    }
    return records;
}

bool writeOrigin(int fd, const Origin &given)
{
    const Origin origin = storable(given);
    if (fd < 0 || origin.url.isEmpty())
        return false;
    // The address goes last: a record without it counts as no record, so a
    // half-written one is never taken for a whole one.
    if (!origin.etag.isEmpty() && !Platform::setAttribute(fd, etagName, origin.etag))
        return false;
    if (!origin.lastModified.isEmpty()
        && !Platform::setAttribute(fd, lastModifiedName, origin.lastModified))
        return false;
    if (origin.length >= 0
        && !Platform::setAttribute(fd, lengthName, QByteArray::number(origin.length)))
        return false;
    if (!origin.audio.isEmpty() && !Platform::setAttribute(fd, audioName, origin.audio))
        return false;
    return Platform::setAttribute(fd, urlName, origin.url.toUtf8());
}

void recordInFolderIndex(const QString &path, const Origin &given)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    const QString name = file.fileName();
    if (name.isEmpty() || name == folderIndexName)
        return;
    QHash<QString, Origin> entries = readIndex(folder);
    for (auto it = entries.begin(); it != entries.end();) {
        if (Platform::nameInUse(folder + QLatin1Char('/') + it.key()))
            ++it;
        else
            it = entries.erase(it);
    }
    const Origin origin = storable(given);
    if (origin.isEmpty())
        entries.remove(name);
    else
        entries.insert(name, origin);
    if (entries.isEmpty()) {
        if (Platform::nameInUse(indexPath(folder)))
            QFile::remove(indexPath(folder));
        remember(folder, std::nullopt, {});
        return;
    }
    writeIndex(folder, entries);
}

void setModificationTime(int fd, const QDateTime &time)
{
    if (fd < 0 || !time.isValid())
        return;
    Platform::setModificationTime(fd, time.toMSecsSinceEpoch());
}

} // namespace ModXmlHttp
