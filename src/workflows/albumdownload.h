#pragma once

#include <QString>

namespace Workflows {

struct Context;

// The album ID in the album box's text: every catalogueBase + "/subject/" and
// then every "/" removed; nothing else is trimmed.
QString albumIdFromBox(const QString &catalogueBase, const QString &boxText);

// The start button's click: downloads the album named in the album box.
// Throws Common::AppError when the playlist cannot be had or the folder cannot
// be created; the button is enabled again in every case.
void cmdDown_Click(Context &context);

} // namespace Workflows
