// Drives the real window against the bench service and prints what it measured
// as "name value" lines on standard output. One run per process:
//   album     click "开始下载" for the bench album, time until its final status line
//   bigsong   the same for one large song: RSS growth and the longest gap between
//             ticks of a 10 ms timer on the window thread
//   harvest   walk the liked-list pages through the embedded browser and the
//             program's page-complete handler
//   startup   print "loaded" when the start page's page-complete arrives
// Common options: --radio URL --catalogue URL --start URL --dir FOLDER

#include "benchconfig.h"
#include "browser/cookiebridge.h"
#include "browser/startup.h"
#include "loadsplit.h"
#include "procstatus.h"
#include "window/mainwindow.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

constexpr int pageLoadTimeoutMs = 60000;

void report(const char *name, double value)
{
    std::printf("%s %.3f\n", name, value);
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench driver: %s\n", qPrintable(why));
    std::fflush(stderr);
    std::_Exit(2);
}

// A field of our own /proc status in kB, or -1.
qint64 statusKb(const char *field)
{
    return Bench::statusKb(QStringLiteral("/proc/self/status"), field);
}

// Resets VmHWM to the current RSS (Linux 4.0 and later).
bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Presses OK on every message box while it is running; an error box ends the run.
class BoxCloser : public QObject
{
public:
    QStringList seen;

    BoxCloser()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // The window's boxes are not modal (a close must reach the window
            // behind them): look among the top-level windows.
            QMessageBox *box = nullptr;
            const QWidgetList windows = QApplication::topLevelWidgets();
            for (QWidget *window : windows) {
                auto *shown = qobject_cast<QMessageBox *>(window);
                if (shown && shown->isVisible())
                    box = shown;
            }
            if (!box)
                return;
            seen.append(box->text());
            if (box->icon() == QMessageBox::Critical)
                fail(QStringLiteral("error box: ") + box->text());
            box->accept();
        });
    }
    void start() { m_timer.start(20); }

private:
    QTimer m_timer;
};

// Waits in the event loop until done() or the time is up.
template <typename Done>
bool waitUntil(Done done, int timeoutMs)
{
    // processEvents() with a time limit never sleeps: it returns as soon as nothing is
    // pending, so calling it in a loop would spin a core on the window thread for as
    // long as a page loads. A loop that sleeps between events, as the program's does.
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(10);
    if (!done())
        loop.exec();
    return done();
}

struct Setup
{
    QString mode;
    Common::Settings settings;
    QString folder;
    QStringList args;
};

