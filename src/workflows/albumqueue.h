#pragma once

#include <QAbstractListModel>
#include <QStringList>

namespace Workflows {

// The liked albums waiting for the liked pass, in order; the first one is the
// album the pass is at. A model, so the window shows it as it changes.
class AlbumQueue : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    void append(const QString &albumId);
    // Empty when the queue is.
    QString first() const { return m_ids.value(0); }
    // Empty past the end.
    QString at(int row) const { return m_ids.value(row); }
    void removeFirst();
    int count() const { return int(m_ids.size()); }
    void clear();

private:
    QStringList m_ids;
};

} // namespace Workflows
