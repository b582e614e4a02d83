#include "cli/commandrun.h"

#include "browser/browser.h"
#include "browser/cookiebridge.h"
#include "browser/signalclose.h"
#include "cli/console.h"
#include "common/apperror.h"
#include "common/exitstatus.h"
#include "common/folders.h"
#include "common/handlerguard.h"
#include "common/ports.h"
#include "common/shutdown.h"
#include "platform/process.h"
#include "workflows/albumdownload.h"
#include "workflows/harvestrules.h"
#include "workflows/likedsongs.h"
#include "workflows/session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

namespace Cli {

namespace {

// Flushes after each write, because stdout into a pipe is buffered in full and a reader would
// otherwise see the paths late.
void writeTo(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int albumStatus(const Workflows::AlbumPass &pass)
{
    if (pass.ending() != Workflows::Pass::Ending::Done || !pass.matched())
        return Common::ExitStatus::NothingHad;
    return pass.songsFailed() > 0 ? Common::ExitStatus::SomeFailed : Common::ExitStatus::AllSaved;
}

int likedStatus(const Workflows::LikedPass &pass)
{
    if (pass.ending() != Workflows::Pass::Ending::Done)
        return Common::ExitStatus::NothingHad;
    return pass.songsFailed() > 0 || pass.albumsFailed() > 0 ? Common::ExitStatus::SomeFailed
                                                             : Common::ExitStatus::AllSaved;
}

// An album needs no page: this stands where the browser would, and has none.
class NoBrowser : public Common::BrowserPort
{
public:
    void navigate(const QString &) override { }
    void readLinks(const QObject *receiver, LinksRead, LinksFailed failed) override
    {
        QTimer::singleShot(0, receiver, [failed] {
            failed(Common::AppError(Common::PageUnreadable, QStringLiteral("no browser")));
        });
    }
};

// Starts clock, which the progress line's times count from.
Console::Output outputFor(const Request &options, QElapsedTimer &clock)
{
    clock.start();
    Console::Output output;
    output.err = [](const QByteArray &bytes) {
        writeTo(stderr, bytes);
    };
    output.out = [](const QByteArray &bytes) {
        writeTo(stdout, bytes);
    };
    output.nowMs = [&clock] {
        return clock.elapsed();
    };
    output.terminal = Platform::errorOutputIsTerminal();
    output.printPaths = options.printPaths;
    output.quiet = options.quiet;
    return output;
}

// What both commands share: the console over stderr and stdout, the session
// whose texts it writes, the ending signals and the exit status.
class CommandRun
{
public:
    CommandRun(const Request &options, const Common::Settings &settings,
               QNetworkAccessManager *manager, Common::BrowserPort &browser,
               const QString &appFolder)
        : console(outputFor(options, m_clock)),
          session(settings, manager, console, browser, appFolder, options.jobs),
          shutdown(session.shutdown)
    {
        console.readMeter(&session.meter());
        session.context.songTags = !options.noTags;
        session.keepSongHostAcrossRuns();
        Songs::SongSlots &songSlots = session.scheduler.songSlots();
        QObject::connect(&session.scheduler, &Workflows::PassScheduler::songsKnown, &context,
                         [this](int) { console.countsChanged(); });
        QObject::connect(&songSlots, &Songs::SongSlots::songBytes, &context,
                         [this](const Songs::SongInfo &, qint64) { console.bytesArrived(); });
        QObject::connect(&songSlots, &Songs::SongSlots::songEnded, &context,
                         [this](const Songs::SongInfo &song, Songs::SongEnd end,
                                Songs::SongDownload::Failure cause) {
                             if (cause == Songs::SongDownload::Failure::DiskFull)
                                 console.songLackedRoom();
                             console.songEnded(song.path,
                                               end == Songs::SongEnd::Saved
                                                   || end == Songs::SongEnd::UpToDate);
                         });
        QObject::connect(&m_signalClose, &Browser::SignalClose::arrived, &context,
                         [this](int number) {
                             m_signalNumber = number;
                             shutdown.request();
                             try {
                                 console.end(QStringLiteral("下载已停止."));
                             } catch (...) {
                                 // The stop goes on without its last word.
                             }
                         });
        QObject::connect(
            &session, &Workflows::Session::passEnded, &context, [this](Workflows::Pass *pass) {
                if (shutdown.requested())
                    return;
                try {
                    if (pass->kind() == Workflows::Pass::Kind::Album)
                        endWith(albumStatus(*static_cast<Workflows::AlbumPass *>(pass)));
                    else
                        endWith(likedStatus(*static_cast<Workflows::LikedPass *>(pass)));
                } catch (...) {
                    endWith(Common::ExitStatus::SomeFailed);
                }
            });
    }

    // Ends the run with code; the handlers still running unwind as after a window close.
    void endWith(int code, const QString &lastWord = QString())
    {
        m_status = code;
        console.end(lastWord, code != Common::ExitStatus::AllSaved);
        shutdown.request();
        QCoreApplication::exit(code);
    }

    // Runs the event loop until the run ends; the program's exit status.
    int exec()
    {
        QCoreApplication::exec();
        console.finish();
        return m_signalNumber != 0 ? 128 + m_signalNumber : m_status;
    }

private:
    QElapsedTimer m_clock; // before the console, which reads it

public:
    Console console;
    Workflows::Session session;
    Common::Shutdown &shutdown;
    // What the run's handlers are connected on; it goes before the session,
    // so none of them runs while the session ends.
    QObject context;

private:
    const Browser::SignalClose m_signalClose{nullptr};
    int m_status = Common::ExitStatus::AllSaved;
    int m_signalNumber = 0;
};

} // namespace

int runAlbum(const Request &options, const Common::Settings &settings,
             QNetworkAccessManager *manager, const QString &appFolder)
{
    NoBrowser noBrowser;
    CommandRun run(options, settings, manager, noBrowser, appFolder);
    QTimer::singleShot(0, &run.context, [&] {
        try {
            run.session.downloadAlbum(
                Workflows::albumIdFromBox(settings.catalogueBase, options.album));
        } catch (...) {
            run.endWith(Common::ExitStatus::SomeFailed);
        }
    });
    return run.exec();
}

int runLiked(const Request &options, const Common::Settings &settings, QWebEngineProfile *profile,
             QNetworkAccessManager *manager, const QString &appFolder)
{
    // The browser reads the liked list, unseen.
    QWebEngineView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    Browser::EmbeddedBrowser browser(&view, profile, Workflows::likedListPagesPattern(settings));
    CommandRun run(options, settings, manager, browser, appFolder);
    browser.setShutdown(&run.shutdown);
    Common::Shutdown &shutdown = run.shutdown;
    QObject *const context = &run.context;

    // Whether the sign-in was handed to the browser again.
    bool handedAgain = false;
    // True when the sign-in was handed to the browser once more and the list
    // is worth asking again; otherwise the run ends as not signed in. Lives as
    // long as the run: the browser's handlers below call it.
    const auto sentToSignIn = [&]() -> bool {
        // The browser writes its cookies to disk lazily, so after a short
        // run its database may miss the sign-in that program-cookies holds:
        // hand that over once more.
        if (!handedAgain) {
            handedAgain = true;
            const auto *cookies = qobject_cast<const Browser::CookieBridge *>(manager->cookieJar());
            if (cookies
                && cookies->handToBrowserAgain(QUrl(settings.radioBase + QLatin1Char('/'))) > 0)
                return true;
        }
        run.endWith(Common::ExitStatus::NotSignedIn,
                    QStringLiteral("未登录: 请先在窗口中登录 (not signed in: sign in once in the "
                                   "window, then run --liked again)"));
        return false;
    };

    // The harvest opens the list again at once after a sign-in address.
    QObject::connect(&run.session.likedSongs, &Workflows::LikedSongs::sentToSignIn, context,
                     [&] { sentToSignIn(); });
    QObject::connect(&run.session, &Workflows::Session::pageFailed, context, [&] {
        if (!shutdown.requested())
            run.endWith(Common::ExitStatus::NothingHad);
    });
    QObject::connect(
        &browser, &Browser::EmbeddedBrowser::pageComplete, context, [&](const QString &address) {
            if (shutdown.requested())
                return;
            try {
                // Any other page of the account site is its sign-in form, or one on the way
                // there.
                const bool signIn = Workflows::isSignInAddress(settings, address);
                if (Workflows::isAccountsSiteAddress(settings, address) && !signIn) {
                    if (sentToSignIn())
                        browser.navigate(Workflows::likedListFirstPage(settings));
                    return;
                }
                // Only the liked list's pages are asked for here; anywhere else the
                // harvest would wait for a page that never comes.
                if (!Workflows::isLikedListAddress(settings, address) && !signIn
                    && address != QStringLiteral("about:blank")) {
                    run.endWith(Common::ExitStatus::NothingHad,
                                QStringLiteral("红心列表无法打开 (the liked list cannot be had): ")
                                    + address);
                    return;
                }
                run.session.pageLoaded(address);
            } catch (...) {
                run.endWith(Common::ExitStatus::SomeFailed);
            }
        });
    // The harvest would wait for that page for ever.
    QObject::connect(&browser, &Browser::EmbeddedBrowser::loadFailed, context,
                     [&](const QString &address) {
                         try {
                             if (!shutdown.requested())
                                 run.endWith(Common::ExitStatus::NothingHad,
                                             QStringLiteral("页面加载失败: ") + address);
                         } catch (...) {
                             run.endWith(Common::ExitStatus::NothingHad);
                         }
                     });
    QTimer::singleShot(0, context, [&] {
        try {
            const bool made = Common::runGuarded(
                run.console, [&] { Common::makeFolderIfMissing(Common::likedFolder(appFolder)); });
            if (!made) {
                run.endWith(Common::ExitStatus::NothingHad);
                return;
            }
            browser.navigate(Workflows::likedListFirstPage(settings));
        } catch (...) {
            run.endWith(Common::ExitStatus::SomeFailed);
        }
    });
    return run.exec();
}

} // namespace Cli
