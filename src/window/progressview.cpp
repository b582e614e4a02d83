/*
 * Collects rapid changes to the status line, the progress list and the album list and paints them
 * together. Each change goes through hold, which switches off the widget's updates and makes sure
 * the one-shot timer runs; showNow then applies what is pending and switches updates on again.
 * Progress lines wait in m_pendingLines and m_pendingTexts, while removals at the head of the
 * queue are only counted in m_takenAlbumIds. Until the next showNow, the album list may therefore
 * have more rows than the queue.
 */
#include "progressview.h"

#include "common/handlerguard.h"
#include "common/visibletext.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QListWidget>

#include <algorithm>

namespace Window {

ProgressView::ProgressView(Common::WindowPort &window, QLabel *status, QListWidget *lines,
                           QListWidget *albumIds, const QAbstractItemModel *albumQueue)
    : m_status(status), m_lines(lines), m_albumIds(albumIds), m_albumQueue(albumQueue)
{
    // ProgressView is no QObject, so its timer member serves as the context that ends these
    // connections when the view is destroyed.
    QObject::connect(
        albumQueue, &QAbstractItemModel::rowsInserted, &m_repaintTimer,
        [this](const QModelIndex &, int first, int last) { albumIdsAdded(first, last); });
    QObject::connect(
        albumQueue, &QAbstractItemModel::rowsRemoved, &m_repaintTimer,
        [this](const QModelIndex &, int first, int last) { albumIdsRemoved(first, last); });
    // Titles are data, not markup.
    m_status->setTextFormat(Qt::PlainText);
    m_repaintTimer.setSingleShot(true);
    QObject::connect(&m_repaintTimer, &QTimer::timeout, &m_repaintTimer,
                     [this, &window] { Common::runGuarded(window, [this] { showNow(); }); });
}

// A running timer is not restarted, so a steady stream of changes cannot put the repaint off. With
// the last repaint 100 ms ago the timer gets 150 ms; after 400 ms it gets 0, which still lets the
// current handler finish first.
void ProgressView::hold(QWidget *widget)
{
    if (widget->updatesEnabled())
        widget->setUpdatesEnabled(false);
    // The first change after a quiet spell shows at once; later ones wait their turn.
    if (!m_repaintTimer.isActive()) {
        const qint64 waited
            = m_sinceRepaint.isValid() ? m_sinceRepaint.elapsed() : repaintIntervalMs;
        m_repaintTimer.start(int(std::max<qint64>(repaintIntervalMs - waited, 0)));
    }
}

void ProgressView::showNow()
{
    m_repaintTimer.stop();
    m_sinceRepaint.start();
    for (auto it = m_pendingTexts.cbegin(); it != m_pendingTexts.cend(); ++it)
        m_lines->item(it.key())->setText(it.value());
    m_pendingTexts.clear();
    if (!m_pendingLines.isEmpty()) {
        m_lines->addItems(m_pendingLines);
        m_pendingLines.clear();
    }
    // Resolved only after the pending lines are in the list, so the selection lands on the newest
    // line, even one appended after selectLastLine was called.
    if (m_selectLastPending) {
        m_selectLastPending = false;
        const int last = m_lines->count() - 1;
        if (last >= 0) {
            m_lines->setCurrentRow(last);
            m_lines->scrollToItem(m_lines->item(last));
        }
    }
    if (m_takenAlbumIds > 0) {
        m_albumIds->model()->removeRows(0, m_takenAlbumIds);
        m_takenAlbumIds = 0;
    }
    // Enabling updates repaints what changed meanwhile, with the latest texts.
    for (QWidget *widget : {static_cast<QWidget *>(m_status), static_cast<QWidget *>(m_lines),
                            static_cast<QWidget *>(m_albumIds)}) {
        if (!widget->updatesEnabled())
            widget->setUpdatesEnabled(true);
    }
}

void ProgressView::setStatus(const QString &text)
{
    hold(m_status);
    m_status->setText(Common::visibleText(text));
}

int ProgressView::appendLine(const QString &text)
{
    hold(m_lines);
    m_pendingLines.append(Common::visibleText(text));
    return m_keys.append();
}

void ProgressView::replaceLine(int key, const QString &text)
{
    // A negative row means the key has no line now, and the change is dropped.
    const int row = m_keys.rowOf(key);
    if (row < 0)
        return;
    hold(m_lines);
    const int shown = m_lines->count();
    // Rows count the list first and the pending lines after it: with 10 shown and 3 pending, row
    // 11 is m_pendingLines[1]. For a shown row, a later text replaces the one still waiting.
    if (row < shown)
        m_pendingTexts.insert(row, Common::visibleText(text));
    else
        m_pendingLines[row - shown] = Common::visibleText(text);
}

void ProgressView::selectLastLine()
{
    if (lineCount() == 0)
        return;
    hold(m_lines);
    m_selectLastPending = true;
}

void ProgressView::clearLines()
{
    hold(m_lines);
    m_keys.clear();
    m_pendingLines.clear();
    // These texts belong to rows that are about to vanish; kept, they would make showNow ask the
    // list for items it no longer has.
    m_pendingTexts.clear();
    m_selectLastPending = false;
    m_lines->clear();
}

int ProgressView::lineCount() const
{
    return m_lines->count() + int(m_pendingLines.size());
}

void ProgressView::albumIdsAdded(int first, int last)
{
    hold(m_albumIds);
    // Queue rows are shifted by the taken IDs still at the top of the list: with 3 taken, queue
    // row 2 goes to list row 5.
    for (int row = first; row <= last; ++row)
        m_albumIds->insertItem(m_takenAlbumIds + row,
                               Common::visibleText(m_albumQueue->index(row, 0).data().toString()));
}

void ProgressView::albumIdsRemoved(int first, int last)
{
    hold(m_albumIds);
    // The head goes one album at a time: taken off in one go at the next repaint.
    if (first == 0) {
        m_takenAlbumIds += last - first + 1;
        return;
    }
    // Removals further down are done at once, with the same shift: with 2 taken, queue rows 1 to 3
    // are list rows 3 to 5.
    m_albumIds->model()->removeRows(m_takenAlbumIds + first, last - first + 1);
}

} // namespace Window
