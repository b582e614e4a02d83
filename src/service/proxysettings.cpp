/*
 * Turns a proxy choice, given by hand or read from the environment, into one set of rules, and
 * answers from them which proxy an address takes. rulesFor() builds the ProxyRules through
 * parseProxy() and NoProxyList. ProxyFactory applies them to Qt's requests, while engineSwitches()
 * writes them as command-line switches for the web engine, so both take the same way.
 * keepRulesOfRun() stores one copy for the process, which rulesOfRun() reads back.
 */
#include "service/proxysettings.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace Service {

namespace {

const QString socks5h = QStringLiteral("socks5h");

// QNetworkProxy has a single SOCKS5 type, so this capability is what tells socks5h from socks5
// after parsing.
bool resolvesNames(const QNetworkProxy &proxy)
{
    return proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability);
}

// An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]", while names and
// IPv4 addresses stay as they are.
QString hostForm(const QString &host)
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

// Host names compare without case, brackets or a closing dot.
QString plainHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

QString engineServer(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        return QStringLiteral("direct://");
    // The engine's SOCKS5 always hands the name to the proxy.
    const QString scheme = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5")
                                                                      : QStringLiteral("http");
    // User name and password are left out of the switch.
    return scheme + QStringLiteral("://") + hostForm(proxy.hostName()) + QLatin1Char(':')
        + QString::number(proxy.port());
}

QString environmentValue(const QProcessEnvironment &environment, const QString &lowerName)
{
    // The lower-case variable wins; one that is unset or blank falls back to the upper-case
    // spelling.
    const QString lower = environment.value(lowerName).trimmed();
    if (!lower.isEmpty())
        return lower;
    return environment.value(lowerName.toUpper()).trimmed();
}

int defaultPort(const QUrl &url)
{
    return url.port(url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 ? 443
                                                                                            : 80);
}

} // namespace

QString withoutPassword(const QString &proxy)
{
    const qsizetype at = proxy.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return proxy;
    const qsizetype schemeEnd = proxy.indexOf(QStringLiteral("://"));
    const qsizetype userStart = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    const qsizetype colon = proxy.indexOf(QLatin1Char(':'), userStart);
    // A colon after the @ belongs to the port, so there is no password to take out.
    if (colon < 0 || colon > at)
        return proxy;
    return proxy.left(colon) + proxy.mid(at);
}

