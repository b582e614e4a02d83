// The least a Qt program can do to ask the service's playlist: an application
// object, one GET, the JSON parsed, exit. It links what the program links, so
// the command line's start-up and memory can be set beside it.
//
//   qingfeng-bench-bareqt --url PLAYLIST-ADDRESS

#include "benchconfig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QUrl url(Bench::option(app.arguments(), QStringLiteral("url")));
    if (!url.isValid() || url.isRelative()) {
        std::fputs("qingfeng-bench-bareqt: --url names no address\n", stderr);
        return 2;
    }
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    int status = 1;
    QObject::connect(reply, &QNetworkReply::finished, &app, [&] {
        QJsonParseError error{};
        const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll(), &error);
        if (reply->error() == QNetworkReply::NoError && error.error == QJsonParseError::NoError
            && answer.isObject()) {
            std::printf("songs %lld\n",
                        static_cast<long long>(
                            answer.object().value(QStringLiteral("song")).toArray().size()));
            status = 0;
        } else {
            std::fprintf(stderr, "qingfeng-bench-bareqt: %s\n",
                         qPrintable(reply->error() != QNetworkReply::NoError
                                        ? reply->errorString()
                                        : error.errorString()));
        }
        reply->deleteLater();
        QCoreApplication::exit(status);
    });
    return app.exec();
}
