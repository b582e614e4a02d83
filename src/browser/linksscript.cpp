/*
 * Builds the script that reads a page's links and turns what it hands back into typed rows. The
 * script text is the compiled-in reader with the prefix filled in, behind an optional address
 * header. Coming back, a line is parsed as JSON and its rows go through the same strict check as
 * rows passed in directly, so both routes accept the same shape.
 */
#include "linksscript.h"

#include <QFile>
#include <QJsonDocument>

namespace Browser {

namespace {

// The reader's source, compiled in; "%1" in it stands for the prefix.
const QString &readerSource()
{
    static const QString source = [] {
        QFile file(QStringLiteral(":/browser/linksreader.js"));
        const bool opened = file.open(QIODevice::ReadOnly);
        Q_ASSERT_X(opened, "readerSource", "the links reader is not compiled in");
        return opened ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return source;
}

} // namespace

QWebEngineScript pageLinksReader(const QString &prefix, const QString &pages)
{
    QWebEngineScript script;
    script.setName(QStringLiteral("qingfeng-links-reader"));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    // The engine reads where a script runs from its Greasemonkey header.
    const QString header = pages.isEmpty() ? QString()
                                           : QStringLiteral("// ==UserScript==\n// @include %1\n"
                                                            "// ==/UserScript==\n")
                                                 .arg(pages);
    // The prefix is filled into the reader alone, before the header is joined on, so a "%1" within
    // pages is left as it is.
    script.setSourceCode(header + QLatin1Char('\n') + readerSource().arg(prefix));
    return script;
}

std::optional<QList<Common::PageLink>> pageLinksFrom(const QVariant &rows)
{
    if (rows.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<Common::PageLink> out;
    const QVariantList list = rows.toList();
    out.reserve(list.size());
    for (const QVariant &row : list) {
        const QVariantList cells = row.toList();
        // toList() also converts other list types, such as a string list, so the row's own type is
        // checked too. One bad row rejects the whole read; an empty list is a valid read with no
        // links.
        if (row.typeId() != QMetaType::QVariantList || cells.size() != 4)
            return std::nullopt;
        for (const QVariant &cell : cells) {
            if (cell.typeId() != QMetaType::QString)
                return std::nullopt;
        }
        out.append(Common::PageLink{cells.at(0).toString(), cells.at(1).toString(),
                                    cells.at(2).toString(), cells.at(3).toString()});
    }
    return out;
}

std::optional<HandedLinks> handedLinksFrom(const QString &line)
{
    // [address of the document, rows]
    const QVariantList handed = QJsonDocument::fromJson(line.toUtf8()).toVariant().toList();
    // Text that is not JSON, such as "changed", becomes an empty list here and fails the size
    // test.
    if (handed.size() != 2 || handed.at(0).typeId() != QMetaType::QString)
        return std::nullopt;
    std::optional<QList<Common::PageLink>> links = pageLinksFrom(handed.at(1));
    if (!links)
        return std::nullopt;
    return HandedLinks{handed.at(0).toString(), std::move(*links)};
}

} // namespace Browser
