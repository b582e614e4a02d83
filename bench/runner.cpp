// Runs the benchmarks side by side, prints the table and writes the results as
// JSON. Exits non-zero only when a benchmark could not run; a missed target is
// reported, not failed.
//
// Everything runs as a user would meet it: the program built with the bench's
// service addresses shows a real X window (Xvfb), is driven with real input
// events (xdotool), and nginx on loopback serves a static copy of the service,
// so the server is never the bottleneck.
//
//   qingfeng-bench-runner --bin-dir DIR --out FILE [--runs N] [--liked-runs N]
//                         [--liked-sizes 300,3000,10000] [--app PROGRAM]
//                         [--only album,memory,harvest,startup,liked,rerun]

#include "benchsite.h"
#include "common/folders.h"
#include "common/settings.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

struct Line
{
    double atMs; // since the fork
    QByteArray text;
};

struct Child
{
    pid_t pid = -1;
    int out = -1; // its standard output
    int in = -1; // its standard input, when kept open
    double startedMs = 0;
    QByteArray pending;
};

// Forks argv[0] in a process group of its own, standard output to a pipe and
// standard error to errPath.
std::optional<Child> spawn(const QStringList &argv, const QString &errPath, bool keepInput,
                           const QStringList &env = {})
{
    int outPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return std::nullopt;
    if (keepInput && pipe2(inPipe, O_CLOEXEC) != 0)
        return std::nullopt;
    QList<QByteArray> storage;
    for (const QString &a : argv)
        storage.append(a.toLocal8Bit());
    std::vector<char *> cargv;
    for (QByteArray &a : storage)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const QByteArray err = errPath.toLocal8Bit();
    QList<QByteArray> envStorage;
    for (const QString &e : env)
        envStorage.append(e.toLocal8Bit());

    Child child;
    child.startedMs = nowMs();
    child.pid = fork();
    if (child.pid < 0)
        return std::nullopt;
    if (child.pid == 0) {
        setpgid(0, 0);
        // Nothing outlives the runner, however it ends (nginx takes its workers along).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (QByteArray &e : envStorage)
            putenv(e.data());
        const int errFd = open(err.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int inFd = keepInput ? inPipe[0] : open("/dev/null", O_RDONLY);
        dup2(inFd, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(outPipe[1]);
    child.out = outPipe[0];
    if (keepInput) {
        close(inPipe[0]);
        child.in = inPipe[1];
    }
    return child;
}

// Reads lines until onLine says stop, the output ends or the time is up.
// Returns false on time-out.
bool readLines(Child &child, double deadlineMs, QList<Line> &lines,
               const std::function<bool(const Line &)> &onLine)
{
    for (;;) {
        const int left = int(std::max(0.0, deadlineMs - nowMs()));
        if (left == 0)
            return false;
        pollfd p{child.out, POLLIN, 0};
        const int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(child.out, buffer, sizeof buffer);
        const double at = nowMs() - child.startedMs;
        if (got <= 0)
            return true;
        child.pending.append(buffer, got);
        qsizetype nl;
        while ((nl = child.pending.indexOf('\n')) >= 0) {
            const Line line{at, child.pending.left(nl)};
            child.pending.remove(0, nl + 1);
            lines.append(line);
            if (onLine && !onLine(line))
                return true;
        }
    }
}

struct Finished
{
    bool ok = false; // exited with status 0 in time
    QString why;
    double wallMs = 0; // fork to exit
    long maxRssKb = 0;
    QList<Line> lines;
    QMap<QByteArray, double> values; // "name value" lines

    double value(const char *name) const { return values.value(name, std::nan("")); }
};

void killGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
}

Finished reap(Child &child, double deadlineMs, Finished result)
{
    if (child.out >= 0)
        close(child.out);
    if (child.in >= 0)
        close(child.in);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t r = wait4(child.pid, &status, WNOHANG, &usage);
        if (r == child.pid)
            break;
        if (nowMs() > deadlineMs) {
            killGroup(child.pid);
            wait4(child.pid, &status, 0, &usage);
            if (result.why.isEmpty())
                result.why = QStringLiteral("timed out");
            result.ok = false;
            break;
        }
        usleep(2000);
    }
    result.wallMs = nowMs() - child.startedMs;
    result.maxRssKb = usage.ru_maxrss;
    if (result.why.isEmpty()) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            result.ok = true;
        else if (WIFEXITED(status))
            result.why = QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
        else
            result.why = QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    }
    return result;
}

// Runs argv to its end (or until stopAt names a line: the time of that line is
// kept as "line_ms" and the process may finish on its own).
Finished run(const QStringList &argv, const QString &errPath, int timeoutMs,
             const QByteArray &stopAt = {})
{
    Finished result;
    std::optional<Child> child = spawn(argv, errPath, false);
    if (!child) {
        result.why = QStringLiteral("could not start ") + argv.value(0);
        return result;
    }
    const double deadline = child->startedMs + timeoutMs;
    const bool inTime = readLines(*child, deadline, result.lines, [&](const Line &line) {
        if (!stopAt.isEmpty() && line.text == stopAt) {
            result.values.insert("line_ms", line.atMs);
            return false;
        }
        return true;
    });
    if (!inTime)
        result.why = QStringLiteral("timed out");
    result = reap(*child, inTime ? nowMs() + 30000 : 0, result);
    for (const Line &line : std::as_const(result.lines)) {
        const QList<QByteArray> parts = line.text.split(' ');
        bool isNumber = false;
        const double v = parts.value(1).toDouble(&isNumber);
        if (parts.size() == 2 && isNumber)
            result.values.insert(parts.at(0), v);
    }
    if (result.ok && !stopAt.isEmpty() && !result.values.contains("line_ms")) {
        result.ok = false;
        result.why
            = QStringLiteral("no \"") + QString::fromUtf8(stopAt) + QStringLiteral("\" line");
    }
    return result;
}

QString tail(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray all = f.readAll();
    return QString::fromLocal8Bit(all.right(1500));
}

double median(QList<double> v)
{
    if (v.isEmpty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2;
}

QJsonArray toJson(const QList<double> &v)
{
    QJsonArray a;
    for (double x : v)
        a.append(std::round(x * 1000) / 1000);
    return a;
}

QJsonValue number(double v)
{
    return std::isnan(v) ? QJsonValue() : QJsonValue(std::round(v * 10000) / 10000);
}

struct Row
{
    QString figure;
    QString ours;
    QString reference;
    QString value;
    QString target;
    QString met;
};

QString fmt(double v, int decimals = 1)
{
    return std::isnan(v) ? QStringLiteral("-") : QString::number(v, 'f', decimals);
}

QJsonObject machine()
{
    QJsonObject m;
    QFile cpu(QStringLiteral("/proc/cpuinfo"));
    int cores = 0;
    QString model;
    if (cpu.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : cpu.readAll().split('\n')) {
            if (line.startsWith("processor"))
                ++cores;
            if (model.isEmpty() && line.startsWith("model name"))
                model = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    QFile mem(QStringLiteral("/proc/meminfo"));
    qint64 memKb = 0;
    if (mem.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : mem.readAll().split('\n')) {
            if (line.startsWith("MemTotal:"))
                memKb = line.mid(9).trimmed().split(' ').value(0).toLongLong();
        }
    }
    m.insert(QStringLiteral("cores"), cores);
    m.insert(QStringLiteral("cpu_model"), model);
    m.insert(QStringLiteral("memory_total_mb"), double(memKb / 1024));
    return m;
}

bool sameSizes(const QString &folder, int count, qint64 size)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
    if (files.size() != count)
        return false;
    return std::all_of(files.cbegin(), files.cend(),
                       [size](const QFileInfo &f) { return f.size() == size; });
}

