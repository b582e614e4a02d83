#pragma once

#include "service/proxysettings.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QRadioButton;

namespace Window {

// "代理…": the user picks no proxy, the system's (the environment's) or one
// given here, with the hosts that go direct.
class ProxyDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyDialog(const Service::ProxyChoice &choice, QWidget *parent = nullptr);

    // What the user picked; valid once accepted.
    Service::ProxyChoice choice() const;

    void accept() override;

private:
    QRadioButton *m_none;
    QRadioButton *m_system;
    QRadioButton *m_given;
    QLineEdit *m_address;
    QLineEdit *m_direct;
    // Why the address given cannot be taken; the dialog stays open.
    QLabel *m_refusal;
};

// Asks for the user name and password the named proxy wants; false when the
// user declined.
bool askProxyPassword(QWidget *parent, const QString &proxy, QString *user, QString *password);

} // namespace Window
