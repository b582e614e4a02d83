#pragma once

#include <QString>
#include <QStringView>

namespace Common {

// Characters that make a terminal or a text view act instead of show: the C0
// controls, DEL, the C1 controls and the bidi embedding, override and isolate
// controls (U+202A-U+202E, U+2066-U+2069).
bool isActingCharacter(char16_t c);

// text with each acting character written out, so a text from the service
// cannot move the cursor, retitle or clear a terminal, break a line or turn
// the text around: below U+0100 as \xHH ("\x1b", "\x0a", "\x9b"), the bidi
// controls as \uHHHH ("\u202e"), lower-case hex. Everything else, a backslash
// included, stays as it is.
QString visibleText(QStringView text);

} // namespace Common
