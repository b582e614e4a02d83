// The program's own window under Xvfb, driven with xdotool, and the songs it saves.

#include "benchconfig.h"
#include "common/folders.h"
#include "runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace Bench {

namespace {

// The songs that reach their final name in one folder: renamed into it or
// written and closed there; temporary names (hidden, or "#inode" while a
// temporary file gets its first name) left out.
class Arrivals
{
public:
    explicit Arrivals(const QString &folder)
    {
        // Non-blocking, so a read with nothing queued returns at once; close-on-exec, so programs
        // started later do not inherit the descriptor.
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
    // The destructor closes the descriptor, so a copy would close it a second time.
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
        // Events are read in place through a cast, so the buffer must have the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[64 * 1024];
        double progressMs = nowMs();
        while (m_names.size() < count) {
            // The cast drops fractions, so with 0.7 ms left this is 0 and the wait ends.
            const int left = int(std::max(0.0, deadlineMs - nowMs()));
            if (left == 0 || nowMs() - progressMs > 60000)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            // Waits a second at most, so the check for a minute without songs still runs while the
            // folder is quiet. A timeout or an interrupted poll just goes round again.
            if (poll(&p, 1, std::min(left, 1000)) <= 0)
                continue;
            // Taken before the read, so all songs in one batch share a time and parsing them adds
            // nothing to it.
            const double at = nowMs();
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            for (ssize_t off = 0; off < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
                // Records vary in length: e->len counts the name with its zero padding. Building
                // the name as a C string drops that padding.
                off += sizeof(inotify_event) + e->len;
                const QByteArray name(e->len ? e->name : "");
                if (name.startsWith('.') || name.startsWith('#') || !name.endsWith(".mp3"))
                    continue;
                // A song that is closed and then renamed, or written twice, raises several events;
                // it counts once, at the time it was first seen.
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

} // namespace

// No value means that the command failed; an empty list means that it worked and printed nothing.
// Callers such as launch() test for both.
std::optional<QList<QByteArray>> Runner::xdotool(const QStringList &args, int timeoutMs)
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

QString Runner::appFolder() const
{
    return work + QStringLiteral("/app");
}

QString Runner::likedFolder() const
{
    return Common::likedFolder(appFolder());
}

QString Runner::albumFolder() const
{
    return Common::albumFolder(appFolder(), albumTitle());
}

// Starts the program in a fresh home with empty song folders, and waits
// until its window shows and the start page was served.
std::optional<Runner::Session> Runner::launch(const QString &what)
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
    // Songs as served, as curl saves them: the figures compare transfers, and
    // the files are checked against the served sizes.
    std::optional<Child> child = spawn({exe, QStringLiteral("--no-tags")}, errLog(what), false,
                                       {QStringLiteral("HOME=") + home});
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

// Takes unscaled form pixels. m_session must be set, as it is between launch() and the reset in
// throughWindow().
bool Runner::clickAt(double x, double y)
{
    const Session &s = *m_session;
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), s.window,
                    QString::number(qRound(x * s.scale)), QString::number(qRound(y * s.scale)),
                    QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

// Ctrl+A first, so the new text replaces what the box held. No window is named, so the keys go to
// whatever has the focus and the box must be clicked beforehand.
bool Runner::type(const QString &text)
{
    return xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                    QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("--delay"),
                    QStringLiteral("2"), text})
        .has_value();
}

pid_t Runner::programPid() const
{
    return m_session->child.pid;
}

void Runner::end(Session &s)
{
    killGroup(s.child.pid);
    reap(s.child, nowMs() + 10000, Finished());
}

// Returns the milliseconds from just before the click to the last new song. The program is ended
// on every path after a launch that worked, before the files are checked.
std::optional<double> Runner::throughWindow(const WindowPass &pass)
{
    m_session = launch(pass.what);
    if (!m_session)
        return std::nullopt;
    // Set up after launch(), which removes and remakes the folder and would leave an earlier watch
    // on the old one, and before the click, so the first song is not missed.
    Arrivals arrivals(pass.folder);
    bool ok = arrivals.valid() && (!pass.before || pass.before());
    // Read after pass.before(), so the time spent on preparation stays out of the result.
    const double clicked = nowMs();
    ok = ok && clickAt(pass.clickX, pass.clickY);
    double last = 0;
    ok = ok && arrivals.waitFor(pass.songs, nowMs() + pass.timeoutMs, last);
    // Runs even when an earlier step failed, and while the session still exists, so it can undo or
    // read what before() set up.
    if (pass.after)
        pass.after();
    end(*m_session);
    m_session.reset();
    if (!ok || !sameSizes(pass.folder, pass.songs, pass.songBytes)) {
        failures.append(pass.failure(arrivals.count(), arrivals.names()));
        say(tail(errLog(pass.what)));
        return std::nullopt;
    }
    return last - clicked;
}

} // namespace Bench
