// Song and album titles come from the playlist: whatever they hold, the file
// name made of them must be a single, valid name within the 255-byte limit.

#include "songs/filename.h"
#include "songs/songfile.h"

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// QString::startsWith() tells a null string from an empty one; a file name does not.
bool startsWith(const QString &text, const QString &prefix)
{
    return prefix.size() <= text.size() && QStringView(text).left(prefix.size()) == prefix;
}

bool isRemoved(QChar c, bool alsoDot)
{
    switch (c.unicode()) {
    case u'?':
    case u'|':
    case u'/':
    case u'\\':
    case u'*':
    case u':':
    case u'"':
    case u'<':
    case u'>':
        return true;
    case u'.':
        return alsoDot;
    default:
        // Controls (C0, DEL, C1) and the bidi embedding, override and isolate controls.
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f)
            || (c.unicode() >= 0x202a && c.unicode() <= 0x202e)
            || (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
    }
}

QString cleaned(const QString &text, bool alsoDot)
{
    const QString result = Songs::cleanFileName(text, alsoDot);
    check(result.size() <= text.size(), "cleanFileName never lengthens");
    QString expected;
    for (QChar c : text) {
        if (!isRemoved(c, alsoDot))
            expected.append(c);
    }
    for (QChar c : result)
        check(!isRemoved(c, alsoDot), "no removed character is left");
    if (alsoDot)
        check(!result.contains(QLatin1Char('.')), "alsoDot leaves no dot");
    // Nothing is replaced or trimmed: only the listed characters go.
    check(result == expected, "cleanFileName only removes the listed characters");
    return result;
}

// A cut between the two halves of a surrogate pair would leave a broken character.
bool splitsPair(const QString &title, qsizetype cut)
{
    return cut > 0 && cut < title.size() && title.at(cut - 1).isHighSurrogate()
        && title.at(cut).isLowSurrogate();
}

// The length of stem before a trailing " (n)", or -1 without one. No regular
// expression: those refuse text with lone surrogates.
qsizetype numberedLength(const QString &stem)
{
    if (!stem.endsWith(QLatin1Char(')')))
        return -1;
    qsizetype i = stem.size() - 1;
    while (i > 0 && stem.at(i - 1) >= QLatin1Char('0') && stem.at(i - 1) <= QLatin1Char('9'))
        --i;
    if (i == stem.size() - 1 || i < 2 || stem.at(i - 1) != QLatin1Char('(')
        || stem.at(i - 2) != QLatin1Char(' '))
        return -1;
    return i - 2;
}

void checkClaim(const QString &folder, const QString &title, const QString &path)
{
    check(path.startsWith(folder + QLatin1Char('/')), "claimPath keeps the folder");
    const QString name = path.mid(folder.size() + 1);
    check(!name.contains(QLatin1Char('/')), "the file name has no slash");
    check(name.endsWith(QStringLiteral(".mp3")), "the file name ends in .mp3");
    check(QFile::encodeName(name).size() <= 255, "the file name fits in 255 bytes");

    // What stays of the title is its start, perhaps followed by " (n)", cut
    // at a character boundary.
    const QString stem = name.chopped(4);
    const qsizetype kept = numberedLength(stem);
    check(
        (startsWith(title, stem) && !splitsPair(title, stem.size()))
            || (kept >= 0 && startsWith(title, stem.left(kept)) && !splitsPair(title, kept)),
        "the file name is the title's start, cut at a character boundary, and an optional \" (n)\"");
}

void claimAll(const QString &text)
{
    // Lines are the titles of one pass, so that collisions and their " (n)"
    // suffixes meet the length cut. claimPath only computes: nothing is written.
    const QString folder = QStringLiteral("/tmp/qingfeng-fuzz/青枫FM.加心");
    Songs::DownloadPass pass;
    QSet<QString> paths;
    const QStringList titles = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < titles.size() && i < 8; ++i) {
        const QString title = cleaned(titles.at(i), false);
        for (int again = 0; again < 2; ++again) {
            // Every claim is another song, so none may reuse an earlier claim's name.
            const QString address = QStringLiteral("http://127.0.0.1/song/%1/%2").arg(i).arg(again);
            const QString path = pass.claimPath(folder, title, address);
            checkClaim(folder, title, path);
            check(!paths.contains(path), "a pass never hands out the same path twice");
            paths.insert(path);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Titles reach us as UTF-8, but JSON escapes can put a lone surrogate into
    // one: the same bytes read as UTF-16 bring those too.
    const QString texts[]
        = {QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)),
           QString::fromUtf16(reinterpret_cast<const char16_t *>(data),
                              static_cast<qsizetype>(size / sizeof(char16_t)))};
    for (const QString &text : texts) {
        cleaned(text, true);
        cleaned(text, false);
        claimAll(text);
    }
    return 0;
}
