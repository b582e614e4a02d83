#include "songs/namepass.h"

#include "songs/filename.h"

#include "platform/files.h"

#include <QFile>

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

const DownloadPass::FolderRecords &DownloadPass::records(const QString &folder)
{
    auto found = m_folders.find(folder);
    if (found != m_folders.end())
        return found.value();
    FolderRecords &records = m_folders[folder];
    const QHash<QString, Origin> origins = readFolderOrigins(folder);
    for (auto it = origins.constBegin(); it != origins.constEnd(); ++it) {
        records.addressByName.insert(it.key(), it.value().url);
        records.namesByAddress[it.value().url].insert(it.key());
        records.namesByPlace[songPlace(it.value().url)].insert(it.key());
    }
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
    const auto lowestFree = [&](const QSet<QString> &names) {
        for (const QString &name : names) {
            const int n = numberOf(name, cleanedTitle);
            if (n > 0 && (own == 0 || n < own) && !m_taken.contains(prefix + name))
                own = n;
        }
    };
    if (!address.isEmpty()) {
        lowestFree(known.namesByAddress.value(address));
        if (own == 0)
            lowestFree(known.namesByPlace.value(songPlace(address)));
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

} // namespace Songs