qint64 statusKb(pid_t pid, const char *field)
{
    return Bench::statusKb(QStringLiteral("/proc/%1/status").arg(pid), field);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Bytes that do not compress, as a song's would not.
QByteArray songBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

bool canConnect(const QUrl &url)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(url.port(80)));
    inet_pton(AF_INET, url.host().toLatin1().constData(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The songs that reach their final name in one folder: renamed into it or
// written and closed there; temporary names (hidden, or "#inode" while a
// temporary file gets its first name) left out.
class Arrivals
{
public:
    explicit Arrivals(const QString &folder)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                              IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~Arrivals()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Arrivals(const Arrivals &) = delete;
    Arrivals &operator=(const Arrivals &) = delete;

    bool valid() const { return m_fd >= 0; }
    qsizetype count() const { return m_names.size(); }
    QStringList names() const
    {
        QStringList out;
        for (const QByteArray &n : m_names)
            out << QString::fromUtf8(n);
        return out;
    }

    // Waits until count files arrived; returns false at the deadline or when
    // none arrived for a minute. lastMs is when the last of them was seen.
    bool waitFor(qsizetype count, double deadlineMs, double &lastMs)
    {
        alignas(inotify_event) char buffer[64 * 1024];
        double progressMs = nowMs();
        while (m_names.size() < count) {
            const int left = int(std::max(0.0, deadlineMs - nowMs()));
            if (left == 0 || nowMs() - progressMs > 60000)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, std::min(left, 1000)) <= 0)
                continue;
            const double at = nowMs();
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            for (ssize_t off = 0; off < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
                off += sizeof(inotify_event) + e->len;
                const QByteArray name(e->len ? e->name : "");
                if (name.startsWith('.') || name.startsWith('#') || !name.endsWith(".mp3"))
                    continue;
                if (!m_names.contains(name)) {
                    m_names.insert(name);
                    lastMs = progressMs = at;
                }
            }
        }
        return true;
    }

private:
    int m_fd = -1;
    QSet<QByteArray> m_names;
};

// Where the program's controls sit, in pixels at 96 dpi from the window's
// top-left corner (the form's twips over 15): centres of the album box, the
// start button and the browser.
constexpr double formWidthPx = 455;
constexpr double albumBoxX = 232, albumBoxY = 68;
constexpr double startButtonX = 76, startButtonY = 104;
constexpr double browserX = 228, browserY = 264;
constexpr int likedSongsPerAlbum = 10;
constexpr qint64 likedSongBytes = 64 * 1024;

class Runner
{
public:
    QString binDir;
    QString work;
    int runs = 5;
    QString radio, catalogue, start;
    QString app; // the program, built with the addresses above
    QString site; // what nginx serves
    int likedRuns = 3;
    QList<int> likedSizes{300, 3000, 10000};
    QStringList failures;
    QJsonObject details;
    QJsonObject keys;
    QList<Row> rows;

    QString bin(const char *name) const { return binDir + QLatin1Char('/') + QLatin1String(name); }
    QString errLog(const QString &what) const
    {
        return work + QStringLiteral("/") + what + QStringLiteral(".log");
    }

    QStringList driver(const QString &mode, const QString &dir) const
    {
        return {bin("qingfeng-bench-driver"),  mode,      QStringLiteral("--radio"), radio,
                QStringLiteral("--catalogue"), catalogue, QStringLiteral("--start"), start,
                QStringLiteral("--dir"),       dir};
    }
    QStringList bare(const QString &mode) const
    {
        return {bin("qingfeng-bench-bare"), mode, QStringLiteral("--radio"), radio,
                QStringLiteral("--start"),  start};
    }

    bool check(const Finished &f, const QString &what, const QString &log)
    {
        if (f.ok)
            return true;
        failures.append(what + QStringLiteral(": ") + f.why);
        say(QStringLiteral("  %1 failed: %2\n%3").arg(what, f.why, tail(log)));
        return false;
    }

    // How one run of a bench executable is read and said.
    struct Measure
    {
        QString log; // the error log's name
        QString what; // in the failures
        const char *key; // the figure's "name value" line
        QString side; // "  run N side figure unit"
        QString unit;
        int decimals;
        int timeoutMs;
        QByteArray stopAt = {};
    };

    // One run of argv: its figure added to into and said.
    bool measure(int i, const QStringList &argv, const Measure &m, QList<double> &into)
    {
        const QString log = errLog(m.log);
        const Finished f = run(argv, log, m.timeoutMs, m.stopAt);
        if (!check(f, m.what, log))
            return false;
        into.append(f.value(m.key));
        say(QStringLiteral("  run %1 %2 %3 %4")
                .arg(QString::number(i + 1), m.side, fmt(into.last(), m.decimals), m.unit));
        return true;
    }

    QString fresh(const QString &name) const
    {
        const QString path = work + QLatin1Char('/') + name;
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }

    // Runs ours and the reference in turn, swapping who goes first each run; count
    // runs of each, or --runs.
    bool sideBySide(const QString &name, const std::function<bool(int)> &ours,
                    const std::function<bool(int)> &reference, int count = 0)
    {
        for (int i = 0; i < (count > 0 ? count : runs); ++i) {
            const bool ok = i % 2 == 0 ? ours(i) && reference(i) : reference(i) && ours(i);
            if (!ok) {
                say(QStringLiteral("%1: stopped at run %2").arg(name).arg(i + 1));
                return false;
            }
        }
        return true;
    }

    // The site nginx serves: radio/, catalogue/ and start/ below site.
    bool writeSite()
    {
        const QString r = site + QStringLiteral("/radio");
        bool ok = writeFile(site + QStringLiteral("/start/index.html"), Bench::startPage(radio))
            && writeFile(site + QStringLiteral("/catalogue/index.html"),
                         "<html><body></body></html>")
            && writeFile(r + QStringLiteral("/playlist/empty.json"), Bench::playlist({}))
            && writeFile(r + QStringLiteral("/playlist/") + Bench::albumId()
                             + QStringLiteral(".json"),
                         Bench::albumPlaylist(radio))
            && writeFile(r + QStringLiteral("/playlist/") + Bench::bigSongAlbumId()
                             + QStringLiteral(".json"),
                         Bench::bigSongPlaylist(radio))
            && writeFile(r + QStringLiteral("/mp3/album.mp3"), songBytes(Bench::defaultSongBytes))
            && writeFile(r + QStringLiteral("/mp3/liked.mp3"), songBytes(likedSongBytes));
        // Read back as zeros without taking the disk.
        QFile bigFile(r + QStringLiteral("/mp3/big.mp3"));
        ok = ok && bigFile.open(QIODevice::WriteOnly) && bigFile.resize(Bench::defaultBigSongBytes);
        return ok;
    }

