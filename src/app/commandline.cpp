/*
 * Turns the argument list into one Options value and prints the answers that need nothing else
 * started. answerBeforeStart() works on the raw argv and handles help and version, while parse()
 * walks a QStringList and sorts its entries into the program's own options and positions kept for
 * the toolkit. A fault in the arguments is not thrown: parse() leaves its text in Options::error,
 * which has to be looked at before the other fields are used. refuse() prints such a text in the
 * form usageErrorLine() gives it and hands back the matching exit code.
 */
#include "commandline.h"

#include "buildsettings.h"
#include "service/proxysettings.h"

#include <cstdio>
#include <cstring>

namespace CommandLine {

namespace {

// The range in the --jobs text is typed by hand, while parse() checks minJobs and maxJobs, so a
// change to those constants needs an edit here too.
const char usage[]
    = "Usage: qingfeng-downloader [--output DIR] [--jobs N] [--proxy URL] [--no-proxy LIST]\n"
      "                           [--no-tags] [-q]\n"
      "       qingfeng-downloader --album ID|ADDRESS [--output DIR] [--jobs N] [--print-paths] [-q]\n"
      "       qingfeng-downloader --liked [--output DIR] [--jobs N] [--print-paths] [-q]\n"
      "       qingfeng-downloader --help | --version\n"
      "\n"
      "青枫音乐|青枫电台 下载工具: saves the songs of an album of the music catalogue, or the\n"
      "songs you liked on the radio after signing in inside its browser, as MP3 files.\n"
      "Without a command it opens its window.\n"
      "\n"
      "  --album ID|ADDRESS  save that album (its ID or its page address), no window\n"
      "  --liked             save your liked songs with the sign-in kept by the window,\n"
      "                      no window; sign in once in the window first\n"
      "  --output DIR        put the album folders and \"青枫FM.加心\" into DIR (made when\n"
      "                      missing) instead of the usual folder\n"
      "  --jobs N            songs transferred at once, 1 to 16 (default 6)\n"
      "  --print-paths       print the path of each saved or up-to-date song on stdout\n"
      "  --proxy URL         go through this proxy, pages and songs alike: [http://]HOST:PORT,\n"
      "                      socks5://HOST:PORT (names resolved here) or socks5h://HOST:PORT\n"
      "                      (names resolved by the proxy), USER:PASSWORD@ allowed; \"\" for\n"
      "                      none. Without it: the window's setting, else http_proxy,\n"
      "                      https_proxy, all_proxy\n"
      "  --no-proxy LIST     hosts that go direct, as no_proxy lists them (a,.b.org,10.0.0.1,*)\n"
      "  --no-tags           save songs exactly as served: no tags, cover or playlist\n"
      "  -q, --quiet         write nothing on stderr but errors\n"
      "  -h, --help          print this text and end\n"
      "  -v, --version       print the version and end\n"
      "\n"
      "Options go in any order, as --option VALUE or --option=VALUE. The commands need\n"
      "no display; they write what the window would show to stderr. The window also\n"
      "takes Qt's own display options, such as -display :1.\n"
      "\n"
      "Exit status: 0 every song saved or already up to date; 1 some songs or albums\n"
      "failed, or another copy of the program is using the same profile; 2 usage error;\n"
      "3 not signed in; 4 nothing could be had (no such album, a playlist that cannot be\n"
      "had or read, a folder that cannot be made); 129, 130, 143 ended by SIGHUP, SIGINT,\n"
      "SIGTERM. See qingfeng-downloader(1).\n";

// Qt's own options the toolkit takes from the command line, with a value and without.
const char *const toolkitWithValue[]
    = {"platform",     "platformpluginpath", "platformtheme", "plugin",     "qwindowgeometry",
       "qwindowtitle", "qwindowicon",        "style",         "stylesheet", "session",
       "display",      "geometry",           "name",          "title"};
// These stand alone: parse() records one position for them, against two for a name in
// toolkitWithValue.
const char *const toolkitFlags[]
    = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};

// The name of a Qt option ("-platform" or "--platform" alike), or an empty string.
QString toolkitName(const QString &arg)
{
    // A bare "-" or "--" names no option; the empty result matches neither table, so parse()
    // reports it as an unknown option.
    if (!arg.startsWith(QLatin1Char('-')) || arg == QStringLiteral("-")
        || arg == QStringLiteral("--"))
        return QString();
    return arg.mid(arg.startsWith(QStringLiteral("--")) ? 2 : 1);
}

// N is deduced from the table passed in, so a name can be added to either list without keeping a
// count.
template <size_t N>
bool oneOf(const QString &name, const char *const (&names)[N])
{
    for (const char *known : names) {
        if (name == QLatin1String(known))
            return true;
    }
    return false;
}

} // namespace

