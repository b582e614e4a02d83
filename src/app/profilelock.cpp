#include "profilelock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace App {

ProfileLock::ProfileLock(const QString &profileFolder)
    : m_folder(profileFolder), m_lock(lockPath(profileFolder))
{
    // Age alone never makes a lock stale: a live holder keeps it for ever.
    m_lock.setStaleLockTime(0);
}

QString ProfileLock::lockPath(const QString &profileFolder)
{
    return profileFolder + QStringLiteral("/qingfeng-downloader.lock");
}

ProfileLock::Outcome ProfileLock::take()
{
    m_holder = 0;
    m_unwritable.clear();
    if (!QDir().mkpath(m_folder)) {
        m_unwritable = m_folder;
        return Outcome::CannotWrite;
    }
    // QLockFile itself takes over a lock whose process is gone.
    if (m_lock.tryLock(0))
        return Outcome::Taken;

    const QString path = lockPath(m_folder);
    const QFileInfo lockFile(path);
    if (lockFile.isSymLink() || (lockFile.exists() && !lockFile.isFile())) {
        m_unwritable = path;
        return Outcome::CannotWrite;
    }
    if (m_lock.error() != QLockFile::LockFailedError) {
        m_unwritable = m_folder;
        return Outcome::CannotWrite;
    }

    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.getLockInfo(&pid, &host, &application)) {
        m_holder = pid;
        return Outcome::HeldByAnother;
    }
    // Its holder ended a moment ago.
    if (!QFileInfo::exists(path))
        return m_lock.tryLock(0) ? Outcome::Taken : Outcome::HeldByAnother;
    // Nothing readable in it: left over, unless its maker is writing it right now.
    const qint64 age = QFileInfo(path).lastModified().msecsTo(QDateTime::currentDateTime());
    if (qAbs(age) > unreadableStaleAfterMs && m_lock.removeStaleLockFile() && m_lock.tryLock(0))
        return Outcome::Taken;
    return Outcome::HeldByAnother;
}

} // namespace App
