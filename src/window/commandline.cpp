/*
 * Answers help and version requests and rejects other arguments. answerBeforeStart() scans the raw
 * argv and refuseTheRest() the list left over later; the usage text goes to stdout when asked for
 * and to stderr after an error. Both return -1 to go on, since 0 is a real exit code.
 */
#include "commandline.h"

#include "buildsettings.h"

#include <cstdio>
#include <cstring>

namespace CommandLine {

namespace {

const char usage[]
    = "Usage: qingfeng-downloader [--help | --version]\n"
      "\n"
      "青枫音乐|青枫电台 下载工具: saves the songs of an album of the music catalogue, or the\n"
      "songs you liked on the radio after signing in inside its browser, as MP3 files.\n"
      "Everything happens in its window; it takes no other arguments.\n"
      "\n"
      "  -h, --help     print this text and end\n"
      "  -v, --version  print the version and end\n"
      "\n"
      "The window also takes Qt's own display options, such as -platform vnc.\n"
      "Songs go into your music folder (~/Music), or beside the program for a\n"
      "portable copy. See qingfeng-downloader(1).\n";

} // namespace

int answerBeforeStart(int argc, char *argv[])
{
    // The first match wins, wherever it stands: "--version -h" prints the version.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-v") == 0) {
            // QINGFENG_VERSION has to be a string literal, as it is joined with its neighbours at
            // compile time.
            std::fputs("qingfeng-downloader " QINGFENG_VERSION "\n", stdout);
            return 0;
        }
    }
    return -1;
}

int refuseTheRest(const QStringList &arguments)
{
    // The first entry is the program's own name, so a list of one holds nothing to refuse.
    if (arguments.size() <= 1)
        return -1;
    std::fprintf(stderr, "qingfeng-downloader: unknown argument \"%s\"\n\n%s",
                 arguments.at(1).toLocal8Bit().constData(), usage);
    return 2;
}

} // namespace CommandLine
