// The task bar entry's progress and the notification at a pass's end, sent on
// a private session bus to a recording service.

#include "window/desktopsignals.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

// Stands in for a desktop's notification service and records what it was told.
class Recorder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<QStringList> notifications; // application, summary, body
    // notification() replaces this list for each row before the object goes on the bus.
    QStringList capabilities{QStringLiteral("body")};
    // Kept in order of arrival, so launcherEntry() can tell the progress update from the closing
    // one by index.
    QList<QPair<QString, QVariantMap>> launcherUpdates;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    // The parameter types make up the D-Bus signature a caller has to match, so the unnamed ones
    // must stay although nothing reads them. The result is the notification's id; taking the size
    // after the append makes the first id 1, as 0 is not a valid id.
    uint Notify(const QString &application, uint, const QString &, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &, int)
    {
        notifications << QStringList{application, summary, body};
        return uint(notifications.size());
    }
    // Reached through the SLOT() string in launcherEntry(), so a changed name or parameter type
    // fails at run time, not when compiling.
    void launcherUpdate(const QString &uri, const QVariantMap &properties)
    {
        launcherUpdates << qMakePair(uri, properties);
    }
};

// The tests share one private bus daemon, started in initTestCase(). Each opens its own named
// connections to it and drops them at the end.
class TestDesktopSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void launcherEntry();
    void notification_data();
    void notification();
    void nobodyListening();

private:
    QProcess m_daemon;
    // Set once by initTestCase(); the tests connect to this address and so stay off the user's own
    // session bus.
    QString m_address;
};

void TestDesktopSignals::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so no test runs with an empty address.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is not installed; no private session bus to send on");
    // With --nofork the daemon stays this QProcess's direct child, so terminate() in
    // cleanupTestCase() reaches it. --print-address=1 writes the address to standard output, where
    // it is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QVERIFY(m_daemon.waitForStarted());
    // A started process has not necessarily printed its address yet, so this waits for a complete
    // line.
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 30000);
    m_address = QString::fromLatin1(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
}

void TestDesktopSignals::cleanupTestCase()
{
    // The daemon is not running if initTestCase() skipped or the start failed; then there is
    // nothing to end.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
}

