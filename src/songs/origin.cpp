#include "songs/origin.h"

#include "platform/files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QTemporaryFile>

#include <algorithm>
#include <optional>
#include <utility>

namespace Songs {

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

// The index is a journal: a first line naming the format, then one line per
// record kept, each ending in a checksum of its own, later lines standing over
// earlier ones of the same file name; a line with no address takes a file's
// record away. A song costs one line appended and synced, so a crash tears at
// most the last line, which then fails its checksum and counts as nothing.
// Now and then the journal is written anew with only the live records.
const QByteArray journalHeader = QByteArrayLiteral("qingfeng-origins 2\n");

// Lines kept beyond the live records before the journal is written anew: at
// least this many, and at least as many as there are live records, so the
// rewrites cost each song a constant share.
constexpr qint64 minSpareLines = 1024;

QByteArray escaped(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (const char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<QByteArray> unescaped(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == field.size())
            return std::nullopt;
        switch (field.at(i)) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

QByteArray checksum(QByteArrayView body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex().left(16);
}

// One line of the journal: the file's record, or its removal when origin is empty.
QByteArray journalLine(const QString &name, const Origin &origin)
{
    QByteArray body = escaped(name.toUtf8());
    body += '\t';
    body += escaped(origin.url.toUtf8());
    body += '\t';
    body += escaped(origin.etag);
    body += '\t';
    body += escaped(origin.lastModified);
    body += '\t';
    if (!origin.isEmpty() && origin.length >= 0)
        body += QByteArray::number(origin.length);
    body += '\t';
    body += escaped(origin.audio);
    return body + '\t' + checksum(body) + '\n';
}

// Applies one whole line (its line end taken off) to entries; false when the
// line is not one the journal would write (torn, damaged).
bool applyLine(QByteArrayView line, QHash<QString, Origin> &entries)
{
    const qsizetype sumAt = line.lastIndexOf('\t');
    if (sumAt < 0 || checksum(line.first(sumAt)) != line.sliced(sumAt + 1))
        return false;
    const QByteArrayView body = line.first(sumAt);
    // name, address, ETag, Last-Modified, length and the audio's mark
    constexpr int fieldCount = 6;
    std::optional<QByteArray> fields[fieldCount];
    qsizetype from = 0;
    for (int i = 0; i < fieldCount; ++i) {
        const bool last = i == fieldCount - 1;
        const qsizetype tab = last ? body.size() : body.indexOf('\t', from);
        if (tab < 0 || (last && body.sliced(from).contains('\t')))
            return false;
        fields[i] = unescaped(body.sliced(from, tab - from));
        if (!fields[i])
            return false;
        from = tab + 1;
    }
    const QString name = QString::fromUtf8(*fields[0]);
    if (name.isEmpty())
        return false;
    Origin origin;
    origin.url = QString::fromUtf8(*fields[1]);
    if (origin.url.isEmpty()) {
        entries.remove(name);
        return true;
    }
    origin.etag = *fields[2];
    origin.lastModified = *fields[3];
    origin.length = fields[4]->isEmpty() ? -1 : parsedLength(*fields[4]);
    origin.audio = *fields[5];
    origin = usable(origin);
    if (origin.isEmpty())
        entries.remove(name);
    else
        entries.insert(name, origin);
    return true;
}

// The index as one JSON document, as earlier versions of the program wrote it.
QHash<QString, Origin> parseWholeIndex(const QByteArray &text)
{
    QHash<QString, Origin> entries;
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

// What the program knows of one folder's index.
struct CachedIndex
{
    Platform::NameKind kind = Platform::NameKind::Missing;
    Platform::FileStamp stamp; // of the file as last read or written
    QHash<QString, Origin> entries;
    bool journal = false; // in the journal's form, so a record may be appended
    qint64 lines = 0; // record lines in the file, whole or not
    bool endsInLineEnd = true; // a line appended starts a line of its own
};

// Reads the index of a plain file a unit at a time (the opening, a chunk of
// the file, a line), so a big one can be read between other work; an index
// that is not in the journal's form (an earlier version's, a damaged one)
// gives what can be read of it and is written anew at the next record.
class IndexRead
{
public:
    explicit IndexRead(const QString &folder) : m_path(indexPath(folder)) { }

    // One unit of work; true once the index is read.
    bool step()
    {
        switch (m_stage) {
        case Stage::Open:
            open();
            break;
        case Stage::Read:
            read();
            break;
        case Stage::Lines:
            line();
            break;
        case Stage::Done:
            break;
        }
        return m_stage == Stage::Done;
    }

    CachedIndex &index() { return m_index; }

private:
    enum class Stage { Open, Read, Lines, Done };
    // What one read takes: a few milliseconds of copying.
    static constexpr qint64 chunkBytes = 4 * 1024 * 1024;

    void open()
    {
        const int fd = Platform::openPlainFile(m_path, Platform::OpenFor::Reading);
        if (fd < 0 || !m_file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            m_index.kind = Platform::nameState(m_path).kind;
            return end();
        }
        // Stamped before it is read: a file changed meanwhile is read again next time.
        const std::optional<Platform::FileStamp> stamp = Platform::fileStamp(fd);
        if (!stamp) {
            m_index.kind = Platform::NameKind::Other;
            return end();
        }
        m_index.stamp = *stamp;
        // Far past what the program writes: not an index of ours, and never replaced.
        if (stamp->size > maxIndexBytes) {
            m_index.kind = Platform::NameKind::Other;
            return end();
        }
        m_text.reserve(qsizetype(stamp->size));
        m_stage = Stage::Read;
    }

    void read()
    {
        const QByteArray chunk
            = m_file.read(std::min(chunkBytes, maxIndexBytes + 1 - m_text.size()));
        m_text += chunk;
        if (m_text.size() > maxIndexBytes) {
            m_index.kind = Platform::NameKind::Other;
            return end();
        }
        if (!chunk.isEmpty())
            return;
        m_file.close();
        m_index.kind = Platform::NameKind::PlainFile;
        if (!m_text.startsWith(journalHeader)) {
            if (m_text.trimmed().startsWith('{'))
                m_index.entries = parseWholeIndex(m_text);
            return end();
        }
        m_index.journal = true;
        m_at = journalHeader.size();
        m_stage = Stage::Lines;
    }

    void line()
    {
        if (m_at >= m_text.size())
            return end();
        const qsizetype lineEnd = m_text.indexOf('\n', m_at);
        ++m_index.lines;
        if (lineEnd < 0) {
            // Torn by a crash: nothing, and the next line starts after it.
            m_index.endsInLineEnd = false;
            return end();
        }
        applyLine(QByteArrayView(m_text).sliced(m_at, lineEnd - m_at), m_index.entries);
        m_at = lineEnd + 1;
    }

    void end()
    {
        m_file.close();
        m_text = QByteArray();
        m_stage = Stage::Done;
    }

    const QString m_path;
    Stage m_stage = Stage::Open;
    CachedIndex m_index;
    QFile m_file;
    QByteArray m_text;
    qsizetype m_at = 0;
};

// The index of a plain file, read in one go.
CachedIndex parseIndex(const QString &folder)
{
    IndexRead read(folder);
    while (!read.step()) { }
    return std::move(read.index());
}

// The indexes last read or written, by folder: each song of a pass asks for
// its record, and a folder of thousands of songs is not to be read for each.
// Only the window's thread gets here; the lock is for any other caller.
QMutex indexLock;
QHash<QString, CachedIndex> indexCache;
// Folders one run of the program may pass through; past that it starts over.
constexpr int maxCachedIndexes = 64;

// The folder's index as it is now, read again only when it changed; under indexLock.
CachedIndex &currentIndex(const QString &folder)
{
    const Platform::NameState state = Platform::nameState(indexPath(folder));
    auto cached = indexCache.find(folder);
    if (cached != indexCache.end() && cached->kind == state.kind
        && (state.kind != Platform::NameKind::PlainFile || cached->stamp == state.stamp))
        return cached.value();
    if (indexCache.size() >= maxCachedIndexes && cached == indexCache.end())
        indexCache.clear();
    CachedIndex fresh;
    fresh.kind = state.kind;
    if (state.kind == Platform::NameKind::PlainFile)
        fresh = parseIndex(folder);
    return indexCache[folder] = std::move(fresh);
}

// Writes the live records as a new journal under a temporary name and renames it over the index,
// which must still be a plain file or nothing; under indexLock.
// text, when given, is the journal of index.entries made beforehand.
bool rewriteIndex(const QString &folder, CachedIndex &index, const QByteArray *made = nullptr)
{
    const QString path = indexPath(folder);
    if (index.entries.isEmpty()) {
        if (Platform::nameState(path).kind == Platform::NameKind::PlainFile)
            QFile::remove(path);
        index = CachedIndex();
        return true;
    }
    QByteArray text;
    if (made) {
        text = *made;
    } else {
        text = journalHeader;
        for (auto it = index.entries.constBegin(); it != index.entries.constEnd(); ++it)
            text += journalLine(it.key(), it.value());
    }
    if (text.size() > maxIndexBytes)
        return false;
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return false;
    Platform::setModeBits(file.handle(), Platform::newFileMode());
    if (file.write(text) != text.size() || !file.flush() || !Platform::syncData(file.handle()))
        return false;
    file.close();
    // A link or anything odd put there meanwhile stays as it is.
    if (Platform::nameState(path).kind == Platform::NameKind::Other)
        return false;
    if (!Platform::renameReplacing(file.fileName(), path))
        return false;
    file.setAutoRemove(false);
    const Platform::NameState written = Platform::nameState(path);
    index.kind = written.kind;
    index.stamp = written.stamp;
    index.journal = true;
    index.lines = index.entries.size();
    index.endsInLineEnd = true;
    return true;
}

// Appends lines to the journal the cache knows and syncs them; false when the
// file is no longer the one the cache knows. Under indexLock.
bool appendToIndex(const QString &folder, CachedIndex &index, const QByteArray &lines, int count)
{
    QFile file;
    const int fd = Platform::openPlainFile(indexPath(folder), Platform::OpenFor::Appending);
    if (fd < 0
        || !file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle))
        return false;
    if (Platform::fileStamp(fd) != std::optional<Platform::FileStamp>(index.stamp))
        return false;
    const QByteArray text = index.endsInLineEnd ? lines : '\n' + lines;
    const bool written = file.write(text) == text.size() && file.flush();
    Platform::syncData(fd);
    const std::optional<Platform::FileStamp> stamp = Platform::fileStamp(fd);
    // The caller reads the file again, whatever part of the lines it holds.
    if (!written || !stamp)
        return false;
    index.stamp = *stamp;
    index.lines += count;
    index.endsInLineEnd = true;
    return true;
}

// Applies one change to entries; false when it changes nothing.
bool applyChange(QHash<QString, Origin> &entries, const QString &name, const Origin &given,
                 Origin &stored)
{
    stored = storable(given);
    const auto found = entries.constFind(name);
    if (stored.isEmpty()) {
        if (found == entries.constEnd())
            return false;
        entries.remove(name);
        return true;
    }
    if (found != entries.constEnd() && found->url == stored.url && found->etag == stored.etag
        && found->lastModified == stored.lastModified && found->length == stored.length)
        return false;
    entries.insert(name, stored);
    return true;
}

// The journal is written anew rather than appended to.
bool rewriteDue(const CachedIndex &index, int count)
{
    const qint64 spare = index.lines + count - index.entries.size();
    return !index.journal || index.entries.isEmpty()
        || spare > std::max<qint64>(minSpareLines, index.entries.size());
}

// Writes what index (its entries changed already) is to hold: lines appended
// (count of them), or, when due, the journal written anew (from text when made
// beforehand). Under indexLock.
void writeChange(const QString &folder, CachedIndex &index,
                 const QList<std::pair<QString, Origin>> &changes, int count, bool due,
                 const QByteArray &lines, const QByteArray *text)
{
    if (due || !appendToIndex(folder, index, lines, count)) {
        // Read again: what another run wrote meanwhile is kept as well.
        if (!due) {
            text = nullptr;
            index = parseIndex(folder);
            if (index.kind == Platform::NameKind::Other)
                return;
            Origin stored;
            for (const auto &[name, given] : changes)
                applyChange(index.entries, name, given, stored);
        }
        if (!rewriteIndex(folder, index, text))
            indexCache.remove(folder);
    }
}

// Records each origin (an empty one: none) for its file name in the folder's
// index, which must be a plain file of the folder or nothing.
void changeIndex(const QString &folder, const QList<std::pair<QString, Origin>> &changes)
{
    const QMutexLocker locker(&indexLock);
    CachedIndex &index = currentIndex(folder);
    if (index.kind == Platform::NameKind::Other)
        return;
    QList<std::pair<QString, Origin>> changed;
    for (const auto &[name, given] : changes) {
        Origin stored;
        if (applyChange(index.entries, name, given, stored))
            changed.append({name, stored});
    }
    if (changed.isEmpty())
        return;
    const int count = int(changed.size());
    bool due = rewriteDue(index, count);
    // Lines are made only for a journal that takes them.
    QByteArray lines;
    if (!due) {
        for (const auto &[name, origin] : std::as_const(changed))
            lines += journalLine(name, origin);
        due = index.stamp.size + lines.size() + 1 > maxIndexBytes;
    }
    writeChange(folder, index, changes, count, due, lines, nullptr);
}

// What changeIndex does, a unit at a time (a change, a line made), but for
// the writing: many records (of files gone from a big folder) change the
// index without holding other work up for long. Made on a copy of the
// index; when the index changed meanwhile, the changes are made in one go.
class IndexChange
{
public:
    IndexChange(const QString &folder, QList<std::pair<QString, Origin>> changes)
        : m_folder(folder), m_changes(std::move(changes))
    { }

    // One unit of work; true once the index is written.
    bool step()
    {
        switch (m_stage) {
        case Stage::Start:
            start();
            break;
        case Stage::Apply:
            apply();
            break;
        case Stage::Lines:
            line();
            break;
        case Stage::Journal:
            journal();
            break;
        case Stage::Write:
            write();
            break;
        case Stage::Done:
            break;
        }
        return m_stage == Stage::Done;
    }

private:
    enum class Stage { Start, Apply, Lines, Journal, Write, Done };

    void start()
    {
        const QMutexLocker locker(&indexLock);
        m_index = currentIndex(m_folder);
        m_stage = m_index.kind == Platform::NameKind::Other ? Stage::Done : Stage::Apply;
    }

    void apply()
    {
        if (m_next == m_changes.size()) {
            m_next = 0;
            if (m_changed.isEmpty()) {
                m_stage = Stage::Done;
                return;
            }
            m_due = rewriteDue(m_index, int(m_changed.size()));
            m_stage = m_due ? Stage::Journal : Stage::Lines;
            return;
        }
        const auto &[name, given] = m_changes.at(m_next++);
        Origin stored;
        if (applyChange(m_index.entries, name, given, stored))
            m_changed.append({name, stored});
    }

    void line()
    {
        if (m_next == m_changed.size()) {
            m_due = m_index.stamp.size + m_lines.size() + 1 > maxIndexBytes;
            m_stage = m_due ? Stage::Journal : Stage::Write;
            return;
        }
        const auto &[name, origin] = m_changed.at(m_next++);
        m_lines += journalLine(name, origin);
    }

    void journal()
    {
        if (m_text.isEmpty()) {
            m_text = journalHeader;
            m_entry = m_index.entries.constBegin();
        }
        if (m_entry == m_index.entries.constEnd()) {
            m_stage = Stage::Write;
            return;
        }
        m_text += journalLine(m_entry.key(), m_entry.value());
        ++m_entry;
    }

    void write()
    {
        m_stage = Stage::Done;
        {
            const QMutexLocker locker(&indexLock);
            CachedIndex &index = currentIndex(m_folder);
            if (index.kind == m_index.kind && index.stamp == m_index.stamp) {
                index = std::move(m_index);
                writeChange(m_folder, index, m_changes, int(m_changed.size()), m_due, m_lines,
                            m_due ? &m_text : nullptr);
                return;
            }
        }
        changeIndex(m_folder, m_changes);
    }

    const QString m_folder;
    const QList<std::pair<QString, Origin>> m_changes;
    Stage m_stage = Stage::Start;
    CachedIndex m_index;
    QList<std::pair<QString, Origin>> m_changed;
    qsizetype m_next = 0;
    bool m_due = false;
    QByteArray m_lines;
    QByteArray m_text;
    QHash<QString, Origin>::const_iterator m_entry;
};

} // namespace

QString songPlace(const QString &address)
{
    for (qsizetype i = 0; i < address.size(); ++i) {
        if (address.at(i) == QLatin1Char('?') || address.at(i) == QLatin1Char('#'))
            return address.left(i);
    }
    return address;
}

bool sameSong(const QString &recorded, const QString &address)
{
    return !recorded.isEmpty() && songPlace(recorded) == songPlace(address);
}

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
    const QMutexLocker locker(&indexLock);
    return currentIndex(file.absolutePath()).entries.value(file.fileName());
}

struct FolderOriginsRead::State
{
    explicit State(const QString &folder) : folder(folder) { }

