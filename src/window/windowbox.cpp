#include "windowbox.h"

#include "common/shutdown.h"
#include "localwait.h"

#include <QList>
#include <QWidget>

namespace Window {

WindowBox::WindowBox(QWidget *window, const Common::Shutdown &shutdown)
    : m_window(window), m_shutdown(shutdown)
{ }

void WindowBox::show(QMessageBox::Icon icon, const QString &title, const QString &text) const
{
    QList<QWidget *> disabled;
    const QList<QWidget *> children = m_window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        if (!child->isWindow() && child->isEnabled()) {
            child->setEnabled(false);
            disabled.append(child);
        }
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, m_window);
    // A message box makes itself application-modal, and Qt then drops every close
    // of the window behind it, the window manager's included.
    box.setWindowModality(Qt::NonModal);
    bool closed = false;
    QObject::connect(&box, &QDialog::finished, &box, [&closed] { closed = true; });
    // Gone before the window's close is done, or the box would count as a window
    // still open and the program would not end with the window.
    QObject::connect(&m_shutdown, &Common::Shutdown::requestedNow, &box, &QWidget::hide);
    LocalWait wait(&m_shutdown);
    wait.wakeOn(&box, &QDialog::finished);
    box.show();
    wait.until([&closed] { return closed; });
    box.hide();
    for (QWidget *child : std::as_const(disabled))
        child->setEnabled(true);
}

} // namespace Window