void TestDesktopSignals::launcherEntry()
{
    QDBusConnection listener = QDBusConnection::connectToBus(m_address, QStringLiteral("dock"));
    QDBusConnection program = QDBusConnection::connectToBus(m_address, QStringLiteral("program"));
    QVERIFY(listener.isConnected() && program.isConnected());
    Recorder recorder;
    // The empty service and path match any sender and any object, so only the interface and the
    // signal name select what is recorded.
    QVERIFY(listener.connect(
        QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"), &recorder, SLOT(launcherUpdate(QString, QVariantMap))));
    // The match rule goes to the bus without an answer; a call on the same connection
    // comes back only once the bus has taken it, so no update is sent before it listens.
    const QDBusMessage ping = listener.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    QCOMPARE(ping.type(), QDBusMessage::ReplyMessage);

    const Window::DesktopSignals desktop(program);
    desktop.passProgress(0.25, 3);
    desktop.passOver();
    // Turns the event loop until both signals have come in. The bus keeps the order of messages
    // from one sender, so index 0 is the progress and index 1 the end of the pass.
    QTRY_COMPARE(recorder.launcherUpdates.size(), 2);
    QCOMPARE(recorder.launcherUpdates.at(0).first,
             QStringLiteral("application://qingfeng-downloader.desktop"));
    const QVariantMap running = recorder.launcherUpdates.at(0).second;
    QCOMPARE(running.value(QStringLiteral("progress")).toDouble(), 0.25);
    QCOMPARE(running.value(QStringLiteral("progress-visible")).toBool(), true);
    QCOMPARE(running.value(QStringLiteral("count")).toLongLong(), 3);
    QCOMPARE(running.value(QStringLiteral("count-visible")).toBool(), true);
    const QVariantMap over = recorder.launcherUpdates.at(1).second;
    QCOMPARE(over.value(QStringLiteral("progress-visible")).toBool(), false);
    QCOMPARE(over.value(QStringLiteral("count-visible")).toBool(), false);
    // Connection names are process-wide, and connectToBus() hands back an existing connection of
    // the same name. Dropping them lets the next test that uses "program" open a new one.
    QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
    QDBusConnection::disconnectFromBus(QStringLiteral("program"));
}

void TestDesktopSignals::notification_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("sent");
    const QString plain = QStringLiteral("12/12 首 · 已保存到 ~/Music/晚风");
    const QString marked = QStringLiteral("3/3 首 · 已保存到 ~/Music/Tom & Jerry <live> &lt;b&gt;");
    const QStringList markup{QStringLiteral("body"), QStringLiteral("body-markup"),
                             QStringLiteral("actions")};
    QTest::newRow("plain body, markup server") << markup << plain << plain;
    // The ampersand of an entity already in the text is escaped too: "&lt;b&gt;" goes out as
    // "&amp;lt;b&amp;gt;", so a markup server displays the folder name exactly as it is spelled.
    QTest::newRow("markup characters, markup server")
        << markup << marked
        << QStringLiteral(
               "3/3 首 · 已保存到 ~/Music/Tom &amp; Jerry &lt;live&gt; &amp;lt;b&amp;gt;");
    // Only "body-markup" calls for escaping. This server offers "body-hyperlinks" without it, so
    // the text must arrive unchanged.
    QTest::newRow("markup characters, plain server")
        << QStringList{QStringLiteral("body"), QStringLiteral("body-hyperlinks")} << marked
        << marked;
    QTest::newRow("markup characters, server without capabilities")
        << QStringList() << marked << marked;
}

void TestDesktopSignals::notification()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);
    QFETCH(QString, sent);
    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("notifier"));
    QDBusConnection program = QDBusConnection::connectToBus(m_address, QStringLiteral("program"));
    Recorder recorder;
    recorder.capabilities = capabilities;
    // The object is exported before the name is claimed, so whoever finds the service on the bus
    // also finds its methods.
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    // The temporary DesktopSignals is destroyed at the end of this statement, yet the notification
    // must still arrive. The recorder lives in this thread, and its slots run while QTRY_COMPARE
    // below turns the event loop.
    Window::DesktopSignals(program).notify(QStringLiteral("青枫音乐|青枫电台 下载工具"), body);
    QTRY_COMPARE(recorder.notifications.size(), 1);
    QCOMPARE(recorder.notifications.constFirst(),
             (QStringList{QStringLiteral("qingfeng-downloader"),
                          QStringLiteral("青枫音乐|青枫电台 下载工具"), sent}));
    // nobodyListening() requires that this name has no owner.
    service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notifier"));
    QDBusConnection::disconnectFromBus(QStringLiteral("program"));
}

void TestDesktopSignals::nobodyListening()
{
    // No notification service on the bus, and no bus at all: nothing breaks,
    // nothing waits.
    QDBusConnection program = QDBusConnection::connectToBus(m_address, QStringLiteral("alone"));
    // Checks the precondition: a service left on the bus would make the calls below prove nothing
    // about an absent one.
    QVERIFY(
        !program.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
    Window::DesktopSignals(program).notify(QStringLiteral("a"), QStringLiteral("b"));
    Window::DesktopSignals(program).passProgress(1.0, 1);
    // No socket exists at this path, so connectToBus() returns a connection object that is not
    // connected, and the calls below go through that.
    const QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent"), QStringLiteral("none"));
    QVERIFY(!none.isConnected());
    Window::DesktopSignals(none).notify(QStringLiteral("a"), QStringLiteral("b"));
    Window::DesktopSignals(none).passOver();
    // The bus still answers this connection.
    QVERIFY(program.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
    QDBusConnection::disconnectFromBus(QStringLiteral("alone"));
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

QTEST_GUILESS_MAIN(TestDesktopSignals)
#include "tst_desktopsignals.moc"
