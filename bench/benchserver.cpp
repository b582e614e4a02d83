// The service the benchmarks run against, in a process of its own so that
// serving never competes with the client on one thread. Prints the addresses
// it listens on, then "ready", and serves until its standard input closes.

#include "benchconfig.h"
#include "fakeservice.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUrlQuery>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

using FakeService::Request;
using FakeService::Response;

namespace {

QByteArray htmlEscape(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

QString subjectIdOf(const Request &r)
{
    static const QRegularExpression pattern(QStringLiteral("subject_id(?::|%3A|%3a)([^&]*)"));
    const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(r.query));
    return m.hasMatch() ? m.captured(1) : QString();
}

QByteArray songJson(const QString &albumId, const QString &title, const QString &url)
{
    QJsonObject o;
    o.insert(QStringLiteral("aid"), albumId);
    o.insert(QStringLiteral("albumtitle"), Bench::albumTitle());
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("like"), false);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray playlist(const QList<QByteArray> &songs)
{
    QByteArray body = "{\"r\":0,\"song\":[";
    for (qsizetype i = 0; i < songs.size(); ++i)
        body += (i ? "," : "") + songs.at(i);
    return body + "]}";
}

// A liked-list page laid out like the real one: the user link in the header,
// each album with a cover link (class "icon") and a title link, paging below.
QByteArray likedPage(const QString &radio, const QString &catalogue, int index, int pages)
{
    QByteArray html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>我加心的专辑</title>"
        "<style>body{font:13px sans-serif;margin:0}#hd{background:#3a7;padding:8px}"
        "li{list-style:none;margin:6px 0;overflow:hidden}.icon img{width:48px;height:48px;float:left;"
        "margin-right:8px;background:#ccc}.paginator a{margin:0 4px}</style></head><body>\n"
        "<div id=\"hd\"><a href=\"" + htmlEscape(radio) + "/\">青枫电台</a> "
        "<a id=\"fm-user\" href=\"" + htmlEscape(radio) + "/people/bench/\">小青</a> "
        "<a href=\"" + htmlEscape(radio) + "/logout\">退出</a></div>\n"
        "<div id=\"content\"><h2>我加心的专辑 · · · · · ·</h2><ul>\n";
    for (int i = 0; i < Bench::albumsPerLikedPage; ++i) {
        const int id = 300000 + index * Bench::albumsPerLikedPage + i;
        const QByteArray href = htmlEscape(catalogue + QStringLiteral("/subject/%1/").arg(id));
        html += "<li><a class=\"icon\" href=\"" + href + "\"><img alt=\"\"></a>"
                "<a href=\"" + href + "\">专辑 " + QByteArray::number(id) + "</a>"
                "<span class=\"pl\"> 歌手 " + QByteArray::number(id % 97) + " · 加心 3 首</span></li>\n";
    }
    html += "</ul><div class=\"paginator\">";
    if (index > 0)
        html += "<a href=\"" + htmlEscape(Bench::likedPageAddress(radio, index - 1)) + "\">&lt;前页</a>";
    html += "<span class=\"thispage\">" + QByteArray::number(index + 1) + "</span>";
    if (index + 1 < pages)
        html += "<a href=\"" + htmlEscape(Bench::likedPageAddress(radio, index + 1)) + "\">后页&gt;</a>";
    html += "</div></div></body></html>\n";
    return html;
}

QByteArray startPage(const QString &radio)
{
    QByteArray html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>青枫</title>"
        "<style>body{font:14px sans-serif;margin:16px}h1{color:#c04000}</style></head><body>\n"
        "<h1>青枫电台</h1><p>登录后, 你加心的音乐都在这里.</p>\n<ul>";
    for (int i = 1; i <= 12; ++i)
        html += "<li><a href=\"" + htmlEscape(radio) + "/channel/" + QByteArray::number(i) + "\">频道 "
            + QByteArray::number(i) + "</a></li>";
    html += "</ul>\n<p><a href=\"" + htmlEscape(radio) + "/\">登录青枫电台</a></p></body></html>\n";
    return html;
}

} // namespace

int main(int argc, char *argv[])
{
    // Goes when the runner goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    const int songs = Bench::option(args, QStringLiteral("songs"), QString::number(Bench::defaultAlbumSongs)).toInt();
    const qint64 songBytes =
        Bench::option(args, QStringLiteral("song-bytes"), QString::number(Bench::defaultSongBytes)).toLongLong();
    const qint64 bigBytes =
        Bench::option(args, QStringLiteral("big-bytes"), QString::number(Bench::defaultBigSongBytes)).toLongLong();
    const int pages = Bench::option(args, QStringLiteral("pages"), QString::number(Bench::defaultLikedPages)).toInt();

    FakeService::Server radio;
    FakeService::Server catalogue;
    FakeService::Server start;
    if (!radio.listen(QHostAddress(QStringLiteral("127.0.0.21")))
        || !catalogue.listen(QHostAddress(QStringLiteral("127.0.0.22")))
        || !start.listen(QHostAddress(QStringLiteral("127.0.0.23")))) {
        std::fprintf(stderr, "bench server: cannot listen on 127.0.0.21-23\n");
        return 1;
    }
    const QString radioBase = radio.base();
    const QString catalogueBase = catalogue.base();

    radio.route(QStringLiteral("/j/mine/playlist"), [=](const Request &r) {
        const QString id = subjectIdOf(r);
        QList<QByteArray> list;
        if (id == Bench::albumId()) {
            for (int i = 1; i <= songs; ++i)
                list.append(songJson(id, QStringLiteral("Song %1").arg(i, 2, 10, QLatin1Char('0')),
                                     radioBase + QStringLiteral("/mp3/album-%1.mp3").arg(i)));
        } else if (id == Bench::bigSongAlbumId()) {
            list.append(songJson(id, QStringLiteral("Big Song"), radioBase + QStringLiteral("/mp3/big.mp3")));
        }
        return Response::json(playlist(list));
    });
    radio.routePrefix(QStringLiteral("/mp3/"), [=](const Request &r) {
        if (r.path == QStringLiteral("/mp3/big.mp3"))
            return Response::generated(bigBytes);
        return Response::generated(songBytes);
    });
    radio.route(QStringLiteral("/mine"), [=](const Request &r) {
        const QUrlQuery query(QString::fromUtf8(r.query));
        const int index = query.queryItemValue(QStringLiteral("start")).toInt() / Bench::albumsPerLikedPage;
        if (index < 0 || index >= pages)
            return Response::html("<!DOCTYPE html><html><body>没有了</body></html>", 404);
        return Response::html(likedPage(radioBase, catalogueBase, index, pages));
    });
    start.route(QStringLiteral("/"), [=](const Request &) { return Response::html(startPage(radioBase)); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });

    std::printf("radio %s\ncatalogue %s\nstart %s/\nready\n", qPrintable(radioBase), qPrintable(catalogueBase),
                qPrintable(start.base()));
    std::fflush(stdout);
    return app.exec();
}
