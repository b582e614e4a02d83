#include "destroyedwindow.h"

#include <QApplication>
#include <QWidget>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define QINGFENG_HAVE_XCB 1
#endif

namespace Window {

DestroyedWindowClose::DestroyedWindowClose()
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

DestroyedWindowClose::~DestroyedWindowClose()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool DestroyedWindowClose::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
#ifdef QINGFENG_HAVE_XCB
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
        return false;
    const auto *destroyed = static_cast<const xcb_destroy_notify_event_t *>(message);
    // Qt makes a window anew now and then (the web view asks for another kind of
    // surface); by the time that old one's notice comes, no widget holds its id.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->internalWinId() == WId(destroyed->window) && window->isVisible())
            QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    }
#else
    Q_UNUSED(eventType)
    Q_UNUSED(message)
#endif
    return false;
}

} // namespace Window
