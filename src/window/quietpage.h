#pragma once

#include <QWebEnginePage>

// A page that cannot hold the window with JavaScript boxes: alert() shows
// nothing, confirm() and prompt() answer as if cancelled. A modal box per call
// would let a page's loop of them lock the window, even against closing it.
class QuietPage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit QuietPage(QWebEngineProfile *profile, QObject *parent = nullptr);

protected:
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
                          const QString &defaultValue, QString *result) override;
};
