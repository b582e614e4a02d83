#pragma once

#include <QDBusConnection>
#include <QString>

namespace Window {

// What the desktop shows of a pass outside the window, over D-Bus: the task
// bar entry's progress and count (the com.canonical.Unity.LauncherEntry signal
// that KDE Plasma's and GNOME's docks read) and a notification when a pass
// ended (org.freedesktop.Notifications). Where nothing listens, or there is no
// session bus, nothing happens.
class DesktopSignals
{
public:
    explicit DesktopSignals(const QDBusConnection &bus);

    // The entry of the program's desktop file.
    static QString applicationUri();

    // progress from 0 to 1 and count shown on the entry while a pass runs.
    void passProgress(double progress, int count) const;
    // The entry back to its plain look.
    void passOver() const;
    // The body goes as plain text, escaped for a server whose capabilities say
    // it renders markup ("body-markup").
    void notify(const QString &summary, const QString &body) const;

private:
    void launcherUpdate(const QVariantMap &properties) const;

    QDBusConnection m_bus;
};

} // namespace Window
