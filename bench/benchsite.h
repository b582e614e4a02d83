#pragma once

// The pages and playlists of the bench service, as the real service lays them
// out; shared by the in-process server and the static site that nginx serves.

#include "benchconfig.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <algorithm>

namespace Bench {

inline QByteArray htmlEscape(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

inline QByteArray songJson(const QString &albumId, const QString &albumTitle, const QString &title,
                           const QString &url, bool liked)
{
    QJsonObject o;
    o.insert(QStringLiteral("aid"), albumId);
    o.insert(QStringLiteral("albumtitle"), albumTitle);
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("like"), liked);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline QByteArray playlist(const QList<QByteArray> &songs)
{
    QByteArray body = "{\"r\":0,\"song\":[";
    for (qsizetype i = 0; i < songs.size(); ++i)
        body += (i ? "," : "") + songs.at(i);
    return body + "]}";
}

// The album of songs songs, each at radio + "/mp3/album-N.mp3".
inline QByteArray albumPlaylist(const QString &radio, int songs = defaultAlbumSongs)
{
    QList<QByteArray> list;
    for (int i = 1; i <= songs; ++i)
        list.append(songJson(albumId(), albumTitle(),
                             QStringLiteral("Song %1").arg(i, 2, 10, QLatin1Char('0')),
                             radio + QStringLiteral("/mp3/album-%1.mp3").arg(i), false));
    return playlist(list);
}

// The album of the one big song, at radio + "/mp3/big.mp3".
inline QByteArray bigSongPlaylist(const QString &radio)
{
    return playlist({songJson(bigSongAlbumId(), albumTitle(), QStringLiteral("Big Song"),
                              radio + QStringLiteral("/mp3/big.mp3"), false)});
}

// The album ID a playlist request's raw query names ("subject_id:ID", the
// colon maybe percent-encoded), or nothing.
inline QString subjectIdOf(const QByteArray &query)
{
    static const QRegularExpression pattern(QStringLiteral("subject_id(?::|%3A|%3a)([^&]*)"));
    const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(query));
    return m.hasMatch() ? m.captured(1) : QString();
}

// The ID of album i (0 is the first) of the liked list.
inline int likedAlbumId(int i)
{
    return 300000 + i;
}

// A liked-list page laid out like the real one: the user link in the header,
// each album with a cover link (class "icon") and a title link, paging below.
// Page index holds albums index * albumsPerLikedPage onwards, of albums in all.
inline QByteArray likedPage(const QString &radio, const QString &catalogue, int index, int albums)
{
    const int pages = (albums + albumsPerLikedPage - 1) / albumsPerLikedPage;
    QByteArray html
        = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>我加心的专辑</title>"
          "<style>body{font:13px sans-serif;margin:0}#hd{background:#3a7;padding:8px}"
          "li{list-style:none;margin:6px 0;overflow:hidden}.icon img{width:48px;height:48px;float:left;"
          "margin-right:8px;background:#ccc}.paginator a{margin:0 4px}</style></head><body>\n"
          "<div id=\"hd\"><a href=\""
        + htmlEscape(radio)
        + "/\">青枫电台</a> "
          "<a id=\"fm-user\" href=\""
        + htmlEscape(radio)
        + "/people/bench/\">小青</a> "
          "<a href=\""
        + htmlEscape(radio)
        + "/logout\">退出</a></div>\n"
          "<div id=\"content\"><h2>我加心的专辑 · · · · · ·</h2><ul>\n";
    for (int i = index * albumsPerLikedPage; i < std::min(albums, (index + 1) * albumsPerLikedPage);
         ++i) {
        const int id = likedAlbumId(i);
        const QByteArray href = htmlEscape(catalogue + QStringLiteral("/subject/%1/").arg(id));
        html += "<li><a class=\"icon\" href=\"" + href
            + "\"><img alt=\"\"></a>"
              "<a href=\""
            + href + "\">专辑 " + QByteArray::number(id)
            + "</a>"
              "<span class=\"pl\"> 歌手 "
            + QByteArray::number(id % 97) + " · 加心 3 首</span></li>\n";
    }
    html += "</ul><div class=\"paginator\">";
    if (index > 0)
        html += "<a href=\"" + htmlEscape(likedPageAddress(radio, index - 1)) + "\">&lt;前页</a>";
    html += "<span class=\"thispage\">" + QByteArray::number(index + 1) + "</span>";
    if (index + 1 < pages)
        html += "<a href=\"" + htmlEscape(likedPageAddress(radio, index + 1)) + "\">后页&gt;</a>";
    html += "</div></div></body></html>\n";
    return html;
}

// The start page; its first link, a block over the whole view, opens the liked list.
inline QByteArray startPage(const QString &radio)
{
    QByteArray html
        = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>青枫</title>"
          "<style>body{font:14px sans-serif;margin:0}h1{color:#c04000}"
          "#liked{display:block;position:fixed;left:0;top:0;right:0;bottom:0;background:#fff8f0}"
          "</style></head><body>\n"
          "<a id=\"liked\" href=\""
        + htmlEscape(likedPageAddress(radio, 0))
        + "\"><h1>青枫电台</h1>"
          "<p>登录后, 你加心的音乐都在这里.</p></a>\n<ul>";
    for (int i = 1; i <= 12; ++i)
        html += "<li><a href=\"" + htmlEscape(radio) + "/channel/" + QByteArray::number(i)
            + "\">频道 " + QByteArray::number(i) + "</a></li>";
    html += "</ul>\n<p><a href=\"" + htmlEscape(radio) + "/\">登录青枫电台</a></p></body></html>\n";
    return html;
}

} // namespace Bench
