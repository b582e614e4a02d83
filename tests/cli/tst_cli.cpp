// The built program run as a user runs it from a shell, with no display,
// against the demo service on the loopback addresses the build was made for,
// in a throw-away home.

#include "cli/demorun.h"
#include "common/settings.h"
#include "demoservice.h"
#include "fakeservice.h"
#include "songs/filename.h"
#include "songs/mp3fixture.h"
#include "support/filesnapshot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <linux/capability.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using FakeService::Request;
using FakeService::Response;

namespace {

// The longest a run may take before finish kills it.
constexpr int runTimeoutMs = 120000;

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// What a run left behind. code stays -1 when the program crashed or was killed, which sets such an
// end apart from an exit status of its own.
struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// What would show that a file was written again: its inode, its modification and change times.
QString stamp(const QString &path)
{
    // A file replaced by renaming gets another inode, and one rewritten in place gets new times.
    // The change time also gives away a rewrite whose modification time was put back afterwards.
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    return QStringLiteral("%1 %2.%3 %4.%5")
        .arg(info.st_ino)
        .arg(info.st_mtim.tv_sec)
        .arg(info.st_mtim.tv_nsec)
        .arg(info.st_ctim.tv_sec)
        .arg(info.st_ctim.tv_nsec);
}

// Characters of text that would make a terminal act (the program's own line
// ends aside), each as U+XXXX.
QStringList actingCharacters(const QString &text)
{
    QStringList found;
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if ((code < 0x20 && code != u'\n') || (code >= 0x7f && code <= 0x9f)
            || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069))
            found << QStringLiteral("U+%1").arg(uint(code), 4, 16, QLatin1Char('0'));
    }
    return found;
}

QStringList lines(const QByteArray &bytes)
{
    // Skipping empty parts drops the piece after the last newline, so last() is the last text
    // written. A carriage return would stay on its line.
    QStringList all = QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return all;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exitStatuses_data();
    void exitStatuses();
    void windowWithoutDisplay();
    void windowTakesOutputAndJobs_data();
    void windowTakesOutputAndJobs();
    void albumWithoutDisplay();
    void albumAsServedWithNoTags();
    void browserOnlyForLiked_data();
    void browserOnlyForLiked();
    void unknownAlbum();
    void quiet_data();
    void quiet();
    void someFailed_data();
    void someFailed();
    void likedWithFreshProfile();
    void likedListCannotBeHad_data();
    void likedListCannotBeHad();
    void likedEndsOnAccountsSite_data();
    void likedEndsOnAccountsSite();
    void likedAfterSignInThenAgain();
    void likedWhenBrowserLostSignIn();
    void signalDuringSong_data();
    void signalDuringSong();
    void twoAtOnceOnOneProfile();
    void progressLineOnTerminal();
    void hostileTitles_data();
    void hostileTitles();
    void lockLeftBehind_data();
    void lockLeftBehind();

private:
    QProcessEnvironment environment() const;
    void start(QProcess &process, const QStringList &arguments, const QProcessEnvironment &env,
               const QString &program = QStringLiteral(PROGRAM)) const;
    Run finish(QProcess &process) const;
    Run run(const QStringList &arguments) const;
    QString output() const { return m_home->filePath(QStringLiteral("out")); }
    QString storage() const { return DemoRun::storage(m_home->path()); }
    QString likedFolder() const { return output() + QStringLiteral("/青枫FM.加心"); }
    // Signs the demo user in as the window would have, and keeps the session
    // where the window keeps it (program-cookies), for the next run to find.
    void signIn();
    // The album's second song comes a byte at a time, so it is still on its
    // way when the test acts; returns its path on the radio host.
    QString stallSecondSong();

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<DemoService> m_demo;
};

void TestCli::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_demo = std::make_unique<DemoService>();
    const DemoRun::Started started = DemoRun::startOnBuiltAddresses(*m_demo);
    if (started == DemoRun::Started::OtherService)
        QSKIP("the program is built for a service other than the demo");
    QVERIFY2(started == DemoRun::Started::Yes, qPrintable(m_demo->errorString()));
}

void TestCli::cleanup()
{
    m_demo.reset();
    m_home.reset();
}

QProcessEnvironment TestCli::environment() const
{
    return DemoRun::programEnvironment(m_home->path());
}

void TestCli::start(QProcess &process, const QStringList &arguments, const QProcessEnvironment &env,
                    const QString &program) const
{
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A failure here returns from this helper only, not from the test that called it. finish then
    // finds no running process and skips its long wait.
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
}

