#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace Common {

class AppError;

// What the workflows and song routines need of the main window. MainForm
// implements it over its controls; tests implement it over plain lists.
// Every operation on an empty list is harmless.
class WindowPort
{
public:
    virtual ~WindowPort() = default;

    // Status line (lblStatus).
    virtual void setStatus(const QString &text) = 0;

    // Progress list (lstSongs). appendLine() returns a key for the new line, so a
    // routine can later rewrite its own line even after others were appended;
    // replaceLine() does nothing when that line is gone (the list was cleared).
    virtual int appendLine(const QString &text) = 0;
    virtual void replaceLine(int key, const QString &text) = 0;
    virtual void selectLastLine() = 0;
    virtual void clearLines() = 0;
    virtual int lineCount() const = 0;

    // Album queue (lstID). firstAlbumId() is empty when the queue is empty.
    virtual void appendAlbumId(const QString &id) = 0;
    virtual QString firstAlbumId() const = 0;
    virtual void removeFirstAlbumId() = 0;
    virtual int albumIdCount() const = 0;

    // Album box (txtAlbumID) and start button (cmdDown).
    virtual QString albumBoxText() const = 0;
    virtual void setDownloadEnabled(bool enabled) = 0;

    virtual QString caption() const = 0;
    virtual QString userName() const = 0;
    virtual void setUserName(const QString &name) = 0;

    // The liked queue's drain begins and ends (however it ends); drains do not
    // nest. The window offers a stop while one runs.
    virtual void likedPassBegan() { }
    virtual void likedPassEnded() { }

    // Modal boxes; they return when the user closes them.
    virtual void showInformation(const QString &text) = 0; // titled with the caption
    virtual void showError(const AppError &error) = 0; // number and description

    // What a front end without a window counts and shows besides the texts
    // above; the window has no use for them.
    // count more songs of this pass are about to be transferred.
    virtual void songsQueued(int /*count*/) { }
    // count more bytes of the pass's songs arrived (songs may run side by side).
    virtual void bytesArrived(qint64 /*count*/) { }
    // A song's transfer ended: the file it is saved as, and whether that file
    // is now the song (saved or already up to date).
    virtual void songEnded(const QString & /*path*/, bool /*saved*/) { }
    // The song about to be reported ended failed for lack of room on its disk.
    virtual void songLackedRoom() { }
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
    virtual ~BrowserPort() = default;
    // Starts loading and returns at once.
    virtual void navigate(const QString &address) = 0;
    // Links of the current top-level document in document order; throws
    // AppError(PageUnreadable) when the document cannot be read.
    virtual QList<PageLink> links() = 0;
};

} // namespace Common
