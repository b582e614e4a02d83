// qingfeng-bench-rerun: what a second liked pass and a retry cost. Runs the
// liked workflow (window and browser stood in for) against a fake service in
// its own thread: a first pass over songs it has not seen, a second pass over
// the same unchanged songs (three such pairs, the median reported), and one
// song cut at 90 % on its first try (the
// server closes the connection there) and completed by the retry. Prints one
// JSON object on standard output; exits 2 when a song failed or the cut song's
// file is not the song, 1 when the bench could not run.
//
//   qingfeng-bench-rerun [--songs 200] [--albums 4] [--song-kb 2048] [--ignore-validators]
//                        [--cut-by-reset] [--nginx /usr/sbin/nginx] [--tags]
//
// --tags: the passes tag their songs, as the program does by default; a song is
// whole when its audio, after the tag, is the song.
//
// bare_conditional_ms is the same conditional requests as the second pass,
// sent by Qt alone: what is left of pass2_ms is the program's own work.

#include "benchsite.h"
#include "common/folders.h"
#include "common/ports.h"
#include "common/settings.h"
#include "common/shutdown.h"
#include "fakeservice.h"
#include "fakewindow.h"
#include "songs/origin.h"
#include "songs/songtags.h"
#include "workflows/context.h"
#include "workflows/harvestrules.h"
#include "workflows/likedsongs.h"
#include "workflows/session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

using FakeService::Request;
using FakeService::Response;

namespace {

// Different bytes for every song, so no two files could pass for one another,
// in MPEG frames (a 128 kbit/s frame header every 417 bytes) as a song is: a
// tag library looks for the first frame, and a file without any costs it a
// scan of every byte that no song makes it do.
QByteArray songChunk(int song, qint64 offset, qint64 length)
{
    static const char header[] = {char(0xff), char(0xfb), char(0x90), char(0x00)};
    QByteArray out(length, Qt::Uninitialized);
    char *p = out.data();
    for (qint64 i = 0; i < length; ++i) {
        const quint64 n = quint64(offset + i);
        const quint64 inFrame = n % 417u;
        p[i] = inFrame < 4 ? header[inFrame]
                           : char((n * 31u + (n >> 10) * 7u + quint64(song) * 131u) & 0xffu);
    }
    return out;
}

Response songResponse(int song, qint64 size)
{
    Response r = Response::generated(size);
    // The lambda keeps its own copy of the song number, since it is called after this function has
    // returned. Each stretch of the body is computed when it is asked for, so no song is held here
    // whole.
    r.bodyChunk = [song](qint64 offset, qint64 length) {
        return songChunk(song, offset, length);
    };
    return r;
}

QByteArray playlistOf(const QString &radio, const QString &albumId, const QStringList &files)
{
    QList<QByteArray> songs;
    // The base passed in decides which server a song is fetched from. The title, "曲 " and the file
    // name, matters too: bareConditionalMs() and cutFileWhole() look for saved files under that
    // name.
    for (const QString &file : files)
        songs << Bench::songJson(
            albumId, QStringLiteral("专辑 ") + albumId, QStringLiteral("曲 ") + file,
            radio + QStringLiteral("/mp3/") + file + QStringLiteral(".mp3"), true);
    return Bench::playlist(songs);
}

// The figures of one run(). songBytes is the growth of the server's running count during the pass,
// not what was written to disk; failed counts window lines that end in the failure text.
struct Pass
{
    qint64 ms = 0;
    qint64 songBytes = 0;
    int failed = 0;
    int lines = 0;
};

class RerunBench
{
public:
    RerunBench(int songs, int albums, qint64 songSize, bool ignoreValidators, bool cutByReset,
               const QString &nginx)
        : m_songs(songs),
          m_albums(std::max(1, albums)),
          m_songSize(songSize),
          m_cutByReset(cutByReset),
          m_nginxProgram(nginx)
    {
        // The servers are created in the constructing thread by their member initialisers and
        // handed over before the thread starts. The workflow stays in the constructing thread, so
        // client and server do not share an event loop.
        m_anchor.moveToThread(&m_thread);
        m_radio->moveToThread(&m_thread);
        m_catalogue->moveToThread(&m_thread);
        m_thread.start();
        m_radio->setIgnoreValidators(ignoreValidators);
    }

