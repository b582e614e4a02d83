#include "windowbox.h"

#include "common/localwait.h"
#include "common/shutdown.h"

#include <QList>
#include <QWidget>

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
    bool closed = false;
    QObject::connect(&box, &QDialog::finished, &box, [&closed] { closed = true; });
    Common::LocalWait wait(&m_shutdown);
    wait.wakeOn(&box, &QDialog::finished);
    box.show();
    wait.until([&closed] { return closed; });
    box.hide();
    for (QWidget *child : std::as_const(disabled))
        child->setEnabled(true);
}