Run TestCli::finish(QProcess &process) const
{
    // The demo serves from this process's event loop, so wait in it.
    if (process.state() != QProcess::NotRunning) {
        QSignalSpy finished(&process, &QProcess::finished);
        if (!finished.wait(runTimeoutMs))
            process.kill();
    }
    // Collects a process that was just killed, so that its exit status and remaining output are
    // complete before they are read. It returns at once when the process has already ended.
    process.waitForFinished();
    Run result;
    // A program that ends by a signal's default action gives -1 here, while one that catches the
    // signal and exits by itself gives its own status. The signal tests rest on that difference.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Run TestCli::run(const QStringList &arguments) const
{
    QProcess process;
    start(process, arguments, environment());
    return finish(process);
}

void TestCli::signIn()
{
    QString why;
    const std::optional<QNetworkCookie> session = DemoRun::signIn(m_demo->settings(), &why);
    QVERIFY2(session, qPrintable(why));
    QCOMPARE(session->name(), QByteArray("qf_session"));
    QVERIFY(!session->isSessionCookie());
    QVERIFY(DemoRun::keepSignIn(m_home->path(), *session));
}

QString TestCli::stallSecondSong()
{
    const DemoService::Album *album = DemoService::album(u("1419363"));
    const QString path = u("/mp3/") + album->songs.at(1).file + u(".mp3");
    m_demo->radioServer().route(path, [](const Request &) {
        // At 100 ms a byte, 1 MiB takes about 29 hours, far beyond runTimeoutMs. The song
        // therefore cannot finish while a test is looking, however slow the machine.
        FakeService::Fault drip;
        drip.kind = FakeService::Fault::Drip;
        drip.delayMs = 100;
        return Response::generated(1024 * 1024).withFault(drip);
    });
    return path;
}

void TestCli::exitStatuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    // Splits at spaces, so no argument in the table may contain one. OUT and AFILE stand for paths
    // that are known only once the test has its home; exitStatuses fills them in.
    const auto args = [](const char *line) {
        return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    QTest::newRow("unknown option") << args("--everything") << 2;
    QTest::newRow("stray word") << args("1419363") << 2;
    QTest::newRow("album without value") << args("--album") << 2;
    QTest::newRow("output without value") << args("--liked --output") << 2;
    QTest::newRow("jobs without value") << args("--album 1419363 --jobs") << 2;
    QTest::newRow("jobs not a number") << args("--album 1419363 --jobs=many") << 2;
    // The range is 1 to 16: 0 and 17 lie just outside it, and the rows with 1 and 16 further down
    // lie on its edges.
    QTest::newRow("jobs 0") << args("--album 1419363 --jobs 0") << 2;
    QTest::newRow("jobs 17") << args("--album 1419363 --jobs=17") << 2;
    QTest::newRow("both commands") << args("--liked --album 1419363") << 2;
    QTest::newRow("print-paths for the window") << args("--print-paths") << 2;
    QTest::newRow("help") << args("--album 1419363 --help") << 0;
    QTest::newRow("output folder that cannot be made")
        << args("--album 1419363 --output AFILE/sub") << 4;
    QTest::newRow("liked folder that cannot be made") << args("--liked --output AFILE") << 4;
    QTest::newRow("jobs 1") << args("--album 1419363 --jobs 1 --output OUT") << 0;
    QTest::newRow("jobs 16") << args("--jobs=16 --output=OUT --album=1419363") << 0;
}

// Wrong arguments end before anything starts, without a display or a service.
void TestCli::exitStatuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    arguments.replaceInStrings(u("OUT"), output());
    // A plain file where a folder should be, which not even root can make one in.
    QFile plain(m_home->filePath(u("a-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    arguments.replaceInStrings(u("AFILE"), plain.fileName());
    const Run result = run(arguments);
    QVERIFY2(result.code == status, result.err.constData());
    if (status == 2) {
        // One line that names the fault, not the whole usage.
        const QStringList said = lines(result.err);
        QVERIFY2(said.size() == 1, result.err.constData());
        QVERIFY(said.first().startsWith(u("qingfeng-downloader: ")));
        QVERIFY(said.first().endsWith(u(" (see --help)")));
        QVERIFY(result.out.isEmpty());
        QVERIFY(!QFileInfo::exists(storage()));
    }
}

void TestCli::windowWithoutDisplay()
{
    const Run result = run({});
    QCOMPARE(result.code, 1);
    const QStringList said = lines(result.err);
    QCOMPARE(said.size(), 1);
    // The display it names listens on loopback only; Qt's vnc platform listens everywhere.
    for (const QString &part : {u("no display"), u("ssh -X"), u("Xvnc :1 -localhost"),
                                u("ssh -L 5901:127.0.0.1:5901"), u("--album")})
        QVERIFY2(said.first().contains(part), qPrintable(part + u(": ") + said.first()));
    QVERIFY2(!said.first().contains(u("-platform vnc")), result.err.constData());
}

// The window keeps its songs under --output for this run (the liked songs'
// folder is made there as the start page opens, not under the folder kept),
// and runs as many songs at once as --jobs says.
void TestCli::windowTakesOutputAndJobs_data()
{
    QTest::addColumn<QStringList>("jobs");
    QTest::addColumn<int>("atOnce");
    QTest::newRow("--jobs 1") << QStringList{u("--jobs"), u("1")} << 1;
    QTest::newRow("--jobs 3") << QStringList{u("--jobs"), u("3")} << 3;
    QTest::newRow("default") << QStringList() << Common::defaultJobs;
}

void TestCli::windowTakesOutputAndJobs()
{
    QFETCH(QStringList, jobs);
    QFETCH(int, atOnce);
    // Signed in, the start page leads to the liked list, so the window starts
    // a liked pass of its own; every song's answer waits after its first bytes.
    QString why;
    const std::optional<QNetworkCookie> session = DemoRun::signIn(m_demo->settings(), &why);
    QVERIFY2(session, qPrintable(why));
    QVERIFY(DemoRun::keepSignIn(m_home->path(), *session));
    const QByteArray radioHome = (m_demo->settings().radioBase + QLatin1Char('/')).toUtf8();
    m_demo->startPageServer().routePrefix(
        u("/"), [radioHome](const Request &) { return Response::redirect(radioHome); });
    m_demo->radioServer().routePrefix(u("/mp3/"), [](const Request &) {
        FakeService::Fault hold;
        hold.kind = FakeService::Fault::Hold;
        hold.afterBytes = 100;
        return Response::generated(64 * 1024).withFault(hold);
    });

    QProcess window;
    QProcessEnvironment withDisplay = environment();
    withDisplay.insert(u("QT_QPA_PLATFORM"), u("offscreen"));
    start(window, QStringList{u("--output"), output()} + jobs, withDisplay);
    FakeService::Server &radio = m_demo->radioServer();
    QTRY_VERIFY_WITH_TIMEOUT(radio.heldCount() >= atOnce || window.state() == QProcess::NotRunning,
                             60000);
    QCOMPARE(window.state(), QProcess::Running);
    QVERIFY(QFileInfo(likedFolder()).isDir());
    // A song more than the limit would be asked for at once; none may come
    // while these wait (so this wait can only pass early, never fail late).
    QTest::qWait(1500);
    QCOMPARE(radio.heldCount(), atOnce);
    window.terminate();
    const Run ended = finish(window);
    QVERIFY2(ended.code == 0, ended.err.constData());
    QCOMPARE(TestFiles::filesUnder(output()), QStringList());
}

void TestCli::albumWithoutDisplay()
{
    const Common::Settings settings = m_demo->settings();
    const Run result = run(
        {u("--album"), settings.catalogueBase + u("/subject/1419363/"), u("--output"), output()});
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY(result.out.isEmpty());

    const DemoService::Album *album = DemoService::album(u("1419363"));
    const QString folder = Songs::cleanFileName(album->title, true);
    QStringList expected;
    QStringList started;
    QString playlist = u("#EXTM3U\n");
    for (const DemoService::Song &song : album->songs) {
        const QString file
            = folder + QLatin1Char('/') + Songs::cleanFileName(song.title, false) + u(".mp3");
        expected << file;
        // The audio as served, under a tag of the playlist's members.
        QCOMPARE(Mp3Fixture::afterTag(TestFiles::readFile(output() + QLatin1Char('/') + file)),
                 TestFiles::readFile(u(":/demo/media/") + song.tone + u(".mp3")));
        const QJsonObject tag = Mp3Fixture::readWithMutagen(output() + QLatin1Char('/') + file);
        QCOMPARE(tag.value(u("TIT2")).toString(), song.title);
        QCOMPARE(tag.value(u("TALB")).toString(), album->title);
        QCOMPARE(tag.value(u("TPE1")).toString(), album->artist);
        QCOMPARE(tag.value(u("APIC")).toArray().size(), 1);
        playlist += u("#EXTINF:-1,") + album->artist + u(" - ") + song.title + QLatin1Char('\n')
            + Songs::cleanFileName(song.title, false) + u(".mp3\n");
        started << u("正在下载曲目:  ") + song.title + u("...");
    }
    // The cover beside the songs, and the album's playlist in its order.
    expected << folder + u("/cover.png") << folder + QLatin1Char('/') + folder + u(".m3u8");
    QVERIFY(TestFiles::readFile(output() + QLatin1Char('/') + folder + u("/cover.png"))
                .startsWith("\x89PNG"));
    QCOMPARE(m_demo->catalogueServer().requestCount(u("/cover/1419363.png")), 1);
    QCOMPARE(QString::fromUtf8(TestFiles::readFile(output() + QLatin1Char('/') + folder
                                                   + QLatin1Char('/') + folder + u(".m3u8"))),
             playlist);
    expected.sort();
    QCOMPARE(TestFiles::filesUnder(output()), expected);

    // The window's texts, in order, the last one its final word.
    QStringList said = lines(result.err);
    QCOMPARE(said.last(), u("专辑《") + folder + u("》下载完毕"));
    said.removeIf([](const QString &line) { return line.endsWith(QLatin1Char('%')); });
    QCOMPARE(said, started << u("专辑《") + folder + u("》下载完毕"));
}

void TestCli::albumAsServedWithNoTags()
{
    const Run result = run({u("--album"), u("1419363"), u("--no-tags"), u("--output"), output()});
    QVERIFY2(result.code == 0, result.err.constData());
    const DemoService::Album *album = DemoService::album(u("1419363"));
    const QString folder = Songs::cleanFileName(album->title, true);
    QStringList expected;
    for (const DemoService::Song &song : album->songs) {
        const QString file
            = folder + QLatin1Char('/') + Songs::cleanFileName(song.title, false) + u(".mp3");
        expected << file;
        QCOMPARE(TestFiles::readFile(output() + QLatin1Char('/') + file),
                 TestFiles::readFile(u(":/demo/media/") + song.tone + u(".mp3")));
    }
    expected.sort();
    // No cover and no playlist, and the cover was never asked for.
    QCOMPARE(TestFiles::filesUnder(output()), expected);
    QCOMPARE(m_demo->catalogueServer().requestCount(u("/cover/1419363.png")), 0);
}

void TestCli::browserOnlyForLiked_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("browser");
    QTest::newRow("--album") << QStringList{u("--album"), u("1419363")} << false;
    QTest::newRow("--liked") << QStringList{u("--liked")} << true;
}

// An album needs no browser: no engine starts a process of its own, nothing
// of a profile is written and, as root, no sandbox setting is asked for; yet
// the kept sign-in goes with the playlist as before. The liked list is read in
// the browser, which starts as ever.
void TestCli::browserOnlyForLiked()
{
    QFETCH(QStringList, command);
    QFETCH(bool, browser);
    signIn();
    const QList<QNetworkCookie> keptSignIn
        = QNetworkCookie::parseCookies(TestFiles::readFile(storage() + u("/program-cookies")));
    QCOMPARE(keptSignIn.size(), 1);

    // The engine's helper process, behind a stand-in that notes each start.
    const QString engineProcess
        = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + u("/QtWebEngineProcess");
    QVERIFY2(QFileInfo(engineProcess).isExecutable(), qPrintable(engineProcess));
    const QString started = m_home->filePath(u("engine-started"));
    const QString standIn = m_home->filePath(u("engine-process"));
    QFile script(standIn);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(started) + "'\nexec '"
                 + QFile::encodeName(engineProcess) + "' \"$@\"\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = environment();
    env.insert(u("QTWEBENGINEPROCESS_PATH"), standIn);
    // With no browser there is no sandbox to switch off, as root too.
    if (!browser)
        env.remove(u("QTWEBENGINE_DISABLE_SANDBOX"));

    QProcess program;
    start(program, command << u("--output") << output(), env);
    const Run result = finish(program);
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY2(QFileInfo::exists(started) == browser, TestFiles::readFile(started).constData());
    // What a browser engine keeps in and beside its profile.
    QStringList engineFiles
        = TestFiles::filesUnder(m_home->filePath(u(".local/share/qingfeng-downloader")));
    engineFiles.removeAll(u("browser/program-cookies"));
    QVERIFY2(engineFiles.isEmpty() == !browser, qPrintable(engineFiles.join(u(" "))));

    // Every playlist asked for carried the kept sign-in.
    int playlists = 0;
    for (const Request &request : m_demo->radioServer().requests()) {
        if (request.path != u("/j/mine/playlist"))
            continue;
        ++playlists;
        QCOMPARE(request.cookies.value("qf_session"), keptSignIn.first().value());
    }
    QVERIFY(playlists > 0);
    // Still kept for the next run, and written out at a clean end.
    const QByteArray keptAfter = TestFiles::readFile(storage() + u("/program-cookies"));
    QVERIFY2(keptAfter.contains(QByteArray("qf_session=" + keptSignIn.first().value())),
             keptAfter.constData());
    QVERIFY2(keptAfter.endsWith("#ended\n"), keptAfter.constData());
}

void TestCli::unknownAlbum()
{
    const Run result = run({u("--album"), u("999999"), u("--output"), output()});
    QCOMPARE(result.code, 4);
    QCOMPARE(lines(result.err).last(), u("抱歉,没找到对应曲目,下载失败!"));
    QCOMPARE(TestFiles::filesUnder(output()), QStringList());
}

void TestCli::quiet_data()
{
    QTest::addColumn<QString>("album");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("said");
    QTest::newRow("all saved") << u("1419363") << 0 << QStringList();
    QTest::newRow("no such album")
        << u("999999") << 4 << QStringList{u("抱歉,没找到对应曲目,下载失败!")};
}

// Quiet, stderr holds the errors alone, the exit status is as ever and the
// saved songs' paths still go to stdout.
void TestCli::quiet()
{
    QFETCH(QString, album);
    QFETCH(int, status);
    const Run result
        = run({u("-q"), u("--album"), album, u("--output"), output(), u("--print-paths")});
    QVERIFY2(result.code == status, result.err.constData());
    QTEST(lines(result.err), "said");
    QStringList printed = lines(result.out);
    for (QString &path : printed)
        path = QDir(output()).relativeFilePath(path);
    printed.sort();
    // Every song saved, and nothing else: the album's cover and playlist are no songs.
    QCOMPARE(printed, TestFiles::filesUnder(output()).filter(QRegularExpression(u("\\.mp3$"))));
    QCOMPARE(printed.isEmpty(), status != 0);
}

void TestCli::someFailed_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<QString>("says");
    QTest::addColumn<int>("times"); // the liked pass says it on its status line and its list line
    QTest::newRow("an album song refused") << false << u("》下载完毕, 1 首下载失败") << 1;
    QTest::newRow("a liked album's playlist failing") << true << u(", 1 个专辑下载失败") << 2;
}

// What could be had is saved; the status says that not all of it was.
void TestCli::someFailed()
{
    QFETCH(bool, liked);
    QFETCH(QString, says);
    QFETCH(int, times);
    if (liked) {
        signIn();
        m_demo->setBrokenAlbums({u("2250117")});
    } else {
        const DemoService::Album *album = DemoService::album(u("1419363"));
        m_demo->radioServer().route(
            u("/mp3/") + album->songs.at(2).file + u(".mp3"),
            [](const Request &) { return Response::html("<p>gone</p>", 404); });
    }
    const Run result = liked ? run({u("--liked"), u("--output"), output()})
                             : run({u("--album"), u("1419363"), u("--output"), output()});
    QCOMPARE(result.code, 1);
    QVERIFY2(lines(result.err).filter(says).size() == times, result.err.constData());
    // The last word says it too.
    QVERIFY2(lines(result.err).last().endsWith(says), result.err.constData());
    QVERIFY(!TestFiles::filesUnder(output()).isEmpty());
}

void TestCli::likedWithFreshProfile()
{
    const Run result = run({u("--liked"), u("--output"), output()});
    QCOMPARE(result.code, 3);
    QVERIFY2(lines(result.err).last().contains(u("未登录")), result.err.constData());
    QCOMPARE(TestFiles::filesUnder(output()), QStringList());
    QCOMPARE(m_demo->radioServer().requestCount(u("/j/mine/playlist")), 0);
}

void TestCli::likedListCannotBeHad_data()
{
    QTest::addColumn<bool>("radioAnswers");
    QTest::addColumn<QString>("says");
    QTest::newRow("the list sends the browser elsewhere") << true << u("红心列表无法打开");
    QTest::newRow("the radio host does not answer") << false << u("页面加载失败: ");
}

// A run that cannot reach the liked list ends at once instead of waiting for it.
void TestCli::likedListCannotBeHad()
{
    QFETCH(bool, radioAnswers);
    QFETCH(QString, says);
    signIn();
    const QString elsewhere = m_demo->settings().startPageUrl;
    if (radioAnswers)
        m_demo->radioServer().route(u("/mine"), [elsewhere](const Request &) {
            return Response::redirect(elsewhere.toUtf8());
        });
    else
        m_demo->radioServer().close();
    const Run result = run({u("--liked"), u("--output"), output()});
    QCOMPARE(result.code, 4);
    QVERIFY2(lines(result.err).last().startsWith(says), result.err.constData());
    QCOMPARE(TestFiles::filesUnder(output()), QStringList());
}

void TestCli::likedEndsOnAccountsSite_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("target");
    QTest::newRow("sign-in form, no kept session") << false << u("/login?next=%2Fmine");
    QTest::newRow("sign-in form, a kept session the service refuses")
        << true << u("/login?next=%2Fmine");
    QTest::newRow("another page of the account site") << false << u("/expired");
}

