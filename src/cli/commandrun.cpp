#include "cli/commandrun.h"

#include "browser/browser.h"
#include "browser/cookiebridge.h"
#include "browser/signalclose.h"
#include "cli/console.h"
#include "common/exitstatus.h"
#include "common/folders.h"
#include "common/handlerguard.h"
#include "common/shutdown.h"
#include "platform/process.h"
#include "workflows/albumdownload.h"
#include "workflows/harvestrules.h"
#include "workflows/likedsongs.h"
#include "workflows/session.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

namespace Cli {

namespace {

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

// A page of the account site: where a service sends a visitor without a session.
bool onAccountsSite(const Common::Settings &settings, const QString &address)
{
    const QUrl url(address);
    const QString hostPort
        = url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
    return !url.host().isEmpty()
        && hostPort.compare(settings.accountsHost, Qt::CaseInsensitive) == 0;
}

} // namespace

int runCommand(const Request &options, const Common::Settings &settings, QWebEngineProfile *profile,
               QNetworkAccessManager *manager, const QString &appFolder)
{
    QElapsedTimer clock;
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
    // The browser is there for the liked list only, but costs nothing unseen.
    QWebEngineView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    Browser::EmbeddedBrowser browser(&view, profile, Workflows::likedListPagesPattern(settings));

    Console console(output);
    Workflows::Session session(settings, manager, console, browser, appFolder, options.jobs);
    console.readMeter(&session.meter());
    session.context.songTags = !options.noTags;
    session.keepSongHostAcrossRuns();
    Common::Shutdown &shutdown = session.shutdown;
    browser.setShutdown(&shutdown);
    Songs::SongSlots &songSlots = session.scheduler.songSlots();
    QObject::connect(&session.scheduler, &Workflows::PassScheduler::songsKnown, &view,
                     [&](int) { console.countsChanged(); });
    QObject::connect(&songSlots, &Songs::SongSlots::songBytes, &view,
                     [&](const Songs::SongInfo &, qint64) { console.bytesArrived(); });
    QObject::connect(
        &songSlots, &Songs::SongSlots::songEnded, &view,
        [&](const Songs::SongInfo &song, Songs::SongEnd end, Songs::SongDownload::Failure cause) {
            if (cause == Songs::SongDownload::Failure::DiskFull)
                console.songLackedRoom();
            console.songEnded(song.path,
                              end == Songs::SongEnd::Saved || end == Songs::SongEnd::UpToDate);
        });

    int status = Common::ExitStatus::AllSaved;
    int signalNumber = 0;
    // Ends the run with status; the handlers still running unwind as after a window close.
    const auto endWith = [&](int code, const QString &lastWord = QString()) {
        status = code;
        console.end(lastWord, code != Common::ExitStatus::AllSaved);
        shutdown.request();
        QCoreApplication::exit(code);
    };

    // Whether the sign-in was handed to the browser again (liked list).
    bool handedAgain = false;

    const Browser::SignalClose signalClose(nullptr);
    QObject::connect(&signalClose, &Browser::SignalClose::arrived, &signalClose, [&](int number) {
        signalNumber = number;
        shutdown.request();
        try {
            console.end(QStringLiteral("下载已停止."));
        } catch (...) {
            // The stop goes on without its last word.
        }
    });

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
        endWith(Common::ExitStatus::NotSignedIn,
                QStringLiteral("未登录: 请先在窗口中登录 (not signed in: sign in once in the "
                               "window, then run --liked again)"));
        return false;
    };
    QObject::connect(&session, &Workflows::Session::passEnded, &view, [&](Workflows::Pass *pass) {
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

    if (!options.liked) {
        QTimer::singleShot(0, &view, [&] {
            try {
                session.downloadAlbum(
                    Workflows::albumIdFromBox(settings.catalogueBase, options.album));
            } catch (...) {
                endWith(Common::ExitStatus::SomeFailed);
            }
        });
    } else {
        // The harvest opens the list again at once after a sign-in address.
        QObject::connect(&session.likedSongs, &Workflows::LikedSongs::sentToSignIn, &view,
                         [&] { sentToSignIn(); });
        QObject::connect(&session, &Workflows::Session::pageFailed, &view, [&] {
            if (!shutdown.requested())
                endWith(Common::ExitStatus::NothingHad);
        });
        QObject::connect(
            &browser, &Browser::EmbeddedBrowser::pageComplete, &view, [&](const QString &address) {
                if (shutdown.requested())
                    return;
                try {
                    // Any other page of the account site is its sign-in form, or one on the way
                    // there.
                    if (onAccountsSite(settings, address)
                        && !Workflows::isSignInAddress(settings, address)) {
                        if (sentToSignIn())
                            browser.navigate(Workflows::likedListFirstPage(settings));
                        return;
                    }
                    // Only the liked list's pages are asked for here; anywhere else the
                    // harvest would wait for a page that never comes.
                    if (!Workflows::isLikedListAddress(settings, address)
                        && !Workflows::isSignInAddress(settings, address)
                        && address != QStringLiteral("about:blank")) {
                        endWith(Common::ExitStatus::NothingHad,
                                QStringLiteral("红心列表无法打开 (the liked list cannot be had): ")
                                    + address);
                        return;
                    }
                    session.pageLoaded(address);
                } catch (...) {
                    endWith(Common::ExitStatus::SomeFailed);
                }
            });
        // The harvest would wait for that page for ever.
        QObject::connect(&browser, &Browser::EmbeddedBrowser::loadFailed, &view,
                         [&](const QString &address) {
                             try {
                                 if (!shutdown.requested())
                                     endWith(Common::ExitStatus::NothingHad,
                                             QStringLiteral("页面加载失败: ") + address);
                             } catch (...) {
                                 endWith(Common::ExitStatus::NothingHad);
                             }
                         });
        QTimer::singleShot(0, &view, [&] {
            try {
                const bool made = Common::runGuarded(
                    console, [&] { Common::makeFolderIfMissing(Common::likedFolder(appFolder)); });
                if (!made) {
                    endWith(Common::ExitStatus::NothingHad);
                    return;
                }
                browser.navigate(Workflows::likedListFirstPage(settings));
            } catch (...) {
                endWith(Common::ExitStatus::SomeFailed);
            }
        });
    }

    QApplication::exec();
    console.finish();
    return signalNumber != 0 ? 128 + signalNumber : status;
}

} // namespace Cli
