#pragma once

#include <QNetworkAccessManager>

namespace Service {

// The program's network manager: songs of plain http hosts reached without a
// proxy go out on its DirectLinks, everything else as Qt's own manager sends it.
class NetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;
};

} // namespace Service