    // The liked list: albums on pages of twenty; each album's playlist holds
    // songsPerAlbum liked songs, or is missing (an empty playlist) at 0.
    bool writeLiked(int albums, int songsPerAlbum)
    {
        const QString r = site + QStringLiteral("/radio");
        QDir(r + QStringLiteral("/mine")).removeRecursively();
        QDir(r + QStringLiteral("/liked-playlist")).removeRecursively();
        const int pages = (albums + Bench::albumsPerLikedPage - 1) / Bench::albumsPerLikedPage;
        for (int i = 0; i < pages; ++i) {
            if (!writeFile(r + QStringLiteral("/mine/%1.html").arg(i * Bench::albumsPerLikedPage),
                           Bench::likedPage(radio, catalogue, i, albums)))
                return false;
        }
        for (int a = 0; songsPerAlbum > 0 && a < albums; ++a) {
            const QString id = QString::number(Bench::likedAlbumId(a));
            QList<QByteArray> songs;
            for (int n = 1; n <= songsPerAlbum; ++n)
                songs.append(Bench::songJson(id, QStringLiteral("专辑 ") + id,
                                             QStringLiteral("歌 %1-%2").arg(id).arg(n),
                                             likedSongAddress(id, n), true));
            if (!writeFile(r + QStringLiteral("/liked-playlist/") + id + QStringLiteral(".json"),
                           Bench::playlist(songs)))
                return false;
        }
        return true;
    }

    QString likedSongAddress(const QString &albumId, int n) const
    {
        return radio + QStringLiteral("/mp3/liked/%1-%2.mp3").arg(albumId).arg(n);
    }

    QString playlistAddress(const QString &albumId) const
    {
        // As the program asks for it.
        return radio
            + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0%7Csubject_id:")
            + albumId + QStringLiteral("&from=mainsite");
    }

    QString nginxConfig() const
    {
        const auto listen = [](const QString &base) -> QString {
            const QUrl u(base);
            return u.host() + QLatin1Char(':') + QString::number(u.port(80));
        };
        QString c;
        if (geteuid() == 0)
            c += QStringLiteral("user root;\n"); // the site lies in the runner's private folder
        c += QStringLiteral(
                 "worker_processes 4;\ndaemon off;\npid %1/nginx.pid;\nerror_log %1/nginx-error.log warn;\n"
                 "events { worker_connections 1024; }\n"
                 "http {\n"
                 "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
                 "  keepalive_requests 1000000;\n  keepalive_timeout 120;\n"
                 "  client_body_temp_path %1/tmp-body;\n  proxy_temp_path %1/tmp-proxy;\n"
                 "  fastcgi_temp_path %1/tmp-fastcgi;\n  uwsgi_temp_path %1/tmp-uwsgi;\n"
                 "  scgi_temp_path %1/tmp-scgi;\n"
                 "  types { text/html html; application/json json; audio/mpeg mp3; }\n"
                 "  default_type application/octet-stream;\n  charset utf-8;\n  charset_types application/json;\n"
                 // The page and the album a request names, as in the service's own addresses.
                 "  map $arg_start $bench_start { \"~^(?<n>[0-9]+)$\" $n; default 0; }\n"
                 "  map $args $bench_sid { \"~subject_id(?::|%..)(?<sid>[0-9]+)\" $sid; default none; }\n"
                 "  server {\n    listen %2;\n    root %1/radio;\n"
                 "    location = /mine { try_files /mine/$bench_start.html =404; }\n"
                 "    location = /j/mine/playlist {\n"
                 "      try_files /playlist/$bench_sid.json /liked-playlist/$bench_sid.json /playlist/empty.json; }\n"
                 "    location ^~ /mp3/liked/ { try_files /mp3/liked.mp3 =404; }\n"
                 "    location ^~ /mp3/album- { try_files /mp3/album.mp3 =404; }\n"
                 "  }\n"
                 "  server {\n    listen %3;\n    root %1/catalogue;\n  }\n"
                 "  server {\n    listen %4;\n    root %1/start;\n    access_log %1/start-access.log;\n  }\n"
                 "}\n")
                 .arg(site, listen(radio), listen(catalogue), listen(start));
        return c;
    }

    std::optional<Child> startNginx()
    {
        const QString conf = site + QStringLiteral("/nginx.conf");
        if (!writeFile(conf, nginxConfig().toUtf8()))
            return std::nullopt;
        for (const QString &base : {radio, catalogue, start}) {
            if (canConnect(QUrl(base))) {
                say(QStringLiteral("something else answers on ") + base);
                return std::nullopt;
            }
        }
        std::optional<Child> nginx = spawn(
            {QStringLiteral("nginx"), QStringLiteral("-p"), site, QStringLiteral("-c"), conf},
            errLog(QStringLiteral("nginx")), false);
        if (!nginx)
            return std::nullopt;
        const double deadline = nowMs() + 10000;
        while (
            !(canConnect(QUrl(radio)) && canConnect(QUrl(catalogue)) && canConnect(QUrl(start)))) {
            int status = 0;
            if (nowMs() > deadline || waitpid(nginx->pid, &status, WNOHANG) == nginx->pid) {
                killGroup(nginx->pid);
                return std::nullopt;
            }
            usleep(10000);
        }
        return nginx;
    }

    // The lines xdotool prints, or nothing when it failed.
    std::optional<QList<QByteArray>> xdotool(const QStringList &args, int timeoutMs = 30000)
    {
        const Finished f = run(QStringList{QStringLiteral("xdotool")} + args,
                               errLog(QStringLiteral("xdotool")), timeoutMs);
        if (!f.ok)
            return std::nullopt;
        QList<QByteArray> out;
        for (const Line &l : f.lines)
            out.append(l.text);
        return out;
    }

    struct Session
    {
        Child child;
        QString window;
        double scale = 1;
    };

    QString appFolder() const { return work + QStringLiteral("/app"); }
    QString likedFolder() const { return Common::likedFolder(appFolder()); }
    QString albumFolder() const { return Common::albumFolder(appFolder(), Bench::albumTitle()); }

