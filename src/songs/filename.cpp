#include "songs/filename.h"

#include "common/visibletext.h"

#include <QFile>

namespace Songs {

QString cleanFileName(const QString &text, bool alsoDot)
{
    static const QString removed = QStringLiteral("?|/\\*:\"<>");
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        // A control or bidi character in a name shows as something else in a
        // file manager ("S3", U+202E, "txt.exe",
        // U+202C, ".mp3" shows as "S3exe.txt.mp3").
        if (removed.contains(c) || (alsoDot && c == QLatin1Char('.'))
            || Common::isActingCharacter(c.unicode()))
            continue;
        cleaned.append(c);
    }
    return cleaned;
}

QString cutToUtf8Bytes(const QString &text, int budget)
{
    int used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        qsizetype next = end + 1;
        if (text.at(end).isHighSurrogate() && next < text.size() && text.at(next).isLowSurrogate())
            ++next;
        // As the file system gets it: QFile writes a lone surrogate as U+FFFD (3 bytes).
        const int bytes = int(QFile::encodeName(text.mid(end, next - end)).size());
        // With budget 4, "a" plus a 4-byte emoji needs 5 bytes, so only "a" is kept; a budget of 0
        // or less gives empty text.
        if (used + bytes > budget)
            break;
        used += bytes;
        end = next;
    }
    return text.left(end);
}

} // namespace Songs