    ~RerunBench()
    {
        m_session.reset();
        if (m_nginx.state() != QProcess::NotRunning) {
            m_nginx.terminate();
            if (!m_nginx.waitForFinished(5000))
                m_nginx.kill();
            m_nginx.waitForFinished(5000);
        }
        // The servers end in the thread they serve from.
        QMetaObject::invokeMethod(
            &m_anchor,
            [this] {
                m_radio.reset();
                m_catalogue.reset();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    QString start()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        if (!m_radio->listen(QHostAddress(QStringLiteral("127.0.0.8")))
            || !m_catalogue->listen(QHostAddress(QStringLiteral("127.0.0.9"))))
            return QStringLiteral("cannot listen on 127.0.0.8 and 127.0.0.9");
        if (!QDir().mkpath(Common::likedFolder(m_dir.path())))
            return QStringLiteral("cannot make the liked folder");

        const QString radio = m_radio->base();
        QString songBase = radio;
        if (!m_nginxProgram.isEmpty()) {
            const QString problem = startNginx();
            if (!problem.isEmpty())
                return problem;
            songBase = m_nginxBase;
        }
        for (int song = 0; song < m_songs; ++song)
            m_albumFiles[QString::number(1000 + song % m_albums)]
                << QStringLiteral("s%1").arg(song);
        m_albumFiles[QStringLiteral("cut")] << QStringLiteral("cut");
        QMap<QString, QByteArray> playlists;
        for (auto it = m_albumFiles.cbegin(); it != m_albumFiles.cend(); ++it)
            playlists.insert(it.key(),
                             playlistOf(it.key() == QLatin1String("cut") ? radio : songBase,
                                        it.key(), it.value()));

        m_radio->route(QStringLiteral("/j/mine/playlist"), [playlists](const Request &r) {
            return Response::json(
                playlists.value(Bench::subjectIdOf(r.query), "{\"r\":0,\"song\":[]}"));
        });
        const qint64 size = m_songSize;
        std::atomic<int> *cutTries = &m_cutTries;
        const bool cutByReset = m_cutByReset;
        m_radio->routePrefix(
            QStringLiteral("/mp3/"), [size, cutTries, cutByReset](const Request &r) {
                if (r.path == QLatin1String("/mp3/cut.mp3")) {
                    Response cut = songResponse(-1, size);
                    if ((*cutTries)++ == 0) {
                        FakeService::Fault fault;
                        fault.kind = cutByReset ? FakeService::Fault::Reset
                                                : FakeService::Fault::ShortBody;
                        fault.afterBytes = size * 9 / 10;
                        cut.withFault(fault);
                    }
                    return cut;
                }
                bool ok = false;
                const int song = r.path.mid(6).chopped(4).toInt(&ok);
                return ok ? songResponse(song, size) : Response::html("<p>not found</p>", 404);
            });

        m_settings = Common::Settings{radio, m_catalogue->base(), QStringLiteral("127.0.0.9:1"),
                                      radio + QStringLiteral("/")};
        m_session = std::make_unique<Workflows::Session>(m_settings, &m_manager, m_window,
                                                         m_browser, m_dir.path());
        m_session->context.transport.inactivityTimeoutMs = 20000;
        m_session->context.transport.retryDelaysMs = {200, 200};
        m_session->context.songTags = m_tags;
        return QString();
    }

    // One harvest of a liked page listing albumIds, and the drain it starts.
    Pass run(const QStringList &albumIds)
    {
        m_browser.currentLinks.clear();
        m_browser.currentLinks << Common::PageLink{
            QStringLiteral("fm-user"), QStringLiteral("小青"),
            m_settings.radioBase + QStringLiteral("/people/qing/"), QString()};
        for (const QString &id : albumIds)
            m_browser.currentLinks << Common::PageLink{
                QString(), QStringLiteral("专辑 ") + id,
                m_settings.catalogueBase + QStringLiteral("/subject/") + id + QLatin1Char('/'),
                QString()};
        const qint64 before = songBytesServed();
        QElapsedTimer timer;
        timer.start();
        QEventLoop drained;
        const QMetaObject::Connection ended = QObject::connect(
            m_session.get(), &Workflows::Session::passEnded, &drained, &QEventLoop::quit);
        m_session->pageLoaded(Workflows::likedListFirstPage(m_settings));
        if (m_session->scheduler.anyPass())
            drained.exec();
        QObject::disconnect(ended);
        Pass pass;
        pass.ms = timer.elapsed();
        pass.songBytes = songBytesServed() - before;
        pass.lines = m_window.lines.size();
        for (const QString &line : std::as_const(m_window.lines))
            pass.failed += line.endsWith(QStringLiteral("下载失败")) ? 1 : 0;
        return pass;
    }

    QStringList songAlbums() const
    {
        // The map keeps its keys sorted, so both passes of a pair list the same albums in the same
        // order. The cut album is left out because it has a run of its own at the end.
        QStringList ids = m_albumFiles.keys();
        ids.removeAll(QStringLiteral("cut"));
        return ids;
    }

    qint64 songBytesServed(const QString &file) const
    {
        // Asks the fake server, whichever server the other songs come from. file is the bare name,
        // such as "cut"; a song that nginx serves is not counted here.
        return m_radio->bodyBytesSent(QStringLiteral("/mp3/") + file + QStringLiteral(".mp3"));
    }

    // A running total since the start, which run() turns into the bytes of one pass by
    // subtracting. m_nginxBase is set only once nginx has answered, so it tells which of the two
    // counts applies.
    qint64 songBytesServed() const
    {
        if (!m_nginxBase.isEmpty())
            return nginxBodyBytes();
        qint64 total = 0;
        for (const QStringList &files : m_albumFiles)
            for (const QString &file : files)
                total += songBytesServed(file);
        return total;
    }

    // Removes the saved songs, so that the next pass is a first pass again.
    void removeSongs() const
    {
        // Files of other kinds in the folder are left where they are.
        const QFileInfoList files = QDir(Common::likedFolder(m_dir.path()))
                                        .entryInfoList({QStringLiteral("*.mp3")}, QDir::Files);
        for (const QFileInfo &file : files)
            QFile::remove(file.filePath());
    }

    // Saved songs of the expected size in the liked folder.
    int wholeFiles() const
    {
        int whole = 0;
        const QFileInfoList files = QDir(Common::likedFolder(m_dir.path()))
                                        .entryInfoList({QStringLiteral("*.mp3")}, QDir::Files);
        for (const QFileInfo &file : files)
            whole += audioSize(file.filePath()) == m_songSize ? 1 : 0;
        return whole;
    }

    // The song's bytes in the file at path, without its tags.
    static qint64 audioSize(const QString &path)
    {
        return Songs::audioMark(path).split(':').value(0).toLongLong();
    }

    // Requests for the cut song so far, the one that was cut included.
    int cutTries() const { return m_cutTries; }

    // Before start(): whether the passes tag their songs.
    void setTags(bool on) { m_tags = on; }
    bool tags() const { return m_tags; }

    // The floor under a second pass: each saved song asked for once more with
    // its recorded ETag, one request after another, by Qt alone (no
    // program code, no file work).
    qint64 bareConditionalMs()
    {
        QStringList urls;
        const QFileInfoList files = QDir(Common::likedFolder(m_dir.path()))
                                        .entryInfoList({QStringLiteral("曲 s*.mp3")}, QDir::Files);
        QList<QByteArray> tags;
        for (const QFileInfo &file : files) {
            const Songs::Origin origin = Songs::readOrigin(file.filePath());
            urls << origin.url;
            tags << origin.etag;
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < urls.size(); ++i) {
            QNetworkRequest request{QUrl(urls.at(i))};
            request.setRawHeader("If-None-Match", tags.at(i));
            const std::unique_ptr<QNetworkReply> reply(m_manager.get(request));
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            reply->readAll();
        }
        return urls.isEmpty() ? -1 : timer.elapsed();
    }

    // Where the cut song's ranged retries went on from, as the client asked.
    QList<qint64> cutRangeStarts() const
    {
        QList<qint64> starts;
        const QList<Request> requests = m_radio->requests();
        for (const Request &r : requests) {
            const QByteArray range = r.headers.value("range");
            // "bytes=1887436-" gives 1887436: the text between the "=" and the dash. Requests
            // without a range, such as the first try, add nothing, so the list can be shorter than
            // cutTries().
            if (r.path == QLatin1String("/mp3/cut.mp3") && range.startsWith("bytes="))
                starts << range.mid(6, range.indexOf('-') - 6).toLongLong();
        }
        return starts;
    }

    // True when the cut song's file holds exactly the song.
    bool cutFileWhole() const
    {
        QFile file(Common::likedFolder(m_dir.path()) + QStringLiteral("/曲 cut.mp3"));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        return bytes.right(m_songSize) == songChunk(-1, 0, m_songSize)
            && audioSize(file.fileName()) == m_songSize;
    }

private:
    // Songs as static files of nginx on 127.0.0.7, as a real service serves
    // them: its own ETag and Last-Modified, conditionals and ranges.
    QString startNginx()
    {
        // Everything nginx reads or writes by this configuration is below the bench's temporary
        // folder. With the default 200 songs of 2048 kB, that takes 400 MiB of disk.
        const QString root = m_dir.path() + QStringLiteral("/nginx");
        if (!QDir().mkpath(root + QStringLiteral("/www/mp3")))
            return QStringLiteral("cannot make the nginx folder");
        for (int song = 0; song < m_songs; ++song) {
            QFile file(root + QStringLiteral("/www/mp3/s%1.mp3").arg(song));
            if (!file.open(QIODevice::WriteOnly)
                || file.write(songChunk(song, 0, m_songSize)) != m_songSize)
                return QStringLiteral("cannot write the songs nginx serves");
        }
        // A port that was free a moment ago; nginx cannot be asked for port 0.
        QTcpServer probe;
        // Without a port given, the system picks a free one. The probe must be closed again before
        // nginx starts, or nginx could not bind to it.
        if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.7"))))
            return QStringLiteral("cannot listen on 127.0.0.7");
        const quint16 port = probe.serverPort();
        probe.close();
        const QString listen = QStringLiteral("127.0.0.7:%1").arg(port);
        QFile conf(root + QStringLiteral("/nginx.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write nginx.conf");
        // Without daemon and master process, nginx stays the one process QProcess started, so the
        // destructor can end it. The log format is what nginxBodyBytes() splits, and has to change
        // together with it. Both values are put in by one arg() call, so a "%2" within the
        // folder's path would not be replaced.
        conf.write(QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                  "pid %1/nginx.pid;\nerror_log %1/error.log;\n"
                                  "events { worker_connections 64; }\n"
                                  "http {\n"
                                  "  log_format songs '$uri $body_bytes_sent';\n"
                                  "  access_log %1/access.log songs;\n"
                                  "  client_body_temp_path %1/body;\n"
                                  "  sendfile on;\n  tcp_nopush on;\n  types { audio/mpeg mp3; }\n"
                                  "  server { listen %2; root %1/www; }\n"
                                  "}\n")
                       .arg(root, listen)
                       .toUtf8());
        // Closing writes out what is still buffered, so nginx finds the whole configuration.
        conf.close();
        // Messages of nginx appear on the bench's standard error; standard output is kept for the
        // JSON object.
        m_nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_nginx.start(m_nginxProgram,
                      {QStringLiteral("-p"), root, QStringLiteral("-e"),
                       root + QStringLiteral("/error.log"), QStringLiteral("-c"), conf.fileName()});
        // Started means only that the process exists. The loop below waits until it takes
        // connections: up to 100 tries, each at most 100 ms of connecting and 50 ms of sleep,
        // about 15 seconds in all.
        if (!m_nginx.waitForStarted(5000))
            return QStringLiteral("cannot start ") + m_nginxProgram;
        m_accessLog = root + QStringLiteral("/access.log");
        for (int wait = 0; wait < 100; ++wait) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.7")), port);
            if (socket.waitForConnected(100)) {
                // From here on songBytesServed() reads the access log.
                m_nginxBase = QStringLiteral("http://") + listen;
                return QString();
            }
            if (m_nginx.state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        return QStringLiteral("nginx did not answer on ") + listen;
    }

    // Body bytes of the songs nginx has sent so far, from its access log.
    qint64 nginxBodyBytes() const
    {
        // The log is read from its beginning each time, so the result is a total. "/mp3/s3.mp3
        // 2097152" adds 2097152, while a 304 answer is logged with 0 body bytes and adds nothing.
        // A log that cannot be opened counts as 0.
        QFile log(m_accessLog);
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        qint64 total = 0;
        for (QByteArray line = log.readLine(); !line.isEmpty(); line = log.readLine()) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields.size() == 2 && fields.at(0).startsWith("/mp3/s"))
                total += fields.at(1).toLongLong();
        }
        return total;
    }

    int m_songs;
    int m_albums;
    qint64 m_songSize;
    bool m_cutByReset;
    bool m_tags = false;
    QString m_nginxProgram;
    QProcess m_nginx;
    QString m_nginxBase;
    QString m_accessLog;
    QTemporaryDir m_dir;
    QThread m_thread;
    QObject m_anchor;
    std::unique_ptr<FakeService::Server> m_radio = std::make_unique<FakeService::Server>();
    std::unique_ptr<FakeService::Server> m_catalogue = std::make_unique<FakeService::Server>();
    QMap<QString, QStringList> m_albumFiles;
    std::atomic<int> m_cutTries{0};
    QNetworkAccessManager m_manager;
    Common::Settings m_settings;
    FakeWindow m_window;
    FakeBrowser m_browser;
    std::unique_ptr<Workflows::Session> m_session;
};

// -1 stands for "nothing to compare with", for instance when the first pass sent no bytes; real
// ratios here are never negative.
double ratio(double a, double b)
{
    return b > 0 ? a / b : -1.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Cost of a second liked pass and of a retry"));
    parser.addHelpOption();
    const QCommandLineOption songsOption(QStringLiteral("songs"), QStringLiteral("Songs."),
                                         QStringLiteral("n"), QStringLiteral("200"));
    const QCommandLineOption albumsOption(QStringLiteral("albums"), QStringLiteral("Albums."),
                                          QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption sizeOption(QStringLiteral("song-kb"), QStringLiteral("Song size."),
                                        QStringLiteral("kb"), QStringLiteral("2048"));
    const QCommandLineOption ignoreOption(
        QStringLiteral("ignore-validators"),
        QStringLiteral("The server ignores conditionals and ranges."));
    // A reset throws away what the server sent but the client had not yet
    // read, so the bytes sent overcount what the retry went on from.
    const QCommandLineOption resetOption(
        QStringLiteral("cut-by-reset"),
        QStringLiteral("The cut song's connection is reset, not closed after 90 %."));
    const QCommandLineOption nginxOption(
        QStringLiteral("nginx"),
        QStringLiteral("Songs (not the cut one) are static files served by this nginx."),
        QStringLiteral("program"));
    const QCommandLineOption tagsOption(QStringLiteral("tags"),
                                        QStringLiteral("The passes tag their songs."));
    parser.addOptions({songsOption, albumsOption, sizeOption, ignoreOption, resetOption,
                       nginxOption, tagsOption});
    parser.process(app);

    const int songs = std::max(1, parser.value(songsOption).toInt());
    const int albums = std::max(1, parser.value(albumsOption).toInt());
    const qint64 songSize = std::max<qint64>(1, parser.value(sizeOption).toLongLong()) * 1024;
    const bool ignore = parser.isSet(ignoreOption);

    const bool cutByReset = parser.isSet(resetOption);

    const QString nginx = parser.value(nginxOption);
    if (!nginx.isEmpty() && ignore) {
        std::fprintf(stderr, "qingfeng-bench-rerun: --ignore-validators is for the fake server\n");
        return 1;
    }

    RerunBench bench(songs, albums, songSize, ignore, cutByReset, nginx);
    bench.setTags(parser.isSet(tagsOption));
    const QString problem = bench.start();
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "qingfeng-bench-rerun: %s\n", qPrintable(problem));
        return 1;
    }

