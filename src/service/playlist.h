#pragma once

#include "common/apperror.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace Common {
struct Settings;
}

namespace Service {

struct Transport;
class TextFetch;

// The "song" array of a playlist answer, in answer order. Accessors read
// element x (0 <= x < count()) and have no side effects; a missing member, or
// an element that is not an object, reads as empty text.
class SongList
{
public:
    SongList() = default;
    explicit SongList(QJsonArray songs);

    int count() const;
    QString getAID(int x) const; // a string as is, a number by its decimal digits
    QString getAlbumTitle(int x) const;
    QString getTitle(int x) const;
    QString getURL(int x) const;
    QString getArtist(int x) const; // the performer, for the song's tag
    QString getPicture(int x) const; // the address of the album's cover image
    bool ifLike(int x) const; // JSON true or the text "True" exactly

    // The album match: aid as text equals albumId exactly; a null aid matches nothing.
    bool belongsToAlbum(int x, const QString &albumId) const;

private:
    QJsonArray m_songs;
};

// Parses text strictly as JSON; throws Common::AppError (InvalidJson,
// JsonNotObject) with a description when it is not a JSON object.
QJsonObject parseJSON(const QString &text);

// The "song" member of a parsed playlist; throws Common::AppError(SongListMissing)
// when it is missing or not an array.
SongList songListOf(const QJsonObject &playlist);

// radioBase + "/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:"
// + albumId + "&from=mainsite", the album ID inserted unchanged.
QString playlistAddress(const Common::Settings &settings, const QString &albumId);

// The playlist of an album: a TextFetch of playlistAddress(...) in UTF-8, then
// parseJSON and songListOf. finished() comes once, from the event loop; then
// either error() is set or songs() holds the answer.
class PlaylistFetch : public QObject
{
    Q_OBJECT
public:
    PlaylistFetch(const Transport &transport, const Common::Settings &settings,
                  const QString &albumId);
    ~PlaylistFetch() override;

    void start();
    const QString &albumId() const { return m_albumId; }
    const std::optional<Common::AppError> &error() const { return m_error; }
    const SongList &songs() const { return m_songs; }

signals:
    void finished();

private:
    void fetched();

    const QString m_albumId;
    std::unique_ptr<TextFetch> m_fetch;
    std::optional<Common::AppError> m_error;
    SongList m_songs;
};

} // namespace Service
