#pragma once

#include "common/ports.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QWebEngineScript>

#include <optional>

namespace Browser {

// Reading a page's links: id, rendered text, absolute address and class of each
// link of the top-level document, in document order, as a list of four-text rows.
//
// Every top-level document gets a reader before any of its own scripts run. At
// the document's load event, which comes before the engine reports the load as
// finished, it reads the links and hands them over as a console line that starts
// with a prefix random for each browser; should the document change afterwards
// it sends "changed" the same way, and the links are read again on demand. A
// read asked for after the load queues behind the page's own work that follows
// its load event: about a millisecond a page, most of what reading costs.
//
// The reader keeps the browser's own getters and functions from before the page
// ran, so page scripts that replace document.links, element getters, Reflect,
// JSON, console or Array methods later cannot change what it reads or sends. It
// leaves nothing on window or on the document for a page to find; a page cannot
// forge its lines without the prefix.
//
// Only documents whose address matches pages (a pattern where * stands for any
// run of characters; empty for every document) get it, so pages the program
// never reads pay nothing for it (a page of 20 000 links takes a third of a
// second longer to load with it).
QWebEngineScript pageLinksReader(const QString &prefix, const QString &pages = QString());

// The same read on demand, for a document the reader did not reach or that
// changed after its load, run in the application's isolated world, where the
// page's own scripts can neither see it nor replace document.links or Array
// methods under it.
inline QString pageLinksScript()
{
    return QStringLiteral(
        "(function () {"
        "  var links = document.links, out = [];"
        "  for (var i = 0; i < links.length; ++i) {"
        "    var a = links[i];"
        "    out.push([String(a.id || ''), String(a.innerText || ''), String(a.href || ''),"
        "              String(a.getAttribute('class') || '')]);"
        "  }"
        "  return out;"
        "})()");
}

// The rows a read gives (a list of four-text lists), or nothing when they are not.
std::optional<QList<Common::PageLink>> pageLinksFrom(const QVariant &rows);

// What the reader handed over in one of its lines (without the prefix): the
// address of the document that read them, and its links. Nothing for "changed"
// or for a line that does not parse.
struct HandedLinks
{
    QString address;
    QList<Common::PageLink> links;
};
std::optional<HandedLinks> handedLinksFrom(const QString &line);

} // namespace Browser
