#pragma once

#include "service/answerhead.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

class QTcpSocket;

namespace Service {

class DirectLinks;

// A GET over one of DirectLinks' connections, read on the thread it lives
// in, with the signals, attributes and errors of Qt's own HTTP replies: the
// head's status and fields come with metaDataChanged, the body with
// readyRead, the end with finished; an answer of 400 or more ends with Qt's
// error for it, a connection that breaks with Qt's network error, a
// transfer time-out and abort() with OperationCanceledError. Redirects are
// never followed (the program follows them itself). A connection that carried
// an answer to its end goes back to the links for the next.
class DirectReply : public QNetworkReply
{
    Q_OBJECT
public:
    DirectReply(DirectLinks &links, const QNetworkRequest &request);
    ~DirectReply() override;

    void abort() override;
    void close() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    enum class Phase { Connecting, Head, Body, Done };

    void send(bool onNewConnection);
    void connectSocket();
    void readable();
    // Reads what the socket holds into the head or the body; false once ended.
    bool readSome();
    bool takeHead();
    bool takeBody(const char *bytes, qsizetype size);
    void peerClosed();
    void socketFailed(QAbstractSocket::SocketError error);
    void checkActivity();
    void complete();
    void fail(NetworkError error, const QString &text);
    void endWith(NetworkError error, const QString &text);
    void releaseSocket(bool keep);
    bool tryAgain();
    qint64 room() const;
    qint64 pending() const { return m_body.size() - m_bodyRead; }

    QPointer<DirectLinks> m_links;
    QString m_host;
    quint16 m_port = 80;
    QByteArray m_requestBytes;
    QPointer<QTcpSocket> m_socket;
    bool m_mayRetry = false;
    Phase m_phase = Phase::Connecting;

    QByteArray m_wire; // head bytes not yet parsed
    qsizetype m_wireSearched = 0; // of m_wire, found to hold no head's end
    int m_interimHeads = 0;
    AnswerHead m_head;
    ChunkReader m_chunks;
    qint64 m_bodyLeft = -1; // of a Content-Length body
    bool m_heardBack = false; // any byte came on this request
    bool m_bodyEnded = false;
    bool m_extraBytes = false; // past the body's end: the connection is spoilt
    bool m_peerGone = false; // the server closed: what the socket holds is all

    QByteArray m_body; // read from the socket, not yet by the caller
    qsizetype m_bodyRead = 0;
    qint64 m_bufferBound = 0; // 0: unbounded
    bool m_resumeQueued = false;

    QTimer m_activity;
    QElapsedTimer m_sinceByte;
    int m_timeoutMs = 0;
};

} // namespace Service