// A service sends a visitor without a session from the liked list to its
// account site: the run is not signed in (3), however that site's page looks.
void TestCli::likedEndsOnAccountsSite()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, target);
    if (signedIn)
        signIn();
    const QString accounts = u("http://") + m_demo->settings().accountsHost + target;
    m_demo->radioServer().route(
        u("/mine"), [accounts](const Request &) { return Response::redirect(accounts.toUtf8()); });
    const Run result = run({u("--liked"), u("--output"), output()});
    QVERIFY2(result.code == 3, result.err.constData());
    QVERIFY2(lines(result.err).last().contains(u("未登录")), result.err.constData());
    // A kept session is handed to the browser once more, and the list asked again.
    QCOMPARE(m_demo->radioServer().requestCount(u("/mine")), signedIn ? 2 : 1);
    QCOMPARE(m_demo->radioServer().requestCount(u("/j/mine/playlist")), 0);
    QCOMPARE(TestFiles::filesUnder(output()), QStringList());
}

// A sign-in kept by an earlier run: every liked song once, then a re-run that
// finds them all up to date and rewrites nothing.
void TestCli::likedAfterSignInThenAgain()
{
    signIn();
    // Each liked song once, by its address.
    QHash<QString, QString> likedFiles; // song path on the radio host -> saved name
    for (const QStringList &page : DemoService::likedPages()) {
        for (const QString &id : page) {
            for (const DemoService::Song &song : DemoService::album(id)->songs) {
                if (song.liked)
                    likedFiles.insert(u("/mp3/") + song.file + u(".mp3"),
                                      Songs::cleanFileName(song.title, false) + u(".mp3"));
            }
        }
    }
    QStringList expected = likedFiles.values();
    expected.sort();

    const Run first = run({u("--liked"), u("--output"), output(), u("--print-paths")});
    QVERIFY2(first.code == 0, first.err.constData());
    const QString playlist = likedFolder() + u("/青枫FM.加心.m3u8");
    QStringList withPlaylist = QStringList(expected) << u("青枫FM.加心.m3u8");
    withPlaylist.sort();
    QCOMPARE(QDir(likedFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name), withPlaylist);
    const QByteArray listed = TestFiles::readFile(playlist);
    for (auto it = likedFiles.cbegin(); it != likedFiles.cend(); ++it)
        QVERIFY2(m_demo->radioServer().requestCount(it.key()) == 1, qPrintable(it.key()));
    QStringList printed = lines(first.out);
    printed.sort();
    QStringList paths;
    for (const QString &name : expected)
        paths << likedFolder() + QLatin1Char('/') + name;
    QCOMPARE(printed, paths);
    QVERIFY(lines(first.err).last().contains(u("加心音乐下载完毕")));

    QHash<QString, QString> stamps;
    for (const QString &path : paths)
        stamps.insert(path, stamp(path));

    const Run again = run({u("--liked"), u("--output"), output(), u("--print-paths")});
    QVERIFY2(again.code == 0, again.err.constData());
    const QStringList said = lines(again.err);
    QCOMPARE(said.filter(u("... ... 已是最新")).size(), expected.size());
    QCOMPARE(said.filter(u("... ... 100%")).size(), 0);
    QStringList printedAgain = lines(again.out);
    printedAgain.sort();
    QCOMPARE(printedAgain, paths);
    for (const QString &path : paths)
        QCOMPARE(stamp(path), stamps.value(path));
    // Nothing new: the liked playlist lists each song once, as before.
    QCOMPARE(TestFiles::readFile(playlist), listed);
    QCOMPARE(lines(listed).filter(QRegularExpression(u("\\.mp3$"))).size(), expected.size());
}

