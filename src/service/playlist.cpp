/*
 * Fetches an album's playlist and turns the JSON answer into a SongList that reads its members as
 * text. PlaylistFetch::start() hands the work to a TextFetch, whose finished signal leads to
 * fetched(); that runs parseJSON and songListOf, keeps the songs or the error, and queues its own
 * finished signal. Parsing failures travel as thrown AppErrors as far as fetched(), and as a
 * stored value from there.
 */
#include "service/playlist.h"

#include "common/apperror.h"
#include "common/settings.h"
#include "service/httptext.h"
#include "service/transport.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>

namespace Service {

namespace {

// A member read as text: strings as they are, numbers by their decimal digits.
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // Written without an exponent, with the fewest digits that give the same double back: 1234567
    // reads "1234567".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'f', QLocale::FloatingPointShortest);
    return QString();
}

} // namespace

SongList::SongList(QJsonArray songs) : m_songs(std::move(songs))
{ }

int SongList::count() const
{
    return int(m_songs.size());
}

QString SongList::getAID(int x) const
{
    // Indexing an element that is not an object gives undefined, which textOf turns into empty
    // text; the getters below rely on the same.
    return textOf(m_songs.at(x)[QLatin1String("aid")]);
}

QString SongList::getAlbumTitle(int x) const
{
    return textOf(m_songs.at(x)[QLatin1String("albumtitle")]);
}

QString SongList::getTitle(int x) const
{
    return textOf(m_songs.at(x)[QLatin1String("title")]);
}

QString SongList::getURL(int x) const
{
    return textOf(m_songs.at(x)[QLatin1String("url")]);
}

QString SongList::getArtist(int x) const
{
    return textOf(m_songs.at(x)[QLatin1String("artist")]);
}

QString SongList::getPicture(int x) const
{
    return textOf(m_songs.at(x)[QLatin1String("picture")]);
}

bool SongList::ifLike(int x) const
{
    const QJsonValue like = m_songs.at(x)[QLatin1String("like")];
    if (like.isBool())
        return like.toBool();
    // The text "true", the number 1 and a missing member all count as not liked.
    return like.isString() && like.toString() == QLatin1String("True");
}

bool SongList::belongsToAlbum(int x, const QString &albumId) const
{
    const QJsonValue aid = m_songs.at(x)[QLatin1String("aid")];
    // textOf turns these into empty text, so without this check they would match an empty albumId.
    if (aid.isNull() || aid.isBool() || aid.isArray() || aid.isObject())
        return false;
    return textOf(aid) == albumId;
}

QJsonObject parseJSON(const QString &text)
{
    QJsonParseError error;
    // The offset reported below counts bytes of this UTF-8 form, so after Chinese text it is
    // larger than the character position.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Common::AppError(Common::InvalidJson,
                               QStringLiteral("播放列表不是有效的 JSON: ") + error.errorString()
                                   + QStringLiteral(" (位置 ") + QString::number(error.offset)
                                   + QLatin1Char(')'));
    if (!document.isObject())
        throw Common::AppError(Common::JsonNotObject,
                               QStringLiteral("播放列表的顶层不是 JSON 对象"));
    return document.object();
}

SongList songListOf(const QJsonObject &playlist)
{
    const QJsonValue songs = playlist.value(QLatin1String("song"));
    if (!songs.isArray())
        throw Common::AppError(Common::SongListMissing,
                               QStringLiteral("播放列表中没有 \"song\" 数组"));
    return SongList(songs.toArray());
}

QString playlistAddress(const Common::Settings &settings, const QString &albumId)
{
    return settings.radioBase
        + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:")
        + albumId + QStringLiteral("&from=mainsite");
}

PlaylistFetch::PlaylistFetch(const Transport &transport, const Common::Settings &settings,
                             const QString &albumId)
    : m_albumId(albumId),
      m_fetch(std::make_unique<TextFetch>(transport, QStringLiteral("UTF-8"),
                                          playlistAddress(settings, albumId)))
{
    connect(m_fetch.get(), &TextFetch::finished, this, &PlaylistFetch::fetched);
}

// Defined here because the header only declares TextFetch, and unique_ptr needs the complete type
// to delete it.
PlaylistFetch::~PlaylistFetch() = default;

void PlaylistFetch::start()
{
    m_fetch->start();
}

void PlaylistFetch::fetched()
{
    if (m_fetch->error()) {
        m_error = m_fetch->error();
    } else {
        // TextFetch does not judge the HTTP status, so an error page or an empty body arrives here
        // as text and is refused by parseJSON.
        try {
            m_songs = songListOf(parseJSON(m_fetch->text()));
        } catch (const Common::AppError &error) {
            m_error = error;
        }
    }
    // Out of the fetch's own signal, so the slot may delete this one.
    QMetaObject::invokeMethod(this, &PlaylistFetch::finished, Qt::QueuedConnection);
}

} // namespace Service
