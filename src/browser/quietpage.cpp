/*
 * Decides for each JavaScript box whether it may show, and sorts console lines by prefix. All
 * three box handlers pass through admitBox() first, which keeps the count that a new load resets.
 */
#include "quietpage.h"

namespace Browser {

namespace {

constexpr int boxesAllowed = 3;
constexpr int boxesSpellMs = 10000;

} // namespace

QuietPage::QuietPage(QWebEngineProfile *profile, const QString &ownPrefix, QObject *parent)
    : QWebEnginePage(profile, parent), m_ownPrefix(ownPrefix)
{
    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        m_recentBoxes.clear();
        m_dropped = 0;
    });
}

bool QuietPage::admitBox()
{
    // After one drop the refusal lasts until loadStarted, even once the deadlines have run out:
    // with boxes at 0, 1 and 2 s, a fourth at 3 s is dropped, and so is a fifth at 20 s. A fourth
    // at 10.5 s would have shown, the first having expired.
    if (m_dropped > 0) {
        ++m_dropped;
        return false;
    }
    // Each deadline runs out when its box no longer counts.
    m_recentBoxes.removeIf([](const QDeadlineTimer &t) { return t.hasExpired(); });
    if (m_recentBoxes.size() >= boxesAllowed) {
        ++m_dropped;
        return false;
    }
    m_recentBoxes.append(QDeadlineTimer(boxesSpellMs));
    return true;
}

void QuietPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                         const QString &message, int lineNumber,
                                         const QString &sourceID)
{
    // Every string starts with an empty prefix, so without the first test an empty one would
    // divert all console lines.
    if (!m_ownPrefix.isEmpty() && message.startsWith(m_ownPrefix)) {
        emit ownMessage(message.mid(m_ownPrefix.size()));
        return;
    }
    QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceID);
}

void QuietPage::javaScriptAlert(const QUrl &, const QString &msg)
{
    if (admitBox() && m_boxes)
        m_boxes->alert(msg);
}

bool QuietPage::javaScriptConfirm(const QUrl &, const QString &msg)
{
    return admitBox() && m_boxes && m_boxes->confirm(msg);
}

bool QuietPage::javaScriptPrompt(const QUrl &, const QString &msg, const QString &defaultValue,
                                 QString *result)
{
    return admitBox() && m_boxes && m_boxes->prompt(msg, defaultValue, result);
}

} // namespace Browser