// The browser's own database can be older than program-cookies (it is written
// lazily, and a short run may end first): the run is still signed in.
void TestCli::likedWhenBrowserLostSignIn()
{
    signIn();
    const Run first = run({u("--liked"), u("--output"), output()});
    QVERIFY2(first.code == 0, first.err.constData());
    QDirIterator databases(storage(), {u("Cookies"), u("Cookies-journal")}, QDir::Files,
                           QDirIterator::Subdirectories);
    int removed = 0;
    while (databases.hasNext())
        removed += QFile::remove(databases.next()) ? 1 : 0;
    QVERIFY(removed > 0);
    QVERIFY(TestFiles::readFile(storage() + u("/program-cookies")).contains("qf_session="));

    const Run again = run({u("--liked"), u("--output"), output()});
    QVERIFY2(again.code == 0, again.err.constData());
    QVERIFY(lines(again.err).last().contains(u("加心音乐下载完毕")));
}

void TestCli::signalDuringSong_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    // The statuses follow the shell's convention of 128 plus the signal's number: SIGINT is 2,
    // SIGTERM 15 and SIGHUP 1.
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

// A signal stops the pass as closing the window does: the song in transfer
// leaves no part file, the finished one stays, the cookies are written out.
void TestCli::signalDuringSong()
{
    QFETCH(int, signal);
    QFETCH(int, status);
    const QString stalled = stallSecondSong();
    QProcess program;
    // One song after the other, so the song in transfer is the stalled one.
    start(program, {u("--album"), u("1419363"), u("--output"), output(), u("--jobs"), u("1")},
          environment());
    QTRY_VERIFY_WITH_TIMEOUT(m_demo->radioServer().bodyBytesSent(stalled) >= 10, 60000);
    QCOMPARE(m_demo->radioServer().requestCount(stalled), 1);
    ::kill(pid_t(program.processId()), signal);
    const Run result = finish(program);
    QVERIFY2(result.code == status, result.err.constData());
    QCOMPARE(lines(result.err).last(), u("下载已停止."));

    const DemoService::Album *album = DemoService::album(u("1419363"));
    const QString folder = Songs::cleanFileName(album->title, true);
    // The song saved before the signal, its album's cover and a playlist of what is there.
    QStringList left{folder + QLatin1Char('/') + folder + u(".m3u8"), folder + u("/cover.png"),
                     folder + QLatin1Char('/')
                         + Songs::cleanFileName(album->songs.at(0).title, false) + u(".mp3")};
    left.sort();
    QCOMPARE(TestFiles::filesUnder(output()), left);
    // The program's copy of the cookies ends as a clean ending leaves it.
    QVERIFY(TestFiles::readFile(storage() + u("/program-cookies")).endsWith("#ended\n"));
}

