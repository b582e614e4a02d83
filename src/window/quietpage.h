#pragma once

#include <QWebEnginePage>

// A page that cannot hold the window with JavaScript boxes: alert() shows
// nothing, confirm() and prompt() answer as if cancelled. A modal box per call
// would let a page's loop of them lock the window, even against closing it.
// Console lines that start with ownPrefix are the program's own scripts
// speaking: they go to ownMessage, without the prefix, and are never logged.
class QuietPage : public QWebEnginePage
{
    Q_OBJECT
public:
    QuietPage(QWebEngineProfile *profile, const QString &ownPrefix, QObject *parent = nullptr);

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
    const QString m_ownPrefix;
};
