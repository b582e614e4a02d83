#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

namespace Service {

// Set true on a song's GET: it may then go out on a connection of the
// program's own (DirectLinks) instead of through Qt's HTTP stack.
constexpr auto songBodyAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

// True when a NetworkManager sends request on its DirectLinks: a song's GET
// of a plain http address for which the manager takes no proxy.
bool goesDirect(QNetworkAccessManager &manager, const QNetworkRequest &request);

// The program's own keep-alive connections for song bodies from plain http
// hosts reached without a proxy, one set per NetworkManager (a child of it).
// Qt's HTTP stack takes every segment off its connection on a thread of its
// own and hands each to the main thread as an event: on a slow link, where
// segments come a few KB at a time, that costs more than twice what reading
// them here on the main thread does. A reply from here (DirectReply) behaves
// as Qt's own for what the program reads of it: status, fields, cookies to
// and from the manager's jar, the transfer time-out, abort() and the read
// buffer's bound. Anything else (https, a proxy, a text fetch) stays on Qt's
// stack.
class DirectLinks : public QObject
{
    Q_OBJECT
public:
    static DirectLinks &of(QNetworkAccessManager &manager);

    QNetworkAccessManager &manager() const { return m_manager; }
    QNetworkReply *get(const QNetworkRequest &request);

    // Opens connections to host and port until count of them are open or
    // opening and unused, so that songs soon asked for skip the handshake.
    void warm(const QString &host, quint16 port, int count);

    // Connections to host and port that carry no answer now.
    int idleCount(const QString &host, quint16 port) const;

    // For DirectReply: an idle connection to host and port (mayRetry: it was
    // open before, so a close before any answer is the server's idle time-out,
    // not the request's fault), else a new one.
    QTcpSocket *take(const QString &host, quint16 port, bool &mayRetry);
    // For DirectReply's one retry: a new connection, as the idle ones may
    // have been closed together (a server's restart).
    QTcpSocket *takeNew(const QString &host, quint16 port) { return open(host, port); }
    // A connection whose last answer ended cleanly, kept for the next song.
    void giveBack(QTcpSocket *socket, const QString &host, quint16 port);

private:
    explicit DirectLinks(QNetworkAccessManager &manager);

    struct Idle
    {
        QPointer<QTcpSocket> socket;
        QElapsedTimer since;
    };

    static QString keyOf(const QString &host, quint16 port);
    QTcpSocket *open(const QString &host, quint16 port);
    void keep(QTcpSocket *socket, const QString &key);
    void drop(QTcpSocket *socket);
    void prune();

    QNetworkAccessManager &m_manager;
    QHash<QString, QList<Idle>> m_idle;
    QTimer m_pruning;
};

} // namespace Service
