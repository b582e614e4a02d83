// The reference for the browser figures: a bare QWebEngineView with no handler.
//   pages    load the start page, then the liked-list pages one after another
//            (loadFinished -> load the next); prints "ms" and "per_page_ms"
//   startup  print "loaded" when the start page has loaded
// Options: --radio URL --start URL [--pages N]
// With QINGFENG_BENCH_BARE_READS_LINKS=1 in the environment, "pages" also reads each
// page's links the way the program does (its reader in every page, whose links
// arrive with the load, taken apart before the next page loads; read in the
// isolated world when they did not come): what the program's walk costs over the
// read itself.

#include "benchconfig.h"
#include "browser/linksscript.h"
#include "browser/quietpage.h"
#include "loadsplit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <utility>

int main(int argc, char *argv[])
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    const QString radio = Bench::option(args, QStringLiteral("radio"));
    const QString start = Bench::option(args, QStringLiteral("start"));
    const int pages
        = Bench::option(args, QStringLiteral("pages"), QString::number(Bench::defaultLikedPages))
              .toInt();
    if (start.isEmpty() || (mode == QStringLiteral("pages") && radio.isEmpty())) {
        std::fprintf(stderr, "usage: pages|startup --radio URL --start URL [--pages N]\n");
        return 2;
    }

    const bool readLinks = qEnvironmentVariableIntValue("QINGFENG_BENCH_BARE_READS_LINKS") == 1;
    auto *profile = new QWebEngineProfile(&app);
    int status = 0;
    {
        // The size of the program's browser frame.
        QWebEngineView view;
        // Reading, the page is the program's own kind, which takes the reader's lines.
        const QString prefix = QStringLiteral("bench-links:");
        QString handedLine;
        QWebEnginePage *page = nullptr;
        if (readLinks) {
            auto *quiet = new Browser::QuietPage(profile, prefix, &view);
            quiet->scripts().insert(
                Browser::pageLinksReader(prefix, radio + QStringLiteral("/mine?*")));
            QObject::connect(quiet, &Browser::QuietPage::ownMessage, &view,
                             [&handedLine](const QString &line) { handedLine = line; });
            page = quiet;
        } else {
            page = new QWebEnginePage(profile, &view);
        }
        view.setPage(page);
        view.resize(425, 193);

        int loaded = -1; // -1: the start page is still loading
        QElapsedTimer clock;
        // The same split as the driver's: inside the engine's loads, and between them.
        Bench::LoadSplit split;
        QObject::connect(view.page(), &QWebEnginePage::loadingChanged, &view,
                         [&](const QWebEngineLoadingInfo &info) {
                             if (loaded >= 0)
                                 split.record(info, clock.nsecsElapsed());
                         });
        QObject::connect(view.page(), &QWebEnginePage::loadFinished, &view, [&](bool ok) {
            if (!ok) {
                std::fprintf(stderr, "bare browser: %s did not load\n",
                             qPrintable(view.url().toString()));
                status = 2;
                QCoreApplication::exit(2);
                return;
            }
            if (mode == QStringLiteral("startup")) {
                std::printf("loaded\n");
                std::fflush(stdout);
                QCoreApplication::exit(0);
                return;
            }
            if (loaded == -1)
                clock.start();
            if (++loaded == pages) {
                const double ms = clock.nsecsElapsed() / 1e6;
                std::printf("ms %.3f\npages %d\nper_page_ms %.3f\n", ms, pages, ms / pages);
                std::printf("load_per_page_ms %.3f\nbetween_per_page_ms %.3f\n",
                            split.loadNs / 1e6 / pages, split.betweenNs / 1e6 / pages);
                std::fflush(stdout);
                QCoreApplication::exit(0);
                return;
            }
            const QUrl next(Bench::likedPageAddress(radio, loaded));
            if (readLinks) {
                if (!Browser::handedLinksFrom(std::exchange(handedLine, QString()))) {
                    page->runJavaScript(Browser::pageLinksScript(),
                                        QWebEngineScript::ApplicationWorld,
                                        [&view, next](const QVariant &) { view.load(next); });
                    return;
                }
            }
            view.load(next);
        });
        view.show();
        view.load(QUrl(start));
        const int rc = QApplication::exec();
        status = status ? status : rc;
    }
    return status;
}
