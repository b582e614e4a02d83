#include "browser.h"

#include "common/apperror.h"
#include "common/shutdown.h"
#include "linksscript.h"
#include "quietpage.h"

#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>

namespace {

Common::AppError unreadable(const QString &why)
{
    return Common::AppError(Common::PageUnreadable, QStringLiteral("无法读取网页: ") + why);
}

} // namespace

Browser::Browser(QWebEngineView *view, QWebEngineProfile *profile, QObject *parent)
    : QObject(parent), m_view(view)
{
    auto *page = new QuietPage(profile, view);
    view->setPage(page);
    connect(page, &QWebEnginePage::loadingChanged, this, &Browser::onLoadingChanged);
}

void Browser::navigate(const QString &address)
{
    m_view->load(QUrl(address));
}

void Browser::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    // An answer with an HTTP error status is still the server's own document
    // (a 503 page has links); only a load without one failed.
    const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
    const bool gotDocument = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
        || (failed && info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain);
    if (!gotDocument && !failed)
        return; // started, or stopped for another load
    const QString address = gotDocument ? m_view->page()->url().toString() : info.url().toString();
    // The handler runs nested event loops of its own; keep it out of the engine's callback.
    QMetaObject::invokeMethod(
        this,
        [this, address, gotDocument] {
            if (gotDocument)
                emit pageComplete(address);
            else
                emit loadFailed(address);
        },
        Qt::QueuedConnection);
}

QList<Common::PageLink> Browser::links()
{
    QWebEnginePage *page = m_view->page();
    if (!page)
        throw unreadable(QStringLiteral("没有网页"));

    // Shared with the callback, which may still arrive after this wait gave up.
    struct Wait
    {
        QEventLoop loop;
        bool done = false;
        QVariant result;
    };
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<Wait> weak = wait;

    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &wait->loop, &QEventLoop::quit);
    connect(page, &QObject::destroyed, &wait->loop, &QEventLoop::quit);
    if (m_shutdown)
        connect(m_shutdown, &Common::Shutdown::requestedNow, &wait->loop, &QEventLoop::quit);

    page->runJavaScript(pageLinksScript(), QWebEngineScript::ApplicationWorld,
                        [weak](const QVariant &result) {
                            if (auto w = weak.lock()) {
                                w->done = true;
                                w->result = result;
                                w->loop.quit();
                            }
                        });
    if (!wait->done && !(m_shutdown && m_shutdown->requested())) {
        timer.start(m_linksTimeoutMs);
        // Called from a posted-event handler (pageComplete is one), the engine's own
        // next work item may already be queued behind us. Under the GLib dispatcher a
        // nested loop delivers posted events only after something new is posted, and
        // the engine posts nothing new while its work is still queued: without this
        // the answer would wait for the handler to return.
        QMetaObject::invokeMethod(
            this, [] {}, Qt::QueuedConnection);
        wait->loop.exec();
    }

    if (!wait->done)
        throw unreadable(QStringLiteral("超时"));
    if (wait->result.typeId() != QMetaType::QVariantList)
        throw unreadable(QStringLiteral("结果不是列表"));

    QList<Common::PageLink> out;
    const QVariantList rows = wait->result.toList();
    out.reserve(rows.size());
    for (const QVariant &row : rows) {
        const QVariantList cells = row.toList();
        if (row.typeId() != QMetaType::QVariantList || cells.size() != 4)
            throw unreadable(QStringLiteral("结果格式不对"));
        out.append(Common::PageLink{cells.at(0).toString(), cells.at(1).toString(),
                                    cells.at(2).toString(), cells.at(3).toString()});
    }
    return out;
}
