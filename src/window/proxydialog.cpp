/*
 * Holds the two proxy dialogs: one to choose how to reach the network, one to ask for a user name
 * and password. ProxyDialog fills its controls from the choice it is given, checks a typed address
 * in accept, and hands the result back through choice(). Nothing is applied or stored here; that
 * is left to the caller.
 */
#include "proxydialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

namespace Window {

// The three radio buttons share the dialog as parent, which makes them exclusive without a button
// group. The refusal label stays hidden until accept has a reason to show.
ProxyDialog::ProxyDialog(const Service::ProxyChoice &choice, QWidget *parent)
    : QDialog(parent),
      m_none(new QRadioButton(QStringLiteral("不使用代理"), this)),
      m_system(new QRadioButton(QStringLiteral("使用系统的代理设置 (http_proxy, https_proxy, "
                                               "all_proxy, no_proxy)"),
                                this)),
      m_given(new QRadioButton(QStringLiteral("使用此代理:"), this)),
      m_address(new QLineEdit(this)),
      m_direct(new QLineEdit(this)),
      m_refusal(new QLabel(this))
{
    m_none->setObjectName(QStringLiteral("proxyNone"));
    m_system->setObjectName(QStringLiteral("proxyFromSystem"));
    m_given->setObjectName(QStringLiteral("proxyGiven"));
    m_refusal->setObjectName(QStringLiteral("proxyRefusal"));
    m_refusal->hide();
    setWindowTitle(QStringLiteral("代理"));
    m_address->setObjectName(QStringLiteral("proxyAddress"));
    m_direct->setObjectName(QStringLiteral("proxyDirectHosts"));
    m_address->setPlaceholderText(QStringLiteral("http://127.0.0.1:3128, socks5h://host:1080"));
    m_direct->setPlaceholderText(QStringLiteral("localhost, .example.com, 10.0.0.1"));
    m_address->setAccessibleName(QStringLiteral("代理地址"));
    m_direct->setAccessibleName(QStringLiteral("不经代理的主机"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("地址:"), m_address);
    form->addRow(QStringLiteral("不经代理的主机:"), m_direct);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK leads to this class's accept, which may refuse and keep the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &ProxyDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProxyDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_none);
    layout->addWidget(m_system);
    layout->addWidget(m_given);
    layout->addLayout(form);
    layout->addWidget(m_refusal);
    layout->addWidget(new QLabel(QStringLiteral("密码不会保存; 代理要求时会询问一次。"
                                                "新的设置在下次启动时生效。"),
                                 this));
    layout->addWidget(buttons);

    switch (choice.mode) {
    case Service::ProxyChoice::Mode::None:
        m_none->setChecked(true);
        break;
    case Service::ProxyChoice::Mode::FromEnvironment:
        m_system->setChecked(true);
        break;
    case Service::ProxyChoice::Mode::Given:
        m_given->setChecked(true);
        break;
    }
    // Both texts are filled in whatever the mode, so that switching to the third button shows what
    // the choice already held.
    m_address->setText(choice.proxy);
    m_direct->setText(choice.noProxy);
    const auto enable = [this] {
        m_address->setEnabled(m_given->isChecked());
        m_direct->setEnabled(m_given->isChecked());
    };
    // Watching this one button is enough, since picking another one unchecks it.
    connect(m_given, &QRadioButton::toggled, this, enable);
    // The connection was made after the buttons were set, so the fields' first state has to be
    // worked out by hand.
    enable();
}

// With the system's button picked, neither branch runs and the result is a default ProxyChoice, so
// that button relies on the default mode. The address and direct hosts are carried over only for a
// given proxy; text left in the disabled fields is not returned.
Service::ProxyChoice ProxyDialog::choice() const
{
    Service::ProxyChoice choice;
    if (m_none->isChecked()) {
        choice.mode = Service::ProxyChoice::Mode::None;
    } else if (m_given->isChecked()) {
        choice.mode = Service::ProxyChoice::Mode::Given;
        choice.proxy = m_address->text().trimmed();
        choice.noProxy = m_direct->text().trimmed();
    }
    return choice;
}

// Only a given proxy is checked. The parsed proxy itself is thrown away: parseProxy is called for
// the reason it leaves in why, and an empty reason lets the dialog close.
void ProxyDialog::accept()
{
    if (m_given->isChecked()) {
        QNetworkProxy proxy;
        QString why;
        // Blank input, spaces included, gets its own message and does not reach parseProxy.
        if (m_address->text().trimmed().isEmpty())
            why = QStringLiteral("代理地址无效: 没有地址");
        else
            Service::parseProxy(m_address->text(), &proxy, &why);
        if (!why.isEmpty()) {
            m_refusal->setText(why);
            m_refusal->show();
            m_address->setFocus();
            // Returning without the base class's accept keeps the dialog open, with the reason
            // shown and the cursor in the address field.
            return;
        }
    }
    QDialog::accept();
}

// Blocks in the dialog's own event loop until the user decides. Both pointers must be valid: *user
// is read at the start to prefill its box, and *user and *password are written only on OK, so
// declining leaves them as they were. The texts are copied out before the dialog, which owns the
// boxes, goes out of scope.
bool askProxyPassword(QWidget *parent, const QString &proxy, QString *user, QString *password)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("代理"));
    auto *userBox = new QLineEdit(*user, &dialog);
    auto *passwordBox = new QLineEdit(&dialog);
    passwordBox->setEchoMode(QLineEdit::Password);
    userBox->setObjectName(QStringLiteral("proxyUser"));
    passwordBox->setObjectName(QStringLiteral("proxyPassword"));
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("用户名:"), userBox);
    form->addRow(QStringLiteral("密码:"), passwordBox);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(
        QStringLiteral("代理服务器 ") + proxy + QStringLiteral(" 需要用户名和密码:"), &dialog));
    layout->addLayout(form);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *user = userBox->text();
    *password = passwordBox->text();
    return true;
}

} // namespace Window
