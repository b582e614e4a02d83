// The built program run through real proxies (Debian's tinyproxy and
// microsocks) on loopback, against the demo service on the build's addresses.
// Each proxy makes its connections from an address of its own, so the demo
// sees whether a request came through the proxy or went direct.

#include "cli/demorun.h"
#include "common/settings.h"
#include "demoservice.h"
#include "fakeservice.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using FakeService::Request;

namespace {

// Bounds a whole program run in run(), and in the window test the wait for the first start page
// request. A run that takes longer is killed and comes back with code -1.
constexpr int runTimeoutMs = 120000;
// Where the proxies connect from; nothing else on loopback does.
const char proxySide[] = "127.0.0.9";
// These go into tinyproxy's BasicAuth line and, unescaped, into the proxy address. Keep them free
// of blanks and of characters that divide an address, such as ':', '/' and '@'.
const char proxyUser[] = "qingfeng";
const char proxyPassword[] = "s3cret-pass";

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// Code -1 stands for a program that did not end by itself. A normal exit on this platform gives 0
// to 255, so the two can't be mixed up.
struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// The system picks the port, and the probe lets go of it on return. A proxy can then bind it, and
// the tests of a dead proxy get an address where nobody listens.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(u("127.0.0.1")));
    return probe.serverPort();
}

// Tries a real connection and blocks for up to a second. It sends no request, so polling a proxy
// this way leaves no entry among the peers the demo saw.
bool answersOn(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(u("127.0.0.1")), port);
    return socket.waitForConnected(1000);
}

// One proxy process on a free loopback port, ended with the test.
class Proxy
{
public:
    // The test tables carry the kind as an int, and the tests cast it back for start().
    enum Kind { Http, HttpWithPassword, Socks5 };

    // True means only that the process runs, not that it has bound its port yet. Callers therefore
    // poll listening() before they use the address.
    bool start(Kind kind, const QString &folder)
    {
        m_port = freePort();
        QStringList arguments;
        QString program;
        if (kind == Socks5) {
            program = u("microsocks");
            // The -b option sets the address microsocks connects from, as Bind does for tinyproxy
            // below. Without it the demo would see the same peer as for a direct request.
            arguments << u("-i") << u("127.0.0.1") << u("-p") << QString::number(m_port) << u("-b")
                      << u(proxySide);
        } else {
            program = u("tinyproxy");
            const QString config = folder + u("/tinyproxy.conf");
            QFile file(config);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            QByteArray text = "Port " + QByteArray::number(m_port) + "\nListen 127.0.0.1\nBind "
                + proxySide + "\nTimeout 60\nAllow 127.0.0.1\nMaxClients 64\nLogLevel Connect\n";
            // With this line tinyproxy answers a request without credentials with 407, which
            // keptSettingHasNoPassword() relies on.
            if (kind == HttpWithPassword)
                text += QByteArray("BasicAuth ") + proxyUser + ' ' + proxyPassword + '\n';
            file.write(text);
            file.close();
            // The -d option keeps tinyproxy in the foreground. As a daemon it would detach from
            // m_process, and the destructor could no longer end it.
            arguments << u("-d") << u("-c") << config;
        }
        // Looked up before the start so that a missing program is reported with the way to install
        // it, not with a bare process error.
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            m_error = program + u(" is not installed (scripts/install-deps.sh installs it)");
            return false;
        }
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
        if (!m_process.waitForStarted()) {
            m_error = m_process.errorString();
            return false;
        }
        return true;
    }
    // Runs as well when a failed check returns early from a test, so the port and the process do
    // not outlive it. The wait reaps the process before m_process is destroyed.
    ~Proxy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool listening() const { return answersOn(m_port); }
    quint16 port() const { return m_port; }
    QString error() const { return m_error; }
    QByteArray said() { return m_process.readAll(); }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

} // namespace

// Each test has a home folder and a demo of its own. The usual path is to start a proxy, hand its
// address over by option, environment or kept setting, run the program, and then judge by its exit
// code, its error output and the peers the demo recorded.
class TestProxies : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void throughEachProxy_data();
    void throughEachProxy();
    void keptSettingHasNoPassword_data();
    void keptSettingHasNoPassword();
    void noProxyHoldsForBrowserAndProgram();
    void deadProxyIsNamed_data();
    void deadProxyIsNamed();
    void windowsBrowserThroughProxy_data();
    void windowsBrowserThroughProxy();

private:
    QProcessEnvironment environment() const;
    Run run(const QStringList &arguments, const QProcessEnvironment &env);
    QString output() const { return m_home->filePath(u("out")); }
    QString likedFolder() const { return output() + u("/青枫FM.加心"); }
    void signIn();
    void keepSetting(const QByteArray &mode, const QString &address);
    // Each request that reached the demo, by where it came from.
    QStringList peersSeen() const { return m_peers; }

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<DemoService> m_demo;
    QStringList m_peers;
};

