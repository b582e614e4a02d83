#pragma once

#include "service/proxysettings.h"

namespace CommandLine {
struct Options;
}

// The proxy setting as the user chose it in the window, kept for later runs in
// the program's settings (~/.config/qingfeng-downloader/) without any password.
namespace KeptProxy {

// The kept choice; from the environment when none was kept.
ModXmlHttp::ProxyChoice kept();
void keep(const ModXmlHttp::ProxyChoice &choice);

// The choice of this run: --proxy and --no-proxy over the kept choice.
ModXmlHttp::ProxyChoice forRun(const CommandLine::Options &options,
                               const ModXmlHttp::ProxyChoice &kept);

} // namespace KeptProxy
