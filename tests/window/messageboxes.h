#pragma once

// Finding and answering the window's message boxes from a test.

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>

// The window's boxes are modeless, so that a close of the window reaches it.
inline QMessageBox *shownBox()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Hands every message box that shows while it lives to answer(), which must
// close it; the box is looked for every 20 ms.
class BoxWatcher : public QObject
{
public:
    explicit BoxWatcher(std::function<void(QMessageBox *)> answer) : m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (QMessageBox *box = shownBox())
                m_answer(box);
        });
        m_timer.start(20);
    }

private:
    std::function<void(QMessageBox *)> m_answer;
    QTimer m_timer;
};
