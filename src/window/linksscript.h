#pragma once

#include <QString>

// Reads the links of a page's top-level document: id, rendered text, absolute
// address and class of each, in document order. Run in the application's
// isolated world, so the page's own scripts can neither see it nor replace
// document.links or Array methods under it.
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
