#include "window/commandline.h"

#include <QTest>

#include <initializer_list>

using CommandLine::Command;

namespace {

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

QStringList args(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << u(text);
    return list;
}

} // namespace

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
        QTest::newRow("nothing: the window")
            << QStringList() << Command::Window << none << none << 4 << false << false;
        QTest::newRow("album, separate value") << args({"--album", "1419363"}) << Command::Album
                                               << u("1419363") << none << 4 << false << false;
        QTest::newRow("album address after =")
            << args({"--album=http://x/subject/7/"}) << Command::Album << u("http://x/subject/7/")
            << none << 4 << false << false;
        QTest::newRow("liked with everything, options first")
            << args({"--jobs=16", "--output", "/tmp/o", "--print-paths", "--quiet", "--liked"})
            << Command::Liked << none << u("/tmp/o") << 16 << true << true;
        QTest::newRow("lowest jobs") << args({"--album", "7", "--jobs", "1"}) << Command::Album
                                     << u("7") << none << 1 << false << false;
        QTest::newRow("window takes output and jobs")
            << args({"--output=dir", "--jobs", "2"}) << Command::Window << none << u("dir") << 2
            << false << false;
        QTest::newRow("output named like an option, after =")
            << args({"--liked", "--output=--odd"}) << Command::Liked << none << u("--odd") << 4
            << false << false;
        QTest::newRow("short quiet after the album")
            << args({"--album", "7", "-q"}) << Command::Album << u("7") << none << 4 << false
            << true;
        QTest::newRow("quiet window")
            << args({"--quiet"}) << Command::Window << none << none << 4 << false << true;
    }

    void accepted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Command, command);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const CommandLine::Options options = CommandLine::parse(arguments);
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

    // Every refusal names what is wrong.
    void refused_data()
    {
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
        QTest::newRow("album empty after =") << args({"--album="}) << u("album ID");
        QTest::newRow("output without value")
            << args({"--liked", "--output"}) << u("--output needs a value");
        QTest::newRow("output empty") << args({"--liked", "--output="}) << u("needs a folder");
        QTest::newRow("jobs without value")
            << args({"--liked", "--jobs"}) << u("--jobs needs a value");
        QTest::newRow("jobs 0") << args({"--liked", "--jobs", "0"}) << u("1 to 16");
        QTest::newRow("jobs 17") << args({"--liked", "--jobs=17"}) << u("1 to 16");
        QTest::newRow("jobs -1") << args({"--liked", "--jobs=-1"}) << u("1 to 16");
        QTest::newRow("jobs not a number") << args({"--liked", "--jobs", "four"}) << u("1 to 16");
        QTest::newRow("jobs with a fraction") << args({"--liked", "--jobs=2.5"}) << u("1 to 16");
        QTest::newRow("both commands") << args({"--album", "7", "--liked"}) << u("together");
        QTest::newRow("both commands, liked first")
            << args({"--liked", "--album=7"}) << u("together");
        QTest::newRow("album twice") << args({"--album", "7", "--album", "8"}) << u("twice");
        QTest::newRow("output twice")
            << args({"--liked", "--output=a", "--output=b"}) << u("twice");
        QTest::newRow("liked with a value") << args({"--liked=yes"}) << u("takes no value");
        QTest::newRow("print-paths without a command")
            << args({"--print-paths"}) << u("needs --album or --liked");
        QTest::newRow("platform without its value")
            << args({"-platform"}) << u("-platform needs a value");
    }

    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const QString error = CommandLine::parse(arguments).error;
        QVERIFY2(error.contains(says), qPrintable(error));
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
        QTest::newRow("both commands")
            << args({"-q", "--album", "7", "--liked"})
            << u("qingfeng-downloader: --album and --liked cannot be given together (see --help)");
    }

    void usageErrorLine()
    {
        QFETCH(QStringList, arguments);
        arguments.prepend(QStringLiteral("qingfeng-downloader"));
        const QString error = CommandLine::parse(arguments).error;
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
        QCOMPARE(options.toolkit, (QList<int>{0, 3, 4, 5, 8}));
        QVERIFY(options.platformGiven);
        QCOMPARE(options.album, u("7"));
        QCOMPARE(options.jobs, 3);
        QVERIFY(!CommandLine::parse(args({"qingfeng-downloader", "-style", "x"})).platformGiven);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
