// The window closed from outside as a user's desktop closes it: a real window
// manager (openbox) on a virtual display (Xvfb), driven with wmctrl and xdotool,
// with each kind of box open. The program must end every time. And a box that
// opens takes the keyboard, with the window manager and without one.

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 60000;
// Only a bound for a program that never ends; a busy machine takes its time.
constexpr int endTimeoutMs = 120000;
// A bound for one run of wmctrl or xdotool, so a waiting loop goes on asking.
constexpr int toolTimeoutMs = 30000;
const QString caption = QStringLiteral("青枫音乐|青枫电台 下载工具");

} // namespace

class TestWindowClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void closeEndsTheProgram_data();
    void closeEndsTheProgram();
    void enterAnswersTheBox_data();
    void enterAnswersTheBox();
    void browserWaitsForTheBox_data();
    void browserWaitsForTheBox();

private:
    // Starts openbox, or ends it, so that a window manager runs when wanted.
    void useManager(bool wanted);
    QString run(const QString &program, const QStringList &arguments, bool *ok = nullptr,
                int timeoutMs = toolTimeoutMs);
    QStringList windowsNamed(const QString &title);

    QProcessEnvironment m_env;
    QProcess m_display;
    QProcess m_manager;
};

QString TestWindowClose::run(const QString &program, const QStringList &arguments, bool *ok,
                             int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(timeoutMs);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// The ids of the managed windows of that title, as numbers in hexadecimal.
QStringList TestWindowClose::windowsNamed(const QString &title)
{
    const QStringList lines = run(QStringLiteral("wmctrl"), {QStringLiteral("-l")})
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList ids;
    for (const QString &line : lines) {
        if (line.endsWith(QLatin1Char(' ') + title))
            ids << QString::number(line.section(QLatin1Char(' '), 0, 0).toULongLong(nullptr, 16),
                                   16);
    }
    return ids;
}

void TestWindowClose::initTestCase()
{
    for (const char *tool : {"Xvfb", "openbox", "wmctrl", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh installs "
                                            "it); the window is not closed through a window "
                                            "manager here")
                                 .arg(QString::fromLatin1(tool))));
    }
    // Xvfb picks a free display and names it on its standard output.
    m_display.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(m_display.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_display.canReadLine(), startTimeoutMs);
    const QString number = QString::fromLatin1(m_display.readLine()).trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb named no display");

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + number);
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Chromium's sandbox cannot run as root: a root test run switches it off
    // for the window it starts; the program never does.
    if (geteuid() == 0 && !m_env.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
        m_env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    m_manager.setProcessEnvironment(m_env);
    useManager(true);
}

void TestWindowClose::useManager(bool wanted)
{
    const bool running = m_manager.state() != QProcess::NotRunning;
    if (running == wanted)
        return;
    if (!wanted) {
        m_manager.terminate();
        QVERIFY(m_manager.waitForFinished(endTimeoutMs));
        return;
    }
    m_manager.start(QStringLiteral("openbox"), {});
    QVERIFY(m_manager.waitForStarted());
    // wmctrl answers once a window manager runs on the display; while it
    // starts, wmctrl may wait for ever, so each asking is cut short and made
    // again, given longer each time (on a loaded machine wmctrl alone may take
    // longer than the first bound to start and ask).
    int bound = 2000;
    const auto managerAnswers = [this, &bound] {
        const bool answers = run(QStringLiteral("wmctrl"), {QStringLiteral("-m")}, nullptr, bound)
                                 .contains(QStringLiteral("Openbox"));
        bound = std::min(2 * bound, 16000);
        return answers;
    };
    QTRY_VERIFY_WITH_TIMEOUT(managerAnswers(), startTimeoutMs);
}

void TestWindowClose::cleanupTestCase()
{
    for (QProcess *process : {&m_manager, &m_display}) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            process->waitForFinished(endTimeoutMs);
        }
    }
}

void TestWindowClose::closeEndsTheProgram_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("how");

    for (const char *box : {"none", "error", "information", "page question"}) {
        for (const char *how : {"window manager", "Alt+F4", "destroyed"})
            QTest::addRow("%s box, %s", box, how)
                << QString::fromLatin1(box) << QString::fromLatin1(how);
    }
}

