#pragma once

#include "common/settings.h"

#include "common/exitstatus.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace CommandLine {

// --help and --version, answered before any window or display is needed.
// Returns the exit code when the program should end at once, or -1 to go on.
int answerBeforeStart(int argc, char *argv[]);

enum class Command { Window, Album, Liked };

constexpr int minJobs = 1;
constexpr int maxJobs = 16;

struct Options
{
    Command command = Command::Window;
    QString album; // the album box's text: an ID or the album's address
    QString output; // folder for the album folders and the liked folder; empty: the usual one
    int jobs = Common::defaultJobs;
    bool printPaths = false;
    // --proxy: the way out for this run, in place of the window's setting and
    // the environment; an empty value means none.
    bool proxyGiven = false;
    QString proxy;
    // --no-proxy: hosts that go direct, in place of no_proxy.
    bool noProxyGiven = false;
    QString noProxy;
    // Songs exactly as served, for this run, whatever the window's setting says.
    bool noTags = false;
    // Nothing on stderr but errors: no status texts, no progress line.
    bool quiet = false;
    // Qt's own display options were given (-platform ...), so the toolkit picks its platform.
    bool platformGiven = false;
    // Positions in the arguments parsed of what goes to the toolkit: the
    // program's name and Qt's own options with their values. The program's
    // options stay out, so the browser engine never reads them as its switches.
    QList<int> toolkit;
    // Why the arguments are refused; empty when they are fine.
    QString error;
};

// Takes the arguments (the first is the program's name) in any order, as
// "--option value" or "--option=value"; anything that is neither the
// program's option nor one of Qt's display options is an error.
Options parse(const QStringList &arguments);

// The one line a usage error prints: the fault, and where the usage is.
QString usageErrorLine(const QString &error);

// Writes usageErrorLine(error) to stderr; returns UsageError.
int refuse(const QString &error);

} // namespace CommandLine
