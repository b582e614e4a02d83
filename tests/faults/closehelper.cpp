// The real window as the program runs it, against a service given on the
// command line: it clicks the start button at once and closes the window when
// a line "close" arrives on standard input; SIGTERM, SIGINT and SIGHUP end it
// as they end the program. tst_closefaults runs it.
//
//   faults_closehelper RADIO_BASE CATALOGUE_BASE ACCOUNTS_HOST START_PAGE APP_FOLDER ALBUM_ID

#include "browser/cookiebridge.h"
#include "browser/signalclose.h"
#include "browser/startup.h"
#include "common/settings.h"
#include "service/networkmanager.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineProfile>

#include <unistd.h>

int main(int argc, char *argv[])
{
    // A test run as root has no sandbox (Chromium's cannot run as root).
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!Browser::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 7) {
        qWarning("usage: faults_closehelper RADIO CATALOGUE ACCOUNTS START APP_FOLDER ALBUM_ID");
        return 2;
    }

    QWebEngineProfile profile; // off the record: nothing kept
    Service::NetworkManager manager;
    const Common::Settings settings{args.at(1), args.at(2), args.at(3), args.at(4)};
    manager.setCookieJar(new Browser::CookieBridge(settings, profile.cookieStore()));
    Window::MainWindow form(settings, &profile, &manager, args.at(5));
    // One song after the other: the tests know which song is in flight.
    form.session.setJobs(1);
    const Browser::SignalClose signalClose(&form);
    form.show();
    form.openStartPage();
    form.albumBox->setText(args.at(6));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray received;
    QObject::connect(&input, &QSocketNotifier::activated, &form, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        received.append(buffer, int(n));
        if (received.contains("close\n")) {
            input.setEnabled(false);
            form.close();
        }
    });
    QTimer::singleShot(0, form.downloadButton, &QPushButton::click);
    return app.exec();
}
