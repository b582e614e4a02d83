#pragma once

#include <QString>

// What the program asks of the operating system about its own process.
namespace Platform {

// True when the process acts as the system's administrator (root).
bool effectiveUserIsRoot();

// True when the process's error output goes to a terminal.
bool errorOutputIsTerminal();

// True when the file or folder path names (links followed) belongs to the
// user the process acts as.
bool ownedByEffectiveUser(const QString &path);

// For a child process between its start and its program: it is asked to end
// (SIGTERM) when its parent ends. Safe to call there, as it only makes a system call.
bool endWithParent();

// Turns the requests to end (SIGTERM, SIGINT, SIGHUP) into bytes on a pipe, so an
// event loop can watch them instead of a signal handler acting. Returns the
// pipe's read end (non-blocking), or -1 when that cannot be set up; one watch
// at a time.
int watchEndingSignals();
// Reads away the requests the pipe holds; returns the first one's signal number (0: none).
int drainEndingSignals();
// The signals take their default course again and the pipe is closed.
void unwatchEndingSignals();

} // namespace Platform