void TestWindowClose::closeEndsTheProgram()
{
    QFETCH(QString, box);
    QFETCH(QString, how);

    QProcess host;
    host.setProcessEnvironment(m_env);
    // What the window says goes to a file, and into the message when it never shows its box.
    QTemporaryFile errors;
    QVERIFY(errors.open());
    host.setStandardErrorFile(errors.fileName());
    host.start(QStringLiteral(CLOSE_HOST), {box});
    QVERIFY(host.waitForStarted());
    // The host names its window each time it gets a native one; the last one named
    // is the one the window manager must have taken on, with the box when there is one.
    QString window;
    bool boxOpen = false;
    bool ended = false;
    const auto readHost = [&] {
        while (host.canReadLine()) {
            const QString line = QString::fromLatin1(host.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("window 0x")))
                window = line.mid(9);
            else if (line == QStringLiteral("box"))
                boxOpen = true;
            else if (line == QStringLiteral("ended"))
                ended = true;
        }
        return boxOpen;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(readHost(),
                              qPrintable(QStringLiteral("the window showed no box; it said:\n")
                                         + QString::fromLocal8Bit(errors.readAll().right(4000))),
                              startTimeoutMs);
    // A page's question shows inside the window.
    const int expected
        = box == QStringLiteral("none") || box == QStringLiteral("page question") ? 1 : 2;
    QTRY_VERIFY_WITH_TIMEOUT(readHost() && windowsNamed(caption).contains(window)
                                 && windowsNamed(caption).size() == expected,
                             startTimeoutMs);
    // The web view has the window made anew once it first paints. A close sent
    // to the window it replaced goes with that window, so the close goes again
    // to the one the host names next, once the window manager has it.
    const auto close = [&](const QString &id) {
        bool sent = false;
        const QString native = QStringLiteral("0x") + id;
        if (how == QStringLiteral("window manager")) {
            run(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), native},
                &sent);
        } else if (how == QStringLiteral("Alt+F4")) {
            run(QStringLiteral("xdotool"),
                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), native,
                 QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                 QStringLiteral("alt+F4")},
                &sent);
        } else {
            run(QStringLiteral("xdotool"), {QStringLiteral("windowclose"), native}, &sent);
        }
        return sent;
    };
    QString closed = window;
    bool sent = close(closed);
    for (int replaced = 0; replaced < 3; ++replaced) {
        const bool endedOrRemade = QTest::qWaitFor(
            [&] {
                return host.state() == QProcess::NotRunning
                    || (readHost() && window != closed && windowsNamed(caption).contains(window));
            },
            endTimeoutMs);
        if (!endedOrRemade || host.state() == QProcess::NotRunning)
            break;
        qInfo("the window was made anew; the close goes to the new one");
        closed = window;
        sent = close(closed);
    }
    const bool running = host.state() != QProcess::NotRunning;
    // What the window manager saw, for a close that went nowhere.
    QString seen;
    if (running) {
        seen = QStringLiteral("still running after the close to 0x%1; active window: 0x%2; "
                              "windows:\n%3")
                   .arg(closed,
                        QString::number(
                            run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")})
                                .trimmed()
                                .toULongLong(),
                            16),
                        run(QStringLiteral("wmctrl"), {QStringLiteral("-l")}));
        host.kill();
        host.waitForFinished();
    }
    QVERIFY(sent);
    QVERIFY2(!running, qPrintable(seen));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    readHost();
    QVERIFY(ended);
}

void TestWindowClose::enterAnswersTheBox_data()
{
    QTest::addColumn<bool>("manager");
    QTest::addColumn<QString>("box");

    for (const bool manager : {true, false}) {
        for (const char *box : {"error", "information"})
            QTest::addRow("%s box, %s", box, manager ? "openbox" : "no window manager")
                << manager << QString::fromLatin1(box);
    }
}

