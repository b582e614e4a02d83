#pragma once

#include <QString>

namespace ModXmlHttp {

// Removes every ? | / \ * : " < > (and every "." when alsoDot is set);
// nothing is replaced or trimmed, and the result may be empty.
QString cleanFileName(const QString &text, bool alsoDot);

} // namespace ModXmlHttp
