#pragma once

#include "common/settings.h"

#include <QProcess>
#include <QString>

namespace App {

// The bundled demo service, for a build made for its loopback addresses: the
// installed program starts it from the menu, so it works with nothing else
// started by hand, and stops it again when the program ends.
class DemoLauncher
{
public:
    DemoLauncher() = default;
    ~DemoLauncher();
    DemoLauncher(const DemoLauncher &) = delete;
    DemoLauncher &operator=(const DemoLauncher &) = delete;

    // True when this build's four addresses are the demo service's own.
    static bool builtForDemo();
    // The demo service beside the program (a build tree), else the installed one.
    static QString programPath(const QString &executableFolder);
    // True when something accepts a connection on the host and port of any of the four.
    static bool anyAnswers(const Common::Settings &settings);

    // Starts program unless one of the addresses already answers, and waits (at
    // most timeoutMs) for its first line, which it prints once it is serving.
    // True when this launcher started it and it is serving.
    bool startUnlessServed(const QString &program, const Common::Settings &settings,
                           int timeoutMs = 10000);
    bool running() const;
    // Ends the service this launcher started; the destructor does it too.
    void stop();

private:
    QProcess m_process;
};

} // namespace App
