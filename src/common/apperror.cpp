/*
 * Keeps an error's description also as UTF-8, which what() returns.
 */
#include "common/apperror.h"

namespace Common {

AppError::AppError(int number, QString description)
    : m_number(number), m_description(std::move(description)), m_utf8(m_description.toUtf8())
{ }

} // namespace Common
