#include "folderchoice.h"

#include "common/settings.h"
#include <QDir>
#include <QFileInfo>

#include <QSettings>
#include <QTemporaryFile>

#include <memory>

namespace FolderChoice {

namespace {

const QString key = QStringLiteral("songsFolder");
const QString tagsKey = QStringLiteral("songTags");
const QString geometryKey = QStringLiteral("windowGeometry");

} // namespace

QString kept(const QString &fallback)
{
    const QString chosen = Common::keptChoices()->value(key).toString();
    if (chosen.isEmpty() || !QFileInfo(chosen).isDir())
        return fallback;
    return chosen;
}

void keep(const QString &folder)
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    settings->setValue(key, folder);
    settings->sync();
}

bool songTagsKept()
{
    return Common::keptChoices()->value(tagsKey, true).toBool();
}

void keepSongTags(bool on)
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    settings->setValue(tagsKey, on);
    settings->sync();
}

QByteArray keptGeometry()
{
    return Common::keptChoices()->value(geometryKey).toByteArray();
}

void keepGeometry(const QByteArray &geometry)
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    settings->setValue(geometryKey, geometry);
    settings->sync();
}

QString refusal(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("文件夹不存在");
    if (!info.isDir())
        return QStringLiteral("这不是文件夹");
    // Root passes every mode check, so only making a file tells (a read-only mount, /proc).
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".qingfeng-probe-XXXXXX")));
    // Opening creates the file; the probe's destructor removes it again.
    if (!probe.open())
        return QStringLiteral("无法在此写入文件");
    return QString();
}

QString shown(const QString &folder)
{
    const QString home = QDir::homePath();
    if (folder == home)
        return QStringLiteral("~");
    // The slash keeps sibling folders out: with home /home/u, /home/u/Music becomes ~/Music, while
    // /home/u2 is shown whole.
    if (folder.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + folder.mid(home.size());
    return QDir::toNativeSeparators(folder);
}

} // namespace FolderChoice
