#pragma once

#include <QAbstractNativeEventFilter>

namespace Window {

// A window of ours that another program destroyed (xdotool windowclose, a
// crashed window manager's clean-up) leaves Qt with a widget that has no window
// on screen and never hears of it, so the program would run on with nothing to
// close. While this lives, such a window is closed as a user's close does it.
class DestroyedWindowClose : public QAbstractNativeEventFilter
{
public:
    DestroyedWindowClose();
    ~DestroyedWindowClose() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
};

} // namespace Window