int runForm(const Setup &setup)
{
    QApplication::setQuitOnLastWindowClosed(false);
    auto *profile = new QWebEngineProfile(qApp); // off the record: nothing kept between runs
    QNetworkAccessManager manager;
    manager.setCookieJar(new Browser::CookieBridge(setup.settings, profile->cookieStore()));

    Window::MainWindow form(setup.settings, profile, &manager, setup.folder);

    if (setup.mode == QStringLiteral("startup")) {
        QObject::connect(&form.browser, &Browser::EmbeddedBrowser::pageComplete, &form, [] {
            std::printf("loaded\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
        form.show();
        form.openStartPage();
        return QApplication::exec();
    }

    bool startLoaded = false;
    QObject::connect(&form.browser, &Browser::EmbeddedBrowser::pageComplete, &form,
                     [&startLoaded] { startLoaded = true; });
    form.show();
    form.openStartPage();
    if (!waitUntil([&] { return startLoaded; }, pageLoadTimeoutMs))
        fail(QStringLiteral("the start page did not load"));

    BoxCloser boxes;

    if (setup.mode == QStringLiteral("album") || setup.mode == QStringLiteral("bigsong")) {
        const bool big = setup.mode == QStringLiteral("bigsong");
        const QString id = big ? Bench::bigSongAlbumId() : Bench::albumId();
        form.albumBox->setText(setup.settings.catalogueBase + QStringLiteral("/subject/") + id
                               + QLatin1Char('/'));
        boxes.start();

        // The window thread's heartbeat: the longest gap between ticks while the song runs.
        QElapsedTimer sinceTick;
        qint64 longestGapMs = 0;
        qint64 peakSampledKb = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, &form, [&] {
            longestGapMs = std::max(longestGapMs, sinceTick.restart());
            peakSampledKb = std::max(peakSampledKb, statusKb("VmRSS"));
        });

        bool peakReset = false;
        qint64 rssBeforeKb = 0;
        if (big) {
            peakReset = resetPeakRss();
            rssBeforeKb = statusKb("VmRSS");
            heartbeat.start(10);
            sinceTick.start();
        }

        QElapsedTimer clock;
        clock.start();
        {
            // The click starts the pass; its end comes later, from the event loop.
            QEventLoop ended;
            const QMetaObject::Connection done = QObject::connect(
                &form.session, &Workflows::Session::passEnded, &ended, &QEventLoop::quit);
            form.downloadButton->click();
            ended.exec();
            QObject::disconnect(done);
        }
        const double ms = clock.nsecsElapsed() / 1e6;
        if (big) {
            longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
            heartbeat.stop();
        }

        const QString wanted
            = QStringLiteral("专辑《") + Bench::albumTitle() + QStringLiteral("》下载完毕");
        if (form.statusLine->text() != wanted)
            fail(QStringLiteral("final status was \"") + form.statusLine->text()
                 + QLatin1Char('"'));
        const QDir album(setup.folder + QLatin1Char('/') + Bench::albumTitle());
        const QFileInfoList files = album.entryInfoList(QDir::Files);
        qint64 bytes = 0;
        for (const QFileInfo &f : files)
            bytes += f.size();

        report("ms", ms);
        report("files", files.size());
        report("bytes", double(bytes));
        if (big) {
            // The kernel brings VmHWM up to date lazily, so a sampled RSS can exceed it.
            const qint64 hwmKb = statusKb("VmHWM");
            const qint64 peakKb
                = std::max({peakReset ? hwmKb : 0, peakSampledKb, rssBeforeKb, statusKb("VmRSS")});
            report("rss_before_kb", double(rssBeforeKb));
            report("rss_peak_kb", double(peakKb));
            report("rss_peak_sampled_kb", double(peakSampledKb));
            report("peak_from_hwm", peakReset ? 1 : 0);
            report("growth_kb", double(peakKb - rssBeforeKb));
            report("longest_gap_ms", double(longestGapMs));
        }
        return 0;
    }

    if (setup.mode == QStringLiteral("harvest")) {
        const int pages = setup.args.value(1).toInt();
        const int wantedAlbums = pages * Bench::albumsPerLikedPage;
        QElapsedTimer clock;
        std::optional<double> harvestMs;
        QObject::connect(form.albumQueue->model(), &QAbstractItemModel::rowsInserted, &form, [&] {
            if (!harvestMs && form.albumQueue->count() >= wantedAlbums) {
                harvestMs = clock.nsecsElapsed() / 1e6;
                boxes.start(); // the drain's closing box
            }
        });
        // "Between" holds our handler, the read of the links and the navigation.
        Bench::LoadSplit split;
        QObject::connect(form.browser.view()->page(), &QWebEnginePage::loadingChanged, &form,
                         [&](const QWebEngineLoadingInfo &info) {
                             if (!harvestMs)
                                 split.record(info, clock.nsecsElapsed());
                         });
        const QString done = QStringLiteral("加心音乐下载完毕! ");
        clock.start();
        form.browser.navigate(Bench::likedPageAddress(setup.settings.radioBase, 0));
        if (!waitUntil([&] { return boxes.seen.contains(done); }, 300000))
            fail(QStringLiteral("the harvest did not finish; %1 albums queued, status \"%2\"")
                     .arg(form.albumQueue->count())
                     .arg(form.statusLine->text()));
        if (!harvestMs)
            fail(QStringLiteral("the harvest ended before all albums were queued"));
        report("ms", *harvestMs);
        report("pages", pages);
        report("per_page_ms", *harvestMs / pages);
        report("load_per_page_ms", split.loadNs / 1e6 / pages);
        report("between_per_page_ms", split.betweenNs / 1e6 / pages);
        return 0;
    }

    fail(QStringLiteral("unknown mode ") + setup.mode);
}

} // namespace

int main(int argc, char *argv[])
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Browser::prepareEnvironment();
    QApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    Setup setup;
    setup.mode = args.value(0);
    setup.args = args;
    setup.settings.radioBase = Bench::option(args, QStringLiteral("radio"));
    setup.settings.catalogueBase = Bench::option(args, QStringLiteral("catalogue"));
    setup.settings.accountsHost = QStringLiteral("127.0.0.24:1");
    setup.settings.startPageUrl = Bench::option(args, QStringLiteral("start"));
    setup.folder = Bench::option(args, QStringLiteral("dir"));
    if (setup.settings.radioBase.isEmpty() || setup.settings.startPageUrl.isEmpty()
        || setup.folder.isEmpty())
        fail(QStringLiteral("usage: MODE --radio URL --catalogue URL --start URL --dir FOLDER"));
    if (setup.mode == QStringLiteral("harvest"))
        setup.args = {setup.mode,
                      Bench::option(args, QStringLiteral("pages"),
                                    QString::number(Bench::defaultLikedPages))};
    return runForm(setup);
}