    enum class Stage { Index, ReadIndex, List, Gone, Others, Forget, Change, Done };

    const QString folder;
    Stage stage = Stage::Index;
    std::optional<IndexRead> indexRead;
    std::optional<IndexChange> indexChange;
    QHash<QString, Origin> index;
    std::optional<QDirIterator> listing;
    bool attributes = false;
    QSet<QString> present;
    QHash<QString, Origin>::const_iterator nextEntry;
    QList<QString> gone;
    QSet<QString> goneNames;
    QSet<QString> there;
    QHash<QString, Origin> records;

    void step();
    void startIndex();
    void indexKnown();
    void listEntry();
    void goneEntry();
    void otherEntry();
    void forgetGone();
};

void FolderOriginsRead::State::step()
{
    switch (stage) {
    case Stage::Index:
        return startIndex();
    case Stage::ReadIndex:
        if (indexRead->step())
            indexKnown();
        return;
    case Stage::List:
        return listEntry();
    case Stage::Gone:
        return goneEntry();
    case Stage::Others:
        return otherEntry();
    case Stage::Forget:
        return forgetGone();
    case Stage::Change:
        if (indexChange->step()) {
            indexChange.reset();
            stage = Stage::Done;
        }
        return;
    case Stage::Done:
        return;
    }
}

void FolderOriginsRead::State::startIndex()
{
    {
        const QMutexLocker locker(&indexLock);
        const Platform::NameState state = Platform::nameState(indexPath(folder));
        const auto cached = indexCache.constFind(folder);
        // Only a plain file takes long, and only when it is not known as it is.
        if (state.kind != Platform::NameKind::PlainFile
            || (cached != indexCache.constEnd() && cached->kind == state.kind
                && cached->stamp == state.stamp)) {
            index = currentIndex(folder).entries;
            stage = Stage::List;
            return;
        }
    }
    indexRead.emplace(folder);
    stage = Stage::ReadIndex;
}

void FolderOriginsRead::State::indexKnown()
{
    {
        const QMutexLocker locker(&indexLock);
        CachedIndex &read = indexRead->index();
        const Platform::NameState state = Platform::nameState(indexPath(folder));
        const auto cached = indexCache.constFind(folder);
        // Kept unless the file changed while it was read, or it was read or
        // written meanwhile by another caller, whose reading is as new.
        if (read.kind == state.kind && read.stamp == state.stamp
            && (cached == indexCache.constEnd() || cached->stamp != state.stamp)) {
            if (indexCache.size() >= maxCachedIndexes && cached == indexCache.constEnd())
                indexCache.clear();
            indexCache[folder] = std::move(read);
        }
        index = currentIndex(folder).entries;
    }
    indexRead.reset();
    stage = Stage::List;
}

void FolderOriginsRead::State::listEntry()
{
    if (!listing) {
        listing.emplace(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Where the file system keeps none, no file is asked for them.
        attributes = Platform::keepsAttributes(folder);
    }
    if (!listing->hasNext()) {
        listing.reset();
        nextEntry = index.constBegin();
        stage = Stage::Gone;
        return;
    }
    listing->next();
    const QString name = listing->fileName();
    if (name == folderIndexName)
        return;
    present.insert(name);
    Origin origin = attributes ? attributeRecord(folder + QLatin1Char('/') + name) : Origin();
    if (!origin.isEmpty())
        origin = usable(origin);
    else
        origin = index.value(name);
    if (!origin.isEmpty())
        records.insert(name, origin);
}

// Records of files that are gone leave the index, so a new file of that
// name later is not taken for the song.
void FolderOriginsRead::State::goneEntry()
{
    if (nextEntry == index.constEnd()) {
        present = {};
        stage = gone.isEmpty() ? Stage::Forget : Stage::Others;
        return;
    }
    if (!present.contains(nextEntry.key())) {
        gone.append(nextEntry.key());
        goneNames.insert(nextEntry.key());
    }
    ++nextEntry;
}

// Names that are there as something else than a file (a folder, a link) keep
// their records: one listing of all names, not a look at each.
void FolderOriginsRead::State::otherEntry()
{
    if (!listing)
        listing.emplace(folder,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (!listing->hasNext()) {
        listing.reset();
        stage = Stage::Forget;
        return;
    }
    listing->next();
    const QString name = listing->fileName();
    if (goneNames.contains(name))
        there.insert(name);
}

void FolderOriginsRead::State::forgetGone()
{
    QList<std::pair<QString, Origin>> changes;
    for (const QString &name : std::as_const(gone)) {
        if (!there.contains(name))
            changes.append({name, Origin()});
    }
    index = {};
    gone = {};
    goneNames = {};
    there = {};
    if (changes.isEmpty()) {
        stage = Stage::Done;
        return;
    }
    indexChange.emplace(folder, std::move(changes));
    stage = Stage::Change;
}

FolderOriginsRead::FolderOriginsRead(const QString &folder) : d(std::make_unique<State>(folder))
{ }

FolderOriginsRead::~FolderOriginsRead() = default;

bool FolderOriginsRead::step(QDeadlineTimer deadline)
{
    do
        d->step();
    while (d->stage != State::Stage::Done && !deadline.hasExpired());
    return isDone();
}

bool FolderOriginsRead::isDone() const
{
    return d->stage == State::Stage::Done;
}

QHash<QString, Origin> FolderOriginsRead::takeRecords()
{
    return std::exchange(d->records, {});
}

QHash<QString, Origin> readFolderOrigins(const QString &folder)
{
    FolderOriginsRead read(folder);
    read.step(QDeadlineTimer::Forever);
    return read.takeRecords();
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

void recordInFolderIndex(const QString &path, const Origin &origin)
{
    const QFileInfo file(path);
    const QString name = file.fileName();
    if (name.isEmpty() || name == folderIndexName)
        return;
    changeIndex(file.absolutePath(), {{name, origin}});
}

void rerecordOrigin(const QString &path, const Origin &origin)
{
    if (!attributeRecord(path).isEmpty()) {
        QFile file;
        const int fd = Platform::openPlainFile(path, Platform::OpenFor::Reading);
        if (fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
            && writeOrigin(fd, origin))
            return;
    }
    recordInFolderIndex(path, origin);
}

void setModificationTime(int fd, const QDateTime &time)
{
    if (fd < 0 || !time.isValid())
        return;
    Platform::setModificationTime(fd, time.toMSecsSinceEpoch());
}

} // namespace Songs
