#include "browser.h"

#include "common/apperror.h"
#include "common/localwait.h"
#include "linksscript.h"
#include "proxypasswords.h"
#include "quietpage.h"
#include "service/proxysettings.h"

#include <QPointer>
#include <QRandomGenerator>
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

namespace Window {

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
    if (ProxyPasswords *passwords = ProxyPasswords::current())
        passwords->watch(page);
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
    // (a 503 page has links); only a load without one failed. The proxy's own
    // 407 is no document of the service.
    const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
    const bool withStatus = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
    const bool proxyFailed = failed
        && (withStatus ? info.errorCode() == 407
                       : ModXmlHttp::isEngineProxyError(-qAbs(info.errorCode())));
    const bool gotDocument = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
        || (failed && withStatus && !proxyFailed);
    if (!gotDocument && !failed)
        return; // started, or stopped for another load
    QString address = gotDocument ? m_view->page()->url().toString() : info.url().toString();
    // The proxy's failure names the proxy, as the program's own requests do.
    if (proxyFailed)
        address += QStringLiteral(" (代理服务器错误: ")
            + ModXmlHttp::proxyName(ModXmlHttp::rulesOfRun().proxyFor(info.url()))
            + QLatin1Char(')');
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
    struct Answer
    {
        bool done = false;
        QVariant result;
    };
    auto answer = std::make_shared<Answer>();
    const QPointer<QWebEnginePage> alive(page);

    Common::LocalWait wait(m_shutdown);
    wait.wakeOn(this, &Browser::scriptAnswered).wakeOn(page, &QObject::destroyed);
    page->runJavaScript(source, world,
                        [weak = std::weak_ptr<Answer>(answer),
                         self = QPointer<Browser>(this)](const QVariant &result) {
                            if (auto a = weak.lock()) {
                                a->done = true;
                                a->result = result;
                            }
                            if (self)
                                emit self->scriptAnswered(QPrivateSignal());
                        });
    wait.until([&] { return answer->done || alive.isNull(); }, m_linksTimeoutMs);

    if (!answer->done)
        throw unreadable(QStringLiteral("超时"));
    return answer->result;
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

void Browser::setPageBoxes(PageBoxes *boxes)
{
    if (auto *page = qobject_cast<QuietPage *>(m_view->page()))
        page->setBoxes(boxes);
}

} // namespace Window