    // Starts the program in a fresh home with empty song folders, and waits
    // until its window shows and the start page was served.
    std::optional<Session> launch(const QString &what)
    {
        const QString exe = appFolder() + QStringLiteral("/qingfeng-downloader");
        if (!QFileInfo::exists(exe)) {
            QDir().mkpath(appFolder());
            if (!QFile::copy(app, exe)) {
                failures.append(what + QStringLiteral(": cannot copy ") + app);
                return std::nullopt;
            }
        }
        QDir(likedFolder()).removeRecursively();
        QDir(albumFolder()).removeRecursively();
        QDir().mkpath(likedFolder());
        QDir().mkpath(albumFolder());
        const QString home = fresh(QStringLiteral("home"));
        const QString accessLog = site + QStringLiteral("/start-access.log");
        QFile(accessLog).resize(0);

        Session s;
        std::optional<Child> child
            = spawn({exe}, errLog(what), false, {QStringLiteral("HOME=") + home});
        if (!child) {
            failures.append(what + QStringLiteral(": could not start the program"));
            return std::nullopt;
        }
        s.child = *child;
        const auto giveUp = [&](const QString &why) {
            killGroup(s.child.pid);
            reap(s.child, nowMs() + 5000, Finished());
            failures.append(what + QStringLiteral(": ") + why);
            say(QStringLiteral("  %1: %2\n%3").arg(what, why, tail(errLog(what))));
            return std::nullopt;
        };
        const auto found = xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                    QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                    QString::number(s.child.pid)});
        if (!found || found->isEmpty())
            return giveUp(QStringLiteral("no window"));
        s.window = QString::fromLatin1(found->first());
        const auto shape
            = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), s.window});
        for (const QByteArray &l : shape.value_or(QList<QByteArray>())) {
            if (l.startsWith("WIDTH="))
                s.scale = l.mid(6).toDouble() / formWidthPx;
        }
        const double deadline = nowMs() + 60000;
        while (QFileInfo(accessLog).size() == 0) {
            if (nowMs() > deadline)
                return giveUp(QStringLiteral("the start page was never asked for"));
            usleep(20000);
        }
        usleep(800000); // the page laid out and shown
        return s;
    }

    bool clickAt(const Session &s, double x, double y)
    {
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), s.window,
                        QString::number(qRound(x * s.scale)), QString::number(qRound(y * s.scale)),
                        QStringLiteral("click"), QStringLiteral("1")})
            .has_value();
    }

    void end(Session &s)
    {
        killGroup(s.child.pid);
        reap(s.child, nowMs() + 10000, Finished());
    }

    // The album through the window: the address typed into the album box, the
    // start button clicked; clocked from the click to the last file saved.
    std::optional<double> albumThroughWindow(int i)
    {
        const QString what = QStringLiteral("album-ours");
        std::optional<Session> s = launch(what);
        if (!s)
            return std::nullopt;
        Arrivals arrivals(albumFolder());
        const QString address
            = catalogue + QStringLiteral("/subject/") + Bench::albumId() + QLatin1Char('/');
        bool ok = arrivals.valid() && clickAt(*s, albumBoxX, albumBoxY)
            && xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                        QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("--delay"),
                        QStringLiteral("2"), address})
                   .has_value();
        usleep(200000);
        const double clicked = nowMs();
        ok = ok && clickAt(*s, startButtonX, startButtonY);
        double last = 0;
        ok = ok && arrivals.waitFor(Bench::defaultAlbumSongs, nowMs() + 300000, last);
        end(*s);
        if (!ok || !sameSizes(albumFolder(), Bench::defaultAlbumSongs, Bench::defaultSongBytes)) {
            failures.append(QStringLiteral("album (ours): %1 of %2 files (%3)")
                                .arg(arrivals.count())
                                .arg(Bench::defaultAlbumSongs)
                                .arg(arrivals.names().join(QLatin1Char('|'))));
            say(tail(errLog(what)));
            return std::nullopt;
        }
        say(QStringLiteral("  run %1 ours %2 ms").arg(i + 1).arg(fmt(last - clicked)));
        return last - clicked;
    }

    struct LikedRun
    {
        double ms = 0;
        double growthKb = 0;
    };

    // The liked pass through the window: the liked-list link on the start page
    // clicked; clocked to the last song saved, the program's memory before the
    // click and then.
    std::optional<LikedRun> likedThroughWindow(int songs)
    {
        const QString what = QStringLiteral("liked-ours");
        std::optional<Session> s = launch(what);
        if (!s)
            return std::nullopt;
        Arrivals arrivals(likedFolder());
        const qint64 before = statusKb(s->child.pid, "VmRSS");
        const double clicked = nowMs();
        bool ok = arrivals.valid() && clickAt(*s, browserX, browserY);
        double last = 0;
        ok = ok && arrivals.waitFor(songs, nowMs() + 900000, last);
        const qint64 after = statusKb(s->child.pid, "VmRSS");
        end(*s);
        if (!ok || !sameSizes(likedFolder(), songs, likedSongBytes)) {
            failures.append(
                QStringLiteral("liked (ours): %1 of %2 files").arg(arrivals.count()).arg(songs));
            say(tail(errLog(what)));
            return std::nullopt;
        }
        return LikedRun{last - clicked, double(after - before)};
    }

    // One curl fetching what the liked pass fetches: the pages, the playlists, the songs.
    std::optional<double> likedByCurl(int songs)
    {
        const int albums = songs / likedSongsPerAlbum;
        const QString dir = fresh(QStringLiteral("liked-curl"));
        QByteArray config;
        const auto fetch = [&](const QString &url, const QString &file) {
            config += "url = \"" + url.toUtf8() + "\"\noutput = \""
                + (dir + QLatin1Char('/') + file).toUtf8() + "\"\n";
        };
        const int pages = (albums + Bench::albumsPerLikedPage - 1) / Bench::albumsPerLikedPage;
        for (int p = 0; p < pages; ++p)
            fetch(Bench::likedPageAddress(radio, p), QStringLiteral("page-%1.html").arg(p));
        for (int a = 0; a < albums; ++a) {
            const QString id = QString::number(Bench::likedAlbumId(a));
            fetch(playlistAddress(id), QStringLiteral("playlist-%1.json").arg(id));
            for (int n = 1; n <= likedSongsPerAlbum; ++n)
                fetch(likedSongAddress(id, n), QStringLiteral("%1-%2.mp3").arg(id).arg(n));
        }
        const QString configPath = work + QStringLiteral("/liked-curl.conf");
        if (!writeFile(configPath, config))
            return std::nullopt;
        const QString log = errLog(QStringLiteral("liked-curl"));
        const Finished f = run({QStringLiteral("curl"), QStringLiteral("-q"), QStringLiteral("-sS"),
                                QStringLiteral("--fail"), QStringLiteral("--noproxy"),
                                QStringLiteral("*"), QStringLiteral("-K"), configPath},
                               log, 900000);
        if (!check(f, QStringLiteral("liked (curl)"), log))
            return std::nullopt;
        const qsizetype files = QDir(dir).entryList(QDir::Files).size();
        QDir(dir).removeRecursively();
        if (files != pages + albums + songs) {
            failures.append(QStringLiteral("liked (curl): wrong files"));
            return std::nullopt;
        }
        return f.wallMs;
    }

    void liked()
    {
        say(QStringLiteral("liked pass through the window: %1 songs of %2 KB, %3 a album, %4 runs")
                .arg([this] {
                    QStringList sizes;
                    for (int n : likedSizes)
                        sizes << QString::number(n);
                    return sizes.join(QLatin1Char('/'));
                }())
                .arg(likedSongBytes / 1024)
                .arg(likedSongsPerAlbum)
                .arg(likedRuns));
        QJsonObject d;
        QMap<int, double> perSong, growthKb, oursMs, curlMs;
        for (int songs : std::as_const(likedSizes)) {
            if (!writeLiked(songs / likedSongsPerAlbum, likedSongsPerAlbum)) {
                failures.append(QStringLiteral("liked: cannot write the site"));
                return;
            }
            QList<double> ours, curl, growth;
            const bool ok = sideBySide(
                QStringLiteral("liked %1").arg(songs),
                [&](int i) {
                    const std::optional<LikedRun> r = likedThroughWindow(songs);
                    if (!r)
                        return false;
                    ours.append(r->ms);
                    growth.append(r->growthKb);
                    say(QStringLiteral("  %1 songs, run %2 ours %3 ms (%4 ms a song), RSS +%5 MB")
                            .arg(songs)
                            .arg(i + 1)
                            .arg(fmt(r->ms, 0), fmt(r->ms / songs, 3), fmt(r->growthKb / 1024)));
                    return true;
                },
                [&](int i) {
                    const std::optional<double> c = likedByCurl(songs);
                    if (!c)
                        return false;
                    curl.append(*c);
                    say(QStringLiteral("  %1 songs, run %2 curl %3 ms")
                            .arg(songs)
                            .arg(i + 1)
                            .arg(fmt(*c, 0)));
                    return true;
                },
                likedRuns);
            if (!ok)
                return;
            oursMs[songs] = median(ours);
            curlMs[songs] = median(curl);
            perSong[songs] = oursMs[songs] / songs;
            growthKb[songs] = median(growth);
            QJsonObject size;
            size.insert(QStringLiteral("ours_ms"), toJson(ours));
            size.insert(QStringLiteral("curl_ms"), toJson(curl));
            size.insert(QStringLiteral("ours_rss_growth_kb"), toJson(growth));
            size.insert(QStringLiteral("ours_ms_per_song"), number(perSong[songs]));
            size.insert(QStringLiteral("curl_ms_per_song"), number(curlMs[songs] / songs));
            d.insert(QString::number(songs), size);
        }
        const int small = likedSizes.first();
        const int large = likedSizes.last();
        const double ratio = oursMs.value(large, std::nan("")) / curlMs.value(large, std::nan(""));
        const double flatness
            = perSong.value(large, std::nan("")) / perSong.value(small, std::nan(""));
        const double kbPerSong
            = (growthKb.value(large, std::nan("")) - growthKb.value(small, std::nan("")))
            / (large - small);
        d.insert(QStringLiteral("ours_clock"),
                 QStringLiteral(
                     "click on the liked-list link in the window to the last song file saved"));
        d.insert(
            QStringLiteral("reference"),
            QStringLiteral(
                "one curl process fetching the same pages, playlists and songs, fork to exit"));
        d.insert(
            QStringLiteral("ours_measure"),
            QStringLiteral(
                "VmRSS of the program when the last song was saved minus VmRSS before the click"));
        details.insert(QStringLiteral("liked"), d);
        keys.insert(QStringLiteral("liked_ratio"), number(ratio));
        keys.insert(QStringLiteral("liked_flatness"), number(flatness));
        keys.insert(QStringLiteral("liked_kb_per_song"), number(kbPerSong));
        for (int songs : std::as_const(likedSizes)) {
            rows.append(
                {QStringLiteral("Liked pass, %1 songs (per song)").arg(songs),
                 fmt(perSong.value(songs, std::nan("")), 2) + QStringLiteral(" ms"),
                 fmt(curlMs.value(songs, std::nan("")) / songs, 2) + QStringLiteral(" ms curl"),
                 fmt(oursMs.value(songs, std::nan("")) / curlMs.value(songs, std::nan("")), 2)
                     + QStringLiteral("x"),
                 songs == large ? QStringLiteral("<= 3") : QStringLiteral("-"),
                 songs == large ? met(ratio <= 3, ratio) : QStringLiteral("-")});
        }
        rows.append({QStringLiteral("Liked pass, time a song %1 vs %2").arg(large).arg(small),
                     fmt(perSong.value(large, std::nan("")), 2) + QStringLiteral(" ms"),
                     fmt(perSong.value(small, std::nan("")), 2) + QStringLiteral(" ms"),
                     fmt(flatness, 2) + QStringLiteral("x"), QStringLiteral("<= 1.3"),
                     met(flatness <= 1.3, flatness)});
        rows.append({QStringLiteral("Liked pass, memory a song"),
                     fmt(growthKb.value(large, std::nan("")) / 1024) + QStringLiteral(" MB at ")
                         + QString::number(large),
                     fmt(growthKb.value(small, std::nan("")) / 1024) + QStringLiteral(" MB at ")
                         + QString::number(small),
                     fmt(kbPerSong, 2) + QStringLiteral(" KB"), QStringLiteral("<= 2 KB"),
                     met(kbPerSong <= 2, kbPerSong)});
    }

    // Figures of re-runs and resumed transfers, from their own executable when it was built.
    void rerun()
    {
        const QString exe = bin("qingfeng-bench-rerun");
        if (!QFileInfo(exe).isExecutable()) {
            say(QStringLiteral("re-run: %1 not built, left out").arg(exe));
            return;
        }
        say(QStringLiteral("re-run and resume"));
        const QString log = errLog(QStringLiteral("rerun"));
        // Songs from nginx, as for the other figures, so the server is not what is measured.
        QStringList command{exe};
        const QString nginx = QStandardPaths::findExecutable(
            QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (!nginx.isEmpty())
            command << QStringLiteral("--nginx") << nginx;
        const Finished f = run(command, log, 600000);
        if (!check(f, QStringLiteral("re-run"), log))
            return;
        QByteArray out;
        for (const Line &l : f.lines)
            out += l.text + '\n';
        const QJsonObject o = QJsonDocument::fromJson(out.mid(out.indexOf('{'))).object();
        if (o.isEmpty()) {
            failures.append(QStringLiteral("re-run: no JSON object on its output"));
            return;
        }
        details.insert(QStringLiteral("rerun"), o);
        const struct
        {
            const char *key;
            const char *figure;
            double target;
        } figures[] = {{"rerun_bytes_ratio", "Second liked pass, song bytes vs first", 0.01},
                       {"rerun_time_ratio", "Second liked pass, time vs first", 0.2},
                       {"resume_ratio", "Song cut at 90 %, bytes fetched vs its size", 1.15}};
        for (const auto &fig : figures) {
            const QString k = QLatin1String(fig.key);
            const double v = o.value(k).toDouble(std::nan(""));
            keys.insert(k, number(v));
            rows.append({QLatin1String(fig.figure), fmt(v, 3), QStringLiteral("-"), fmt(v, 3),
                         QStringLiteral("<= ") + QString::number(fig.target),
                         met(v <= fig.target, v)});
        }
    }

    void album()
    {
        say(QStringLiteral("album: %1 songs of %2 MB, %3 runs")
                .arg(Bench::defaultAlbumSongs)
                .arg(Bench::defaultSongBytes >> 20)
                .arg(runs));
        QList<double> ours, curl;
        const qint64 total = Bench::defaultAlbumSongs * Bench::defaultSongBytes;
        const bool ok = sideBySide(
            QStringLiteral("album"),
            [&](int i) {
                const std::optional<double> ms = albumThroughWindow(i);
                if (ms)
                    ours.append(*ms);
                return ms.has_value();
            },
            [&](int i) {
                const QString dir = fresh(QStringLiteral("album-curl"));
                const QString log = errLog(QStringLiteral("album-curl"));
                QStringList argv{QStringLiteral("curl"),      QStringLiteral("-q"),
                                 QStringLiteral("-sS"),       QStringLiteral("--fail"),
                                 QStringLiteral("--noproxy"), QStringLiteral("*")};
                for (int s = 1; s <= Bench::defaultAlbumSongs; ++s) {
                    argv << QStringLiteral("-o") << dir + QStringLiteral("/song-%1.mp3").arg(s)
                         << radio + QStringLiteral("/mp3/album-%1.mp3").arg(s);
                }
                const Finished f = run(argv, log, 300000);
                if (!check(f, QStringLiteral("album (curl)"), log))
                    return false;
                if (!sameSizes(dir, Bench::defaultAlbumSongs, Bench::defaultSongBytes)) {
                    failures.append(QStringLiteral("album (curl): wrong files"));
                    return false;
                }
                curl.append(f.wallMs);
                say(QStringLiteral("  run %1 curl %2 ms").arg(i + 1).arg(fmt(curl.last())));
                QDir(dir).removeRecursively();
                return true;
            });
        const double o = ok ? median(ours) : std::nan("");
        const double c = ok ? median(curl) : std::nan("");
        const double ratio = o / c;
        QJsonObject d;
        d.insert(QStringLiteral("ours_ms"), toJson(ours));
        d.insert(QStringLiteral("curl_ms"), toJson(curl));
        d.insert(QStringLiteral("ours_median_ms"), number(o));
        d.insert(QStringLiteral("curl_median_ms"), number(c));
        d.insert(
            QStringLiteral("ours_clock"),
            QStringLiteral(
                "the program's window under Xvfb, address typed and button clicked with xdotool; "
                "click to the last song file saved"));
        d.insert(QStringLiteral("reference"),
                 QStringLiteral("one curl process with 20 -o pairs, fork to exit"));
        details.insert(QStringLiteral("album"), d);
        keys.insert(QStringLiteral("album_ratio"), number(ratio));
        const double mbps = total / 1048576.0 / (o / 1000);
        rows.append({QStringLiteral("Album 20 x 8 MB (time)"),
                     fmt(o, 0) + QStringLiteral(" ms (") + fmt(mbps, 0) + QStringLiteral(" MB/s)"),
                     fmt(c, 0) + QStringLiteral(" ms curl"), fmt(ratio, 2) + QStringLiteral("x"),
                     QStringLiteral("<= 1.10"), met(ratio <= 1.10, ratio)});
    }

    void memory()
    {
        say(QStringLiteral("memory and responsiveness: one %1 MB song, %2 runs")
                .arg(Bench::defaultBigSongBytes >> 20)
                .arg(runs));
        QList<double> growth, gap, oursMs, curlMs, curlRss, oursPeak;
        bool fromHwm = true;
        // curl's own size, to tell what the transfer adds to it.
        const QString baseDir = fresh(QStringLiteral("curl-base"));
        const Finished base
            = run({QStringLiteral("curl"), QStringLiteral("-q"), QStringLiteral("-sS"),
                   QStringLiteral("--fail"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                   QStringLiteral("-o"), baseDir + QStringLiteral("/start.html"), start},
                  errLog(QStringLiteral("curl-base")), 60000);
        const double curlBaseMb = base.ok ? base.maxRssKb / 1024.0 : std::nan("");
        const bool ok = sideBySide(
            QStringLiteral("memory"),
            [&](int i) {
                const QString dir = fresh(QStringLiteral("big-ours"));
                const QString log = errLog(QStringLiteral("big-ours"));
                const Finished f = run(driver(QStringLiteral("bigsong"), dir), log, 300000);
                if (!check(f, QStringLiteral("1 GB song (ours)"), log))
                    return false;
                if (f.value("files") != 1
                    || f.value("bytes") != double(Bench::defaultBigSongBytes)) {
                    failures.append(QStringLiteral("1 GB song (ours): wrong file"));
                    return false;
                }
                growth.append(f.value("growth_kb") / 1024);
                oursPeak.append(f.value("rss_peak_kb") / 1024);
                gap.append(f.value("longest_gap_ms"));
                oursMs.append(f.value("ms"));
                fromHwm = fromHwm && f.value("peak_from_hwm") == 1;
                say(QStringLiteral("  run %1 ours %2 ms, RSS growth %3 MB, longest gap %4 ms")
                        .arg(i + 1)
                        .arg(fmt(oursMs.last(), 0), fmt(growth.last()), fmt(gap.last(), 0)));
                QDir(dir).removeRecursively();
                return true;
            },
            [&](int i) {
                const QString dir = fresh(QStringLiteral("big-curl"));
                const QString log = errLog(QStringLiteral("big-curl"));
                const Finished f = run({QStringLiteral("curl"), QStringLiteral("-q"),
                                        QStringLiteral("-sS"), QStringLiteral("--fail"),
                                        QStringLiteral("--noproxy"), QStringLiteral("*"),
                                        QStringLiteral("-o"), dir + QStringLiteral("/big.mp3"),
                                        radio + QStringLiteral("/mp3/big.mp3")},
                                       log, 300000);
                if (!check(f, QStringLiteral("1 GB song (curl)"), log))
                    return false;
                if (!sameSizes(dir, 1, Bench::defaultBigSongBytes)) {
                    failures.append(QStringLiteral("1 GB song (curl): wrong file"));
                    return false;
                }
                curlMs.append(f.wallMs);
                curlRss.append(f.maxRssKb / 1024.0);
                say(QStringLiteral("  run %1 curl %2 ms, peak RSS %3 MB")
                        .arg(i + 1)
                        .arg(fmt(curlMs.last(), 0), fmt(curlRss.last())));
                QDir(dir).removeRecursively();
                return true;
            });
        const double g = ok ? median(growth) : std::nan("");
        const double s = ok ? median(gap) : std::nan("");
        const double cr = ok ? median(curlRss) : std::nan("");
        QJsonObject d;
        d.insert(QStringLiteral("ours_growth_mb"), toJson(growth));
        d.insert(QStringLiteral("ours_peak_rss_mb"), toJson(oursPeak));
        d.insert(QStringLiteral("ours_longest_gap_ms"), toJson(gap));
        d.insert(QStringLiteral("ours_ms"), toJson(oursMs));
        d.insert(QStringLiteral("curl_ms"), toJson(curlMs));
        d.insert(QStringLiteral("curl_peak_rss_mb"), toJson(curlRss));
        d.insert(QStringLiteral("curl_peak_rss_median_mb"), number(cr));
        d.insert(QStringLiteral("curl_peak_rss_small_fetch_mb"), number(curlBaseMb));
        d.insert(
            QStringLiteral("ours_measure"),
            fromHwm
                ? QStringLiteral("peak RSS during the transfer (VmHWM reset just before the click, "
                                 "and VmRSS sampled every 10 ms) minus VmRSS before the click")
                : QStringLiteral("largest VmRSS sampled every 10 ms minus VmRSS before the click"));
        d.insert(QStringLiteral("curl_measure"),
                 QStringLiteral("ru_maxrss of the curl process (whole process)"));
        details.insert(QStringLiteral("memory"), d);
        keys.insert(QStringLiteral("memory_growth_mb"), number(g));
        keys.insert(QStringLiteral("max_stall_ms"), number(s));
        rows.append({QStringLiteral("Memory, 1 GB song (RSS growth)"),
                     fmt(g) + QStringLiteral(" MB"),
                     fmt(cr) + QStringLiteral(" MB curl peak (+") + fmt(cr - curlBaseMb)
                         + QStringLiteral(" MB over a small fetch)"),
                     fmt(g) + QStringLiteral(" MB"), QStringLiteral("<= 64 MB"), met(g <= 64, g)});
        rows.append({QStringLiteral("Longest stall, 10 ms timer"),
                     fmt(s, 0) + QStringLiteral(" ms"), QStringLiteral("-"),
                     fmt(s, 0) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"),
                     met(s <= 50, s)});
    }

    void harvest()
    {
        const int pages = Bench::defaultLikedPages;
        // A page takes some 15 ms, so the machine's own noise is a large part of
        // one run: the medians need more runs than the other figures to settle.
        const int harvestRuns = std::max(runs, 9);
        say(QStringLiteral("harvest: %1 liked pages of %2 albums, %3 runs")
                .arg(pages)
                .arg(Bench::albumsPerLikedPage)
                .arg(harvestRuns));
        if (!writeLiked(pages * Bench::albumsPerLikedPage, 0)) {
            failures.append(QStringLiteral("harvest: cannot write the site"));
            return;
        }
        // One run of ours, its figure added to into.
        const auto oursInto = [&](QList<double> &into) {
            return [&, list = &into](int i) {
                return measure(
                    i, driver(QStringLiteral("harvest"), fresh(QStringLiteral("harvest-ours"))),
                    {QStringLiteral("harvest-ours"), QStringLiteral("harvest (ours)"),
                     "per_page_ms", QStringLiteral("ours"), QStringLiteral("ms a page"), 2, 300000},
                    *list);
            };
        };
        QList<double> ours, bareMs;
        const bool ok = sideBySide(
            QStringLiteral("harvest"), oursInto(ours),
            [&](int i) {
                return measure(i, bare(QStringLiteral("pages")),
                               {QStringLiteral("harvest-bare"),
                                QStringLiteral("harvest (bare view)"), "per_page_ms",
                                QStringLiteral("bare"), QStringLiteral("ms a page"), 2, 300000},
                               bareMs);
            },
            harvestRuns);
        const double o = ok ? median(ours) : std::nan("");
        const double b = ok ? median(bareMs) : std::nan("");
        const double ratio = o / b;
        // The bare view works out the next address and never reads a page's links; the
        // program must read them. This second reference reads them with the program's
        // own script, to show what the rest of the program adds.
        QList<double> ours2, readingMs;
        const bool ok2
            = ok
            && sideBySide(
                  QStringLiteral("harvest, bare view reading links"), oursInto(ours2),
                  [&](int i) {
                      return measure(
                          i,
                          QStringList{QStringLiteral("/usr/bin/env"),
                                      QStringLiteral("QINGFENG_BENCH_BARE_READS_LINKS=1")}
                              + bare(QStringLiteral("pages")),
                          {QStringLiteral("harvest-bare-links"),
                           QStringLiteral("harvest (bare view reading links)"), "per_page_ms",
                           QStringLiteral("bare, reading links,"), QStringLiteral("ms a page"), 2,
                           300000},
                          readingMs);
                  },
                  harvestRuns);
        const double o2 = ok2 ? median(ours2) : std::nan("");
        const double r2 = ok2 ? median(readingMs) : std::nan("");
        QJsonObject d;
        d.insert(QStringLiteral("ours_per_page_ms_second_pair"), toJson(ours2));
        d.insert(QStringLiteral("bare_reading_links_per_page_ms"), toJson(readingMs));
        d.insert(QStringLiteral("ours_per_page_ms"), toJson(ours));
        d.insert(QStringLiteral("bare_per_page_ms"), toJson(bareMs));
        d.insert(QStringLiteral("ours_clock"),
                 QStringLiteral("navigation to the first liked page to the 1000th album queued"));
        d.insert(QStringLiteral("reference"),
                 QStringLiteral("bare QWebEngineView, loadFinished loads the next page"));
        details.insert(QStringLiteral("harvest"), d);
        keys.insert(QStringLiteral("harvest_ratio"), number(ratio));
        keys.insert(QStringLiteral("harvest_reading_links_ratio"), number(o2 / r2));
        rows.append({QStringLiteral("Harvest, 50 liked pages (per page)"),
                     fmt(o, 2) + QStringLiteral(" ms"), fmt(b, 2) + QStringLiteral(" ms bare view"),
                     fmt(ratio, 2) + QStringLiteral("x"), QStringLiteral("<= 1.2"),
                     met(ratio <= 1.2, ratio)});
        rows.append({QStringLiteral("Harvest against a bare view that reads the links too"),
                     fmt(o2, 2) + QStringLiteral(" ms"),
                     fmt(r2, 2) + QStringLiteral(" ms bare view reading links"),
                     fmt(o2 / r2, 2) + QStringLiteral("x"), QStringLiteral("-"),
                     QStringLiteral("-")});
    }

    void startup()
    {
        say(QStringLiteral("start-up: process start to the start page loaded, %1 runs").arg(runs));
        QList<double> ours, bareMs;
        const bool ok = sideBySide(
            QStringLiteral("startup"),
            [&](int i) {
                return measure(
                    i, driver(QStringLiteral("startup"), fresh(QStringLiteral("startup-ours"))),
                    {QStringLiteral("startup-ours"), QStringLiteral("start-up (ours)"), "line_ms",
                     QStringLiteral("ours"), QStringLiteral("ms"), 0, 120000, "loaded"},
                    ours);
            },
            [&](int i) {
                return measure(i, bare(QStringLiteral("startup")),
                               {QStringLiteral("startup-bare"),
                                QStringLiteral("start-up (bare view)"), "line_ms",
                                QStringLiteral("bare"), QStringLiteral("ms"), 0, 120000, "loaded"},
                               bareMs);
            });
        const double o = ok ? median(ours) : std::nan("");
        const double b = ok ? median(bareMs) : std::nan("");
        const double ratio = o / b;
        QJsonObject d;
        d.insert(QStringLiteral("ours_ms"), toJson(ours));
        d.insert(QStringLiteral("bare_ms"), toJson(bareMs));
        d.insert(QStringLiteral("clock"),
                 QStringLiteral("fork to the \"loaded\" line on standard output"));
        details.insert(QStringLiteral("startup"), d);
        keys.insert(QStringLiteral("startup_ratio"), number(ratio));
        rows.append({QStringLiteral("Start-up to start page loaded"),
                     fmt(o, 0) + QStringLiteral(" ms"), fmt(b, 0) + QStringLiteral(" ms bare view"),
                     fmt(ratio, 2) + QStringLiteral("x"), QStringLiteral("<= 1.2"),
                     met(ratio <= 1.2, ratio)});
    }

    static QString met(bool yes, double v)
    {
        return std::isnan(v) ? QStringLiteral("not run")
            : yes            ? QStringLiteral("yes")
                             : QStringLiteral("NO");
    }

    void printTable() const
    {
        const QStringList head{QStringLiteral("figure"),    QStringLiteral("ours"),
                               QStringLiteral("reference"), QStringLiteral("ratio/value"),
                               QStringLiteral("target"),    QStringLiteral("met?")};
        QList<QStringList> cells{head};
        for (const Row &r : rows)
            cells.append({r.figure, r.ours, r.reference, r.value, r.target, r.met});
        QList<qsizetype> width(head.size(), 0);
        for (const QStringList &c : cells)
            for (qsizetype i = 0; i < c.size(); ++i)
                width[i] = std::max(width[i], c.at(i).size());
        for (qsizetype row = 0; row < cells.size(); ++row) {
            QString line;
            for (qsizetype i = 0; i < head.size(); ++i)
                line += QStringLiteral("| ") + cells.at(row).at(i).leftJustified(width.at(i))
                    + QLatin1Char(' ');
            std::printf("%s|\n", qPrintable(line));
            if (row == 0) {
                QString rule;
                for (qsizetype i = 0; i < head.size(); ++i)
                    rule += QStringLiteral("|") + QString(width.at(i) + 2, QLatin1Char('-'));
                std::printf("%s|\n", qPrintable(rule));
            }
        }
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    Runner bench;
    bench.binDir
        = Bench::option(args, QStringLiteral("bin-dir"), QCoreApplication::applicationDirPath());
    const QString out = Bench::option(args, QStringLiteral("out"));
    bench.runs = Bench::option(args, QStringLiteral("runs"), QStringLiteral("5")).toInt();
    bench.likedRuns
        = Bench::option(args, QStringLiteral("liked-runs"), QStringLiteral("3")).toInt();
    bench.app = Bench::option(args, QStringLiteral("app"),
                              bench.binDir + QStringLiteral("/../qingfeng-downloader"));
    bench.likedSizes.clear();
    for (const QString &n :
         Bench::option(args, QStringLiteral("liked-sizes"), QStringLiteral("300,3000,10000"))
             .split(QLatin1Char(','), Qt::SkipEmptyParts))
        bench.likedSizes.append(n.toInt());
    const QStringList only
        = Bench::option(args, QStringLiteral("only"),
                        QStringLiteral("album,memory,harvest,startup,liked,rerun"))
              .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (bench.runs < 1 || bench.likedRuns < 1 || bench.likedSizes.size() < 2
        || std::any_of(bench.likedSizes.cbegin(), bench.likedSizes.cend(),
                       [](int n) { return n < likedSongsPerAlbum || n % likedSongsPerAlbum; })) {
        say(QStringLiteral(
                "--runs and --liked-runs must be at least 1, --liked-sizes two or more multiples of %1")
                .arg(likedSongsPerAlbum));
        return 2;
    }

    // Every request stays on loopback, whatever proxy the caller's shell names.
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(name);

    // The addresses the program was built with; nginx answers on them.
    const Common::Settings built = Common::Settings::fromBuild();
    bench.radio = built.radioBase;
    bench.catalogue = built.catalogueBase;
    bench.start = built.startPageUrl;

    // On the same file system for both sides.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/qingfeng-bench-XXXXXX"));
    if (!work.isValid()) {
        say(QStringLiteral("cannot make a work folder"));
        return 1;
    }
    bench.work = work.path();
    bench.site = work.path() + QStringLiteral("/site");

    // A real X server for every window of the run.
    std::optional<Child> xvfb
        = spawn({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"),
                 QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                 QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")},
                bench.errLog(QStringLiteral("xvfb")), false);
    QList<Line> xLines;
    if (!xvfb || !readLines(*xvfb, nowMs() + 20000, xLines, [](const Line &) { return false; })
        || xLines.isEmpty()) {
        say(QStringLiteral("Xvfb did not start\n") + tail(bench.errLog(QStringLiteral("xvfb"))));
        return 1;
    }
    qputenv("DISPLAY", ":" + xLines.first().text.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");

    std::optional<Child> nginx;
    if (!bench.writeSite() || !(nginx = bench.startNginx())) {
        say(QStringLiteral("nginx did not start\n") + tail(bench.errLog(QStringLiteral("nginx"))));
        killGroup(xvfb->pid);
        return 1;
    }
    say(QStringLiteral("nginx: radio %1, catalogue %2, start page %3; X display %4")
            .arg(bench.radio, bench.catalogue, bench.start, qEnvironmentVariable("DISPLAY")));

    const double began = nowMs();
    // The first start of the engine reads its files from disk; neither side should pay for that.
    run(bench.driver(QStringLiteral("startup"), bench.fresh(QStringLiteral("warm-up"))),
        bench.errLog(QStringLiteral("warm-up")), 120000, "loaded");
    run(bench.bare(QStringLiteral("startup")), bench.errLog(QStringLiteral("warm-up")), 120000,
        "loaded");

    if (only.contains(QStringLiteral("album")))
        bench.album();
    if (only.contains(QStringLiteral("memory")))
        bench.memory();
    if (only.contains(QStringLiteral("harvest")))
        bench.harvest();
    if (only.contains(QStringLiteral("startup")))
        bench.startup();
    if (only.contains(QStringLiteral("liked")))
        bench.liked();
    if (only.contains(QStringLiteral("rerun")))
        bench.rerun();
    const double tookS = (nowMs() - began) / 1000;

    kill(nginx->pid, SIGQUIT);
    reap(*nginx, nowMs() + 10000, Finished());
    kill(xvfb->pid, SIGTERM);
    reap(*xvfb, nowMs() + 10000, Finished());

    std::printf("\nBenchmarks, median of %d runs each (the harvest: 9 or more) (%.0f s)\n",
                bench.runs, tookS);
    bench.printTable();

    QJsonObject result;
    for (const char *key :
         {"album_ratio", "memory_growth_mb", "max_stall_ms", "harvest_ratio", "startup_ratio",
          "liked_ratio", "liked_flatness", "liked_kb_per_song"}) {
        const QString k = QLatin1String(key);
        result.insert(k,
                      bench.keys.contains(k) ? bench.keys.value(k) : QJsonValue(QJsonValue::Null));
    }
    // Present only when the re-run executable was built.
    for (const char *key : {"rerun_bytes_ratio", "rerun_time_ratio", "resume_ratio"}) {
        const QString k = QLatin1String(key);
        if (bench.keys.contains(k))
            result.insert(k, bench.keys.value(k));
    }
    result.insert(QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    result.insert(QStringLiteral("machine"), machine());
    result.insert(QStringLiteral("runs"), bench.runs);
    result.insert(QStringLiteral("seconds"), std::round(tookS));
    result.insert(QStringLiteral("details"), bench.details);
    if (!bench.failures.isEmpty())
        result.insert(QStringLiteral("failures"), QJsonArray::fromStringList(bench.failures));

    if (!out.isEmpty()) {
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(QJsonDocument(result).toJson(QJsonDocument::Indented)) < 0) {
            say(QStringLiteral("cannot write ") + out);
            return 1;
        }
        std::printf("Results written to %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    }
    if (!bench.failures.isEmpty()) {
        std::printf("Could not run: %s\n", qPrintable(bench.failures.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}
