// https through a real HTTP proxy's tunnel (tinyproxy's CONNECT): the
// service's certificate is checked end to end, as without a proxy.

#include "common/apperror.h"
#include "service/httptext.h"
#include "service/proxysettings.h"
#include "service/transport.h"
#include "support/passwait.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace Service;
using TestSupport::httpGetText;

namespace {

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// Where the proxy connects from; the service below sees it as the peer.
const char proxySide[] = "127.0.0.9";

// Answers each request with a short text over TLS, and notes where each
// connection came from.
class TlsService : public QObject
{
public:
    QStringList peers;
    int answered = 0;

    bool start(const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(key);
        m_server.setSslConfiguration(config);
        // Noted when the handshake starts: one that fails makes no connection.
        connect(&m_server, &QSslServer::startedEncryptionHandshake, this,
                [this](QSslSocket *socket) { peers << socket->peerAddress().toString(); });
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->peek(64 * 1024).contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    ++answered;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 9\r\nConnection: close\r\n\r\nthrough 1");
                    socket->disconnectFromHost();
                });
            }
        });
        return m_server.listen(QHostAddress(u("127.0.0.2")));
    }
    QString url() const
    {
        return u("https://127.0.0.2:") + QString::number(m_server.serverPort()) + u("/j/playlist");
    }

private:
    QSslServer m_server;
};

} // namespace

class TestProxyTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void certificateCheckedThroughTunnel_data();
    void certificateCheckedThroughTunnel();

private:
    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QProcess m_proxy;
    quint16 m_proxyPort = 0;
};

void TestProxyTunnel::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(m_dir.isValid());
    const QString openssl = QStandardPaths::findExecutable(u("openssl"));
    const QString tinyproxy = QStandardPaths::findExecutable(u("tinyproxy"));
    QVERIFY2(!openssl.isEmpty() && !tinyproxy.isEmpty(),
             "openssl and tinyproxy are needed (scripts/install-deps.sh installs them)");

    const QString keyPath = m_dir.filePath(u("key.pem"));
    const QString certificatePath = m_dir.filePath(u("cert.pem"));
    QProcess make;
    make.start(openssl,
               {u("req"), u("-x509"), u("-newkey"), u("rsa:2048"), u("-nodes"), u("-subj"),
                u("/CN=127.0.0.2"), u("-addext"), u("subjectAltName=IP:127.0.0.2"), u("-days"),
                u("1"), u("-keyout"), keyPath, u("-out"), certificatePath});
    QVERIFY(make.waitForFinished(60000));
    QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificatePath);
    QCOMPARE(certificates.size(), 1);
    m_certificate = certificates.first();
    QFile keyFile(keyPath);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    m_key = QSslKey(keyFile.readAll(), QSsl::Rsa);
    QVERIFY(!m_key.isNull());

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress(u("127.0.0.1"))));
    m_proxyPort = probe.serverPort();
    probe.close();
    QFile config(m_dir.filePath(u("tinyproxy.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // No ConnectPort line: CONNECT to any port.
    config.write("Port " + QByteArray::number(m_proxyPort) + "\nListen 127.0.0.1\nBind " + proxySide
                 + "\nTimeout 60\nAllow 127.0.0.1\nLogLevel Connect\n");
    config.close();
    m_proxy.setProcessChannelMode(QProcess::MergedChannels);
    m_proxy.start(tinyproxy, {u("-d"), u("-c"), config.fileName()});
    QVERIFY(m_proxy.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(u("127.0.0.1")), m_proxyPort);
            return socket.waitForConnected(1000);
        }(),
        10000);
}

void TestProxyTunnel::cleanupTestCase()
{
    m_proxy.kill();
    m_proxy.waitForFinished();
}

void TestProxyTunnel::certificateCheckedThroughTunnel_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted certificate") << true;
    QTest::newRow("certificate nobody trusts") << false;
}

void TestProxyTunnel::certificateCheckedThroughTunnel()
{
    QFETCH(bool, trusted);
    TlsService service;
    QVERIFY(service.start(m_certificate, m_key));

    const QSslConfiguration usual = QSslConfiguration::defaultConfiguration();
    if (trusted) {
        QSslConfiguration withOurs = usual;
        withOurs.addCaCertificate(m_certificate);
        QSslConfiguration::setDefaultConfiguration(withOurs);
    }
    const auto restore
        = qScopeGuard([&usual] { QSslConfiguration::setDefaultConfiguration(usual); });

    QNetworkAccessManager manager;
    manager.setProxyFactory(new ProxyFactory(rulesFor(
        {ProxyChoice::Mode::Given, u("http://127.0.0.1:") + QString::number(m_proxyPort), {}})));
    Transport transport;
    transport.manager = &manager;
    QString text;
    QString failure;
    try {
        text = httpGetText(transport, u("UTF-8"), service.url(), QString());
    } catch (const Common::AppError &e) {
        failure = e.description();
    }
    // Either way the connection came through the proxy's tunnel.
    QVERIFY(!service.peers.isEmpty());
    for (const QString &peer : service.peers)
        QCOMPARE(peer, u(proxySide));
    if (trusted) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(text, u("through 1"));
    } else {
        // The service's fault, not the proxy's.
        QVERIFY2(failure.startsWith(u("网络请求失败: 证书无效或安全连接失败")),
                 qPrintable(failure));
        QVERIFY2(!failure.contains(u("代理")), qPrintable(failure));
        QCOMPARE(service.answered, 0);
    }
}

QTEST_GUILESS_MAIN(TestProxyTunnel)
#include "tst_proxytunnel.moc"
