/*
 * Turns whatever a handler throws into an AppError shown through the window port, and into a false
 * result for the caller.
 */
#include "common/handlerguard.h"

#include "common/apperror.h"
#include "common/ports.h"

#include <QDebug>

namespace Common {

namespace {

void report(WindowPort &window, const AppError &error) noexcept
{
    try {
        window.showError(error, false);
    } catch (...) {
        // The box itself failed; there is nobody left to tell but the terminal.
        qWarning("Error %d: %s", error.number(), error.what());
    }
}

} // namespace

bool runGuarded(WindowPort &window, const std::function<void()> &handler) noexcept
{
    try {
        handler();
        return true;
    } catch (const AppError &error) {
        // This catch must stand before the one for std::exception, AppError's base, which would
        // otherwise take the error and replace its number with UnexpectedError.
        report(window, error);
    } catch (const std::exception &error) {
        report(window, AppError(UnexpectedError, QString::fromLocal8Bit(error.what())));
    } catch (...) {
        report(window, AppError(UnexpectedError, QStringLiteral("未知错误")));
    }
    return false;
}

} // namespace Common