// The box the user sees has the keyboard as it opens (the display's focus is
// on it, not on the window behind), and Enter answers it.
void TestWindowClose::enterAnswersTheBox()
{
    QFETCH(bool, manager);
    QFETCH(QString, box);
    useManager(manager);
    if (QTest::currentTestFailed())
        return;

    QProcess host;
    host.setProcessEnvironment(m_env);
    QTemporaryFile errors;
    QVERIFY(errors.open());
    host.setStandardErrorFile(errors.fileName());
    // Over a page that has loaded, as the boxes come in the program: the window's
    // native window is made anew as its browser first paints, which a window
    // manager may focus.
    host.start(QStringLiteral(CLOSE_HOST), {box, QStringLiteral("link")});
    QVERIFY(host.waitForStarted());
    const auto ending = qScopeGuard([&host] {
        host.terminate();
        if (!host.waitForFinished(endTimeoutMs)) {
            host.kill();
            host.waitForFinished();
        }
    });
    QString boxWindow;
    bool answered = false;
    const auto readHost = [&] {
        while (host.canReadLine()) {
            const QString line = QString::fromLatin1(host.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("box 0x")))
                boxWindow = QString::number(line.mid(6).toULongLong(nullptr, 16));
            else if (line == QStringLiteral("answered"))
                answered = true;
        }
    };
    QTRY_VERIFY2_WITH_TIMEOUT((readHost(), !boxWindow.isEmpty()),
                              qPrintable(QStringLiteral("the window showed no box; it said:\n")
                                         + QString::fromLocal8Bit(errors.readAll().right(4000))),
                              startTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed(), boxWindow,
        startTimeoutMs);
    bool sent = false;
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}, &sent);
    QVERIFY(sent);
    QTRY_VERIFY_WITH_TIMEOUT((readHost(), answered), endTimeoutMs);
    QCOMPARE(host.state(), QProcess::Running);
}

void TestWindowClose::browserWaitsForTheBox_data()
{
    QTest::addColumn<bool>("manager");
    QTest::newRow("openbox") << true;
    QTest::newRow("no window manager") << false;
}

// A real click on the page behind an open box is not taken (after the liked
// pass such a click started a second harvest); once the box is answered the
// page takes clicks again, and the first one it counts is that later one.
void TestWindowClose::browserWaitsForTheBox()
{
    QFETCH(bool, manager);
    useManager(manager);
    if (QTest::currentTestFailed())
        return;

    QProcess host;
    host.setProcessEnvironment(m_env);
    QTemporaryFile errors;
    QVERIFY(errors.open());
    host.setStandardErrorFile(errors.fileName());
    host.start(QStringLiteral(CLOSE_HOST), {QStringLiteral("information"), QStringLiteral("link")});
    QVERIFY(host.waitForStarted());
    const auto ending = qScopeGuard([&host] {
        host.terminate();
        if (!host.waitForFinished(endTimeoutMs)) {
            host.kill();
            host.waitForFinished();
        }
    });
    QString window;
    QString boxWindow;
    QStringList middle;
    QString lastPage;
    bool answered = false;
    const auto readHost = [&] {
        while (host.canReadLine()) {
            const QString line = QString::fromUtf8(host.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("window 0x")))
                window = line.mid(7);
            else if (line.startsWith(QStringLiteral("box 0x")))
                boxWindow = QString::number(line.mid(6).toULongLong(nullptr, 16));
            else if (line.startsWith(QStringLiteral("browser ")))
                middle = line.mid(8).split(QLatin1Char(' '));
            else if (line.startsWith(QStringLiteral("page ")))
                lastPage = line.mid(5);
            else if (line == QStringLiteral("answered"))
                answered = true;
        }
    };
    QTRY_VERIFY2_WITH_TIMEOUT((readHost(), !boxWindow.isEmpty() && middle.size() == 2),
                              qPrintable(QStringLiteral("the window showed no box; it said:\n")
                                         + QString::fromLocal8Bit(errors.readAll().right(4000))),
                              startTimeoutMs);
    QCOMPARE(lastPage, QStringLiteral("clicks 0"));
    const QStringList click = {
        QStringLiteral("mousemove"), QStringLiteral("--window"), window, middle.at(0), middle.at(1),
        QStringLiteral("click"),     QStringLiteral("1")};
    bool sent = false;
    run(QStringLiteral("xdotool"), click, &sent);
    QVERIFY(sent);
    // The click made the window active under openbox; the box is answered as a user would.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
         QLatin1String("0x") + QString::number(boxWindow.toULongLong(), 16), QStringLiteral("key"),
         QStringLiteral("Return")},
        &sent);
    QVERIFY(sent);
    QTRY_VERIFY_WITH_TIMEOUT((readHost(), answered), endTimeoutMs);

    run(QStringLiteral("xdotool"), click, &sent);
    QVERIFY(sent);
    QTRY_VERIFY_WITH_TIMEOUT((readHost(), lastPage != QStringLiteral("clicks 0")), endTimeoutMs);
    QCOMPARE(lastPage, QStringLiteral("clicks 1"));
}

QTEST_GUILESS_MAIN(TestWindowClose)
#include "tst_windowclose.moc"