void TestProxies::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_demo = std::make_unique<DemoService>();
    // The program under test has its service addresses built in, so the demo has to take exactly
    // those. For a program built for another service the tests are skipped, not failed.
    const DemoRun::Started started = DemoRun::startOnBuiltAddresses(*m_demo);
    if (started == DemoRun::Started::OtherService)
        QSKIP("the program is built for a service other than the demo");
    QVERIFY2(started == DemoRun::Started::Yes, qPrintable(m_demo->errorString()));
    m_peers.clear();
    // All four servers report into one list, so a single request that goes round the proxy shows
    // up whichever host it was for. The connections are made anew because each test has a new
    // demo.
    for (FakeService::Server *server : {&m_demo->radioServer(), &m_demo->catalogueServer(),
                                        &m_demo->accountsServer(), &m_demo->startPageServer()})
        connect(server, &FakeService::Server::requestReceived, this,
                [this](const Request &request) {
                    m_peers << request.peerAddress.toString() + u(" ") + request.path;
                });
}

void TestProxies::cleanup()
{
    m_demo.reset();
    m_home.reset();
}

QProcessEnvironment TestProxies::environment() const
{
    return DemoRun::programEnvironment(m_home->path());
}

// Blocks until the program has ended, but keeps this thread's event loop going meanwhile. The
// output is read only after the end, so it is complete.
Run TestProxies::run(const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(u(PROGRAM), arguments);
    // QVERIFY2 leaves its function with a return without a value, which a function returning Run
    // can't have. The lambda gives it a void one; the failure is still recorded for the test.
    [&] {
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    }();
    // The demo serves from this process's event loop, so wait in it.
    if (process.state() != QProcess::NotRunning) {
        // Reached only while the process is not known to have ended. Otherwise the signal would
        // already have gone by, and the wait would last the full two minutes.
        QSignalSpy finished(&process, &QProcess::finished);
        if (!finished.wait(runTimeoutMs))
            process.kill();
    }
    process.waitForFinished();
    Run result;
    // A killed or crashed program has no meaningful exit code, so it gets -1 and can't pass for a
    // success or for an expected 4.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The demo user's session where the window keeps it, as a sign-in leaves it.
void TestProxies::signIn()
{
    // A failed check returns from this helper only. The calling test goes on, already marked as
    // failed.
    QString why;
    const std::optional<QNetworkCookie> session = DemoRun::signIn(m_demo->settings(), &why);
    QVERIFY2(session, qPrintable(why));
    QVERIFY(DemoRun::keepSignIn(m_home->path(), *session));
    // The sign-in went direct; only the run's requests count.
    m_peers.clear();
}

// The settings file as the window's "代理…" leaves it.
void TestProxies::keepSetting(const QByteArray &mode, const QString &address)
{
    const QString folder = m_home->filePath(u(".config/qingfeng-downloader"));
    QVERIFY(QDir().mkpath(folder));
    QFile ini(folder + u("/qingfeng-downloader.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The file is closed, and with that written out, when ini goes out of scope. That is before
    // the caller starts the program that reads it.
    ini.write("[proxy]\nmode=" + mode + "\naddress=" + address.toUtf8() + "\n");
}

void TestProxies::throughEachProxy_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("way"); // env NAME, option, or kept
    QTest::addColumn<bool>("liked");

    // The rows pair the three kinds of proxy with the option, the kept setting and both spellings
    // of the environment names. A liked row also brings in the browser, which an album row does
    // without.
    QTest::newRow("http, http_proxy, album") << int(Proxy::Http) << "env http_proxy" << false;
    QTest::newRow("http, --proxy, liked") << int(Proxy::Http) << "option" << true;
    QTest::newRow("http, window's setting, album") << int(Proxy::Http) << "kept" << false;
    QTest::newRow("http, window's setting, liked") << int(Proxy::Http) << "kept" << true;
    QTest::newRow("password, --proxy, album") << int(Proxy::HttpWithPassword) << "option" << false;
    QTest::newRow("password, HTTP_PROXY, liked")
        << int(Proxy::HttpWithPassword) << "env HTTP_PROXY" << true;
    QTest::newRow("socks5h, all_proxy, album") << int(Proxy::Socks5) << "env all_proxy" << false;
    QTest::newRow("socks5h, ALL_PROXY, liked") << int(Proxy::Socks5) << "env ALL_PROXY" << true;
    QTest::newRow("socks5h, --proxy, liked") << int(Proxy::Socks5) << "option" << true;
}

void TestProxies::throughEachProxy()
{
    QFETCH(int, kind);
    QFETCH(QString, way);
    QFETCH(bool, liked);

    Proxy proxy;
    QVERIFY2(proxy.start(Proxy::Kind(kind), m_home->path()), qPrintable(proxy.error()));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.listening(), 10000);
    const QString credentials = kind == Proxy::HttpWithPassword
        ? u(proxyUser) + QLatin1Char(':') + u(proxyPassword) + QLatin1Char('@')
        : QString();
    const QString address = (kind == Proxy::Socks5 ? u("socks5h://") : u("http://")) + credentials
        + u("127.0.0.1:") + QString::number(proxy.port());

    // The album's ID has to follow its option directly, so it goes in at index 1: --album 1419363
    // --output FOLDER.
    QStringList arguments{liked ? u("--liked") : u("--album"), u("--output"), output()};
    if (!liked)
        arguments.insert(1, u("1419363"));
    QProcessEnvironment env = environment();
    // Exactly one way is used in each row, so a pass proves that this way works alone. A way that
    // is neither "option" nor "kept" names a variable: mid(4) cuts "env " off "env http_proxy" and
    // leaves http_proxy.
    if (way == u("option"))
        arguments << u("--proxy") << address;
    else if (way == u("kept"))
        keepSetting("given", address);
    else
        env.insert(way.mid(4), address);
    // Comes last before the run, because signIn() also empties the list of peers that the checks
    // below go by.
    if (liked)
        signIn();

    const Run result = run(arguments, env);
    QVERIFY2(result.code == 0, result.err.constData());
    // Progress may come before it on the error output, so only the last line is judged.
    const QString finalLine = QString::fromUtf8(result.err).trimmed().split(u("\n")).last();
    QVERIFY2(finalLine.contains(liked ? u("加心音乐下载完毕") : u("》下载完毕")),
             result.err.constData());
    const QString folder = liked ? likedFolder() : QString();
    if (liked)
        QVERIFY(!QDir(folder).entryList(QDir::Files).isEmpty());

    // The playlists, the songs and (for the liked pass) the browser's pages all
    // came through the proxy.
    QVERIFY(!peersSeen().isEmpty());
    // The blank matters: it ties the match to the start of the path. Without it
    // "/j/mine/playlist", which the program itself asks for, would pass for the browser's liked
    // page.
    if (liked)
        QVERIFY2(!peersSeen().filter(u(" /mine")).isEmpty(), qPrintable(peersSeen().join(u("\n"))));
    for (const QString &peer : peersSeen())
        QVERIFY2(peer.startsWith(u(proxySide) + u(" ")),
                 qPrintable(u("went direct: ") + peer + u("\n") + peersSeen().join(u("\n"))));
    // Tells something on the password rows only, where the address handed over contains the
    // password.
    QVERIFY(!result.err.contains(proxyPassword));
    QVERIFY(!result.out.contains(proxyPassword));
}

void TestProxies::keptSettingHasNoPassword_data()
{
    QTest::addColumn<bool>("liked");
    QTest::newRow("album") << false;
    QTest::newRow("liked") << true;
}

void TestProxies::keptSettingHasNoPassword()
{
    QFETCH(bool, liked);
    // A password in the kept address is never kept, and the command line
    // asks no one: the proxy's 407 ends the run, naming the proxy.
    Proxy proxy;
    QVERIFY2(proxy.start(Proxy::HttpWithPassword, m_home->path()), qPrintable(proxy.error()));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.listening(), 10000);
    const QString address = u("http://127.0.0.1:") + QString::number(proxy.port());
    keepSetting("given", address);
    if (liked)
        signIn();
    const Run result = run(liked ? QStringList{u("--liked"), u("--output"), output()}
                                 : QStringList{u("--album"), u("1419363"), u("--output"), output()},
                           environment());
    // The program's exit code for a proxy failure, the same as for a proxy that does not answer at
    // all.
    QCOMPARE(result.code, 4);
    QVERIFY2(result.err.contains((u("代理服务器错误: ") + address).toUtf8()),
             result.err.constData());
    // No request may reach the demo, from the proxy or directly: a refusing proxy must not make
    // the program fall back to a direct connection.
    QVERIFY(peersSeen().isEmpty());
}

