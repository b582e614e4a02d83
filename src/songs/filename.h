#pragma once

#include <QString>

namespace Songs {

// Removes every ? | / \ * : " < >, every control and bidi character (those
// of Common::isActingCharacter) and every "." when alsoDot is set; nothing is
// replaced or trimmed, and the result may be empty.
QString cleanFileName(const QString &text, bool alsoDot);

// The file systems' limit on one name, in bytes of UTF-8.
constexpr int maxFileNameBytes = 255;

// The longest start of text whose UTF-8 form fits in budget bytes, cut
// between code points.
QString cutToUtf8Bytes(const QString &text, int budget);

} // namespace Songs