// While one program runs on a profile, neither a command nor the window starts
// a second browser engine on it; once the first ended, even by a crash, the
// next run starts.
void TestCli::twoAtOnceOnOneProfile()
{
    const QString stalled = stallSecondSong();
    QProcess first;
    start(first, {u("--album"), u("1419363"), u("--output"), output()}, environment());
    QTRY_VERIFY_WITH_TIMEOUT(m_demo->radioServer().bodyBytesSent(stalled) >= 10, 60000);
    const QByteArray cookiesBefore = TestFiles::readFile(storage() + u("/program-cookies"));

    const Run liked = run({u("--liked"), u("--output"), output()});
    QCOMPARE(liked.code, 1);
    QVERIFY2(liked.err.contains("另一个 qingfeng-downloader 正在运行"), liked.err.constData());
    QVERIFY(liked.err.contains(QByteArray::number(first.processId())));

    QProcess window;
    QProcessEnvironment withDisplay = environment();
    withDisplay.insert(u("QT_QPA_PLATFORM"), u("offscreen"));
    start(window, {}, withDisplay);
    const Run windowRun = finish(window);
    QCOMPARE(windowRun.code, 1);
    QVERIFY(windowRun.err.contains("另一个 qingfeng-downloader 正在运行"));

    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(TestFiles::readFile(storage() + u("/program-cookies")), cookiesBefore);
    // Even a crash leaves no lock in the way of the next run.
    ::kill(pid_t(first.processId()), SIGKILL);
    QCOMPARE(finish(first).code, -1);
    QVERIFY(QFileInfo::exists(storage() + u("/qingfeng-downloader.lock")));

    const Run next = run({u("--album"), u("2250117"), u("--output"), output()});
    QVERIFY2(next.code == 0, next.err.constData());
}

