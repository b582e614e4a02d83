#pragma once

// What a test reads off the window's widgets.

#include <QListWidget>
#include <QStringList>

// The texts of a list's items, top to bottom.
inline QStringList listItems(const QListWidget *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}
