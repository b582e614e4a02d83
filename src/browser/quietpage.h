#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QWebEnginePage>

namespace Browser {

// How a page's JavaScript boxes are shown, without holding the window: an
// alert returns at once; a question returns the user's answer, or cancel when
// none came in time or the window closes.
class PageBoxes
{
public:
    virtual ~PageBoxes() = default;
    virtual void alert(const QString &text) = 0;
    virtual bool confirm(const QString &text) = 0;
    // True with *result set when the user answered OK.
    virtual bool prompt(const QString &text, const QString &defaultValue, QString *result) = 0;
};

// A page that cannot hold the window with JavaScript boxes. A modal box per call
// would let a page's loop of them lock the window, even against closing it, so
// they go to PageBoxes; without any, alert() shows nothing and confirm() and
// prompt() answer as if cancelled. As browsers offer, a document that asks for
// more than three boxes in ten seconds gets no more of them: the rest are dropped
// (answered as cancelled) until the next document loads.
// Console lines that start with ownPrefix are the program's own scripts
// speaking: they go to ownMessage, without the prefix, and are never logged.
class QuietPage : public QWebEnginePage
{
    Q_OBJECT
public:
    QuietPage(QWebEngineProfile *profile, const QString &ownPrefix, QObject *parent = nullptr);

    // Not owned; may be null.
    void setBoxes(PageBoxes *boxes) { m_boxes = boxes; }
    // The boxes asked for and dropped in the current document.
    int droppedBoxes() const { return m_dropped; }

signals:
    void ownMessage(const QString &message);

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int lineNumber, const QString &sourceID) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
                          const QString &defaultValue, QString *result) override;

private:
    // Whether a box may show now; counts it when not.
    bool admitBox();

    const QString m_ownPrefix;
    PageBoxes *m_boxes = nullptr;
    // When the current document's latest boxes came.
    QList<QDeadlineTimer> m_recentBoxes;
    int m_dropped = 0;
};

} // namespace Browser