// On a terminal one line rewrites itself with the songs done of those known;
// the texts stay above it, and no percentage line is written.
void TestCli::progressLineOnTerminal()
{
    const QString script = QStandardPaths::findExecutable(u("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed (util-linux)");
    QProcess terminal;
    const QString command = QStringLiteral("'%1' --album 1419363 --output '%2'")
                                .arg(QStringLiteral(PROGRAM), output());
    start(terminal, {u("-qfec"), command, u("/dev/null")}, environment(), script);
    const Run result = finish(terminal);
    QVERIFY2(result.code == 0,
             QByteArray(QByteArray::number(result.code) + result.out + result.err).constData());
    const QString shown = QString::fromUtf8(result.out);
    QVERIFY2(shown.contains(u("\r\033[K[0/3]")), result.out.constData());
    QVERIFY2(shown.contains(u("\r\033[K[3/3]")), result.out.constData());
    QVERIFY(shown.contains(u("专辑《青枫 晨曦集 Vol1》下载完毕\r\n")));
    QVERIFY(!shown.contains(QRegularExpression(u("\\d%\r?\n"))));
    // Three songs, the cover and the playlist.
    QCOMPARE(TestFiles::filesUnder(output()).size(), 5);
}

void TestCli::hostileTitles_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown"); // on stderr, to a pipe and to a terminal
    QTest::addColumn<QString>("saved"); // in the song's file name
    // Split literals where a hex escape would run on into the next letter.
    QTest::newRow("OSC 52 sets the clipboard")
        << u("\x1b]52;c;SE9TVElMRS1DTElQ\x07") << u("\\x1b]52;c;SE9TVElMRS1DTElQ\\x07")
        << u("]52;c;SE9TVElMRS1DTElQ");
    QTest::newRow("OSC 0 retitles the terminal")
        << u("\x1b]0;owned\x07") << u("\\x1b]0;owned\\x07") << u("]0;owned");
    QTest::newRow("erase screen") << u("a\x1b[2Jb") << u("a\\x1b[2Jb") << u("a[2Jb");
    QTest::newRow("cursor moves") << u("a\x1b[1A\x1b[2K\x1b[10Db")
                                  << u("a\\x1b[1A\\x1b[2K\\x1b[10Db") << u("a[1A[2K[10Db");
    QTest::newRow("carriage return") << u("真\r假") << u("真\\x0d假") << u("真假");
    QTest::newRow("line feed") << u("one\ntwo") << u("one\\x0atwo") << u("onetwo");
    QTest::newRow("C1 CSI") << u("a\u009b2Jb") << u("a\\x9b2Jb") << u("a2Jb");
    QTest::newRow("bidi override")
        << u("S3\u202etxt.exe\u202c") << u("S3\\u202etxt.exe\\u202c") << u("S3txt.exe");
    QTest::newRow("bidi embeddings and isolates")
        << u("\u202ax\u202by\u202dz\u2066p\u2067q\u2068r\u2069")
        << u("\\u202ax\\u202by\\u202dz\\u2066p\\u2067q\\u2068r\\u2069") << u("xyzpqr");
    QTest::newRow("tab") << u("a\tb") << u("a\\x09b") << u("ab");
    QTest::newRow("DEL") << u("a\x7f"
                              "b")
                         << u("a\\x7fb") << u("ab");
    QTest::newRow("BEL") << u("a\x07"
                              "b")
                         << u("a\\x07b") << u("ab");
}

