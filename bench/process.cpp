/*
 * Runs one child process at a time from fork to exit and turns its output and resource use into a
 * Finished. spawn hands back a Child, readLines fills a list of timed lines from its pipe, and
 * reap closes the pipes, waits and adds up the figures; run chains the three for a command that
 * needs no input. Times are readings of one monotonic clock, taken relative to startedMs. The
 * remaining functions are small file, test data and address helpers.
 */
#include "process.h"

#include "procstatus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace Bench {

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

std::optional<Child> spawn(const QStringList &argv, const QString &errPath, bool keepInput,
                           const QStringList &env)
{
    // Close-on-exec keeps these ends out of children forked later, which could otherwise hold a
    // pipe open after its owner closed it. dup2 clears the flag on the copies the child needs.
    int outPipe[2];
    int inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return std::nullopt;
    if (keepInput && pipe2(inPipe, O_CLOEXEC) != 0)
        return std::nullopt;
    // cargv points into these arrays, so storage has to be complete before the first pointer is
    // taken and must live until execvp.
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
        // putenv keeps the pointer rather than a copy; envStorage stays alive up to the exec.
        for (QByteArray &e : envStorage)
            putenv(e.data());
        const int errFd = open(err.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int inFd = keepInput ? inPipe[0] : open("/dev/null", O_RDONLY);
        dup2(inFd, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        execvp(cargv[0], cargv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, and run then reports "exit status 127".
        _exit(127);
    }
    // With the parent's copy of the write end open, read would never see the end of the output and
    // readLines would wait until its deadline.
    close(outPipe[1]);
    child.out = outPipe[0];
    if (keepInput) {
        close(inPipe[0]);
        child.in = inPipe[1];
    }
    return child;
}

bool readLines(Child &child, double deadlineMs, QList<Line> &lines,
               const std::function<bool(const Line &)> &onLine)
{
    for (;;) {
        // Truncated to whole milliseconds, so less than 1 ms left already counts as time-out.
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
        // End of output. A last line without a newline stays in pending and is not added to lines.
        if (got <= 0)
            return true;
        child.pending.append(buffer, got);
        qsizetype nl;
        // One read may bring several lines, which then share one time, or part of a line, which
        // waits in pending for the rest.
        while ((nl = child.pending.indexOf('\n')) >= 0) {
            const Line line{at, child.pending.left(nl)};
            child.pending.remove(0, nl + 1);
            lines.append(line);
            if (onLine && !onLine(line))
                return true;
        }
    }
}

void killGroup(pid_t pid)
{
    // The negative pid addresses the whole group that spawn made with setpgid, so the child's own
    // children go too.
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
            // Blocks until the killed child is collected, which leaves no zombie and still fills
            // in usage.
            wait4(child.pid, &status, 0, &usage);
            if (result.why.isEmpty())
                result.why = QStringLiteral("timed out");
            result.ok = false;
            break;
        }
        // Polling every 2 ms means wallMs can run about that much past the real exit.
        usleep(2000);
    }
    result.wallMs = nowMs() - child.startedMs;
    result.maxRssKb = usage.ru_maxrss;
    // For example, 1 s 250000 us user and 0 s 50000 us system give 1000 + 300 = 1300 ms.
    result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A reason set earlier, such as run's time-out, is kept, and ok then stays false even for exit
    // status 0.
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

Finished run(const QStringList &argv, const QString &errPath, int timeoutMs,
             const QByteArray &stopAt, const QStringList &env)
{
    Finished result;
    std::optional<Child> child = spawn(argv, errPath, false, env);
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
    // After a time-out the deadline 0 is already past, so a child still running is killed at the
    // first check; otherwise it gets 30 s to exit.
    result = reap(*child, inTime ? nowMs() + 30000 : 0, result);
    for (const Line &line : std::as_const(result.lines)) {
        const QList<QByteArray> parts = line.text.split(' ');
        bool isNumber = false;
        const double v = parts.value(1).toDouble(&isNumber);
        // "rss 5120" stores 5120 under "rss"; "a b 3" has three parts and is passed over. A
        // repeated name keeps its last value.
        if (parts.size() == 2 && isNumber)
            result.values.insert(parts.at(0), v);
    }
    // Checked only for a run that is still ok, so an earlier reason is not overwritten.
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

qint64 processStatusKb(pid_t pid, const char *field)
{
    return statusKb(QStringLiteral("/proc/%1/status").arg(pid), field);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool sameSizes(const QString &folder, int count, qint64 size)
{
    // Subfolders are not counted. A missing folder lists as empty, so it matches a count of 0.
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
    if (files.size() != count)
        return false;
    return std::all_of(files.cbegin(), files.cend(),
                       [size](const QFileInfo &f) { return f.size() == size; });
}

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A xorshift generator: the same seed gives the same bytes. Seed 1 becomes 8193, stays so
    // after the right shift, then becomes 270369, whose low byte 33 is stored. Zero maps to
    // itself, so seed must not be 0.
    quint32 x = seed;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

QString hostPort(const QString &address)
{
    const QUrl u(address);
    return u.host() + QLatin1Char(':') + QString::number(u.port(80));
}

} // namespace Bench
