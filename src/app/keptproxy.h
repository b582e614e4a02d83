#pragma once

#include "service/proxysettings.h"

namespace CommandLine {
struct Options;
}

// The proxy setting as the user chose it in the window, kept for later runs in
// the program's settings (~/.config/qingfeng-downloader/) without any password.
namespace KeptProxy {

// The kept choice; from the environment when none was kept.
Service::ProxyChoice kept();
void keep(const Service::ProxyChoice &choice);

// The choice of this run: --proxy and --no-proxy over the kept choice.
Service::ProxyChoice forRun(const CommandLine::Options &options, const Service::ProxyChoice &kept);

} // namespace KeptProxy