void TestProxies::noProxyHoldsForBrowserAndProgram()
{
    // The proxy named is dead: only hosts that go direct can be had at all.
    const QString dead = u("http://127.0.0.1:") + QString::number(freePort());
    // The hosts come from the same built-in settings the program uses, so the list covers whatever
    // addresses it was built for.
    const Common::Settings built = Common::Settings::fromBuild();
    QStringList hosts;
    for (const QUrl &url : built.serviceUrls())
        hosts << url.host();
    QProcessEnvironment env = environment();
    env.insert(u("all_proxy"), dead);
    env.insert(u("no_proxy"), hosts.join(QLatin1Char(',')));
    signIn();
    // A liked run needs both the browser's pages and the program's own requests. If either of them
    // ignored no_proxy it would meet the dead proxy and the run would fail.
    const Run result = run({u("--liked"), u("--output"), output()}, env);
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY(!QDir(likedFolder()).entryList(QDir::Files).isEmpty());
    QVERIFY(!peersSeen().isEmpty());
    QVERIFY(peersSeen().filter(u(proxySide)).isEmpty());

    // --no-proxy takes no_proxy's place: with another list the dead proxy is named.
    const Run listed = run(
        {u("--album"), u("1419363"), u("--output"), output(), u("--no-proxy"), u("elsewhere.test")},
        env);
    // The environment still exempts the demo's hosts here. If the option only added to that list,
    // the requests would go direct and the run would end with 0.
    QCOMPARE(listed.code, 4);
    QVERIFY2(listed.err.contains((u("代理服务器错误: ") + dead).toUtf8()), listed.err.constData());
}

