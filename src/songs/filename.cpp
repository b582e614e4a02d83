#include "songs/filename.h"

namespace ModXmlHttp {

QString cleanFileName(const QString &text, bool alsoDot)
{
    static const QString removed = QStringLiteral("?|/\\*:\"<>");
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        if (removed.contains(c) || (alsoDot && c == QLatin1Char('.')))
            continue;
        cleaned.append(c);
    }
    return cleaned;
}

} // namespace ModXmlHttp
