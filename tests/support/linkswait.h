#pragma once

// The browser's links as a call, for tests of the browser.

#include "common/apperror.h"
#include "common/ports.h"
#include "support/spin.h"

#include <QObject>

#include <optional>

namespace TestSupport {

// The current document's links; throws the AppError the browser reported.
inline QList<Common::PageLink> linksOf(Common::BrowserPort &browser)
{
    QObject receiver;
    std::optional<QList<Common::PageLink>> links;
    std::optional<Common::AppError> error;
    browser.readLinks(
        &receiver, [&](const QList<Common::PageLink> &read) { links = read; },
        [&](const Common::AppError &failed) { error = failed; });
    spinUntil([&] { return links || error; });
    if (error)
        throw *error;
    if (!links)
        throw Common::AppError(Common::UnexpectedError, QStringLiteral("links never came"));
    return *links;
}

} // namespace TestSupport
