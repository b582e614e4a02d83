#pragma once

#include <QLockFile>
#include <QString>

namespace App {

// One program per browser profile: two browser engines on one profile can
// corrupt it, and both would write program-cookies. The lock is held as long
// as its process lives, however long that is. A lock is taken over when its
// process is gone, or when what it holds cannot be read and it is older than a
// few seconds (a power cut between making the file and writing it leaves it
// empty); one that is just being written is left to its maker.
class ProfileLock
{
public:
    enum class Outcome {
        Taken,
        HeldByAnother, // holder() names it when the lock says
        CannotWrite, // unwritablePath() is the folder, or a lock that is not a file
    };

    static constexpr qint64 unreadableStaleAfterMs = 5000;

    explicit ProfileLock(const QString &profileFolder);
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

    Outcome take();
    // The other copy's process, 0 when its lock does not say.
    qint64 holder() const { return m_holder; }
    QString unwritablePath() const { return m_unwritable; }

    static QString lockPath(const QString &profileFolder);

private:
    QString m_folder;
    QLockFile m_lock;
    qint64 m_holder = 0;
    QString m_unwritable;
};

} // namespace App
