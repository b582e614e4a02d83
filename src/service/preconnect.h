#pragma once

#include "service/connections.h"

#include <QString>
#include <QUrl>

namespace Service {

struct Transport;

// Where the connections of address go: its scheme, host and port (the
// scheme's own port when it names none); empty unless an http or https address.
QUrl originOf(const QString &address);

// Opens count connections to origin on the transport's manager (at most the
// songs that manager carries to one host; songs past them open their own on
// the managers they go to), so that requests made there soon find them open and
// skip the handshake; under a proxy they are connections to the proxy (or
// tunnels through it), as the requests take. Nothing happens for an origin
// that is not http or https, while the program stops, or when the manager's
// proxy for the connection would not be the one for the requests.
void preconnect(const Transport &transport, const QUrl &origin, int count);

} // namespace Service