// A title from the service is data wherever it goes: written out escaped on
// stderr, to a pipe and to a terminal alike, never obeyed; one path a line on
// stdout; and no saved file or folder name holds what it cannot show.
void TestCli::hostileTitles()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    QFETCH(QString, saved);
    const Common::Settings settings = m_demo->settings();
    const DemoService::Album *album = DemoService::album(u("1419363"));
    QJsonObject song;
    song.insert(u("aid"), album->id);
    song.insert(u("albumtitle"), QString(u("辑") + title));
    song.insert(u("title"), QString(u("曲") + title));
    song.insert(u("url"),
                QString(settings.radioBase + u("/mp3/") + album->songs.at(0).file + u(".mp3")));
    song.insert(u("like"), false);
    const QByteArray playlist = QJsonDocument(QJsonObject{{u("song"), QJsonArray{song}}}).toJson();
    m_demo->radioServer().route(u("/j/mine/playlist"),
                                [playlist](const Request &) { return Response::json(playlist); });
    // Album folders lose their dots too.
    const QString folder = u("辑") + QString(saved).remove(QLatin1Char('.'));
    const QString file = folder + u("/曲") + saved + u(".mp3");

    // To a pipe.
    const QString piped = output() + u("/pipe");
    const Run result = run({u("--album"), u("1419363"), u("--output"), piped, u("--print-paths")});
    QVERIFY2(result.code == 0, result.err.constData());
    const QString said = QString::fromUtf8(result.err);
    QVERIFY2(actingCharacters(said).isEmpty(), qPrintable(actingCharacters(said).join(u(" "))));
    QVERIFY2(lines(result.err).contains(u("正在下载曲目:  曲") + shown + u("...")),
             result.err.constData());
    // (The browser engine may still log a line of its own as it ends.)
    QVERIFY2(lines(result.err).contains(u("专辑《") + folder + u("》下载完毕")),
             result.err.constData());
    // The album's playlist is named after its folder (and sorts after "曲").
    QCOMPARE(TestFiles::filesUnder(piped),
             QStringList({file, folder + u("/") + folder + u(".m3u8")}));
    QCOMPARE(QString::fromUtf8(result.out), piped + QLatin1Char('/') + file + QLatin1Char('\n'));

    // To a terminal, where the program's own redraws of its progress line are
    // the only controls.
    const QString script = QStandardPaths::findExecutable(u("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed (util-linux)");
    const QString onTerminal = output() + u("/tty");
    QProcess terminal;
    start(terminal,
          {u("-qfec"),
           QStringLiteral("'%1' --album 1419363 --output '%2'").arg(u(PROGRAM), onTerminal),
           u("/dev/null")},
          environment(), script);
    const Run shownRun = finish(terminal);
    QVERIFY2(shownRun.code == 0, shownRun.out.constData());
    QString screen = QString::fromUtf8(shownRun.out);
    screen.remove(u("\r\033[K")).replace(u("\r\n"), u("\n"));
    QVERIFY2(actingCharacters(screen).isEmpty(), qPrintable(actingCharacters(screen).join(u(" "))));
    QVERIFY2(screen.contains(u("正在下载曲目:  曲") + shown + u("...\n")),
             shownRun.out.constData());
    QCOMPARE(TestFiles::filesUnder(onTerminal),
             QStringList({file, folder + u("/") + folder + u(".m3u8")}));
}

