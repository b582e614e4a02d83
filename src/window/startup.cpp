#include "startup.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <unistd.h>

namespace Startup {

void prepareEnvironment()
{
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The web view shares GL contexts with the widgets; this works only this early.
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace Startup
