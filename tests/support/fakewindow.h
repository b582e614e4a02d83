#pragma once

// Stand-ins for the window and the browser, over plain lists, so song routines
// and workflows run in tests without widgets. Every status text ever set is kept
// in statusHistory, in order. What a front end shows besides the port's texts
// (the album queue, the start button, the boxes) is kept here too, for a rig to
// fill from the session's signals.

#include "common/apperror.h"
#include "common/linekeys.h"
#include "common/ports.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>

class FakeWindow : public Common::WindowPort
{
public:
    QString status;
    QStringList statusHistory;
    QStringList lines; // progressList
    int selectedLine = -1;
    QStringList albumIds; // the album queue as shown
    QString albumBox;
    bool downloadEnabled = true;
    QList<bool> downloadEnabledHistory;
    QString user;
    QStringList informationBoxes;
    QList<QPair<int, QString>> errorBoxes;
    // Whether each error box came at a pass's end.
    QList<bool> errorEndedPass;
    // Called when a box would show; a test can use it to act "while the box is open".
    std::function<void()> onInformation;

    void setStatus(const QString &text) override
    {
        status = text;
        statusHistory << text;
    }
    int appendLine(const QString &text) override
    {
        lines << text;
        return m_keys.append();
    }
    void replaceLine(int key, const QString &text) override
    {
        const int row = m_keys.rowOf(key);
        if (row >= 0 && row < lines.size())
            lines[row] = text;
    }
    void selectLastLine() override { selectedLine = lines.size() - 1; }
    void clearLines() override
    {
        lines.clear();
        m_keys.clear();
        selectedLine = -1;
    }
    int lineCount() const override { return lines.size(); }

    // The start button as a front end sets it from the passes under way.
    void setDownloadEnabled(bool enabled)
    {
        if (enabled == downloadEnabled)
            return;
        downloadEnabled = enabled;
        downloadEnabledHistory << enabled;
    }
    QString userName() const override { return user; }
    void setUserName(const QString &name) override { user = name; }
    void showInformation(const QString &text)
    {
        informationBoxes << text;
        if (onInformation)
            onInformation();
    }
    void showError(const Common::AppError &error, bool passEnded) override
    {
        errorBoxes << qMakePair(error.number(), error.description());
        errorEndedPass << passEnded;
    }

private:
    Common::LineKeys m_keys;
};

// A browser whose pages are given by the test: navigate() records the address,
// readLinks() hands over at once what the test set (or fails when unreadable is set).
class FakeBrowser : public Common::BrowserPort
{
public:
    QStringList navigations;
    QList<Common::PageLink> currentLinks;
    bool unreadable = false;
    std::function<void(const QString &)> onNavigate;

    void navigate(const QString &address) override
    {
        navigations << address;
        if (onNavigate)
            onNavigate(address);
    }
    void readLinks(const QObject *, LinksRead read, LinksFailed failed) override
    {
        if (unreadable)
            failed(Common::AppError(Common::PageUnreadable, QStringLiteral("page cannot be read")));
        else
            read(currentLinks);
    }
};
