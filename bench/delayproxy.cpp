// A TCP proxy on loopback that holds every chunk for a while each way, so each
// request pays a round trip as over a distant network, and a new connection
// one more for its handshake. With --rate-mbit every direction of all its
// connections together is one link of that rate: what is due leaves in small
// segments, a millisecond's worth at a time, shared in turn between the
// connections, as a slow link hands a receiver a few KB at a time. Prints
// "ready" once every address listens.
//
//   qingfeng-bench-proxy --delay-ms 25 [--rate-mbit 50]
//                        --route 127.0.0.21:18493=127.0.0.31:18493 [--route ...]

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

class Lane;

// One direction of a link of a fixed rate that every connection shares: each
// tick (a millisecond) lets out what the rate gave since the last one, handed
// in turn to the lanes that wait, at most one segment each a round.
class Link : public QObject
{
public:
    // A segment of TCP on an Ethernet link.
    static constexpr qint64 segmentBytes = 1448;

    explicit Link(double bytesPerMs) : m_bytesPerMs(bytesPerMs)
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        connect(&m_tick, &QTimer::timeout, this, guarded([this] { tick(); }));
    }

    // The lane has bytes due and waits for room on the link.
    void wait(Lane *lane)
    {
        if (std::find(m_waiting.begin(), m_waiting.end(), lane) == m_waiting.end())
            m_waiting.push_back(lane);
        if (!m_tick.isActive()) {
            m_clock.start();
            m_tick.start();
        }
    }
    void forget(Lane *lane)
    {
        m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), lane), m_waiting.end());
    }

private:
    void tick();

    const double m_bytesPerMs;
    double m_budget = 0;
    QElapsedTimer m_clock;
    QTimer m_tick;
    std::deque<Lane *> m_waiting;
};

// One direction of a connection: what came in, held until it is due, then
// written out (through link, when there is one); the end of the stream
// travels as late as the bytes before it.
class Lane : public QObject
{
public:
    Lane(QTcpSocket *from, QTcpSocket *to, qint64 delayMs, Link *link, QObject *parent)
        : QObject(parent), m_from(from), m_to(to), m_delayMs(delayMs), m_link(link)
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
    ~Lane() override
    {
        if (m_link)
            m_link->forget(this);
    }

    // Writes at most room bytes of what is due; the bytes written. The link
    // asks again while this lane waits.
    qint64 send(qint64 room)
    {
        const qint64 now = sinceStart().elapsed();
        qint64 sent = 0;
        while (sent < room && !m_held.empty() && m_held.front().dueMs <= now) {
            QByteArray &bytes = m_held.front().bytes;
            const qint64 n = std::min<qint64>(room - sent, bytes.size());
            m_to->write(bytes.constData(), n);
            sent += n;
            m_heldBytes -= n;
            if (n == bytes.size())
                m_held.pop_front();
            else
                bytes.remove(0, n);
        }
        return sent;
    }
    // True while bytes are due and the link has not let them out yet.
    bool hasDue() const
    {
        return !m_held.empty() && m_held.front().dueMs <= sinceStart().elapsed();
    }
    // The link let out what it could; what is left waits for it or its time.
    void sent()
    {
        m_onLink = false;
        deliver();
    }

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
        // While the link lets the due bytes out, it calls again.
        if (next < 0 || m_timer.isActive() || m_onLink)
            return;
        m_timer.start(int(std::max<qint64>(0, next - sinceStart().elapsed())));
    }

    void deliver()
    {
        if (!m_open)
            return;
        const qint64 now = sinceStart().elapsed();
        if (m_link) {
            // What is due leaves as the link lets it.
            if (hasDue()) {
                m_onLink = true;
                m_link->wait(this);
                take();
                return;
            }
        } else {
            while (!m_held.empty() && m_held.front().dueMs <= now) {
                m_to->write(m_held.front().bytes);
                m_heldBytes -= m_held.front().bytes.size();
                m_held.pop_front();
            }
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
    Link *const m_link;
    std::deque<Held> m_held;
    qint64 m_heldBytes = 0;
    qint64 m_openMs = 0;
    qint64 m_endDueMs = -1;
    bool m_open = false;
    bool m_ended = false;
    bool m_onLink = false; // waiting for the link to let due bytes out
    QTimer m_timer;
};

// A client's connection and the one it gets to the target.
class Connection : public QObject
{
public:
    // upLink, downLink: the links each way, or none for no cap.
    Connection(QTcpSocket *client, const Address &target, qint64 delayMs, Link *upLink,
               Link *downLink, QObject *parent)
        : QObject(parent), m_client(client), m_target(new QTcpSocket(this))
    {
        client->setParent(this);
        for (QTcpSocket *s : {m_client, m_target}) {
            s->setReadBufferSize(1024 * 1024);
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        }
        m_up = new Lane(m_client, m_target, delayMs, upLink, this);
        m_down = new Lane(m_target, m_client, delayMs, downLink, this);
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

void Link::tick()
{
    // A link idle for a while has no store of time: at most two ticks' worth.
    m_budget = std::min(m_budget + m_bytesPerMs * double(m_clock.restart()), 2 * m_bytesPerMs);
    std::deque<Lane *> through; // sent all that was due
    while (!m_waiting.empty() && m_budget >= 1) {
        std::deque<Lane *> round;
        round.swap(m_waiting);
        for (Lane *lane : round) {
            const qint64 room = std::min<qint64>(segmentBytes, qint64(m_budget));
            if (room > 0)
                m_budget -= double(lane->send(room));
            if (lane->hasDue())
                m_waiting.push_back(lane);
            else
                through.push_back(lane);
        }
    }
    if (m_waiting.empty())
        m_tick.stop();
    // They go on at their own pace: the end of their stream, the next bytes due.
    for (Lane *lane : through) {
        if (std::find(m_waiting.begin(), m_waiting.end(), lane) == m_waiting.end())
            lane->sent();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    qint64 delayMs = -1;
    double rateMbit = 0;
    QList<std::pair<Address, Address>> routes;
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--delay-ms")) {
            delayMs = args.at(i + 1).toLongLong();
        } else if (args.at(i) == QLatin1String("--rate-mbit")) {
            bool ok = false;
            rateMbit = args.at(i + 1).toDouble(&ok);
            if (!ok || rateMbit <= 0) {
                std::fprintf(stderr, "--rate-mbit takes a rate above 0\n");
                return 2;
            }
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
                     "usage: qingfeng-bench-proxy --delay-ms MS [--rate-mbit RATE] "
                     "--route HOST:PORT=HOST:PORT [--route ...]\n");
        return 2;
    }
    sinceStart();
    // The link's two directions, shared by every connection; they outlive the
    // connections (whose lanes forget them as they go), so they are never deleted.
    Link *upLink = nullptr;
    Link *downLink = nullptr;
    if (rateMbit > 0) {
        const double bytesPerMs = rateMbit * 1e6 / 8 / 1000;
        upLink = new Link(bytesPerMs);
        downLink = new Link(bytesPerMs);
    }
    for (const auto &[from, to] : std::as_const(routes)) {
        auto *server = new QTcpServer(&app);
        if (!server->listen(from.host, from.port)) {
            std::fprintf(stderr, "cannot listen on %s:%u: %s\n", qPrintable(from.host.toString()),
                         from.port, qPrintable(server->errorString()));
            return 1;
        }
        const Address target = to;
        QObject::connect(server, &QTcpServer::newConnection, server,
                         guarded([server, target, delayMs, upLink, downLink] {
                             while (QTcpSocket *client = server->nextPendingConnection())
                                 new Connection(client, target, delayMs, upLink, downLink, server);
                         }));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