    // A pair of passes takes under half a second, so the machine's noise is a
    // large part of one ratio: three pairs, each from an empty folder, and the
    // pair of the median time ratio reported.
    constexpr int pairs = 3;
    QList<std::pair<Pass, Pass>> passes;
    int wholeAfterFirst = songs, wholeAfterSecond = songs;
    for (int i = 0; i < pairs; ++i) {
        if (i > 0)
            bench.removeSongs();
        const Pass first = bench.run(bench.songAlbums());
        wholeAfterFirst = std::min(wholeAfterFirst, bench.wholeFiles());
        const Pass second = bench.run(bench.songAlbums());
        wholeAfterSecond = std::min(wholeAfterSecond, bench.wholeFiles());
        passes.append({first, second});
    }
    QJsonArray pass1List, pass2List;
    for (const auto &[first, second] : std::as_const(passes)) {
        pass1List.append(first.ms);
        pass2List.append(second.ms);
    }
    std::sort(passes.begin(), passes.end(), [](const auto &a, const auto &b) {
        return ratio(a.second.ms, a.first.ms) < ratio(b.second.ms, b.first.ms);
    });
    const Pass first = passes.at(pairs / 2).first;
    const Pass second = passes.at(pairs / 2).second;
    qint64 worstSecondBytes = 0;
    int failed1 = 0, failed2 = 0;
    for (const auto &[one, two] : std::as_const(passes)) {
        worstSecondBytes = std::max(worstSecondBytes, two.songBytes);
        failed1 = std::max(failed1, one.failed);
        failed2 = std::max(failed2, two.failed);
    }
    const qint64 bareMs = bench.bareConditionalMs();
    const qint64 cutBefore = bench.songBytesServed(QStringLiteral("cut"));
    const Pass resume = bench.run({QStringLiteral("cut")});
    const qint64 cutServed = bench.songBytesServed(QStringLiteral("cut")) - cutBefore;

