#include "desktopsignals.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace Window {

namespace {

QString bodyFor(const QString &body, const QStringList &capabilities)
{
    if (!capabilities.contains(QStringLiteral("body-markup")))
        return body;
    // A server that renders markup reads "&", "<" and ">" as markup.
    QString escaped = body;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

} // namespace

DesktopSignals::DesktopSignals(const QDBusConnection &bus) : m_bus(bus)
{ }

QString DesktopSignals::applicationUri()
{
    return QStringLiteral("application://qingfeng-downloader.desktop");
}

void DesktopSignals::launcherUpdate(const QVariantMap &properties) const
{
    if (!m_bus.isConnected())
        return;
    // A D-Bus path element allows only letters, digits and underscores, so the URI enters the path
    // as its hash.
    QDBusMessage message = QDBusMessage::createSignal(
        QStringLiteral("/com/canonical/unity/launcherentry/")
            + QString::number(qHash(applicationUri())),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    message << applicationUri() << properties;
    m_bus.send(message);
}

void DesktopSignals::passProgress(double progress, int count) const
{
    // Out-of-range progress is clamped: 1.2 is sent as 1.0.
    launcherUpdate({{QStringLiteral("progress"), qBound(0.0, progress, 1.0)},
                    {QStringLiteral("progress-visible"), true},
                    {QStringLiteral("count"), qint64(count)},
                    {QStringLiteral("count-visible"), true}});
}

void DesktopSignals::passOver() const
{
    launcherUpdate(
        {{QStringLiteral("progress-visible"), false}, {QStringLiteral("count-visible"), false}});
}

void DesktopSignals::notify(const QString &summary, const QString &body) const
{
    if (!m_bus.isConnected())
        return;
    const auto notificationCall = [](const QString &member) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), member);
        // Without a notification service it is an error nobody reads.
        call.setAutoStartService(false);
        return call;
    };
    // Whether the body is markup or plain text is the server's to say; the
    // answer comes later, and nobody waits for it.
    auto *watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(notificationCall(QStringLiteral("GetCapabilities"))));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [bus = m_bus, notificationCall, summary, body](QDBusPendingCallWatcher *w) {
                         w->deleteLater();
                         const QDBusPendingReply<QStringList> reply = *w;
                         if (reply.error().type() == QDBusError::ServiceUnknown)
                             return;
                         // Where the server cannot say, plain text, which every server shows.
                         const QStringList capabilities
                             = reply.isError() ? QStringList() : reply.value();
                         QDBusMessage call = notificationCall(QStringLiteral("Notify"));
                         call << QStringLiteral("qingfeng-downloader") << uint(0)
                              << QStringLiteral("qingfeng-downloader") << summary
                              << bodyFor(body, capabilities) << QStringList()
                              << QVariantMap{{QStringLiteral("desktop-entry"),
                                              QStringLiteral("qingfeng-downloader")}}
                              << int(-1);
                         bus.asyncCall(call);
                     });
}

} // namespace Window
