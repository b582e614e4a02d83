#include "browser.h"

#include "common/apperror.h"
#include "common/shutdown.h"
#include "linksscript.h"
#include "proxypasswords.h"
#include "quietpage.h"
#include "service/proxysettings.h"

#include <QPointer>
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

namespace Browser {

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

EmbeddedBrowser::EmbeddedBrowser(QWebEngineView *view, QWebEngineProfile *profile,
                                 const QString &readLinksAtLoadOn, QObject *parent)
    : QObject(parent), m_view(view), m_readerPrefix(readerPrefix())
{
    auto *page = new QuietPage(profile, m_readerPrefix, view);
    if (ProxyPasswords *passwords = ProxyPasswords::current())
        passwords->watch(page);
    page->scripts().insert(pageLinksReader(m_readerPrefix, readLinksAtLoadOn));
    view->setPage(page);
    connect(page, &QWebEnginePage::loadingChanged, this, &EmbeddedBrowser::onLoadingChanged);
    connect(page, &QuietPage::ownMessage, this, &EmbeddedBrowser::onReaderMessage);
}

void EmbeddedBrowser::onReaderMessage(const QString &message)
{
    // A "changed" or a line that does not parse leaves nothing handed over.
    m_handedLinks = handedLinksFrom(message);
    if (m_handedLinks)
        m_handedLinks->address = Common::pageKey(QUrl(m_handedLinks->address));
}

void EmbeddedBrowser::navigate(const QString &address)
{
    m_view->load(QUrl(address));
}

void EmbeddedBrowser::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        m_handedLinks.reset(); // whatever comes next belongs to the new document
    // An answer with an HTTP error status is still the server's own document
    // (a 503 page has links); only a load without one failed. The proxy's own
    // 407 is no document of the service.
    const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
    const bool withStatus = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
    const bool proxyFailed = failed
        && (withStatus ? info.errorCode() == 407
                       : Service::isEngineProxyError(-qAbs(info.errorCode())));
    const bool gotDocument = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
        || (failed && withStatus && !proxyFailed);
    if (!gotDocument && !failed)
        return; // started, or stopped for another load
    QString address = gotDocument ? m_view->page()->url().toString() : info.url().toString();
    // The proxy's failure names the proxy, as the program's own requests do.
    if (proxyFailed)
        address += QStringLiteral(" (代理服务器错误: ")
            + Service::proxyName(Service::rulesOfRun().proxyFor(info.url())) + QLatin1Char(')');
    // Its handlers start requests and may show boxes; keep them out of the engine's callback.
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

void EmbeddedBrowser::readLinks(const QObject *receiver, LinksRead read, LinksFailed failed)
{
    QWebEnginePage *page = m_view->page();
    if (!page)
        return failed(unreadable(QStringLiteral("没有网页")));
    // Handed over at the load event of this very document, which has not changed since.
    if (m_handedLinks && m_handedLinks->address == Common::pageKey(page->url()))
        return read(m_handedLinks->links);

    // The script's answer, its time-out, the shutdown or the page's end: the first one decides.
    struct Reading : QObject
    {
        QPointer<const QObject> receiver;
        LinksRead read;
        LinksFailed failed;
        QTimer timeout;
        bool decided = false;
    };
    auto *reading = new Reading;
    reading->receiver = receiver;
    reading->read = std::move(read);
    reading->failed = std::move(failed);
    const QPointer<Reading> alive(reading);
    const auto fail = [alive](const QString &why) {
        if (!alive || alive->decided)
            return;
        alive->decided = true;
        alive->deleteLater();
        if (alive->receiver)
            alive->failed(unreadable(why));
    };
    reading->timeout.setSingleShot(true);
    connect(&reading->timeout, &QTimer::timeout, reading, [fail] { fail(QStringLiteral("超时")); });
    if (m_shutdown)
        connect(m_shutdown, &Common::Shutdown::requestedNow, reading,
                [fail] { fail(QStringLiteral("超时")); });
    connect(page, &QObject::destroyed, reading, [fail] { fail(QStringLiteral("超时")); });
    if (m_shutdown && m_shutdown->requested())
        return fail(QStringLiteral("超时"));
    reading->timeout.start(m_linksTimeoutMs);
    page->runJavaScript(pageLinksScript(), QWebEngineScript::ApplicationWorld,
                        [alive, fail](const QVariant &answer) {
                            if (!alive || alive->decided)
                                return;
                            if (answer.typeId() != QMetaType::QVariantList)
                                return fail(QStringLiteral("结果不是列表"));
                            std::optional<QList<Common::PageLink>> links = pageLinksFrom(answer);
                            if (!links)
                                return fail(QStringLiteral("结果格式不对"));
                            alive->decided = true;
                            alive->timeout.stop();
                            // Out of the engine's callback, as the page's events are.
                            QMetaObject::invokeMethod(
                                alive.data(),
                                [alive, links = std::move(*links)] {
                                    if (alive->receiver)
                                        alive->read(links);
                                    alive->deleteLater();
                                },
                                Qt::QueuedConnection);
                        });
}

void EmbeddedBrowser::setPageBoxes(PageBoxes *boxes)
{
    if (auto *page = qobject_cast<QuietPage *>(m_view->page()))
        page->setBoxes(boxes);
}

} // namespace Browser
