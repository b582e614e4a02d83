#include "common/folders.h"

namespace Common {

QString likedFolder(const QString &appFolder)
{
    return appFolder + QStringLiteral("/青枫FM.加心");
}

QString albumFolder(const QString &appFolder, const QString &cleanedTitle)
{
    return appFolder + QLatin1Char('/') + cleanedTitle;
}

} // namespace Common
