/*
 * Sends the state of a pass and notifications over one D-Bus connection without waiting for
 * replies. passProgress() and passOver() choose properties for launcherUpdate(), which broadcasts
 * them as a signal, while notify() makes a method call. Without a connected bus both routes return
 * early, so callers need no check.
 */
#include "desktopsignals.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

namespace Window {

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
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Order and types must match Notify's signature: the unsigned 0 replaces no earlier
    // notification, the empty list offers no actions, and -1 leaves the display time to the
    // notification service.
    call << QStringLiteral("qingfeng-downloader") << uint(0)
         << QStringLiteral("qingfeng-downloader") << summary << body << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("qingfeng-downloader")}}
         << int(-1);
    // Nobody waits for the answer: without a notification service it is an error nobody reads.
    call.setAutoStartService(false);
    m_bus.asyncCall(call);
}

} // namespace Window
