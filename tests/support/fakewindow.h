#pragma once

// Stand-ins for the window and the browser, over plain lists, so song routines
// and workflows run in tests without widgets. Every status text ever set is kept
// in statusHistory, in order.

#include "common/apperror.h"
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
    QStringList lines; // lstSongs
    QList<int> lineKeys; // key of each line in lines
    int selectedLine = -1;
    QStringList albumIds; // lstID
    QString albumBox;
    bool downloadEnabled = true;
    QList<bool> downloadEnabledHistory;
    QString windowCaption = QStringLiteral("青枫音乐|青枫电台 下载工具");
    QString user;
    QStringList informationBoxes;
    QList<QPair<int, QString>> errorBoxes;
    // Called when a modal box would show; a test can use it to act "while the box is open".
    std::function<void()> onInformation;

    void setStatus(const QString &text) override
    {
        status = text;
        statusHistory << text;
    }
    int appendLine(const QString &text) override
    {
        lines << text;
        lineKeys << ++m_nextKey;
        return m_nextKey;
    }
    void replaceLine(int key, const QString &text) override
    {
        const int row = lineKeys.indexOf(key);
        if (row >= 0)
            lines[row] = text;
    }
    void selectLastLine() override { selectedLine = lines.size() - 1; }
    void clearLines() override
    {
        lines.clear();
        lineKeys.clear();
        selectedLine = -1;
    }
    int lineCount() const override { return lines.size(); }

    void appendAlbumId(const QString &id) override { albumIds << id; }
    QString firstAlbumId() const override { return albumIds.value(0); }
    void removeFirstAlbumId() override
    {
        if (!albumIds.isEmpty())
            albumIds.removeFirst();
    }
    int albumIdCount() const override { return albumIds.size(); }

    QString albumBoxText() const override { return albumBox; }
    void setDownloadEnabled(bool enabled) override
    {
        downloadEnabled = enabled;
        downloadEnabledHistory << enabled;
    }
    QString caption() const override { return windowCaption; }
    QString userName() const override { return user; }
    void setUserName(const QString &name) override { user = name; }
    void showInformation(const QString &text) override
    {
        informationBoxes << text;
        if (onInformation)
            onInformation();
    }
    void showError(const Common::AppError &error) override
    {
        errorBoxes << qMakePair(error.number(), error.description());
    }

private:
    int m_nextKey = 0;
};

// A browser whose pages are given by the test: navigate() records the address,
// links() returns what the test set (or throws when unreadable is set).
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
    QList<Common::PageLink> links() override
    {
        if (unreadable)
            throw Common::AppError(Common::PageUnreadable, QStringLiteral("page cannot be read"));
        return currentLinks;
    }
};
