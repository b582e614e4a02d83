#include "windowbox.h"

#include "common/shutdown.h"
#include "localwait.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QList>
#include <QPushButton>
#include <QSpacerItem>
#include <QWidget>

namespace Window {

namespace {

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
        return true;
    default:
        return false;
    }
}

// Keeps the user's input from the window while a box is open. A disabled
// widget refuses input, but the browser view hands its clicks to the page
// whatever its state, so the events are stopped before any widget sees them.
class InputHold : public QObject
{
public:
    explicit InputHold(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    ~InputHold() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!isInput(event->type()) || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        // isAncestorOf stops at windows, so the box itself is not held.
        return widget == m_window || m_window->isAncestorOf(widget);
    }

private:
    QWidget *m_window;
};

// The box's least width for its caption to show whole in a title bar, with
// room for the window manager's buttons: the title bar's font is the manager's
// choice, commonly a bold one about the size of the program's.
int titleWidth(const QString &title)
{
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) * 5 / 4 + 140;
}

} // namespace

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
    const InputHold hold(m_window);
    QMessageBox box(icon, title, text, QMessageBox::Ok, m_window);
    box.setObjectName(QStringLiteral("windowBox"));
    // A message box makes itself application-modal, and Qt then drops every close
    // of the window behind it, the window manager's included.
    box.setWindowModality(Qt::NonModal);
    box.setDefaultButton(QMessageBox::Ok);
    // The box sizes itself to its layout, so a row that wide keeps the caption whole.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(
            new QSpacerItem(titleWidth(title), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
            grid->rowCount(), 0, 1, grid->columnCount());
    bool closed = false;
    QObject::connect(&box, &QDialog::finished, &box, [&closed] { closed = true; });
    // Gone before the window's close is done, or the box would count as a window
    // still open and the program would not end with the window.
    QObject::connect(&m_shutdown, &Common::Shutdown::requestedNow, &box, &QWidget::hide);
    LocalWait wait(&m_shutdown);
    wait.wakeOn(&box, &QDialog::finished);
    box.show();
    // The keyboard goes to the box, also where no window manager hands it over
    // or one holds back a new window's focus: Enter presses its button.
    box.raise();
    box.activateWindow();
    if (QPushButton *button = box.defaultButton())
        button->setFocus(Qt::ActiveWindowFocusReason);
    wait.until([&closed] { return closed; });
    box.hide();
    for (QWidget *child : std::as_const(disabled))
        child->setEnabled(true);
}

} // namespace Window
