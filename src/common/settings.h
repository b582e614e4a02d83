#pragma once

#include <QString>

namespace Common {

// The four service addresses. The program uses the values compiled into the
// build; tests pass their own to run against the fake service.
struct Settings
{
    QString radioBase; // scheme://host[:port], no path, no trailing slash
    QString catalogueBase; // same form
    QString accountsHost; // host[:port] alone
    QString startPageUrl; // full address

    static Settings fromBuild();
};

} // namespace Common
