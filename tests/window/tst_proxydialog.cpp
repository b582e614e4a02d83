#include "app/keptproxy.h"
#include "browser/cookiebridge.h"
#include "browser/proxypasswords.h"
#include "common/settings.h"
#include "window/mainwindow.h"
#include "window/proxydialog.h"

#include "webtestmain.h"

#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebEngineProfile>

using Mode = Service::ProxyChoice::Mode;

namespace {

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

void pressOk(QDialog *dialog)
{
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    buttons->button(QDialogButtonBox::Ok)->click();
}

} // namespace

// "代理…" in the window: the choice, what is kept of it, and the password asked once.
class TestProxyDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void choices_data();
    void choices();
    void windowKeepsChoiceWithoutPassword();
    void passwordAskedOncePerRun();

private:
    QTemporaryDir m_config;
};

void TestProxyDialog::initTestCase()
{
    QVERIFY(m_config.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_config.path());
}

void TestProxyDialog::choices_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("mode");

    QTest::newRow("none") << "proxyNone"
                          << ""
                          << "" << true << int(Mode::None);
    QTest::newRow("from the system") << "proxyFromSystem"
                                     << "ignored:1"
                                     << "x" << true << int(Mode::FromEnvironment);
    QTest::newRow("this proxy") << "proxyGiven"
                                << "socks5h://127.0.0.1:1080"
                                << ".example.com" << true << int(Mode::Given);
    QTest::newRow("this proxy, none given") << "proxyGiven"
                                            << ""
                                            << "" << false << 0;
    QTest::newRow("this proxy, another kind") << "proxyGiven"
                                              << "ftp://p.test"
                                              << "" << false << 0;
}

void TestProxyDialog::choices()
{
    QFETCH(QString, button);
    QFETCH(QString, address);
    QFETCH(QString, direct);
    QFETCH(bool, taken);
    QFETCH(int, mode);

    Window::ProxyDialog dialog({Mode::FromEnvironment, {}, {}});
    dialog.show();
    auto *radio = dialog.findChild<QRadioButton *>(button);
    QVERIFY(radio);
    radio->click();
    auto *addressBox = dialog.findChild<QLineEdit *>(u("proxyAddress"));
    auto *directBox = dialog.findChild<QLineEdit *>(u("proxyDirectHosts"));
    QVERIFY(addressBox && directBox);
    // The address is asked for only when a proxy is given.
    QCOMPARE(addressBox->isEnabled(), button == u("proxyGiven"));
    addressBox->setText(address);
    directBox->setText(direct);
    pressOk(&dialog);

    auto *refusal = dialog.findChild<QLabel *>(u("proxyRefusal"));
    QVERIFY(refusal);
    if (!taken) {
        QVERIFY(dialog.isVisible());
        QVERIFY(!refusal->isHidden());
        QVERIFY2(refusal->text().startsWith(u("代理地址无效")), qPrintable(refusal->text()));
        return;
    }
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const Service::ProxyChoice choice = dialog.choice();
    QCOMPARE(int(choice.mode), mode);
    QCOMPARE(choice.proxy, mode == int(Mode::Given) ? address : QString());
    QCOMPARE(choice.noProxy, mode == int(Mode::Given) ? direct : QString());
}

void TestProxyDialog::windowKeepsChoiceWithoutPassword()
{
    QTemporaryDir songs;
    QVERIFY(songs.isValid());
    const Common::Settings settings{u("http://127.0.0.2:1"), u("http://127.0.0.3:1"),
                                    u("127.0.0.4:1"), u("http://127.0.0.5:1/")};
    QWebEngineProfile profile;
    QNetworkAccessManager manager;
    manager.setCookieJar(new Browser::CookieBridge(settings, profile.cookieStore()));
    Window::MainWindow form(settings, &profile, &manager, songs.path());
    form.show();
    QCOMPARE(form.proxyButton->text(), u("代理…"));
    form.proxyButton->click();
    Window::ProxyDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = form.findChild<Window::ProxyDialog *>()) && dialog->isVisible());
    // A second press shows the same dialog, not another.
    form.proxyButton->click();
    QCOMPARE(form.findChildren<Window::ProxyDialog *>().size(), 1);
    // What was kept comes back in the dialog.
    QVERIFY(dialog->findChild<QRadioButton *>(u("proxyFromSystem"))->isChecked());
    dialog->findChild<QRadioButton *>(u("proxyGiven"))->click();
    dialog->findChild<QLineEdit *>(u("proxyAddress"))
        ->setText(u("http://me:top-secret@127.0.0.1:3128"));
    pressOk(dialog);
    QTRY_VERIFY(form.findChild<Window::ProxyDialog *>() == nullptr);

    const Service::ProxyChoice kept = KeptProxy::kept();
    QCOMPARE(int(kept.mode), int(Mode::Given));
    QCOMPARE(kept.proxy, u("http://me@127.0.0.1:3128"));
    QFile ini(m_config.filePath(u("qingfeng-downloader/qingfeng-downloader.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains("top-secret"));
}

void TestProxyDialog::passwordAskedOncePerRun()
{
    int asked = 0;
    Browser::ProxyPasswords passwords{QString(), QString()};
    passwords.setAsker([&](const QString &proxy, QString *user, QString *password) {
        ++asked;
        [&] {
            QCOMPARE(proxy, u("127.0.0.1:3128"));
        }();
        *user = u("me");
        *password = u("pw");
        return true;
    });
    // The program's requests ask, then the browser's: one question, one answer for both.
    QAuthenticator program;
    QVERIFY(passwords.answer(u("127.0.0.1:3128"), &program));
    QAuthenticator browser;
    QVERIFY(passwords.answer(u("127.0.0.1:3128"), &browser));
    QCOMPARE(asked, 1);
    QCOMPARE(program.user(), u("me"));
    QCOMPARE(browser.password(), u("pw"));

    // Refused by the proxy (it asks again): the user is not asked a second time in the run.
    QAuthenticator again;
    QVERIFY(!passwords.answer(u("127.0.0.1:3128"), &again));
    QCOMPARE(asked, 1);
    QVERIFY(again.user().isEmpty());

    // Declined: nothing is sent, and the user is not asked again this run.
    Browser::ProxyPasswords declined{QString(), QString()};
    declined.setAsker([&](const QString &, QString *, QString *) {
        ++asked;
        return false;
    });
    QAuthenticator first;
    QVERIFY(!declined.answer(u("127.0.0.1:3128"), &first));
    QVERIFY(!declined.answer(u("127.0.0.1:3128"), &first));
    QCOMPARE(asked, 2);
    QVERIFY(first.user().isEmpty());

    // From the proxy's address, nobody is asked.
    Browser::ProxyPasswords fromAddress(u("u"), u("p"));
    fromAddress.setAsker([&](const QString &, QString *, QString *) {
        ++asked;
        return false;
    });
    QAuthenticator given;
    fromAddress.answer(u("127.0.0.1:3128"), &given);
    QCOMPARE(given.user(), u("u"));
    QCOMPARE(given.password(), u("p"));
    QCOMPARE(asked, 2);
}

QINGFENG_WEB_TEST_MAIN(TestProxyDialog)
#include "tst_proxydialog.moc"
