#include "songs/namepass.h"

#include "songs/filename.h"

#include "common/shutdown.h"
#include "platform/files.h"
#include "service/transport.h"

#include <QFile>
#include <QTimer>

#include <algorithm>

namespace Songs {

namespace {

const QString extension = QStringLiteral(".mp3");

// The n-th name of a title: "title.mp3", then "title (n).mp3", cut to fit.
QString nameFor(const QString &cleanedTitle, int n)
{
    const QString suffix = n == 1 ? QString() : QStringLiteral(" (%1)").arg(n);
    const int budget = maxFileNameBytes - utf8Length(suffix) - utf8Length(extension);
    return cutToUtf8Bytes(cleanedTitle, budget) + suffix + extension;
}

// Which of the title's names name is: 1 for the plain one, n for " (n)", 0
// for none of them.
int numberOf(const QString &name, const QString &cleanedTitle)
{
    if (name == nameFor(cleanedTitle, 1))
        return 1;
    const QString tail = QStringLiteral(").mp3");
    if (!name.endsWith(tail))
        return 0;
    const qsizetype open = name.lastIndexOf(QStringLiteral(" ("));
    if (open < 0)
        return 0;
    bool ok = false;
    const QStringView digits
        = QStringView(name).mid(open + 2, name.size() - tail.size() - open - 2);
    if (digits.isEmpty() || digits.startsWith(QLatin1Char('0')))
        return 0;
    const int n = digits.toInt(&ok);
    return ok && n > 1 && name == nameFor(cleanedTitle, n) ? n : 0;
}

} // namespace

int utf8Length(QStringView text)
{
    return int(QFile::encodeName(text.toString()).size());
}

void DownloadPass::addRecord(FolderRecords &records, const QString &name, const Origin &origin)
{
    records.addressByName.insert(name, origin.url);
    records.namesByPlace[songPlace(origin.url)].insert(name);
}

const DownloadPass::FolderRecords &DownloadPass::records(const QString &folder)
{
    auto found = m_folders.find(folder);
    if (found != m_folders.end())
        return found.value();
    FolderRecords &records = m_folders[folder];
    const QHash<QString, Origin> origins = readFolderOrigins(folder);
    for (auto it = origins.constBegin(); it != origins.constEnd(); ++it)
        addRecord(records, it.key(), it.value());
    return records;
}

QString DownloadPass::claimPath(const QString &folder, const QString &cleanedTitle,
                                const QString &address)
{
    const QString prefix = folder + QLatin1Char('/');
    const FolderRecords &known = records(folder);

    // The song's own file of an earlier pass, the lowest number first when
    // there are several; the same address first, then the same with another query.
    int own = 0;
    if (!address.isEmpty()) {
        int sameAddress = 0;
        int samePlace = 0;
        const auto found = known.namesByPlace.constFind(songPlace(address));
        if (found != known.namesByPlace.constEnd()) {
            for (const QString &name : found.value()) {
                const int n = numberOf(name, cleanedTitle);
                if (n == 0 || m_taken.contains(prefix + name))
                    continue;
                if (samePlace == 0 || n < samePlace)
                    samePlace = n;
                if ((sameAddress == 0 || n < sameAddress)
                    && known.addressByName.value(name) == address)
                    sameAddress = n;
            }
        }
        own = sameAddress > 0 ? sameAddress : samePlace;
    }
    if (own > 0) {
        const QString path = prefix + nameFor(cleanedTitle, own);
        m_taken.insert(path);
        return path;
    }

    int &next = m_next[prefix + cleanedTitle];
    for (int n = std::max(next, 1);; ++n) {
        const QString name = nameFor(cleanedTitle, n);
        const QString path = prefix + name;
        if (m_taken.contains(path))
            continue;
        const QString recorded = known.addressByName.value(name);
        // Another song's file is never replaced, under any name.
        if (!recorded.isEmpty() && recorded != address)
            continue;
        // A numbered name may replace only this song's own file of an earlier pass.
        if (n > 1 && recorded.isEmpty() && Platform::nameInUse(path))
            continue;
        m_taken.insert(path);
        next = n + 1;
        return path;
    }
}

FolderLook::FolderLook(DownloadPass &pass, const QString &folder,
                       const Service::Transport &transport)
    : m_pass(pass), m_folder(folder), m_transport(transport)
{
    // The stop may be lowered again before the next piece: it is kept here.
    if (transport.shutdown)
        connect(transport.shutdown, &Common::Shutdown::requestedNow, this,
                [this] { m_stopped = true; });
}

FolderLook::~FolderLook() = default;

void FolderLook::start()
{
    QTimer::singleShot(0, this, &FolderLook::piece);
}

void FolderLook::piece()
{
    if (m_ended)
        return;
    if (m_stopped || m_transport.stopping())
        return end(false);
    if (m_pass.knowsFolder(m_folder))
        return end(true);
    try {
        const QDeadlineTimer deadline(m_pieceMs);
        if (!m_building) {
            if (!m_read)
                m_read = std::make_unique<FolderOriginsRead>(m_folder);
            if (!m_read->step(deadline)) {
                emit progressed(++m_pieces);
                QTimer::singleShot(0, this, &FolderLook::piece);
                return;
            }
            m_origins = m_read->takeRecords();
            m_read.reset();
            m_next = m_origins.constBegin();
            m_building = true;
            m_records.addressByName.reserve(m_origins.size());
        }
        do {
            if (m_next == m_origins.constEnd()) {
                m_pass.m_folders.insert(m_folder, std::move(m_records));
                m_records = {};
                m_origins = {};
                return end(true);
            }
            DownloadPass::addRecord(m_records, m_next.key(), m_next.value());
            ++m_next;
        } while (!deadline.hasExpired());
    } catch (...) {
        // Out of memory, say: the pass goes on and reads the folder at its first name.
        return end(true);
    }
    emit progressed(++m_pieces);
    QTimer::singleShot(0, this, &FolderLook::piece);
}

void FolderLook::end(bool done)
{
    m_ended = true;
    m_done = done;
    m_read.reset();
    emit finished();
}

} // namespace Songs
