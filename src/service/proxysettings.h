#pragma once

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Service {

// Which way the program's requests and its browser go out; both always take
// the same one.
struct ProxyChoice
{
    enum class Mode { None, FromEnvironment, Given };
    Mode mode = Mode::FromEnvironment;
    QString proxy; // Given: the proxy as curl takes it ("host:port", "socks5h://user:pw@host:port")
    // Hosts that go direct, as no_proxy lists them; from the environment, when
    // empty, in place of no_proxy.
    QString noProxy;
};

// A proxy address with its password (and the ":" before it) taken out, as it
// may be kept or shown.
QString withoutPassword(const QString &proxy);

// One proxy read from its address: http:// (the default), socks5:// (names
// resolved here) or socks5h:// (names resolved by the proxy), user:password@
// allowed; curl's port 1080 when none is given. NoProxy for an empty text.
// Returns false, with why in error, for an address that is none of these.
bool parseProxy(const QString &text, QNetworkProxy *proxy, QString *error);

// A proxy as the user reads it, never with its password: "http://127.0.0.1:3128".
QString proxyName(const QNetworkProxy &proxy);

// The hosts of a no_proxy list ("a.com,.b.org,127.0.0.1,*", comma or blank
// separated): a name matches itself and its subdomains, ".b.org" the
// subdomains and b.org itself, an address itself, "*" everything. A ":port"
// on an entry limits it to that port.
class NoProxyList
{
public:
    NoProxyList() = default;
    explicit NoProxyList(const QString &list);
    bool matches(const QString &host, int port) const;
    bool isEmpty() const { return m_entries.isEmpty(); }
    // The same hosts in the browser engine's own form (--proxy-bypass-list).
    QString engineForm() const;

private:
    struct Entry
    {
        QString host; // lower case, no leading dot, no brackets
        int port = -1;
    };
    bool m_all = false;
    QList<Entry> m_entries;
};

// What a choice comes to: the proxy for http and for https addresses and the
// hosts that go direct.
struct ProxyRules
{
    QNetworkProxy http{QNetworkProxy::NoProxy};
    QNetworkProxy https{QNetworkProxy::NoProxy};
    NoProxyList direct;
    // Why the choice cannot be followed (a proxy address that is none); the
    // program then refuses to start rather than go another way.
    QString error;

    bool isUsable() const { return error.isEmpty(); }
    // The proxy a request to url takes (NoProxy: direct).
    QNetworkProxy proxyFor(const QUrl &url) const;
    // The browser engine's switches that make it go the same way.
    QStringList engineSwitches() const;
};

// Reads http_proxy, https_proxy, all_proxy and no_proxy, each in lower case
// first, then in upper case, as curl and the browsers on Linux do.
ProxyRules rulesFor(const ProxyChoice &choice,
                    const QProcessEnvironment &environment
                    = QProcessEnvironment::systemEnvironment());

// The proxy that manager's requests to url take.
QNetworkProxy proxyFor(QNetworkAccessManager *manager, const QUrl &url);

// The rules the program started with, for texts that name the proxy where no
// network manager is at hand (the browser engine's failures).
void keepRulesOfRun(const ProxyRules &rules);
const ProxyRules &rulesOfRun();

// True for the browser engine's network errors that are the proxy's fault.
bool isEngineProxyError(int error);

// The program's requests ask this for their way out.
class ProxyFactory : public QNetworkProxyFactory
{
public:
    explicit ProxyFactory(ProxyRules rules);
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;
    void setRules(const ProxyRules &rules) { m_rules = rules; }
    const ProxyRules &rules() const { return m_rules; }

private:
    ProxyRules m_rules;
};

} // namespace Service
