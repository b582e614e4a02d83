#pragma once

#include "songs/origin.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringView>

#include <memory>

namespace Service {
struct Transport;
} // namespace Service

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
    // file system's 255-byte limit. The folder's records are read once a pass:
    // by a FolderLook, else in one go at its first name.
    QString claimPath(const QString &folder, const QString &cleanedTitle, const QString &address);

    // The folder's records are read (by a look or a name claimed).
    bool knowsFolder(const QString &folder) const { return m_folders.contains(folder); }

private:
    friend class FolderLook;

    struct FolderRecords
    {
        QHash<QString, QString> addressByName; // file name -> recorded song address
        QHash<QString, QSet<QString>> namesByPlace; // by songPlace of the address
    };

    static void addRecord(FolderRecords &records, const QString &name, const Origin &origin);
    const FolderRecords &records(const QString &folder);

    QSet<QString> m_taken;
    // The next n to try per folder and title, so namesakes cost no rescans.
    QHash<QString, int> m_next;
    QHash<QString, FolderRecords> m_folders;
};

// A pass's first look at a folder (its listing, its index, the pass's tables
// of names) taken in pieces of a few milliseconds, each from its own turn of
// the event loop, so that a signal or a stop is heard at once even in a
// folder of hundreds of thousands of files. When it is done, the pass claims
// names from what it read, as it would have read it at its first name.
class FolderLook : public QObject
{
    Q_OBJECT
public:
    // pass must outlive the look.
    FolderLook(DownloadPass &pass, const QString &folder, const Service::Transport &transport);
    ~FolderLook() override;

    // Takes the first piece from the event loop; finished() at once (from the
    // event loop too) when the pass knows the folder already.
    void start();
    // The look went through and the pass may go on; false when a stop or the
    // shutdown came first.
    bool isDone() const { return m_done; }
    // How long one piece works at most (past its first unit).
    void setPieceMs(int ms) { m_pieceMs = ms; }

signals:
    // A piece has been taken, and more are to come; pieces counts them.
    void progressed(int pieces);
    // Once: done, or given up for a stop or the shutdown (isDone() tells).
    void finished();

private:
    void piece();
    void end(bool done);

    DownloadPass &m_pass;
    const QString m_folder;
    const Service::Transport &m_transport;
    std::unique_ptr<FolderOriginsRead> m_read;
    QHash<QString, Origin> m_origins;
    QHash<QString, Origin>::const_iterator m_next;
    DownloadPass::FolderRecords m_records;
    bool m_building = false;
    bool m_stopped = false;
    bool m_ended = false;
    bool m_done = false;
    int m_pieces = 0;
    int m_pieceMs = 10;
};

} // namespace Songs
