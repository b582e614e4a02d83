/*
 * Routes a GET without a body that goesDirect() accepts to the manager's DirectLinks, and hands
 * every other request to Qt's own manager unchanged.
 */
#include "service/networkmanager.h"

#include "service/directlinks.h"

namespace Service {

QNetworkReply *NetworkManager::createRequest(Operation op, const QNetworkRequest &request,
                                             QIODevice *outgoingData)
{
    if (op == GetOperation && !outgoingData && goesDirect(*this, request))
        return DirectLinks::of(*this).get(request);
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

} // namespace Service
