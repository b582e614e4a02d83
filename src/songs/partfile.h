#pragma once

#include "songs/origin.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

class QTemporaryFile;

namespace Songs {

// The size and the free space of a disk; size <= 0 when it cannot be told.
struct DiskRoom
{
    qint64 size = -1;
    qint64 available = -1;
};

// A song is written under a temporary name in its own folder and renamed over
// its final name only once complete, so a failed transfer never touches a file
// that is already there. The part file lives as long as the song's transfer,
// so a retry can go on where a cut try ended. There is no sync to disk: on a
// large song that stalls the window for hundreds of milliseconds, and the
// rename alone never exposes a partial song under its name.
//
// It also keeps the disk's margin: writes stop before the free space would
// fall under the smaller of marginBytes and marginPercent of the disk (either
// <= 0 turns the margin off).
class PartFile
{
public:
    // How often the disk is asked at least: on a network file system each
    // question is a round trip to the server, so not for every chunk.
    static constexpr qint64 marginCheckBytes = 256 * 1024;

    // Asks the disk of the open file fd, or of folder when fd < 0.
    using RoomProbe = std::function<DiskRoom(int fd, const QString &folder)>;

    // probe empty: the file system's own answer.
    PartFile(const QString &target, qint64 marginBytes, int marginPercent,
             RoomProbe probe = RoomProbe());
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    bool isOpen() const;
    qint64 size() const;
    int handle() const;

    // Opens a new, empty part file, dropping any earlier one.
    bool restart();

    // True when the disk keeps the margin once stillToCome more bytes are
    // written (asked of the target's folder while no part file is open), and
    // when the margin is off or the disk cannot be asked.
    bool leavesMargin(qint64 stillToCome) const;

    enum class Write {
        Done,
        Failed, // the file system refused the bytes
        DiskLow, // nothing written: the margin would not hold
    };
    // Appends bytes. stillAnnounced is what the answer still has to send,
    // these bytes included (-1: unknown); the disk is asked before the bytes
    // written since the last question would pass marginCheckBytes, for room
    // for the rest when it is known, else for these bytes and as many again
    // as may follow before the next question.
    Write write(const QByteArray &bytes, qint64 stillAnnounced);

    // Writes out what is buffered, so the file can be read and changed through handle().
    bool flush();

    // Records origin with the file, sets its time to modified and renames it
    // over the target; a replaced song keeps its mode, a new one gets what the
    // umask allows.
    bool commit(const Origin &origin, const QDateTime &modified);

    // Removes the part file.
    void cancel();

    // True when the last write, commit or margin check failed for lack of
    // room on the disk (the margin would not hold, or the disk is full).
    bool outOfRoom() const { return m_outOfRoom; }

private:
    void noteFailure(qint64 wanted);

    QString m_target;
    qint64 m_marginBytes;
    int m_marginPercent;
    RoomProbe m_probe;
    std::unique_ptr<QTemporaryFile> m_temp; // removed with this object unless committed
    // What write() appended since restart(): how far the last margin check lies behind.
    qint64 m_written = 0;
    qint64 m_checkedAt = -1; // the part file's size at the last question; -1: none yet
    mutable bool m_outOfRoom = false;
};

} // namespace Songs
