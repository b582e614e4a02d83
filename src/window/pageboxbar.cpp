/*
 * Shows a page's alert, confirm and prompt in one bar that is reused for each box and laid over
 * the top of the view. showBar fills and places it and clears the last answer; the two buttons
 * store a new one in m_answer and emit answered. An alert returns straight after showBar, while a
 * question stays in waitForAnswer, which wakes on that signal and reads m_answer.
 */
#include "pageboxbar.h"

#include "common/shutdown.h"
#include "localwait.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace Window {

PageBoxBar::PageBoxBar(QWidget *view, const Common::Shutdown &shutdown)
    : QFrame(view->parentWidget()),
      m_view(view),
      m_shutdown(shutdown),
      m_text(new QLabel(this)),
      m_value(new QLineEdit(this)),
      m_ok(new QPushButton(QStringLiteral("确定"), this)),
      m_cancel(new QPushButton(QStringLiteral("取消"), this))
{
    setObjectName(QStringLiteral("pageBoxBar"));
    setAccessibleName(QStringLiteral("网页消息"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // Style sheets write a namespaced class with "--" for "::".
    setStyleSheet(QStringLiteral("Window--PageBoxBar { background-color: rgb(255, 248, 220);"
                                 " border: 1px solid rgb(192, 64, 0); }"));
    m_value->setAccessibleName(QStringLiteral("回答"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_value, 1);
    layout->addWidget(m_ok);
    layout->addWidget(m_cancel);
    connect(m_ok, &QPushButton::clicked, this, [this] {
        m_answer = Answer::Ok;
        // A hidden Cancel button means an alert, for which nobody waits, so OK must take the bar
        // away itself. For a question waitForAnswer hides it.
        if (m_cancel->isHidden())
            hide();
        emit answered(QPrivateSignal());
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_answer = Answer::Cancel;
        emit answered(QPrivateSignal());
    });
    connect(m_value, &QLineEdit::returnPressed, m_ok, &QPushButton::click);
    // The bar is in no layout of the view's parent, so it learns of the view's moves and resizes
    // by watching its events.
    m_view->installEventFilter(this);
    hide();
}

bool PageBoxBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && (event->type() == QEvent::Resize || event->type() == QEvent::Move)
        && isVisible())
        place();
    // The event is only observed; returning true would keep it from the view.
    return false;
}

void PageBoxBar::place()
{
    const QRect view = m_view->geometry();
    // At least 32 pixels high but never higher than the view: a hint of 20 gives 32, and in a view
    // 25 high it gives 25.
    setGeometry(view.left(), view.top(), view.width(),
                qMin(view.height(), qMax(sizeHint().height(), 32)));
    raise();
}

void PageBoxBar::showBar(const QString &text, bool question, bool withValue)
{
    m_text->setText(text);
    m_value->setVisible(withValue);
    m_cancel->setVisible(question);
    // Without this reset, the OK of an earlier box would answer the next question at once.
    m_answer = Answer::None;
    show();
    // The event filter skips a hidden bar, so the view may have moved since the last showing.
    place();
    emit boxShown();
}

PageBoxBar::Answer PageBoxBar::waitForAnswer()
{
    LocalWait wait(&m_shutdown);
    wait.wakeOn(this, &PageBoxBar::answered);
    wait.until([this] { return m_answer != Answer::None; }, m_answerTimeoutMs);
    hide();
    // Still None when the wait ended without a click; callers compare with Ok, so that counts as a
    // refusal.
    return m_answer;
}

void PageBoxBar::alert(const QString &text)
{
    // The page goes on at once; the bar stays until the user dismisses it or
    // the next box takes its place.
    showBar(text, false, false);
}

bool PageBoxBar::confirm(const QString &text)
{
    showBar(text, true, false);
    return waitForAnswer() == Answer::Ok;
}

bool PageBoxBar::prompt(const QString &text, const QString &defaultValue, QString *result)
{
    showBar(text, true, true);
    // Set before the wait starts, so the user finds the default in place; *result is written only
    // after OK.
    m_value->setText(defaultValue);
    if (waitForAnswer() != Answer::Ok)
        return false;
    if (result)
        *result = m_value->text();
    return true;
}

} // namespace Window
