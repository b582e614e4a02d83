#pragma once

// A folder of many song files whose records live in its index, as a long-used
// folder on a file system without extended attributes holds them, with
// records of files that are gone beside them.

#include "songs/origin.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace TestSupport {

// The address a file of fillFolder is recorded as coming from.
inline QString bigFolderAddress(int i)
{
    return QStringLiteral("http://127.0.0.2/mp3/old-%1.mp3?token=t%2").arg(i).arg(i * 7);
}

// Fills folder (made when missing) with files "old i.mp3" (i < files), each
// recorded in the index, and records of vanished more that have no file (and
// of "old extra.mp3", which has none either).
// The index is written in the journal's form in another folder and copied in,
// so nothing the program remembers of it counts; with journal false it stays
// one document, as earlier versions wrote it. False when it could not be.
inline bool fillFolder(const QString &folder, int files, int vanished, bool journal = true)
{
    QTemporaryDir scratch;
    if (!scratch.isValid() || !QDir().mkpath(folder))
        return false;
    QJsonObject all;
    for (int i = 0; i < files + vanished; ++i) {
        const QString name = QStringLiteral("old %1.mp3").arg(i);
        if (i < files) {
            QFile file(folder + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly) || file.write("ID3 old") != 7)
                return false;
        }
        all.insert(name,
                   QJsonObject{{QStringLiteral("url"), bigFolderAddress(i)},
                               {QStringLiteral("etag"), QStringLiteral("\"v%1\"").arg(i)},
                               {QStringLiteral("length"), 7}});
    }
    const QString scratchIndex = scratch.filePath(Songs::folderIndexName);
    QFile index(scratchIndex);
    const QByteArray document = QJsonDocument(QJsonObject{{QStringLiteral("files"), all}}).toJson();
    if (!index.open(QIODevice::WriteOnly) || index.write(document) != document.size())
        return false;
    index.close();
    if (!journal)
        return QFile::copy(scratchIndex, folder + QLatin1Char('/') + Songs::folderIndexName);
    // One record more (of a file that is not in folder) turns the earlier
    // form into a journal in one write.
    QFile extra(scratch.filePath(QStringLiteral("old extra.mp3")));
    if (!extra.open(QIODevice::WriteOnly))
        return false;
    extra.close();
    Songs::Origin origin;
    origin.url = bigFolderAddress(-1);
    Songs::recordInFolderIndex(extra.fileName(), origin);
    return QFile::copy(scratchIndex, folder + QLatin1Char('/') + Songs::folderIndexName);
}

} // namespace TestSupport
