/*
 * Checks how the program's argument list becomes an options record, which arguments are refused
 * and with what text, and how the run's proxy is settled from the options and a kept choice. Most
 * checks come in pairs: a function ending in _data fills a table, and Qt Test runs its partner
 * once per row. Each row passes through CommandLine::parse with the program name in front, and the
 * fields of the result are compared. The proxy checks go on to KeptProxy::forRun, or store and
 * reload a choice through settings redirected to a temporary folder.
 */
#include "app/commandline.h"
#include "app/keptproxy.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>

using CommandLine::Command;

namespace {

// The source holds Chinese text as well as ASCII, so literals are decoded as UTF-8 explicitly.
QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// Builds the arguments without the program name; most tests prepend it just before parsing.
QStringList args(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << u(text);
    return list;
}

} // namespace

// Lets Qt Test carry a Command in a QVariant, which addColumn and QFETCH need for a type of the
// program's own.
Q_DECLARE_METATYPE(CommandLine::Command)

// The program's arguments taken apart before any window or display exists.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("jobs");
        QTest::addColumn<bool>("printPaths");
        QTest::addColumn<bool>("quiet");

        const QString none;
        // With no arguments each field keeps its default, among them 6 jobs and no command, which
        // means the window. Rows below that leave out --jobs expect the same 6.
        QTest::newRow("nothing: the window")
            << QStringList() << Command::Window << none << none << 6 << false << false;
        QTest::newRow("album, separate value") << args({"--album", "1419363"}) << Command::Album
                                               << u("1419363") << none << 6 << false << false;
        QTest::newRow("album address after =")
            << args({"--album=http://x/subject/7/"}) << Command::Album << u("http://x/subject/7/")
            << none << 6 << false << false;
        QTest::newRow("liked with everything, options first")
            << args({"--jobs=16", "--output", "/tmp/o", "--print-paths", "--quiet", "--liked"})
            << Command::Liked << none << u("/tmp/o") << 16 << true << true;
        QTest::newRow("lowest jobs") << args({"--album", "7", "--jobs", "1"}) << Command::Album
                                     << u("7") << none << 1 << false << false;
        // Output and jobs need no command, unlike --print-paths, which is refused without --album
        // or --liked.
        QTest::newRow("window takes output and jobs")
            << args({"--output=dir", "--jobs", "2"}) << Command::Window << none << u("dir") << 2
            << false << false;
        // After = the value is taken as it stands, even with leading dashes. In the separate form
        // a following option is not taken as the value: "--album --output o" is refused for want
        // of one.
        QTest::newRow("output named like an option, after =")
            << args({"--liked", "--output=--odd"}) << Command::Liked << none << u("--odd") << 6
            << false << false;
        QTest::newRow("short quiet after the album")
            << args({"--album", "7", "-q"}) << Command::Album << u("7") << none << 6 << false
            << true;
        QTest::newRow("quiet window")
            << args({"--quiet"}) << Command::Window << none << none << 6 << false << true;
    }

    void accepted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Command, command);
        // Parsing expects the program name at index 0, as in argv. The toolkit indexes count from
        // it too, so a list with no toolkit options still yields {0}.
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const CommandLine::Options options = CommandLine::parse(arguments);
        // Compared first, so that a row refused by mistake fails with the parser's own message
        // rather than with a puzzling field value.
        QCOMPARE(options.error, QString());
        QCOMPARE(options.command, command);
        QTEST(options.album, "album");
        QTEST(options.output, "output");
        QTEST(options.jobs, "jobs");
        QTEST(options.printPaths, "printPaths");
        QTEST(options.quiet, "quiet");
        // None of the program's own options reaches the toolkit.
        QCOMPARE(options.toolkit, QList<int>{0});
    }

    // Songs as served, for any run; tags unless asked.
    void noTags_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("noTags");

        QTest::newRow("window") << args({"--no-tags"}) << true;
        QTest::newRow("album, after the command") << args({"--album", "7", "--no-tags"}) << true;
        QTest::newRow("liked, before it") << args({"--no-tags", "--liked"}) << true;
        QTest::newRow("not given") << args({"--liked", "--print-paths"}) << false;
    }

    void noTags()
    {
        // The rows place --no-tags alone, after the command and before it, since its position must
        // not matter; the last row proves that it is off unless given.
        QFETCH(QStringList, arguments);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const CommandLine::Options options = CommandLine::parse(arguments);
        QCOMPARE(options.error, QString());
        QTEST(options.noTags, "noTags");
        QCOMPARE(options.toolkit, QList<int>{0});
    }

    // Every refusal names what is wrong.
    void refused_data()
    {
        // The second column is a fragment of the message, not the whole, so wording around it may
        // change without breaking the row.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");

        QTest::newRow("unknown option")
            << args({"--albums", "7"}) << u("unknown option '--albums'");
        QTest::newRow("stray word") << args({"1419363"}) << u("unexpected argument '1419363'");
        QTest::newRow("unknown single-dash option") << args({"-x"}) << u("unknown option '-x'");
        QTest::newRow("quiet with a value")
            << args({"--liked", "--quiet=1"}) << u("takes no value");
        QTest::newRow("album without value") << args({"--album"}) << u("--album needs a value");
        QTest::newRow("album followed by an option")
            << args({"--album", "--output", "o"}) << u("--album needs a value");
        // An empty value after = is a different fault from a missing one: here the message speaks
        // of the album ID, while a bare --album "needs a value".
        QTest::newRow("album empty after =") << args({"--album="}) << u("album ID");
        QTest::newRow("output without value")
            << args({"--liked", "--output"}) << u("--output needs a value");
        QTest::newRow("output empty") << args({"--liked", "--output="}) << u("needs a folder");
        QTest::newRow("jobs without value")
            << args({"--liked", "--jobs"}) << u("--jobs needs a value");
        // The accepted range is 1 to 16 inclusive. 0 and 17 lie just outside it, while 1 and 16
        // are among the accepted rows. Negative numbers, words and fractions get the same message.
        QTest::newRow("jobs 0") << args({"--liked", "--jobs", "0"}) << u("1 to 16");
        QTest::newRow("jobs 17") << args({"--liked", "--jobs=17"}) << u("1 to 16");
        QTest::newRow("jobs -1") << args({"--liked", "--jobs=-1"}) << u("1 to 16");
        QTest::newRow("jobs not a number") << args({"--liked", "--jobs", "four"}) << u("1 to 16");
        QTest::newRow("jobs with a fraction") << args({"--liked", "--jobs=2.5"}) << u("1 to 16");
        QTest::newRow("both commands") << args({"--album", "7", "--liked"}) << u("together");
        // The clash is checked in both orders, so it cannot depend on which command was read
        // first.
        QTest::newRow("both commands, liked first")
            << args({"--liked", "--album=7"}) << u("together");
        QTest::newRow("album twice") << args({"--album", "7", "--album", "8"}) << u("twice");
        QTest::newRow("output twice")
            << args({"--liked", "--output=a", "--output=b"}) << u("twice");
        QTest::newRow("liked with a value") << args({"--liked=yes"}) << u("takes no value");
        QTest::newRow("no-tags with a value") << args({"--no-tags=1"}) << u("takes no value");
        QTest::newRow("print-paths without a command")
            << args({"--print-paths"}) << u("needs --album or --liked");
        // The toolkit's own option is still checked here for its value, so the fault is reported
        // before any toolkit starts.
        QTest::newRow("platform without its value")
            << args({"-platform"}) << u("-platform needs a value");
        QTest::newRow("proxy without value") << args({"--proxy"}) << u("--proxy needs a value");
        QTest::newRow("proxy of another kind")
            << args({"--proxy", "ftp://p.test:21"}) << u("代理地址无效");
        QTest::newRow("proxy twice") << args({"--proxy=a:1", "--proxy=b:2"}) << u("twice");
        QTest::newRow("no-proxy without value")
            << args({"--liked", "--no-proxy"}) << u("--no-proxy needs a value");
    }

    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const QString error = CommandLine::parse(arguments).error;
        // Arguments accepted by mistake leave the error empty, which contains none of the expected
        // fragments, so the row fails then as well.
        QVERIFY2(error.contains(says), qPrintable(error));
    }

    // --proxy and --no-proxy over the window's kept setting; the rest of the
    // choice comes from the environment at start.
    void proxyOfTheRun_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Modes travel as int, which Qt already knows as a column type, so the mode enum needs no
        // metatype declaration.
        QTest::addColumn<int>("keptMode");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("noProxy");

        using Mode = Service::ProxyChoice::Mode;
        const int environment = int(Mode::FromEnvironment);
        const int none = int(Mode::None);
        const int given = int(Mode::Given);
        QTest::newRow("nothing: as kept") << QStringList() << none << none << u("") << u("");
        QTest::newRow("nothing kept: the environment")
            << QStringList() << environment << environment << u("") << u("");
        QTest::newRow("--proxy over the kept")
            << args({"--album", "7", "--proxy", "socks5h://u:p@127.0.0.1:1080"}) << given << given
            << u("socks5h://u:p@127.0.0.1:1080") << u("");
        // An empty --proxy= is a valid choice, unlike an empty --album= or --output=: it turns the
        // proxy off for the run, here changing FromEnvironment to None.
        QTest::newRow("--proxy empty: none")
            << args({"--liked", "--proxy="}) << environment << none << u("") << u("");
        // --no-proxy alone leaves the mode as kept and fills only the exceptions list.
        QTest::newRow("--no-proxy with the environment's proxy")
            << args({"--no-proxy", ".example.com,10.0.0.1"}) << environment << environment << u("")
            << u(".example.com,10.0.0.1");
        QTest::newRow("both") << args({"--proxy=p.test:3128", "--no-proxy=*"}) << none << given
                              << u("p.test:3128") << u("*");
    }

    void proxyOfTheRun()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, keptMode);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const CommandLine::Options options = CommandLine::parse(arguments);
        QCOMPARE(options.error, QString());
        Service::ProxyChoice kept;
        kept.mode = Service::ProxyChoice::Mode(keptMode);
        // A kept address that differs from the one on the command line shows that --proxy replaces
        // it: kept.test:8080 must not survive into the choice.
        if (kept.mode == Service::ProxyChoice::Mode::Given)
            kept.proxy = u("kept.test:8080");
        const Service::ProxyChoice choice = KeptProxy::forRun(options, kept);
        QTEST(int(choice.mode), "mode");
        QTEST(choice.proxy, "proxy");
        QTEST(choice.noProxy, "noProxy");
    }

    // What the window keeps comes back, except the password, which is never written.
    void keptProxyHasNoPassword()
    {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // Must come before the first use of KeptProxy, so that its settings are read and written
        // under the temporary folder and not among the user's own. The path is set for the whole
        // process.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config.path());
        // With nothing stored yet, the mode falls back to the environment.
        QCOMPARE(int(KeptProxy::kept().mode), int(Service::ProxyChoice::Mode::FromEnvironment));

        // The password itself contains a colon. The user name ends at the first one, so "me:pa:ss"
        // must come back as "me"; a cut at the last colon would leave "me:pa".
        KeptProxy::keep({Service::ProxyChoice::Mode::Given, u("http://me:pa:ss@proxy.test:3128"),
                         u(".example.com")});
        const Service::ProxyChoice given = KeptProxy::kept();
        QCOMPARE(int(given.mode), int(Service::ProxyChoice::Mode::Given));
        QCOMPARE(given.proxy, u("http://me@proxy.test:3128"));
        QCOMPARE(given.noProxy, u(".example.com"));
        // The raw file is read as well, because kept() could drop a password on loading that had
        // still been written to disk.
        QFile ini(config.filePath(u("qingfeng-downloader/qingfeng-downloader.ini")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray written = ini.readAll();
        QVERIFY2(written.contains("proxy.test:3128"), written.constData());
        // The two halves of the password are sought separately, so a partly removed or re-encoded
        // one is found too.
        QVERIFY2(!written.contains("pa") && !written.contains("ss@"), written.constData());

        // Keeping None after Given must also clear the earlier address, not just change the mode.
        KeptProxy::keep({Service::ProxyChoice::Mode::None, {}, {}});
        QCOMPARE(int(KeptProxy::kept().mode), int(Service::ProxyChoice::Mode::None));
        QCOMPARE(KeptProxy::kept().proxy, QString());
    }

    // A usage error is one line that names the fault and where the usage is told.
    void usageErrorLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");

        QTest::newRow("unknown option")
            << args({"--x"}) << u("qingfeng-downloader: unknown option '--x' (see --help)");
        QTest::newRow("missing value")
            << args({"--liked", "--jobs"})
            << u("qingfeng-downloader: --jobs needs a value (see --help)");
        // The -q in front does not shorten or silence the error line.
        QTest::newRow("both commands")
            << args({"-q", "--album", "7", "--liked"})
            << u("qingfeng-downloader: --album and --liked cannot be given together (see --help)");
    }

    void usageErrorLine()
    {
        QFETCH(QStringList, arguments);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const QString error = CommandLine::parse(arguments).error;
        // The line is the program name, the parser's error and the pointer to --help, joined in
        // that order.
        QTEST(CommandLine::usageErrorLine(error), "line");
    }

    // Qt's display options pass on to the toolkit with their values, between
    // the program's own; the program's never do.
    void toolkitOptionsPassOn()
    {
        const QStringList arguments = args({"qingfeng-downloader", "--album", "7", "-platform",
                                            "vnc", "-reverse", "--jobs", "3", "-style=fusion"});
        const CommandLine::Options options = CommandLine::parse(arguments);
        QCOMPARE(options.error, QString());
        // Indexes into the list above, program name included: 3 and 4 are -platform and its value
        // vnc, 5 is -reverse, 8 is -style=fusion. The gaps are --album 7 at 1 and 2 and --jobs 3
        // at 6 and 7.
        QCOMPARE(options.toolkit, (QList<int>{0, 3, 4, 5, 8}));
        QVERIFY(options.platformGiven);
        QCOMPARE(options.album, u("7"));
        QCOMPARE(options.jobs, 3);
        // Another toolkit option with a value does not count as a platform choice.
        QVERIFY(!CommandLine::parse(args({"qingfeng-downloader", "-style", "x"})).platformGiven);
    }
};

// Runs the tests under a QCoreApplication, so they need no display. The moc output is included
// below because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
