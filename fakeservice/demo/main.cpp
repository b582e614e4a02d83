// qingfeng-demo-service: serves the demo radio service on the loopback hosts
// the program was built for, until it is stopped. With --check-settings it
// only tells (exit 0 or 1) whether those addresses are ones it can serve.
// With --ignore-validators the songs are always sent whole, as by a server
// that knows no conditional or ranged requests.
// Sign-ins outlast a restart: their key is kept in
// $XDG_DATA_HOME/qingfeng-downloader/demo-service-key, beside the browser
// profile whose cookies it signed.

#include "demoservice.h"
#include "fakeservice.h"

#include "common/settings.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>

namespace {

void say(FILE *to, const QString &text)
{
    const QByteArray utf8 = text.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), to);
    std::fflush(to);
}

// An http address on a host in 127.0.0.0/8 with an explicit or default port.
bool loopbackEndpoint(const QString &what, const QUrl &url, DemoService::Endpoint &endpoint)
{
    QHostAddress address;
    bool v4 = false;
    if (url.isValid() && url.scheme() == QStringLiteral("http") && address.setAddress(url.host())) {
        const quint32 ip = address.toIPv4Address(&v4);
        if (v4 && (ip >> 24) == 127 && address.protocol() == QAbstractSocket::IPv4Protocol) {
            endpoint = DemoService::Endpoint{address, quint16(url.port(80))};
            return true;
        }
    }
    say(stderr,
        QStringLiteral("qingfeng-demo-service: the %1 address \"%2\" is not an http address on a "
                       "loopback host (127.0.0.0/8); the demo service serves only there. "
                       "Build with the default service addresses to use it.")
            .arg(what, url.toString()));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Common::Settings settings = Common::Settings::fromBuild();

    DemoService::Endpoint radio, catalogue, accounts, startPage;
    if (!loopbackEndpoint(QStringLiteral("radio"), QUrl(settings.radioBase), radio)
        || !loopbackEndpoint(QStringLiteral("catalogue"), QUrl(settings.catalogueBase), catalogue)
        || !loopbackEndpoint(QStringLiteral("accounts"),
                             QUrl(QStringLiteral("http://") + settings.accountsHost), accounts)
        || !loopbackEndpoint(QStringLiteral("start page"), QUrl(settings.startPageUrl), startPage))
        return 1;
    // Lets scripts ask whether this build talks to the demo service at all.
    if (app.arguments().contains(QStringLiteral("--check-settings")))
        return 0;

    // SIGTERM, SIGINT and SIGHUP end the event loop, so the servers close cleanly.
    const int endings = Platform::watchEndingSignals();
    if (endings < 0) {
        say(stderr, QStringLiteral("qingfeng-demo-service: cannot set up signal handling"));
        return 1;
    }
    QSocketNotifier notifier(endings, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        if (Platform::drainEndingSignals() != 0)
            app.quit();
    });

    DemoService demo;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString keyFile = data.isEmpty()
        ? QString()
        : data + QStringLiteral("/qingfeng-downloader/demo-service-key");
    if (keyFile.isEmpty() || !demo.keepSessionsWith(keyFile))
        say(stderr,
            QStringLiteral("qingfeng-demo-service: %1; sign-ins end when it stops")
                .arg(keyFile.isEmpty() ? QStringLiteral("no data folder for the session key")
                                       : demo.errorString()));
    if (!demo.start(radio, catalogue, accounts, startPage)) {
        say(stderr, QStringLiteral("qingfeng-demo-service: ") + demo.errorString());
        return 1;
    }

    if (app.arguments().contains(QStringLiteral("--ignore-validators")))
        demo.radioServer().setIgnoreValidators(true);

    const Common::Settings served = demo.settings();
    say(stdout, QStringLiteral("青枫电台 演示站 is serving:"));
    say(stdout, QStringLiteral("  start page  ") + served.startPageUrl);
    say(stdout,
        QStringLiteral("  sign-in     http://") + served.accountsHost + QStringLiteral("/login"));
    say(stdout,
        QStringLiteral("  radio       ") + served.radioBase
            + QStringLiteral("/  (liked albums: /mine?type=liked, playlist: /j/mine/playlist)"));
    say(stdout,
        QStringLiteral("  catalogue   ") + served.catalogueBase + QStringLiteral("/subject/<ID>/"));
    say(stdout, QStringLiteral("Any name and password sign in, for 30 days."));
    say(stdout, QStringLiteral("Stop it with Ctrl+C or SIGTERM."));

    const int code = app.exec();
    Platform::unwatchEndingSignals();
    demo.stop();
    say(stdout, QStringLiteral("qingfeng-demo-service: stopped"));
    return code;
}
