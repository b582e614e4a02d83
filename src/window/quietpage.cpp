#include "quietpage.h"

QuietPage::QuietPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent)
{ }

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
