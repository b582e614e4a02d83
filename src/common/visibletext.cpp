/*
 * Finds characters that would act on a display and spells them out as hex escapes, copying the
 * rest unchanged.
 */
#include "common/visibletext.h"

namespace Common {

bool isActingCharacter(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069);
}

QString visibleText(QStringView text)
{
    qsizetype first = 0;
    while (first < text.size() && !isActingCharacter(text.at(first).unicode()))
        ++first;
    // Text without such characters, the empty text included, leaves here without being rebuilt.
    if (first == text.size())
        return text.toString();
    QString shown = text.left(first).toString();
    shown.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // No acting character lies between U+00A0 and U+2029, so two hex digits cover the first
        // group and four the bidi controls.
        if (!isActingCharacter(c))
            shown.append(QChar(c));
        else if (c < 0x100)
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return shown;
}

} // namespace Common
