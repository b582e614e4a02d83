// The window as the program shows it, for a test that closes it from outside
// through a real window manager. Writes "window 0x<id>" each time the window gets
// a native window (the web view has it made anew once it first paints), "box"
// once the asked-for box ("error", "information", "page question" or none) is open
// (then "box 0x<id>" once it has its native window), "answered" when the user
// closed an error or information box, and "ended" when the window was closed and
// the event loop returned. A second argument "link" opens the box over a page
// whose clicks the host tells of.

#include "browser/startup.h"
#include "service/networkmanager.h"

#include "browser/cookiebridge.h"
#include "common/apperror.h"
#include "window/mainwindow.h"
#include "window/pageboxbar.h"

#include <QApplication>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <functional>

namespace {

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class WinIdWatch : public QObject
{
public:
    explicit WinIdWatch(std::function<void()> changed) : m_changed(std::move(changed)) { }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WinIdChange)
            m_changed();
        return false;
    }

private:
    std::function<void()> m_changed;
};

} // namespace

int main(int argc, char *argv[])
{
    if (!Browser::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    const QString box = app.arguments().value(1);

    // Nothing listens here: the browser shows its own error page.
    const QString nowhere = QStringLiteral("http://127.0.0.1:9");
    const Common::Settings settings{nowhere, nowhere, QStringLiteral("127.0.0.1:9"),
                                    nowhere + QStringLiteral("/start")};
    QTemporaryDir dir;
    QWebEngineProfile profile; // off the record
    Service::NetworkManager manager;
    manager.setCookieJar(new Browser::CookieBridge(settings, profile.cookieStore()));
    auto *form = new Window::MainWindow(settings, &profile, &manager, dir.path());
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    form->show();
    const auto sayWindow = [form] {
        say("window 0x" + QByteArray::number(qulonglong(form->winId()), 16));
    };
    WinIdWatch watch(sayWindow);
    form->installEventFilter(&watch);
    sayWindow();

    if (box == QStringLiteral("page question")) {
        // A page that asks and waits for the answer.
        auto *bar = form->findChild<Window::PageBoxBar *>();
        QObject::connect(bar, &Window::PageBoxBar::boxShown, form, [] { say("box"); });
        form->browser.navigate(QStringLiteral(
            "data:text/html,<script>setTimeout(function(){confirm('?')},0)</script>"));
    }
    const auto showBox = [form, box] {
        if (box == QStringLiteral("page question"))
            return;
        QTimer::singleShot(0, form, [] {
            say("box");
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (qobject_cast<QMessageBox *>(window) && window->isVisible())
                    say("box 0x" + QByteArray::number(qulonglong(window->winId()), 16));
            }
        });
        if (box == QStringLiteral("error"))
            form->showError(Common::AppError(Common::NetworkError, QStringLiteral("网络不通")),
                            false);
        else if (box == QStringLiteral("information"))
            form->showInformation(QStringLiteral("加心音乐下载完毕! "));
        if (box != QStringLiteral("none") && !form->shutdown.requested())
            say("answered");
    };
    if (app.arguments().value(2) == QStringLiteral("link")) {
        // The box opens over a page that is one link, which counts its clicks in
        // the page's title ("page clicks N"); "browser X Y" is its middle in the window.
        QObject::connect(form->browserView, &QWebEngineView::titleChanged, form,
                         [](const QString &title) { say("page " + title.toUtf8()); });
        QObject::connect(
            form->browserView, &QWebEngineView::loadFinished, form,
            [form, showBox] {
                const QPoint middle
                    = form->browserView->mapTo(form, form->browserView->rect().center());
                say("browser " + QByteArray::number(middle.x()) + ' '
                    + QByteArray::number(middle.y()));
                QTimer::singleShot(0, form, showBox);
            },
            Qt::SingleShotConnection);
        form->browserView->setHtml(QStringLiteral(
            "<html><head><title>clicks 0</title></head><body style=\"margin:0\"><a href=\"/\""
            " style=\"display:block;width:100vw;height:100vh\" onclick=\"document.title="
            "'clicks '+(window.n=(window.n||0)+1);return false\">返回青枫电台首页</a></body></html>"));
    } else {
        QTimer::singleShot(0, form, showBox);
    }
    const int status = app.exec();
    delete form;
    say("ended");
    return status;
}
