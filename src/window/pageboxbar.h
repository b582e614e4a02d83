#pragma once

#include "browser/quietpage.h"

#include <QFrame>

class QLabel;
class QLineEdit;
class QPushButton;

namespace Common {
class Shutdown;
}

namespace Window {

// A page's alert, confirm and prompt as a bar over the top of the browser, so
// the window goes on working while one shows and its close still ends the
// program. A question waits for the user's answer through the event loop, for
// a minute at most (setAnswerTimeout), and counts as cancelled without one.
class PageBoxBar : public QFrame, public Browser::PageBoxes
{
    Q_OBJECT
public:
    // Shown over the top of view, inside view's parent.
    PageBoxBar(QWidget *view, const Common::Shutdown &shutdown);

    void setAnswerTimeout(int ms) { m_answerTimeoutMs = ms; }

    void alert(const QString &text) override;
    bool confirm(const QString &text) override;
    bool prompt(const QString &text, const QString &defaultValue, QString *result) override;

    QLabel *text() const { return m_text; }
    QLineEdit *value() const { return m_value; }
    QPushButton *okButton() const { return m_ok; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    // A box came and shows now.
    void boxShown();
    void answered(QPrivateSignal);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Answer { None, Ok, Cancel };
    void showBar(const QString &text, bool question, bool withValue);
    Answer waitForAnswer();
    void place();

    QWidget *m_view;
    const Common::Shutdown &m_shutdown;
    QLabel *m_text;
    QLineEdit *m_value;
    QPushButton *m_ok;
    QPushButton *m_cancel;
    Answer m_answer = Answer::None;
    int m_answerTimeoutMs = 60000;
};

} // namespace Window
