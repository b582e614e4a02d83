/*
 * Stores the proxy choice as a mode word plus, for a given proxy, its address and exceptions, and
 * lays command-line options over it. kept() reads back what keep() wrote, so both must use the
 * same keys and mode words. forRun() changes only a copy in memory, so an option does not alter
 * the stored choice.
 */
#include "keptproxy.h"

#include "commandline.h"
#include "common/settings.h"

#include <QSettings>
#include <QUrl>

#include <memory>

namespace KeptProxy {

namespace {

const QString modeKey = QStringLiteral("proxy/mode");
const QString addressKey = QStringLiteral("proxy/address");
const QString directKey = QStringLiteral("proxy/noProxy");

} // namespace

Service::ProxyChoice kept()
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    Service::ProxyChoice choice;
    // "environment", a missing entry and an unknown word all leave the choice as constructed.
    const QString mode = settings->value(modeKey).toString();
    if (mode == QStringLiteral("none")) {
        choice.mode = Service::ProxyChoice::Mode::None;
    } else if (mode == QStringLiteral("given")) {
        choice.mode = Service::ProxyChoice::Mode::Given;
        choice.proxy = settings->value(addressKey).toString();
        choice.noProxy = settings->value(directKey).toString();
    }
    return choice;
}

void keep(const Service::ProxyChoice &choice)
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    switch (choice.mode) {
    case Service::ProxyChoice::Mode::None:
        settings->setValue(modeKey, QStringLiteral("none"));
        break;
    case Service::ProxyChoice::Mode::FromEnvironment:
        settings->setValue(modeKey, QStringLiteral("environment"));
        break;
    case Service::ProxyChoice::Mode::Given:
        settings->setValue(modeKey, QStringLiteral("given"));
        break;
    }
    if (choice.mode == Service::ProxyChoice::Mode::Given) {
        settings->setValue(addressKey, Service::withoutPassword(choice.proxy));
        settings->setValue(directKey, choice.noProxy);
    } else {
        // Clears the entries of an earlier given proxy, so no stale address stays in the settings.
        settings->remove(addressKey);
        settings->remove(directKey);
    }
    settings->sync();
}

Service::ProxyChoice forRun(const CommandLine::Options &options, const Service::ProxyChoice &kept)
{
    Service::ProxyChoice choice = kept;
    if (options.proxyGiven) {
        // An empty --proxy means no proxy at all.
        choice.mode = options.proxy.isEmpty() ? Service::ProxyChoice::Mode::None
                                              : Service::ProxyChoice::Mode::Given;
        choice.proxy = options.proxy;
        // The kept exceptions belonged to the kept proxy. This comes before --no-proxy is applied,
        // or it would wipe that list.
        choice.noProxy.clear();
    }
    if (options.noProxyGiven)
        choice.noProxy = options.noProxy;
    return choice;
}

} // namespace KeptProxy