void TestProxies::deadProxyIsNamed_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("liked");
    QTest::newRow("http, album") << "http" << false;
    QTest::newRow("socks5h, album") << "socks5h" << false;
    QTest::newRow("http, liked") << "http" << true;
}

void TestProxies::deadProxyIsNamed()
{
    QFETCH(QString, scheme);
    QFETCH(bool, liked);
    const QString dead = scheme + u("://127.0.0.1:") + QString::number(freePort());
    if (liked)
        signIn();
    QStringList arguments{u("--output"), output(), u("--proxy"), dead};
    arguments << (liked ? QStringList{u("--liked")} : QStringList{u("--album"), u("1419363")});
    const Run result = run(arguments, environment());
    QVERIFY2(result.code == 4, result.err.constData());
    QVERIFY2(result.err.contains(u("代理服务器错误").toUtf8()), result.err.constData());
    QVERIFY2(result.err.contains(dead.mid(dead.indexOf(u("127.0.0.1"))).toUtf8()),
             result.err.constData());
    QVERIFY(peersSeen().isEmpty());
}

void TestProxies::windowsBrowserThroughProxy_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("way");
    QTest::newRow("http, all_proxy") << int(Proxy::Http) << "env all_proxy";
    QTest::newRow("password, --proxy") << int(Proxy::HttpWithPassword) << "option";
    QTest::newRow("socks5h, window's setting") << int(Proxy::Socks5) << "kept";
}

// The window's browser opens the start page through the proxy as it starts.
void TestProxies::windowsBrowserThroughProxy()
{
    QFETCH(int, kind);
    QFETCH(QString, way);
    Proxy proxy;
    QVERIFY2(proxy.start(Proxy::Kind(kind), m_home->path()), qPrintable(proxy.error()));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.listening(), 10000);
    // Without credentials, as the environment and kept rows use it. The option row runs against
    // the proxy with a password and builds its own address below.
    const QString address = (kind == Proxy::Socks5 ? u("socks5h://") : u("http://"))
        + u("127.0.0.1:") + QString::number(proxy.port());
    QProcessEnvironment env = environment();
    // Lets the window open on a machine without a display.
    env.insert(u("QT_QPA_PLATFORM"), u("offscreen"));
    // Neither --album nor --liked is given, so the program opens its window instead of running a
    // pass and ending.
    QStringList arguments{u("--output"), output()};
    if (way == u("kept"))
        keepSetting("given", address);
    else if (way == u("option"))
        arguments << u("--proxy")
                  << u("http://") + u(proxyUser) + u(":") + u(proxyPassword) + u("@127.0.0.1:")
                + QString::number(proxy.port());
    else
        env.insert(way.mid(4), address);
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(u(PROGRAM), arguments);
    QVERIFY2(window.waitForStarted(), qPrintable(window.errorString()));
    // The spy may come after the start because the demo answers from this process's event loop,
    // which does not run again until wait() below. No request can slip by in between.
    QSignalSpy startPage(&m_demo->startPageServer(), &FakeService::Server::requestReceived);
    const bool asked = startPage.wait(runTimeoutMs);
    // The window would stay open for good, so it is ended before the checks, which may return
    // early. It is asked first and killed only after 30 seconds.
    window.terminate();
    if (!window.waitForFinished(30000))
        window.kill();
    QVERIFY2(asked, window.readAllStandardError().constData());
    // The outer first() is the first signal, the inner one its only needed argument, the request.
    const Request first = startPage.first().first().value<Request>();
    QCOMPARE(first.peerAddress.toString(), u(proxySide));
}

// No GUI application is needed in this process: the window runs in the program's own, and the demo
// needs just an event loop.
QTEST_GUILESS_MAIN(TestProxies)
#include "tst_proxies.moc"
