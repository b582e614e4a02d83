#pragma once

// Starting, reading and ending the processes the runner measures.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cmath>
#include <functional>
#include <optional>

namespace Bench {

double nowMs();
void say(const QString &text);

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
                           const QStringList &env = {});

// Reads lines until onLine says stop, the output ends or the time is up.
// Returns false on time-out.
bool readLines(Child &child, double deadlineMs, QList<Line> &lines,
               const std::function<bool(const Line &)> &onLine);

struct Finished
{
    bool ok = false; // exited with status 0 in time
    int exitStatus = -1; // as it exited; -1 when a signal ended it
    QString why;
    double wallMs = 0; // fork to exit
    long maxRssKb = 0;
    // User and system time of the process and of the children it waited for.
    double cpuMs = 0;
    QList<Line> lines;
    QMap<QByteArray, double> values; // "name value" lines

    double value(const char *name) const { return values.value(name, std::nan("")); }
};

void killGroup(pid_t pid);
Finished reap(Child &child, double deadlineMs, Finished result);

// Runs argv to its end (or until stopAt names a line: the time of that line is
// kept as "line_ms" and the process may finish on its own), with env
// ("NAME=value") added to its environment.
Finished run(const QStringList &argv, const QString &errPath, int timeoutMs,
             const QByteArray &stopAt = {}, const QStringList &env = {});

// The end of a log, to say why something failed.
QString tail(const QString &path);

// A field of the process's status in kB (e.g. "VmRSS"), or -1.
qint64 processStatusKb(pid_t pid, const char *field);

bool writeFile(const QString &path, const QByteArray &bytes);

// Bytes that do not compress, as a song's would not; seed picks which.
QByteArray noise(qint64 size, quint32 seed);

// "host:port" of an address such as "http://127.0.0.21:18493" (port 80 when none).
QString hostPort(const QString &address);

// Whether folder holds count files, each of size bytes.
bool sameSizes(const QString &folder, int count, qint64 size);

} // namespace Bench
