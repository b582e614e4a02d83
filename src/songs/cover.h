#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QNetworkReply;

namespace Service {
struct Transport;
class RedirectFollower;
} // namespace Service

namespace Songs {

// An album's cover as its picture address gave it.
struct Cover
{
    QByteArray bytes; // a JPEG or PNG image; empty when there is none
    QString failure; // why there is none, for the one line that says so

    bool isEmpty() const { return bytes.isEmpty(); }
    // "cover.jpg" or "cover.png", as the image is.
    QString fileName() const;
};

// More than any album cover; a bigger answer is not one.
constexpr qint64 maxCoverBytes = 10 * 1024 * 1024;

// Fetches the picture at address (http or https only), following redirects
// hop by hop as songs do, with no cookie on any hop: a cover is public, and the
// picture's host need not be the service's. Only a 2xx answer of at most
// maxCoverBytes that is a JPEG or PNG by its first bytes is a cover. Driven by
// the replies' signals; finished() comes once, from the event loop (so its
// slot may delete the fetch), and cover() then holds the cover or why there is none.
class CoverFetch : public QObject
{
    Q_OBJECT
public:
    CoverFetch(const Service::Transport &transport, const QString &address);
    ~CoverFetch() override;

    void start();
    const QString &address() const { return m_address; }
    const Cover &cover() const { return m_cover; }

signals:
    void finished();

private:
    void answered();
    void take();
    void ended();
    void finish();

    const Service::Transport &m_transport;
    const QString m_address;
    std::unique_ptr<Service::RedirectFollower> m_follower;
    std::unique_ptr<QNetworkReply> m_reply;
    QByteArray m_bytes;
    bool m_tooLarge = false;
    bool m_finished = false;
    Cover m_cover;
};

// Saves the cover into folder as cover.jpg or cover.png as putFolderFile
// does; false when it could not be written.
bool saveCover(const Cover &cover, const QString &folder);

} // namespace Songs
