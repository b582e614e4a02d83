/*
 * Keeps album IDs in order as a flat Qt list model, with its changes announced through the begin
 * and end calls that views rely on.
 */
#include "workflows/albumqueue.h"

namespace Workflows {

int AlbumQueue::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant AlbumQueue::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_ids.size()
        || (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    return m_ids.at(index.row());
}

void AlbumQueue::append(const QString &albumId)
{
    // The new row's number is the old size: after three IDs it is 3.
    const int row = int(m_ids.size());
    beginInsertRows(QModelIndex(), row, row);
    m_ids.append(albumId);
    endInsertRows();
}

void AlbumQueue::removeFirst()
{
    if (m_ids.isEmpty())
        return;
    beginRemoveRows(QModelIndex(), 0, 0);
    m_ids.removeFirst();
    endRemoveRows();
}

void AlbumQueue::clear()
{
    // An empty list would give -1 as the last row to remove.
    if (m_ids.isEmpty())
        return;
    beginRemoveRows(QModelIndex(), 0, int(m_ids.size()) - 1);
    m_ids.clear();
    endRemoveRows();
}

} // namespace Workflows
