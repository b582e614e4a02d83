#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

class QObject;

namespace Common {

class AppError;

// Where the workflows write what the user reads: a status line and a list of
// progress lines. The window implements it over its controls, the command line
// over its output, tests over plain lists. Every operation on an empty list is
// harmless.
class WindowPort
{
public:
    virtual ~WindowPort() = default;

    virtual void setStatus(const QString &text) = 0;

    // appendLine() returns a key for the new line, so a song can later rewrite
    // its own line even after others were appended; replaceLine() does nothing
    // when that line is gone (the list was cleared).
    virtual int appendLine(const QString &text) = 0;
    virtual void replaceLine(int key, const QString &text) = 0;
    // Brings the last line into view, where there is a view.
    virtual void selectLastLine() { }
    virtual void clearLines() = 0;
    virtual int lineCount() const = 0;

    // A song's running percentage, as the status line's new text (key < 0) or
    // as line key's: a front end may show these less often than other texts.
    virtual void showPercent(int key, const QString &text, int /*percent*/)
    {
        if (key < 0)
            setStatus(text);
        else
            replaceLine(key, text);
    }

    // The signed-in user's name, at the head of the liked pass's texts.
    virtual QString userName() const = 0;
    virtual void setUserName(const QString &name) = 0;

    // An error that ended a pass (passEnded) or a handler (a page that cannot
    // be read, a folder at start-up): its number and description.
    virtual void showError(const AppError &error, bool passEnded) = 0;
};

// One link of the browser's current top-level document.
struct PageLink
{
    QString id; // id attribute, empty if none
    QString innerText; // text as rendered
    QString href; // absolute address
    QString className; // class attribute as written, empty if none
};

// The one form in which page addresses are compared: the browser reports a
// page's address decoded, while links carry it encoded.
inline QString pageKey(const QUrl &address)
{
    return address.toString(QUrl::FullyEncoded);
}

// What the liked-album harvest needs of the embedded browser.
class BrowserPort
{
public:
    using LinksRead = std::function<void(const QList<PageLink> &links)>;
    using LinksFailed = std::function<void(const AppError &error)>;

    virtual ~BrowserPort() = default;
    // Starts loading and returns at once.
    virtual void navigate(const QString &address) = 0;
    // Hands the links of the current top-level document, in document order, to
    // read, or an AppError(PageUnreadable) to failed when the document cannot be
    // read; exactly one of them is called once, at once or later from the event
    // loop, and neither once receiver is gone.
    virtual void readLinks(const QObject *receiver, LinksRead read, LinksFailed failed) = 0;
};

} // namespace Common
