#include "service/directlinks.h"

#include "platform/sockets.h"
#include "service/directreply.h"
#include "service/proxysettings.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace Service {

namespace {

// Servers close a kept connection after some idle seconds (nginx 75, Apache
// 5); one idle longer than this is closed here first.
constexpr int idleLimitMs = 30000;
// Idle connections kept to one host, past what any --jobs runs at once.
constexpr int idlePerHost = 16;
// What Qt's socket holds of an answer before it stops reading: the reply's
// own bound then holds the server back.
constexpr qint64 socketBufferBytes = 256 * 1024;

} // namespace

bool goesDirect(QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    const QUrl url = request.url();
    return request.attribute(songBodyAttribute).toBool()
        && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        && !url.host().isEmpty() && proxyFor(&manager, url).type() == QNetworkProxy::NoProxy;
}

DirectLinks::DirectLinks(QNetworkAccessManager &manager) : QObject(&manager), m_manager(manager)
{
    setObjectName(QStringLiteral("directLinks"));
    m_pruning.setInterval(idleLimitMs / 6);
    connect(&m_pruning, &QTimer::timeout, this, &DirectLinks::prune);
}

DirectLinks &DirectLinks::of(QNetworkAccessManager &manager)
{
    auto *links = manager.findChild<DirectLinks *>(QStringLiteral("directLinks"),
                                                   Qt::FindDirectChildrenOnly);
    return links ? *links : *new DirectLinks(manager);
}

QNetworkReply *DirectLinks::get(const QNetworkRequest &request)
{
    return new DirectReply(*this, request);
}

QString DirectLinks::keyOf(const QString &host, quint16 port)
{
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

QTcpSocket *DirectLinks::open(const QString &host, quint16 port)
{
    auto *socket = new QTcpSocket(this);
    // The proxy rules were asked already: none for this address.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(socketBufferBytes);
    socket->connectToHost(host, port);
    return socket;
}

void DirectLinks::warm(const QString &host, quint16 port, int count)
{
    const QString key = keyOf(host, port);
    for (int k = idleCount(host, port); k < std::min(count, idlePerHost); ++k)
        keep(open(host, port), key);
}

int DirectLinks::idleCount(const QString &host, quint16 port) const
{
    int count = 0;
    for (const Idle &idle : m_idle.value(keyOf(host, port)))
        count += idle.socket ? 1 : 0;
    return count;
}

QTcpSocket *DirectLinks::take(const QString &host, quint16 port, bool &mayRetry)
{
    auto found = m_idle.find(keyOf(host, port));
    if (found != m_idle.end()) {
        // An open one first (the last kept), else one still connecting.
        QList<Idle> &idle = *found;
        for (const bool wantOpen : {true, false}) {
            for (qsizetype k = idle.size() - 1; k >= 0; --k) {
                QTcpSocket *socket = idle.at(k).socket;
                const bool open = socket && socket->state() == QAbstractSocket::ConnectedState;
                if (!socket || open != wantOpen)
                    continue;
                idle.removeAt(k);
                socket->disconnect(this);
                // What came on a kept connection since its last answer (stray
                // bytes, the server's close) has not been read yet when it is
                // taken again before the event loop turns: it would be read as
                // the next song's answer.
                if (open
                    && (socket->bytesAvailable() > 0
                        || Platform::socketHasInput(socket->socketDescriptor()))) {
                    socket->deleteLater();
                    continue;
                }
                mayRetry = open;
                return socket;
            }
        }
    }
    mayRetry = false;
    return open(host, port);
}

void DirectLinks::giveBack(QTcpSocket *socket, const QString &host, quint16 port)
{
    const QString key = keyOf(host, port);
    socket->disconnect();
    socket->setParent(this);
    if (m_idle.value(key).size() >= idlePerHost) {
        socket->deleteLater();
        return;
    }
    keep(socket, key);
}

void DirectLinks::keep(QTcpSocket *socket, const QString &key)
{
    // A kept connection that says anything (a close, stray bytes, an error)
    // is of no use for the next answer.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { drop(socket); });
    Idle idle;
    idle.socket = socket;
    idle.since.start();
    m_idle[key].append(idle);
    if (!m_pruning.isActive())
        m_pruning.start();
}

void DirectLinks::drop(QTcpSocket *socket)
{
    for (QList<Idle> &idle : m_idle) {
        idle.removeIf([socket](const Idle &i) { return i.socket == socket; });
    }
    socket->disconnect(this);
    socket->deleteLater();
}

void DirectLinks::prune()
{
    bool any = false;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        it->removeIf([](const Idle &i) {
            if (!i.socket)
                return true;
            if (i.since.elapsed() < idleLimitMs)
                return false;
            i.socket->disconnect();
            i.socket->deleteLater();
            return true;
        });
        any = any || !it->isEmpty();
        it = it->isEmpty() ? m_idle.erase(it) : std::next(it);
    }
    if (!any)
        m_pruning.stop();
}

} // namespace Service