bool parseProxy(const QString &text, QNetworkProxy *proxy, QString *error)
{
    const QString trimmed = text.trimmed();
    *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // Empty text is a valid way to ask for no proxy. The NoProxy set above also stands after every
    // refusal below, as *proxy is assigned again only once all checks have passed.
    if (trimmed.isEmpty())
        return true;
    const QString withScheme
        = trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("http://") + trimmed;
    const QUrl url(withScheme, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const auto refuse = [&](const QString &why) {
        *error = QStringLiteral("代理地址无效 (") + why + QStringLiteral("): ")
            + withoutPassword(trimmed);
        return false;
    };
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("no host"));
    if (!url.path().isEmpty() && url.path() != QStringLiteral("/"))
        return refuse(QStringLiteral("a proxy has no path"));
    QNetworkProxy::ProxyType type;
    if (scheme == QStringLiteral("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QStringLiteral("socks5") || scheme == socks5h)
        type = QNetworkProxy::Socks5Proxy;
    else
        return refuse(QStringLiteral("not http://, socks5:// or socks5h://"));
    *proxy = QNetworkProxy(type, url.host(), quint16(url.port(1080)),
                           url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    // With plain socks5 names are looked up on this machine; socks5h keeps the capability, so the
    // proxy gets the name.
    if (scheme == QStringLiteral("socks5"))
        proxy->setCapabilities(proxy->capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    return true;
}

// Credentials are left out, so the result can go into messages. Anything but SOCKS5 reads as http,
// NoProxy included, so test the type before calling.
QString proxyName(const QNetworkProxy &proxy)
{
    QString scheme = QStringLiteral("http");
    if (proxy.type() == QNetworkProxy::Socks5Proxy)
        scheme = resolvesNames(proxy) ? socks5h : QStringLiteral("socks5");
    return scheme + QStringLiteral("://") + hostForm(proxy.hostName()) + QLatin1Char(':')
        + QString::number(proxy.port());
}

NoProxyList::NoProxyList(const QString &list)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (QString item : list.split(separators, Qt::SkipEmptyParts)) {
        item = item.toLower();
        if (item == QStringLiteral("*")) {
            // One "*" decides for the whole list: matches() and engineForm() look at m_all before
            // any entry.
            m_all = true;
            continue;
        }
        Entry entry;
        // "[::1]:8080", "host:8080"; a bare IPv6 address has more than one colon.
        static const QRegularExpression withPort(QStringLiteral("^(\\[[^\\]]*\\]|[^:]*):(\\d+)$"));
        const QRegularExpressionMatch match = withPort.match(item);
        if (match.hasMatch()) {
            item = match.captured(1);
            entry.port = match.captured(2).toInt();
        }
        // Together with the loop below, "*.example.com", ".example.com" and "example.com" all
        // become the same entry, which covers the host itself and its subdomains.
        if (item.startsWith(QStringLiteral("*.")))
            item.remove(0, 1);
        while (item.startsWith(QLatin1Char('.')))
            item.remove(0, 1);
        entry.host = plainHost(item);
        // An item such as "." leaves no host; kept, it would match a request without one.
        if (!entry.host.isEmpty())
            m_entries.append(entry);
    }
}

bool NoProxyList::matches(const QString &host, int port) const
{
    if (m_all)
        return true;
    const QString asked = plainHost(host);
    for (const Entry &entry : m_entries) {
        // A negative port in an entry stands for every port.
        if (entry.port >= 0 && entry.port != port)
            continue;
        if (asked == entry.host)
            return true;
        // An address is itself only; a name covers its subdomains.
        if (QHostAddress(entry.host).isNull() && asked.endsWith(QLatin1Char('.') + entry.host))
            return true;
    }
    return false;
}

QString NoProxyList::engineForm() const
{
    if (m_all)
        return QStringLiteral("*");
    QStringList rules;
    for (const Entry &entry : m_entries) {
        const QString port
            = entry.port >= 0 ? QLatin1Char(':') + QString::number(entry.port) : QString();
        rules << hostForm(entry.host) + port;
        // The engine takes a plain name as that host alone, so subdomains need a rule of their
        // own: "a.com:81" gives "a.com:81;*.a.com:81".
        if (QHostAddress(entry.host).isNull())
            rules << QStringLiteral("*.") + entry.host + port;
    }
    return rules.join(QLatin1Char(';'));
}

QNetworkProxy ProxyRules::proxyFor(const QUrl &url) const
{
    const bool secure = url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0
        || url.scheme().compare(QStringLiteral("wss"), Qt::CaseInsensitive) == 0;
    const QNetworkProxy &proxy = secure ? https : http;
    if (proxy.type() == QNetworkProxy::NoProxy || direct.matches(url.host(), defaultPort(url)))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return proxy;
}

QStringList ProxyRules::engineSwitches() const
{
    // Said outright, since without any proxy switch the engine would turn to the system's
    // settings.
    if (http.type() == QNetworkProxy::NoProxy && https.type() == QNetworkProxy::NoProxy)
        return {QStringLiteral("--no-proxy-server")};
    const QString server = engineServer(http) == engineServer(https) ? engineServer(http)
                                                                     : QStringLiteral("http=")
            + engineServer(http) + QStringLiteral(";https=") + engineServer(https);
    // The engine would send loopback addresses direct on its own; the
    // program's requests do not, and both must take the same way. Its later
    // rules win, so the hosts named go direct all the same.
    QString bypass = direct.engineForm();
    if (bypass != QStringLiteral("*"))
        bypass = bypass.isEmpty() ? QStringLiteral("<-loopback>")
                                  : QStringLiteral("<-loopback>;") + bypass;
    return {QStringLiteral("--proxy-server=") + server,
            QStringLiteral("--proxy-bypass-list=") + bypass};
}

ProxyRules rulesFor(const ProxyChoice &choice, const QProcessEnvironment &environment)
{
    ProxyRules rules;
    QString error;
    switch (choice.mode) {
    case ProxyChoice::Mode::None:
        return rules;
    case ProxyChoice::Mode::Given:
        // A refused address leaves both schemes at NoProxy with error set, so look at error before
        // using the rules.
        if (!parseProxy(choice.proxy, &rules.http, &error))
            rules.error = error;
        rules.https = rules.http;
        rules.direct = NoProxyList(choice.noProxy);
        return rules;
    case ProxyChoice::Mode::FromEnvironment:
        break;
    }
    const QString all = environmentValue(environment, QStringLiteral("all_proxy"));
    QString http = environmentValue(environment, QStringLiteral("http_proxy"));
    QString https = environmentValue(environment, QStringLiteral("https_proxy"));
    // all_proxy only fills the gaps: with http_proxy also set, it serves https alone.
    if (http.isEmpty())
        http = all;
    if (https.isEmpty())
        https = all;
    // If the http address is refused, the https one is not parsed, so error tells of the first
    // failure.
    if (!parseProxy(http, &rules.http, &error) || !parseProxy(https, &rules.https, &error))
        rules.error = error;
    // A list given by hand replaces the environment's no_proxy instead of adding to it.
    rules.direct = NoProxyList(choice.noProxy.isEmpty()
                                   ? environmentValue(environment, QStringLiteral("no_proxy"))
                                   : choice.noProxy);
    return rules;
}

QNetworkProxy proxyFor(QNetworkAccessManager *manager, const QUrl &url)
{
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    // Follows the order in which Qt's manager picks a proxy: its factory, its own proxy, then the
    // application-wide setting, which also serves a null manager.
    if (manager && manager->proxyFactory())
        proxies = manager->proxyFactory()->queryProxy(query);
    else if (manager && manager->proxy().type() != QNetworkProxy::DefaultProxy)
        proxies = {manager->proxy()};
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // DefaultProxy names no actual proxy, so it is returned as NoProxy and callers need to test
    // for that type only.
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::DefaultProxy)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return proxies.first();
}

namespace {

ProxyRules &runRules()
{
    // Made on first use, so rulesOfRun() can be called before keepRulesOfRun() and then gives the
    // rules as constructed.
    static ProxyRules rules;
    return rules;
}

} // namespace

void keepRulesOfRun(const ProxyRules &rules)
{
    runRules() = rules;
}

const ProxyRules &rulesOfRun()
{
    return runRules();
}

bool isEngineProxyError(int error)
{
    // The engine's own numbers (net_error_list.h) for a proxy that could not
    // be reached, refused the tunnel, failed its SOCKS handshake or wants a
    // password it did not get.
    switch (error) {
    case -111: // TUNNEL_CONNECTION_FAILED
    case -115: // PROXY_AUTH_UNSUPPORTED
    case -120: // SOCKS_CONNECTION_FAILED
    case -127: // PROXY_AUTH_REQUESTED
    case -130: // PROXY_CONNECTION_FAILED
    case -131: // MANDATORY_PROXY_CONFIGURATION_FAILED
    case -336: // NO_SUPPORTED_PROXIES
        return true;
    default:
        return false;
    }
}

ProxyFactory::ProxyFactory(ProxyRules rules) : m_rules(std::move(rules))
{ }

QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    QUrl url = query.url();
    // A query without a URL gets one built from its protocol tag, host and port, so the same rules
    // apply; an unknown port is left out and defaultPort() fills it in.
    if (url.isEmpty()) {
        url.setScheme(query.protocolTag().isEmpty() ? QStringLiteral("http") : query.protocolTag());
        url.setHost(query.peerHostName());
        if (query.peerPort() > 0)
            url.setPort(query.peerPort());
    }
    // A scheme such as "preconnect-https" is not https to the rules and takes the http proxy, a
    // difference preconnect() checks for.
    return {m_rules.proxyFor(url)};
}

} // namespace Service
