#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace Common {
class Shutdown;
}

namespace Window {

// Message boxes over the window that a close of the window ends. A modal box
// would make Qt drop the window manager's close of the window behind it, so the
// box is modeless (for the window manager too) and the window's controls are off
// while it shows; the shutdown a close requests then ends the wait as it ends
// every other one.
class WindowBox
{
public:
    WindowBox(QWidget *window, const Common::Shutdown &shutdown);

    // Returns once the user closed the box or the shutdown came.
    void show(QMessageBox::Icon icon, const QString &title, const QString &text) const;

private:
    QWidget *m_window;
    const Common::Shutdown &m_shutdown;
};

} // namespace Window
