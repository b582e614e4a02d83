#pragma once

#include "common/linekeys.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTimer>

class QLabel;
class QListWidget;
class QWidget;

class QAbstractItemModel;

namespace Common {
class WindowPort;
}

namespace Window {

// The status line, the progress list and the album queue (a model's rows) as
// the workflows change them. A pass rewrites them far faster than anyone can read, and each change
// would lay the list out and recompose the whole window. So they are brought up
// to date at most once a repaint interval, the first change after a quiet spell
// at once: the status text and the queue take every change at once and only their
// repaint waits; the progress lines wait in full. The getters answer from the
// latest state at once.
class ProgressView
{
public:
    // At most four screen updates a second, as many as anyone reads: each one composes
    // the whole window, web view included, in software when there is no GPU.
    static constexpr int repaintIntervalMs = 250;

    // A failure while showing what was held is reported to window.
    ProgressView(Common::WindowPort &window, QLabel *status, QListWidget *lines,
                 QListWidget *albumIds, const QAbstractItemModel *albumQueue);
    ProgressView(const ProgressView &) = delete;
    ProgressView &operator=(const ProgressView &) = delete;

    void setStatus(const QString &text);

    // Lines are keyed as Common::WindowPort describes.
    int appendLine(const QString &text);
    void replaceLine(int key, const QString &text);
    void selectLastLine();
    void clearLines();
    int lineCount() const;

    // Puts everything held on screen now.
    void showNow();

private:
    void hold(QWidget *widget);
    void albumIdsAdded(int first, int last);
    void albumIdsRemoved(int first, int last);

    QLabel *m_status;
    QListWidget *m_lines;
    QListWidget *m_albumIds;
    const QAbstractItemModel *m_albumQueue;
    Common::LineKeys m_keys;
    // Progress lines not yet in the list, and new texts of lines that are.
    QStringList m_pendingLines;
    QHash<int, QString> m_pendingTexts;
    bool m_selectLastPending = false;
    // Album IDs taken off the queue's head but still in the list's first rows.
    int m_takenAlbumIds = 0;
    QTimer m_repaintTimer;
    QElapsedTimer m_sinceRepaint; // since the last showNow()
};

} // namespace Window
