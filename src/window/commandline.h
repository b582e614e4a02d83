#pragma once

#include <QStringList>

namespace CommandLine {

// --help and --version, answered before any window or display is needed.
// Returns the exit code when the program should end at once, or -1 to go on.
int answerBeforeStart(int argc, char *argv[]);

// What is left once QApplication took the toolkit's own options (-platform,
// -style, -reverse, ...): the program takes nothing else, so anything left is
// refused rather than handed on to the browser engine, which would read it as
// its own switches. Returns the exit code to end with, or -1 to go on.
int refuseTheRest(const QStringList &arguments);

} // namespace CommandLine
