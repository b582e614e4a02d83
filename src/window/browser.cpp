#include "browser.h"

#include "common/apperror.h"
#include "common/shutdown.h"
#include "linksscript.h"
#include "quietpage.h"

#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <memory>
#include <optional>
#include <utility>

namespace {

Common::AppError unreadable(const QString &why)
{
    return Common::AppError(Common::PageUnreadable, QStringLiteral("无法读取网页: ") + why);
}

// A prefix no page can guess, for the console lines of the links reader.
QString readerPrefix()
{
    QString prefix = QStringLiteral("qingfeng-links-");
    for (int i = 0; i < 4; ++i)
        prefix
            += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
    return prefix + QLatin1Char(':');
}

} // namespace

Browser::Browser(QWebEngineView *view, QWebEngineProfile *profile, const QString &readLinksAtLoadOn,
                 QObject *parent)
    : QObject(parent), m_view(view), m_readerPrefix(readerPrefix())
{
    auto *page = new QuietPage(profile, m_readerPrefix, view);
    page->scripts().insert(pageLinksReader(m_readerPrefix, readLinksAtLoadOn));
    view->setPage(page);
    connect(page, &QWebEnginePage::loadingChanged, this, &Browser::onLoadingChanged);
    connect(page, &QuietPage::ownMessage, this, &Browser::onReaderMessage);
}

void Browser::onReaderMessage(const QString &message)
{
    // A "changed" or a line that does not parse leaves nothing handed over.
    m_handedLinks = handedLinksFrom(message);
    if (m_handedLinks)
        m_handedLinks->address = Common::pageKey(QUrl(m_handedLinks->address));
}

void Browser::navigate(const QString &address)
{
    m_view->load(QUrl(address));
}

void Browser::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        m_handedLinks.reset(); // whatever comes next belongs to the new document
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

QVariant Browser::runScript(QWebEnginePage *page, const QString &source, quint32 world)
{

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

    page->runJavaScript(source, world, [weak](const QVariant &result) {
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
    return wait->result;
}

QList<Common::PageLink> Browser::links()
{
    QWebEnginePage *page = m_view->page();
    if (!page)
        throw unreadable(QStringLiteral("没有网页"));
    // Handed over at the load event of this very document, which has not changed since.
    if (m_handedLinks && m_handedLinks->address == Common::pageKey(page->url()))
        return m_handedLinks->links;

    const QVariant result = runScript(page, pageLinksScript(), QWebEngineScript::ApplicationWorld);
    if (result.typeId() != QMetaType::QVariantList)
        throw unreadable(QStringLiteral("结果不是列表"));
    std::optional<QList<Common::PageLink>> links = pageLinksFrom(result);
    if (!links)
        throw unreadable(QStringLiteral("结果格式不对"));
    return std::move(*links);
}
