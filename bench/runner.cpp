// Runs the benchmarks side by side against the bench server, prints the table
// and writes the results as JSON. Exits non-zero only when a benchmark could
// not run; a missed target is reported, not failed.
//
//   qingfeng-bench-runner --bin-dir DIR --out FILE [--runs N] [--only album,memory,harvest,startup]

#include "benchconfig.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
    int out = -1;  // its standard output
    int in = -1;   // its standard input, when kept open
    double startedMs = 0;
    QByteArray pending;
};

// Forks argv[0] in a process group of its own, standard output to a pipe and
// standard error to errPath.
std::optional<Child> spawn(const QStringList &argv, const QString &errPath, bool keepInput)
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

    Child child;
    child.startedMs = nowMs();
    child.pid = fork();
    if (child.pid < 0)
        return std::nullopt;
    if (child.pid == 0) {
        setpgid(0, 0);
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
    bool ok = false;        // exited with status 0 in time
    QString why;
    double wallMs = 0;      // fork to exit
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
Finished run(const QStringList &argv, const QString &errPath, int timeoutMs, const QByteArray &stopAt = {})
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
        result.why = QStringLiteral("no \"") + QString::fromUtf8(stopAt) + QStringLiteral("\" line");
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
    return std::all_of(files.cbegin(), files.cend(), [size](const QFileInfo &f) { return f.size() == size; });
}

class Runner
{
public:
    QString binDir;
    QString work;
    int runs = 5;
    QString radio, catalogue, start;
    QStringList failures;
    QJsonObject details;
    QJsonObject keys;
    QList<Row> rows;

    QString bin(const char *name) const { return binDir + QLatin1Char('/') + QLatin1String(name); }
    QString errLog(const QString &what) const { return work + QStringLiteral("/") + what + QStringLiteral(".log"); }

    QStringList driver(const QString &mode, const QString &dir) const
    {
        return {bin("qingfeng-bench-driver"), mode, QStringLiteral("--radio"), radio,
                QStringLiteral("--catalogue"), catalogue, QStringLiteral("--start"), start,
                QStringLiteral("--dir"), dir};
    }
    QStringList bare(const QString &mode) const
    {
        return {bin("qingfeng-bench-bare"), mode, QStringLiteral("--radio"), radio,
                QStringLiteral("--start"), start};
    }

    bool check(const Finished &f, const QString &what, const QString &log)
    {
        if (f.ok)
            return true;
        failures.append(what + QStringLiteral(": ") + f.why);
        say(QStringLiteral("  %1 failed: %2\n%3").arg(what, f.why, tail(log)));
        return false;
    }

    QString fresh(const QString &name) const
    {
        const QString path = work + QLatin1Char('/') + name;
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }

    // Runs ours and the reference in turn, swapping who goes first each run.
    bool sideBySide(const QString &name, const std::function<bool(int)> &ours,
                    const std::function<bool(int)> &reference)
    {
        for (int i = 0; i < runs; ++i) {
            const bool ok = i % 2 == 0 ? ours(i) && reference(i) : reference(i) && ours(i);
            if (!ok) {
                say(QStringLiteral("%1: stopped at run %2").arg(name).arg(i + 1));
                return false;
            }
        }
        return true;
    }

