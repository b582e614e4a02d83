#include "songs/origin.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace ModXmlHttp {

namespace {

const char urlName[] = "user.xdg.origin.url";
const char etagName[] = "user.qingfeng.etag";
const char lastModifiedName[] = "user.qingfeng.last-modified";
const char lengthName[] = "user.qingfeng.length";

// Far more than any address or validator the program records.
constexpr int maxValueBytes = 64 * 1024;

QByteArray attribute(const QByteArray &path, const char *name)
{
    QByteArray value(4096, Qt::Uninitialized);
    ssize_t size = getxattr(path.constData(), name, value.data(), size_t(value.size()));
    if (size < 0 && errno == ERANGE) {
        value.resize(maxValueBytes);
        size = getxattr(path.constData(), name, value.data(), size_t(value.size()));
    }
    if (size < 0)
        return QByteArray();
    value.resize(size);
    return value;
}

bool setAttribute(int fd, const char *name, const QByteArray &value)
{
    return fsetxattr(fd, name, value.constData(), size_t(value.size()), 0) == 0;
}

} // namespace

Origin readOrigin(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    Origin origin;
    origin.url = QString::fromUtf8(attribute(name, urlName));
    if (origin.url.isEmpty())
        return Origin();
    origin.etag = attribute(name, etagName);
    origin.lastModified = attribute(name, lastModifiedName);
    bool ok = false;
    const qint64 length = attribute(name, lengthName).toLongLong(&ok);
    origin.length = ok && length >= 0 ? length : -1;
    return origin;
}

bool writeOrigin(int fd, const Origin &origin)
{
    if (fd < 0 || origin.url.isEmpty())
        return false;
    // The address goes last: a record without it counts as no record, so a
    // half-written one is never taken for a whole one.
    if (!origin.etag.isEmpty() && !setAttribute(fd, etagName, origin.etag))
        return false;
    if (!origin.lastModified.isEmpty() && !setAttribute(fd, lastModifiedName, origin.lastModified))
        return false;
    if (origin.length >= 0 && !setAttribute(fd, lengthName, QByteArray::number(origin.length)))
        return false;
    return setAttribute(fd, urlName, origin.url.toUtf8());
}

void setModificationTime(int fd, const QDateTime &time)
{
    if (fd < 0 || !time.isValid())
        return;
    const qint64 ms = time.toMSecsSinceEpoch();
    if (ms < 0)
        return;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // the access time stays as it is
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long(ms % 1000) * 1000000;
    futimens(fd, times);
}

void recordInFolderIndex(const QString &path, const Origin &origin)
{
    // filled by the folder index
    Q_UNUSED(path);
    Q_UNUSED(origin);
}

bool usableValidator(const QByteArray &value)
{
    if (value.size() > 1024)
        return false;
    for (const char c : value) {
        const uchar u = uchar(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace ModXmlHttp
