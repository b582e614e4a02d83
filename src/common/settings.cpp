/*
 * Supplies the service addresses compiled into the build, the program's caption and the store for
 * the user's choices.
 */
#include "common/settings.h"

#include "buildsettings.h"

#include <QSettings>

namespace Common {

QList<QUrl> Settings::serviceUrls() const
{
    return {QUrl(radioBase), QUrl(catalogueBase), QUrl(QStringLiteral("http://") + accountsHost),
            QUrl(startPageUrl)};
}

Settings Settings::fromBuild()
{
    // The values fill the fields in the order Settings declares them; as all four are strings, a
    // changed order would still compile and mix up the addresses.
    return Settings{QStringLiteral(QINGFENG_RADIO_BASE), QStringLiteral(QINGFENG_CATALOGUE_BASE),
                    QStringLiteral(QINGFENG_ACCOUNTS_HOST),
                    QStringLiteral(QINGFENG_START_PAGE_URL)};
}

QString caption()
{
    return QStringLiteral("青枫音乐|青枫电台 下载工具");
}

std::unique_ptr<QSettings> keptChoices()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("qingfeng-downloader"),
                                       QStringLiteral("qingfeng-downloader"));
}

} // namespace Common
