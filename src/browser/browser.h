#pragma once

#include "common/ports.h"
#include "linksscript.h"

#include <QObject>
#include <QVariant>

#include <optional>

class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace Common {
class Shutdown;
}

namespace Browser {

class PageBoxes;

// The embedded browser as the workflows see it, over a QWebEngineView owned by
// the window. The view gets a page of its own on the given profile.
class EmbeddedBrowser : public QObject, public Common::BrowserPort
{
    Q_OBJECT
public:
    // Only pages whose address matches readLinksAtLoadOn (* for any run of
    // characters; empty for every page) hand their links over as they load; the
    // others are read when asked.
    EmbeddedBrowser(QWebEngineView *view, QWebEngineProfile *profile,
                    const QString &readLinksAtLoadOn = QString(), QObject *parent = nullptr);

    QWebEngineView *view() const { return m_view; }

    // When raised, a read of the page's links ends at once (as unreadable).
    void setShutdown(const Common::Shutdown *shutdown) { m_shutdown = shutdown; }
    void setLinksTimeout(int ms) { m_linksTimeoutMs = ms; }
    // What the page's JavaScript boxes show with (not owned); without, they show nothing.
    void setPageBoxes(PageBoxes *boxes);

    void navigate(const QString &address) override;
    void readLinks(const QObject *receiver, LinksRead read, LinksFailed failed) override;

signals:
    // A top-level document finished loading, whatever its HTTP status (a
    // server's error page is a page too); address is its final address (after
    // redirects). Always delivered from the event loop, never from inside the
    // engine's own callback.
    void pageComplete(const QString &address);
    // A top-level load failed below HTTP (no answer, refused, a TLS failure):
    // no document of the address was had, so no pageComplete follows. When
    // the proxy failed, the proxy follows the address: " (代理服务器错误: ...)".
    void loadFailed(const QString &address);

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void onReaderMessage(const QString &message);

    QWebEngineView *m_view;
    const QString m_readerPrefix;
    // The links the current document handed over at its load event, under the
    // document's address as Common::pageKey gives it.
    std::optional<HandedLinks> m_handedLinks;
    const Common::Shutdown *m_shutdown = nullptr;
    int m_linksTimeoutMs = 10000;
};

} // namespace Browser
