#pragma once

// Reading a process's memory figures; shared by the drivers and the runner.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace Bench {

// A field of a /proc/.../status file in kB (e.g. "VmRSS"), or -1.
inline qint64 statusKb(const QString &statusFile, const char *field)
{
    QFile status(statusFile);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace Bench
