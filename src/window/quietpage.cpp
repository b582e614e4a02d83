/*
 * Sorts a page's console lines into the program's own, emitted as a signal, and the rest, left to
 * Qt; script boxes are answered at once and show nothing.
 */
#include "quietpage.h"

QuietPage::QuietPage(QWebEngineProfile *profile, const QString &ownPrefix, QObject *parent)
    : QWebEnginePage(profile, parent), m_ownPrefix(ownPrefix)
{ }

void QuietPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                         const QString &message, int lineNumber,
                                         const QString &sourceID)
{
    // Every string starts with an empty prefix, so an empty one must switch this off. With prefix
    // "app:", the line "app:done" is emitted as "done".
    if (!m_ownPrefix.isEmpty() && message.startsWith(m_ownPrefix)) {
        emit ownMessage(message.mid(m_ownPrefix.size()));
        return;
    }
    QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceID);
}

void QuietPage::javaScriptAlert(const QUrl &, const QString &)
{ }

bool QuietPage::javaScriptConfirm(const QUrl &, const QString &)
{
    return false;
}

bool QuietPage::javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *)
{
    return false;
}