    void album()
    {
        say(QStringLiteral("album: %1 songs of %2 MB, %3 runs")
                .arg(Bench::defaultAlbumSongs).arg(Bench::defaultSongBytes >> 20).arg(runs));
        QList<double> ours, curl;
        const qint64 total = Bench::defaultAlbumSongs * Bench::defaultSongBytes;
        const bool ok = sideBySide(
            QStringLiteral("album"),
            [&](int i) {
                const QString dir = fresh(QStringLiteral("album-ours"));
                const QString log = errLog(QStringLiteral("album-ours"));
                const Finished f = run(driver(QStringLiteral("album"), dir), log, 300000);
                if (!check(f, QStringLiteral("album (ours)"), log))
                    return false;
                if (f.value("files") != Bench::defaultAlbumSongs || f.value("bytes") != double(total)) {
                    failures.append(QStringLiteral("album (ours): wrong files"));
                    return false;
                }
                ours.append(f.value("ms"));
                say(QStringLiteral("  run %1 ours %2 ms").arg(i + 1).arg(fmt(ours.last())));
                QDir(dir).removeRecursively();
                return true;
            },
            [&](int i) {
                const QString dir = fresh(QStringLiteral("album-curl"));
                const QString log = errLog(QStringLiteral("album-curl"));
                QStringList argv{QStringLiteral("curl"), QStringLiteral("-q"), QStringLiteral("-sS"),
                                 QStringLiteral("--fail"), QStringLiteral("--noproxy"), QStringLiteral("*")};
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
        d.insert(QStringLiteral("ours_clock"), QStringLiteral("click on the start button to the final status line"));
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
                .arg(Bench::defaultBigSongBytes >> 20).arg(runs));
        QList<double> growth, gap, oursMs, curlMs, curlRss, oursPeak;
        bool fromHwm = true;
        // curl's own size, to tell what the transfer adds to it.
        const QString baseDir = fresh(QStringLiteral("curl-base"));
        const Finished base = run({QStringLiteral("curl"), QStringLiteral("-q"), QStringLiteral("-sS"),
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
                if (f.value("files") != 1 || f.value("bytes") != double(Bench::defaultBigSongBytes)) {
                    failures.append(QStringLiteral("1 GB song (ours): wrong file"));
                    return false;
                }
                growth.append(f.value("growth_kb") / 1024);
                oursPeak.append(f.value("rss_peak_kb") / 1024);
                gap.append(f.value("longest_gap_ms"));
                oursMs.append(f.value("ms"));
                fromHwm = fromHwm && f.value("peak_from_hwm") == 1;
                say(QStringLiteral("  run %1 ours %2 ms, RSS growth %3 MB, longest gap %4 ms")
                        .arg(i + 1).arg(fmt(oursMs.last(), 0), fmt(growth.last()), fmt(gap.last(), 0)));
                QDir(dir).removeRecursively();
                return true;
            },
            [&](int i) {
                const QString dir = fresh(QStringLiteral("big-curl"));
                const QString log = errLog(QStringLiteral("big-curl"));
                const Finished f = run({QStringLiteral("curl"), QStringLiteral("-q"), QStringLiteral("-sS"),
                                        QStringLiteral("--fail"), QStringLiteral("--noproxy"), QStringLiteral("*"),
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
                        .arg(i + 1).arg(fmt(curlMs.last(), 0), fmt(curlRss.last())));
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
        d.insert(QStringLiteral("ours_measure"),
                 fromHwm ? QStringLiteral("peak RSS during the transfer (VmHWM reset just before the click, "
                                          "and VmRSS sampled every 10 ms) minus VmRSS before the click")
                         : QStringLiteral("largest VmRSS sampled every 10 ms minus VmRSS before the click"));
        d.insert(QStringLiteral("curl_measure"), QStringLiteral("ru_maxrss of the curl process (whole process)"));
        details.insert(QStringLiteral("memory"), d);
        keys.insert(QStringLiteral("memory_growth_mb"), number(g));
        keys.insert(QStringLiteral("max_stall_ms"), number(s));
        rows.append({QStringLiteral("Memory, 1 GB song (RSS growth)"), fmt(g) + QStringLiteral(" MB"),
                     fmt(cr) + QStringLiteral(" MB curl peak (+") + fmt(cr - curlBaseMb)
                         + QStringLiteral(" MB over a small fetch)"),
                     fmt(g) + QStringLiteral(" MB"),
                     QStringLiteral("<= 64 MB"), met(g <= 64, g)});
        rows.append({QStringLiteral("Longest stall, 10 ms timer"), fmt(s, 0) + QStringLiteral(" ms"),
                     QStringLiteral("-"), fmt(s, 0) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"),
                     met(s <= 50, s)});
    }

    void harvest()
    {
        const int pages = Bench::defaultLikedPages;
        say(QStringLiteral("harvest: %1 liked pages of %2 albums, %3 runs")
                .arg(pages).arg(Bench::albumsPerLikedPage).arg(runs));
        QList<double> ours, bareMs;
        const bool ok = sideBySide(
            QStringLiteral("harvest"),
            [&](int i) {
                const QString dir = fresh(QStringLiteral("harvest-ours"));
                const QString log = errLog(QStringLiteral("harvest-ours"));
                const Finished f = run(driver(QStringLiteral("harvest"), dir), log, 300000);
                if (!check(f, QStringLiteral("harvest (ours)"), log))
                    return false;
                ours.append(f.value("per_page_ms"));
                say(QStringLiteral("  run %1 ours %2 ms a page").arg(i + 1).arg(fmt(ours.last(), 2)));
                return true;
            },
            [&](int i) {
                const QString log = errLog(QStringLiteral("harvest-bare"));
                const Finished f = run(bare(QStringLiteral("pages")), log, 300000);
                if (!check(f, QStringLiteral("harvest (bare view)"), log))
                    return false;
                bareMs.append(f.value("per_page_ms"));
                say(QStringLiteral("  run %1 bare %2 ms a page").arg(i + 1).arg(fmt(bareMs.last(), 2)));
                return true;
            });
        const double o = ok ? median(ours) : std::nan("");
        const double b = ok ? median(bareMs) : std::nan("");
        const double ratio = o / b;
        QJsonObject d;
        d.insert(QStringLiteral("ours_per_page_ms"), toJson(ours));
        d.insert(QStringLiteral("bare_per_page_ms"), toJson(bareMs));
        d.insert(QStringLiteral("ours_clock"),
                 QStringLiteral("navigation to the first liked page to the 1000th album queued"));
        d.insert(QStringLiteral("reference"),
                 QStringLiteral("bare QWebEngineView, loadFinished loads the next page"));
        details.insert(QStringLiteral("harvest"), d);
        keys.insert(QStringLiteral("harvest_ratio"), number(ratio));
        rows.append({QStringLiteral("Harvest, 50 liked pages (per page)"), fmt(o, 2) + QStringLiteral(" ms"),
                     fmt(b, 2) + QStringLiteral(" ms bare view"), fmt(ratio, 2) + QStringLiteral("x"),
                     QStringLiteral("<= 1.2"), met(ratio <= 1.2, ratio)});
    }

    void startup()
    {
        say(QStringLiteral("start-up: process start to the start page loaded, %1 runs").arg(runs));
        QList<double> ours, bareMs;
        const bool ok = sideBySide(
            QStringLiteral("startup"),
            [&](int i) {
                const QString dir = fresh(QStringLiteral("startup-ours"));
                const QString log = errLog(QStringLiteral("startup-ours"));
                const Finished f = run(driver(QStringLiteral("startup"), dir), log, 120000, "loaded");
                if (!check(f, QStringLiteral("start-up (ours)"), log))
                    return false;
                ours.append(f.value("line_ms"));
                say(QStringLiteral("  run %1 ours %2 ms").arg(i + 1).arg(fmt(ours.last(), 0)));
                return true;
            },
            [&](int i) {
                const QString log = errLog(QStringLiteral("startup-bare"));
                const Finished f = run(bare(QStringLiteral("startup")), log, 120000, "loaded");
                if (!check(f, QStringLiteral("start-up (bare view)"), log))
                    return false;
                bareMs.append(f.value("line_ms"));
                say(QStringLiteral("  run %1 bare %2 ms").arg(i + 1).arg(fmt(bareMs.last(), 0)));
                return true;
            });
        const double o = ok ? median(ours) : std::nan("");
        const double b = ok ? median(bareMs) : std::nan("");
        const double ratio = o / b;
        QJsonObject d;
        d.insert(QStringLiteral("ours_ms"), toJson(ours));
        d.insert(QStringLiteral("bare_ms"), toJson(bareMs));
        d.insert(QStringLiteral("clock"), QStringLiteral("fork to the \"loaded\" line on standard output"));
        details.insert(QStringLiteral("startup"), d);
        keys.insert(QStringLiteral("startup_ratio"), number(ratio));
        rows.append({QStringLiteral("Start-up to start page loaded"), fmt(o, 0) + QStringLiteral(" ms"),
                     fmt(b, 0) + QStringLiteral(" ms bare view"), fmt(ratio, 2) + QStringLiteral("x"),
                     QStringLiteral("<= 1.2"), met(ratio <= 1.2, ratio)});
    }

    static QString met(bool yes, double v)
    {
        return std::isnan(v) ? QStringLiteral("not run") : yes ? QStringLiteral("yes") : QStringLiteral("NO");
    }

    void printTable() const
    {
        const QStringList head{QStringLiteral("figure"), QStringLiteral("ours"), QStringLiteral("reference"),
                               QStringLiteral("ratio/value"), QStringLiteral("target"), QStringLiteral("met?")};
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
                line += QStringLiteral("| ") + cells.at(row).at(i).leftJustified(width.at(i)) + QLatin1Char(' ');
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
    bench.binDir = Bench::option(args, QStringLiteral("bin-dir"), QCoreApplication::applicationDirPath());
    const QString out = Bench::option(args, QStringLiteral("out"));
    bench.runs = Bench::option(args, QStringLiteral("runs"), QStringLiteral("5")).toInt();
    const QStringList only = Bench::option(args, QStringLiteral("only"),
                                           QStringLiteral("album,memory,harvest,startup"))
                                 .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (bench.runs < 1) {
        say(QStringLiteral("--runs must be at least 1"));
        return 2;
    }

    // Every request stays on loopback, whatever proxy the caller's shell names.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(name);
    qputenv("QT_QPA_PLATFORM", "offscreen");

    // On the same file system for both sides.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/qingfeng-bench-XXXXXX"));
    if (!work.isValid()) {
        say(QStringLiteral("cannot make a work folder"));
        return 1;
    }
    bench.work = work.path();

    const QString serverLog = bench.errLog(QStringLiteral("server"));
    std::optional<Child> server = spawn({bench.bin("qingfeng-bench-server")}, serverLog, true);
    QList<Line> serverLines;
    bool ready = false;
    if (server) {
        readLines(*server, nowMs() + 20000, serverLines, [&](const Line &line) {
            const QList<QByteArray> parts = line.text.split(' ');
            if (parts.value(0) == "radio")
                bench.radio = QString::fromUtf8(parts.value(1));
            else if (parts.value(0) == "catalogue")
                bench.catalogue = QString::fromUtf8(parts.value(1));
            else if (parts.value(0) == "start")
                bench.start = QString::fromUtf8(parts.value(1));
            ready = line.text == "ready";
            return !ready;
        });
    }
    if (!ready) {
        say(QStringLiteral("the bench server did not start\n") + tail(serverLog));
        return 1;
    }
    say(QStringLiteral("bench server: radio %1, catalogue %2, start page %3")
            .arg(bench.radio, bench.catalogue, bench.start));

    const double began = nowMs();
    // The first start of the engine reads its files from disk; neither side should pay for that.
    run(bench.driver(QStringLiteral("startup"), bench.fresh(QStringLiteral("warm-up"))),
        bench.errLog(QStringLiteral("warm-up")), 120000, "loaded");
    run(bench.bare(QStringLiteral("startup")), bench.errLog(QStringLiteral("warm-up")), 120000, "loaded");

    if (only.contains(QStringLiteral("album")))
        bench.album();
    if (only.contains(QStringLiteral("memory")))
        bench.memory();
    if (only.contains(QStringLiteral("harvest")))
        bench.harvest();
    if (only.contains(QStringLiteral("startup")))
        bench.startup();
    const double tookS = (nowMs() - began) / 1000;

    Finished serverEnd = reap(*server, nowMs() + 5000, Finished());
    Q_UNUSED(serverEnd);

    std::printf("\nBenchmarks, median of %d runs each (%.0f s)\n", bench.runs, tookS);
    bench.printTable();

    QJsonObject result;
    for (const char *key : {"album_ratio", "memory_growth_mb", "max_stall_ms", "harvest_ratio", "startup_ratio"}) {
        const QString k = QLatin1String(key);
        result.insert(k, bench.keys.contains(k) ? bench.keys.value(k) : QJsonValue(QJsonValue::Null));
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
