#pragma once

// What every figure of the runner shares: where it works, the site nginx
// serves, the program's window, and one way to run a side, check it, keep its
// figure and say it.

#include "process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace Bench {

// Where the program's controls sit, in pixels at 96 dpi from the window's
// top-left corner (the form's twips over 15): centres of the album box, the
// start button and the browser.
constexpr double formWidthPx = 455;
constexpr double albumBoxX = 232, albumBoxY = 68;
constexpr double startButtonX = 76, startButtonY = 104;
constexpr double browserX = 228, browserY = 264;
constexpr int likedSongsPerAlbum = 10;
constexpr qint64 likedSongBytes = 64 * 1024;

// The middle of the runs; not a number when there are none.
double median(QList<double> v);
// The median of a side's runs; not a number when they stopped before the end.
double median(bool ok, const QList<double> &v);
// The runs as kept in the results.
QJsonArray toJson(const QList<double> &v);
// A figure's details: the runs of each side under its key.
QJsonObject runsJson(std::initializer_list<std::pair<QString, QList<double>>> sides);
// A figure as kept in the results: null when it could not be worked out.
QJsonValue number(double v);
QString fmt(double v, int decimals = 1);
// Whether a figure met its target, as the table says it.
QString met(bool yes, double v);

struct Row
{
    QString figure;
    QString ours;
    QString reference;
    QString value;
    QString target;
    QString met;
};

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
    QString requestLogs; // a folder for the round trips' request logs; none when empty
    QStringList failures;
    QJsonObject details;
    QJsonObject keys;
    QList<Row> rows;

    // The figures.
    void album();
    void memory();
    void harvest();
    void startup();
    void liked();
    void rerun();
    void roundTrip50();
    void roundTrip200();
    void cliAlbum();

    QString bin(const char *name) const;
    QString errLog(const QString &what) const;
    // An empty folder of that name in the work folder.
    QString fresh(const QString &name) const;

    QStringList driver(const QString &mode, const QString &dir) const;
    QStringList bare(const QString &mode) const;
    // curl as both sides' reference runs it, then args.
    static QStringList curl(const QStringList &args);

    // How one run of a bench executable is read and said.
    struct Measure
    {
        QString log; // the error log's name
        QString what; // in the failures
        const char *key; // the figure's "name value" line; none for the wall clock
        QString side; // "  run N side figure unit"
        QString unit;
        int decimals;
        int timeoutMs;
        QByteArray stopAt = {};
        // What is wrong with what a run that ended well left, or nothing.
        std::function<QString(const Finished &)> wrong = {};
    };

    // One run of argv, checked: nothing when it failed (the failure kept and said).
    std::optional<Finished> runChecked(const QStringList &argv, const Measure &m);
    // One run of argv: its figure added to into and said.
    bool measure(int i, const QStringList &argv, const Measure &m, QList<double> &into);
    bool check(const Finished &f, const QString &what, const QString &log);

    // Runs ours and the reference in turn, swapping who goes first each run; count
    // runs of each, or --runs.
    bool sideBySide(const QString &name, const std::function<bool(int)> &ours,
                    const std::function<bool(int)> &reference, int count = 0);

    // A figure's key in the results.
    void keep(const char *key, double v);
    // A row of the table for a figure whose target is at most limit.
    void row(const QString &figure, const QString &ours, const QString &reference,
             const QString &value, double v, double limit, const QString &target);

    // The site nginx serves: radio/, catalogue/ and start/ below site.
    bool writeSite();
    // The liked list: albums on pages of twenty; each album's playlist holds
    // songsPerAlbum liked songs, or is missing (an empty playlist) at 0.
    bool writeLiked(int albums, int songsPerAlbum);
    QString likedSongAddress(const QString &albumId, int n) const;
    QString playlistAddress(const QString &albumId) const;
    // nginx on the program's addresses; or, for the round trip, behind the
    // proxy that takes them (and serving the round trip's smaller songs),
    // logging every request to requestLog when one is named.
    bool startNginx(bool behindProxy = false, const QString &requestLog = {});
    void stopNginx();
    // Where nginx listens behind the proxy for the program's address base.
    QString behindProxy(const QString &base) const;
    std::optional<Child> nginx;

    QString appFolder() const;
    QString likedFolder() const;
    QString albumFolder() const;

    // A pass through the program's window, started in a fresh home with empty
    // song folders: clocked from a click to the last of its songs saved.
    struct WindowPass
    {
        QString what; // its error log's name
        QString folder; // where its songs arrive
        int songs;
        qint64 songBytes; // each
        int timeoutMs;
        double clickX, clickY; // the click the clock starts at
        // Once the window showed, before the clock starts; false when it failed.
        std::function<bool()> before;
        // When the last song arrived (or the wait ended), before the program ends.
        std::function<void()> after;
        // The failure when not all songs arrived whole.
        std::function<QString(qsizetype got, const QStringList &names)> failure;
    };
    std::optional<double> throughWindow(const WindowPass &pass);
    // The album's address typed into the album box, then the start button.
    WindowPass albumPass(qint64 songBytes);
    // The liked-list link on the start page.
    WindowPass likedPass(int songs, qint64 songBytes) const;
    // One curl fetching what the liked pass of songs fetches, options before
    // the list: the pages, the playlists, the songs. Its wall time.
    std::optional<double> likedByCurl(int songs, const QStringList &options = {});
    // While a pass runs: a click at a control of the window, at the window's
    // scale; keys typed into it; its process.
    bool clickAt(double x, double y);
    bool type(const QString &text);
    pid_t programPid() const;

private:
    struct Session
    {
        Child child;
        QString window;
        double scale = 1;
    };
    std::optional<Session> m_session; // the program's window, while throughWindow runs

    std::optional<Session> launch(const QString &what);
    void end(Session &s);
    QString nginxConfig(bool behindProxy, const QString &requestLog) const;
    // The lines xdotool prints, or nothing when it failed.
    std::optional<QList<QByteArray>> xdotool(const QStringList &args, int timeoutMs = 30000);
};

} // namespace Bench
