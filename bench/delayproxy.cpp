// A TCP proxy on loopback that holds every chunk for a while each way, so each
// request pays a round trip as over a distant network, and a new connection
// one more for its handshake. Prints "ready" once every address listens.
//
//   qingfeng-bench-proxy --delay-ms 25 --route 127.0.0.21:18493=127.0.0.31:18493 [--route ...]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace {

// Above this many bytes held or unsent, a side is not read until the other
// drains; the sockets' own buffers then hold the sender back.
constexpr qint64 heldCap = 16 * 1024 * 1024;

// Every handler runs through this: an exception ends the proxy here, never
// inside the event loop.
template <typename F>
auto guarded(F f)
{
    return [f = std::move(f)] {
        try {
            f();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "proxy: %s\n", e.what());
            std::exit(1);
        }
    };
}

struct Address
{
    QHostAddress host;
    quint16 port = 0;
};

std::optional<Address> addressOf(const QString &text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    const QHostAddress host(text.left(colon));
    if (colon < 0 || !ok || port == 0 || port > 65535 || !host.isLoopback())
        return std::nullopt;
    return Address{host, quint16(port)};
}

QElapsedTimer &sinceStart()
{
    static QElapsedTimer c = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return c;
}

// One direction of a connection: what came in, held until it is due, then
// written out; the end of the stream travels as late as the bytes before it.
class Lane : public QObject
{
public:
    Lane(QTcpSocket *from, QTcpSocket *to, qint64 delayMs, QObject *parent)
        : QObject(parent), m_from(from), m_to(to), m_delayMs(delayMs)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, guarded([this] { deliver(); }));
        connect(from, &QTcpSocket::readyRead, this, guarded([this] { take(); }));
        connect(from, &QTcpSocket::disconnected, this, guarded([this] {
                    take();
                    m_endDueMs = due();
                    schedule();
                }));
        connect(to, &QTcpSocket::bytesWritten, this, guarded([this] { take(); }));
    }

    // Nothing goes out before then (the connection's handshake).
    void holdUntil(qint64 ms) { m_openMs = ms; }
    // The writing side is connected; what is due may go.
    void open()
    {
        m_open = true;
        deliver();
    }
    bool ended() const { return m_ended; }

    std::function<void()> onEnded;

private:
    qint64 due() const { return std::max(sinceStart().elapsed(), m_openMs) + m_delayMs; }

    void take()
    {
        while (m_from->bytesAvailable() > 0 && m_heldBytes + m_to->bytesToWrite() < heldCap) {
            QByteArray bytes = m_from->read(heldCap - m_heldBytes);
            m_heldBytes += bytes.size();
            m_held.push_back({due(), std::move(bytes)});
        }
        schedule();
    }

    void schedule()
    {
        const qint64 next = !m_held.empty() ? m_held.front().dueMs : m_endDueMs;
        if (next < 0 || m_timer.isActive())
            return;
        m_timer.start(int(std::max<qint64>(0, next - sinceStart().elapsed())));
    }

    void deliver()
    {
        if (!m_open)
            return;
        const qint64 now = sinceStart().elapsed();
        while (!m_held.empty() && m_held.front().dueMs <= now) {
            m_to->write(m_held.front().bytes);
            m_heldBytes -= m_held.front().bytes.size();
            m_held.pop_front();
        }
        if (m_held.empty() && m_from->bytesAvailable() == 0 && m_endDueMs >= 0 && m_endDueMs <= now
            && !m_ended) {
            m_ended = true;
            m_to->disconnectFromHost();
            if (onEnded)
                onEnded();
            return;
        }
        schedule();
        take();
    }

    struct Held
    {
        qint64 dueMs;
        QByteArray bytes;
    };
    QTcpSocket *m_from;
    QTcpSocket *m_to;
    const qint64 m_delayMs;
    std::deque<Held> m_held;
    qint64 m_heldBytes = 0;
    qint64 m_openMs = 0;
    qint64 m_endDueMs = -1;
    bool m_open = false;
    bool m_ended = false;
    QTimer m_timer;
};

// A client's connection and the one it gets to the target.
class Connection : public QObject
{
public:
    Connection(QTcpSocket *client, const Address &target, qint64 delayMs, QObject *parent)
        : QObject(parent), m_client(client), m_target(new QTcpSocket(this))
    {
        client->setParent(this);
        for (QTcpSocket *s : {m_client, m_target}) {
            s->setReadBufferSize(1024 * 1024);
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        }
        m_up = new Lane(m_client, m_target, delayMs, this);
        m_down = new Lane(m_target, m_client, delayMs, this);
        // The client's first bytes would have left after the handshake's round trip.
        m_up->holdUntil(sinceStart().elapsed() + 2 * delayMs);
        m_down->open();
        for (Lane *lane : {m_up, m_down})
            lane->onEnded = [this] {
                endWhenBoth();
            };
        connect(m_target, &QTcpSocket::connected, this, guarded([this] { m_up->open(); }));
        connect(m_target, &QTcpSocket::errorOccurred, this, guarded([this] {
                    if (m_target->state() != QAbstractSocket::ConnectedState
                        && m_target->error() != QAbstractSocket::RemoteHostClosedError) {
                        std::fprintf(stderr, "target: %s\n", qPrintable(m_target->errorString()));
                        m_client->abort();
                        deleteLater();
                    }
                }));
        m_target->connectToHost(target.host, target.port);
    }

private:
    void endWhenBoth()
    {
        if (m_up->ended() && m_down->ended())
            deleteLater();
    }

    QTcpSocket *m_client;
    QTcpSocket *m_target;
    Lane *m_up = nullptr;
    Lane *m_down = nullptr;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    qint64 delayMs = -1;
    QList<std::pair<Address, Address>> routes;
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--delay-ms")) {
            delayMs = args.at(i + 1).toLongLong();
        } else if (args.at(i) == QLatin1String("--route")) {
            const QStringList ends = args.at(i + 1).split(QLatin1Char('='));
            const std::optional<Address> from = addressOf(ends.value(0));
            const std::optional<Address> to = addressOf(ends.value(1));
            if (ends.size() != 2 || !from || !to) {
                std::fprintf(stderr, "a route is two loopback addresses: %s\n",
                             qPrintable(args.at(i + 1)));
                return 2;
            }
            routes.append({*from, *to});
        }
    }
    if (delayMs < 0 || routes.isEmpty()) {
        std::fprintf(stderr,
                     "usage: qingfeng-bench-proxy --delay-ms MS --route HOST:PORT=HOST:PORT "
                     "[--route ...]\n");
        return 2;
    }
    sinceStart();
    for (const auto &[from, to] : std::as_const(routes)) {
        auto *server = new QTcpServer(&app);
        if (!server->listen(from.host, from.port)) {
            std::fprintf(stderr, "cannot listen on %s:%u: %s\n", qPrintable(from.host.toString()),
                         from.port, qPrintable(server->errorString()));
            return 1;
        }
        const Address target = to;
        QObject::connect(server, &QTcpServer::newConnection, server,
                         guarded([server, target, delayMs] {
                             while (QTcpSocket *client = server->nextPendingConnection())
                                 new Connection(client, target, delayMs, server);
                         }));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