int answerBeforeStart(int argc, char *argv[])
{
    // Starts after the program's name and looks at each argument by itself, without knowing which
    // ones are values: "--output -h" prints the help too. Whichever of the two requests comes
    // first is answered.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-v") == 0) {
            std::fputs("qingfeng-downloader " QINGFENG_VERSION "\n", stdout);
            return 0;
        }
    }
    return -1;
}

// Reading stops at the first fault, and the Options come back as filled so far. A refused value
// may already be stored, such as jobs = 0 after "--jobs 0", so the fields count only while error
// is empty.
Options parse(const QStringList &arguments)
{
    Options options;
    // Position 0 is the program's name, which the toolkit expects in front of its own options.
    options.toolkit.append(0);
    bool outputGiven = false;
    bool jobsGiven = false;
    // Keeps the first message, so a later check cannot replace the fault the user should see.
    const auto fail = [&options](const QString &error) {
        if (options.error.isEmpty())
            options.error = error;
    };

    // The test of error lets a branch that fails without a break finish its assignment, yet no
    // further argument is read. Branches that take a separate value move i on themselves.
    for (int i = 1; i < arguments.size() && options.error.isEmpty(); ++i) {
        const QString arg = arguments.at(i);
        QString name = arg;
        QString value;
        bool inlineValue = false;
        if (arg.startsWith(QStringLiteral("--"))) {
            // Splits at the first "=", so later ones stay in the value: "--output=a=b" gives
            // "--output" and "a=b". "--output=" gives an empty value that still counts as given.
            // Arguments with a single dash are not split.
            const qsizetype equals = arg.indexOf(QLatin1Char('='));
            if (equals > 0) {
                name = arg.left(equals);
                value = arg.mid(equals + 1);
                inlineValue = true;
            }
        }
        // The value of an option that takes one, from "=value" or the next argument.
        const auto takeValue = [&]() -> bool {
            // The value was set when the argument was split, and may be empty; the callers that
            // refuse an empty one test for it.
            if (inlineValue)
                return true;
            // "--album --liked" lacks the album rather than naming one "--liked".
            if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QStringLiteral("--"))) {
                fail(QStringLiteral("%1 needs a value").arg(name));
                return false;
            }
            // Moving i here keeps the loop from reading the value as an option. A value that
            // starts with "--" can be given only as "--option=value"; one with a single dash is
            // taken as it is.
            value = arguments.at(++i);
            return true;
        };

        if (name == QStringLiteral("--album") || name == QStringLiteral("--liked")) {
            const Command command
                = name == QStringLiteral("--album") ? Command::Album : Command::Liked;
            // The command starts as Window, so anything else means that --album or --liked came
            // earlier: "--album 1 --album 2" is given twice, "--liked --album 1" is a mix of both.
            if (options.command != Command::Window) {
                fail(options.command == command
                         ? QStringLiteral("%1 is given twice").arg(name)
                         : QStringLiteral("--album and --liked cannot be given together"));
                break;
            }
            options.command = command;
            if (command == Command::Liked) {
                // Tests inlineValue rather than value, so "--liked=" with nothing after the sign
                // is refused too.
                if (inlineValue)
                    fail(QStringLiteral("--liked takes no value"));
                continue;
            }
            if (!takeValue())
                break;
            if (value.trimmed().isEmpty())
                fail(QStringLiteral("--album needs an album ID or address"));
            options.album = value.trimmed();
        } else if (name == QStringLiteral("--output")) {
            if (outputGiven) {
                fail(QStringLiteral("--output is given twice"));
                break;
            }
            outputGiven = true;
            if (!takeValue())
                break;
            // Unlike the album, the folder is not trimmed, since spaces can be part of its name.
            if (value.isEmpty())
                fail(QStringLiteral("--output needs a folder"));
            options.output = value;
        } else if (name == QStringLiteral("--jobs")) {
            if (jobsGiven) {
                fail(QStringLiteral("--jobs is given twice"));
                break;
            }
            jobsGiven = true;
            if (!takeValue())
                break;
            bool number = false;
            // toInt() clears number for text such as "6x", for an empty value and for one too
            // large for an int; 0 and 17 convert but fail the range test.
            const int jobs = value.toInt(&number);
            if (!number || jobs < minJobs || jobs > maxJobs)
                fail(QStringLiteral("--jobs takes a number from %1 to %2, not \"%3\"")
                         .arg(minJobs)
                         .arg(maxJobs)
                         .arg(value));
            options.jobs = jobs;
        } else if (name == QStringLiteral("--proxy") || name == QStringLiteral("--no-proxy")) {
            const bool proxy = name == QStringLiteral("--proxy");
            // A reference to the flag in options, so that the one branch serves both options and
            // each may still be given once.
            bool &given = proxy ? options.proxyGiven : options.noProxyGiven;
            if (given) {
                fail(QStringLiteral("%1 is given twice").arg(name));
                break;
            }
            // Stays set for an empty value, which is how "--proxy=" (no proxy) differs from
            // leaving the option out.
            given = true;
            if (!takeValue())
                break;
            // Needed only for the call: the parsed proxy is dropped and the text is what options
            // keeps. A --no-proxy list is stored without a check.
            QNetworkProxy parsed;
            QString why;
            if (proxy && !Service::parseProxy(value, &parsed, &why))
                fail(why);
            (proxy ? options.proxy : options.noProxy) = value.trimmed();
        } else if (name == QStringLiteral("--print-paths")) {
            if (inlineValue)
                fail(QStringLiteral("--print-paths takes no value"));
            options.printPaths = true;
        } else if (name == QStringLiteral("--no-tags")) {
            if (inlineValue)
                fail(QStringLiteral("--no-tags takes no value"));
            options.noTags = true;
        } else if (name == QStringLiteral("--quiet") || arg == QStringLiteral("-q")) {
            if (inlineValue)
                fail(QStringLiteral("--quiet takes no value"));
            // Looks at arg, not name, so a toolkit value has to be a separate argument; the "="
            // form is accepted for -style and -stylesheet below.
            options.quiet = true;
        } else if (oneOf(toolkitName(arg), toolkitWithValue)) {
            if (i + 1 >= arguments.size()) {
                fail(QStringLiteral("%1 needs a value").arg(arg));
                break;
            }
            if (toolkitName(arg) == QStringLiteral("platform"))
                options.platformGiven = true;
            // Records the option and its value, then steps over the value: "-platform offscreen
            // --liked" gives toolkit 0, 1, 2, and reading goes on at 3.
            options.toolkit << i << i + 1;
            ++i;
        } else if (oneOf(toolkitName(arg), toolkitFlags)
                   || arg.startsWith(QStringLiteral("-style="))
                   || arg.startsWith(QStringLiteral("-stylesheet="))) {
            options.toolkit << i;
        } else {
            fail(arg.startsWith(QLatin1Char('-'))
                     ? QStringLiteral("unknown option '%1'").arg(arg)
                     : QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // Has to wait for the end of the loop, because the command may follow: "--print-paths --liked"
    // is fine.
    if (options.error.isEmpty() && options.printPaths && options.command == Command::Window)
        fail(QStringLiteral("--print-paths needs --album or --liked"));
    return options;
}

QString usageErrorLine(const QString &error)
{
    return QStringLiteral("qingfeng-downloader: ") + error + QStringLiteral(" (see --help)");
}

int refuse(const QString &error)
{
    // The message is converted to the locale's encoding for the terminal; the temporary bytes live
    // until fprintf() returns.
    std::fprintf(stderr, "%s\n", usageErrorLine(error).toLocal8Bit().constData());
    return Common::UsageError;
}

} // namespace CommandLine