    QJsonObject out;
    out.insert(QStringLiteral("rerun_bytes_ratio"), ratio(worstSecondBytes, first.songBytes));
    out.insert(QStringLiteral("rerun_time_ratio"), ratio(second.ms, first.ms));
    out.insert(QStringLiteral("resume_ratio"), ratio(cutServed, songSize));
    out.insert(QStringLiteral("songs"), songs);
    out.insert(QStringLiteral("tags"), bench.tags());
    out.insert(QStringLiteral("albums"), albums);
    out.insert(QStringLiteral("song_bytes"), songSize);
    out.insert(QStringLiteral("server_ignores_validators"), ignore);
    out.insert(QStringLiteral("resume_cut"),
               cutByReset ? QStringLiteral("reset") : QStringLiteral("close"));
    out.insert(QStringLiteral("pass1_ms"), first.ms);
    out.insert(QStringLiteral("pass2_ms"), second.ms);
    out.insert(QStringLiteral("pass1_ms_each"), pass1List);
    out.insert(QStringLiteral("pass2_ms_each"), pass2List);
    out.insert(QStringLiteral("bare_conditional_ms"), bareMs);
    out.insert(QStringLiteral("song_server"),
               nginx.isEmpty() ? QStringLiteral("fake") : QStringLiteral("nginx"));
    out.insert(QStringLiteral("pass1_song_bytes_served"), first.songBytes);
    out.insert(QStringLiteral("pass2_song_bytes_served"), worstSecondBytes);
    out.insert(QStringLiteral("pass1_failed"), failed1);
    out.insert(QStringLiteral("pass2_failed"), failed2);
    out.insert(QStringLiteral("whole_files_after_pass1"), wholeAfterFirst);
    out.insert(QStringLiteral("whole_files_after_pass2"), wholeAfterSecond);
    out.insert(QStringLiteral("resume_ms"), resume.ms);
    out.insert(QStringLiteral("resume_bytes_served"), cutServed);
    out.insert(QStringLiteral("resume_requests"), bench.cutTries());
    QJsonArray from;
    for (const qint64 start : bench.cutRangeStarts())
        from.append(double(start) / double(songSize));
    out.insert(QStringLiteral("resume_ranges_from"), from);
    const bool cutWhole = bench.cutFileWhole();
    out.insert(QStringLiteral("resume_file_whole"), cutWhole);
    out.insert(QStringLiteral("resume_failed"), resume.failed);
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return failed1 + failed2 + resume.failed == 0 && cutWhole ? 0 : 2;
}
