#pragma once

#include "songs/origin.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringView>

namespace Songs {

// The length of text in bytes as the file system gets the name: QFile writes
// a lone surrogate as U+FFFD (3 bytes) where toUtf8() writes "?".
int utf8Length(QStringView text);

// The file names taken during one download pass (one album click, one liked
// queue drain), so that two different songs whose names collide in that pass
// do not overwrite each other, and each song keeps the name it had in the
// passes before, whatever order the playlist lists its namesakes in.
class DownloadPass
{
public:
    // Returns the path to save the song at address under: folder + "/" + name +
    // ".mp3", or name + " (2).mp3", " (3)", ... Names are claimed in the order
    // of the calls:
    // - a file of this title (plain or numbered name) whose origin record
    //   names address is the song's own earlier file and is taken again; so
    //   is, when there is none, one whose record names address with another
    //   query (the token of a signed address);
    // - otherwise the first name this pass has not used whose file is not
    //   recorded as another song's, where a numbered name is also passed over
    //   when any other file is there (the plain name with no record is
    //   replaced, as it always was).
    // The name is cut at a character boundary so that the file name fits the
    // file system's 255-byte limit. The folder's records are read once a pass,
    // at its first name.
    QString claimPath(const QString &folder, const QString &cleanedTitle, const QString &address);

private:
    struct FolderRecords
    {
        QHash<QString, QString> addressByName; // file name -> recorded song address
        QHash<QString, QSet<QString>> namesByAddress;
        QHash<QString, QSet<QString>> namesByPlace; // by songPlace of the address
    };

    const FolderRecords &records(const QString &folder);

    QSet<QString> m_taken;
    // The next n to try per folder and title, so namesakes cost no rescans.
    QHash<QString, int> m_next;
    QHash<QString, FolderRecords> m_folders;
};

} // namespace Songs
