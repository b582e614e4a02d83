#include "common/settings.h"

#include "buildsettings.h"

namespace Common {

Settings Settings::fromBuild()
{
    return Settings{QStringLiteral(QINGFENG_RADIO_BASE), QStringLiteral(QINGFENG_CATALOGUE_BASE),
                    QStringLiteral(QINGFENG_ACCOUNTS_HOST),
                    QStringLiteral(QINGFENG_START_PAGE_URL)};
}

} // namespace Common