void TestCli::lockLeftBehind_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QString>("says");
    const QString another = u("另一个 qingfeng-downloader 正在运行");
    // What a power cut between making the lock and writing it leaves.
    QTest::newRow("empty, two days old") << u("empty old") << true << QString();
    QTest::newRow("garbage, two days old") << u("garbage old") << true << QString();
    // Its maker may be writing it right now.
    QTest::newRow("empty, just made") << u("empty new") << false << another;
    QTest::newRow("a live process's, two days old") << u("live old") << false << another;
    QTest::newRow("a directory") << u("directory") << false << u("无法写入 LOCK");
    QTest::newRow("profile folder not writable")
        << u("unwritable") << false << u("无法写入 PROFILE");
}

// A lock that no running program holds is taken over, one that a live process
// holds never is, however old; what cannot be written is named as such.
void TestCli::lockLeftBehind()
{
    QFETCH(QString, lock);
    QFETCH(bool, runs);
    QFETCH(QString, says);
    const QString lockPath = storage() + u("/qingfeng-downloader.lock");
    says.replace(u("LOCK"), lockPath).replace(u("PROFILE"), storage());
    QVERIFY(QDir().mkpath(storage()));
    const QDateTime twoDaysAgo = QDateTime::currentDateTime().addDays(-2);
    QLockFile held(lockPath);
    bool asRestrictedRoot = false;
    if (lock.startsWith(u("empty")) || lock.startsWith(u("garbage"))) {
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (lock.startsWith(u("garbage")))
            QVERIFY(file.write("not a lock\n\x01\xff\xfe\n") > 0 && file.flush());
        if (lock.endsWith(u("old")))
            QVERIFY(file.setFileTime(twoDaysAgo, QFileDevice::FileModificationTime));
    } else if (lock == u("live old")) {
        QVERIFY(held.tryLock(0));
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(twoDaysAgo, QFileDevice::FileModificationTime));
        says += u(" (another qingfeng-downloader, process ")
            + QString::number(QCoreApplication::applicationPid());
    } else if (lock == u("directory")) {
        QVERIFY(QDir().mkpath(lockPath));
    } else {
        asRestrictedRoot = ::geteuid() == 0;
        QVERIFY(::chmod(QFile::encodeName(storage()).constData(), 0555) == 0);
    }
    const QByteArray before = TestFiles::readFile(lockPath);

    QProcess program;
    if (asRestrictedRoot)
        program.setChildProcessModifier([] {
            // Root writes anywhere; without these the mode bits hold for it too.
            if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0
                || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                ::_exit(97);
        });
    start(program, {u("--album"), u("1419363"), u("--output"), output()}, environment());
    const Run result = finish(program);
    if (runs) {
        QVERIFY2(result.code == 0, result.err.constData());
        QCOMPARE(TestFiles::filesUnder(output()).size(),
                 5); // three songs, the cover and the playlist
        QVERIFY(!QFileInfo::exists(lockPath)); // taken over, then let go at the end
        return;
    }
    QVERIFY2(result.code == 1, result.err.constData());
    const QStringList said = lines(result.err);
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().startsWith(u("qingfeng-downloader: ") + says), result.err.constData());
    QVERIFY2(!said.first().contains(u("process 0")), result.err.constData());
    QVERIFY(!QFileInfo::exists(output()));
    // What was there stays as it was.
    QCOMPARE(TestFiles::readFile(lockPath), before);
    if (lock == u("live old"))
        QVERIFY(held.isLocked());
    if (lock == u("directory"))
        QVERIFY(QFileInfo(lockPath).isDir());
}

// Uses QCoreApplication, so the test program itself runs without a display as well.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
