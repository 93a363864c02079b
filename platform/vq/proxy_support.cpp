/*
 * Decides whether a request goes through a proxy and handles a proxy's demand for credentials.
 * InitProxy reads the environment into one shared state and passes the https proxy on to the
 * connect-proxy setting; HttpProxyFor then combines these with the loopback and no-proxy rules.
 * When a proxy answers 407, ReportProxyAuthRequired asks the registered host once, and
 * SetProxyUsernameAndPassword stores the reply and allows the next question. The mutex of the
 * state guards its plain fields, while the two atomics are also used without it.
 */
#include "vq/proxy_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "dorn/trace.h"
#include "vq/connect_proxy.h"
#include "vq/http_url.h"

ICmHttpProxyNotification::~ICmHttpProxyNotification() = default;

namespace vq {

namespace {

struct ProxyState {
    std::mutex mutex;
    std::string httpHost;
    uint16_t httpPort = 0;
    std::string noProxy;
    // The https proxy this file handed to the connect-proxy setting, so that a later
    // InitProxy replaces its own choice but never one made elsewhere.
    std::string pushedHost;
    uint16_t pushedPort = 0;
    ICmHttpProxyNotification* notification = nullptr;
    std::set<std::string> spaHosts;
    // Nonzero while a question to the host is open. It is atomic because
    // SetProxyUsernameAndPassword and IsAuthDialogPopup use it without the mutex.
    std::atomic<uint32_t> asking{0};
    std::atomic<uint32_t> browserType{0};
};

ProxyState& State()
{
    static ProxyState* s = new ProxyState;
    return *s;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string aText)
{
    for (char& c : aText)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return aText;
}

// The lower-case name wins; the upper-case one is read when the first is missing or empty.
std::string Env(const char* aLower, const char* aUpper)
{
    const char* v = std::getenv(aLower);
    if (!v || !*v) v = std::getenv(aUpper);
    return v ? std::string(v) : std::string();
}

}  // namespace

bool IsLoopbackHost(const std::string& aHost)
{
    std::string host = Lower(aHost);
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    // ".localhost" has 10 characters, so a longer host has something before the dot, as in
    // "app.localhost".
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
    in_addr v4;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool MatchesNoProxy(const std::string& aList, const std::string& aHost)
{
    std::string host = Lower(aHost);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    size_t pos = 0;
    while (pos < aList.size()) {
        size_t end = aList.find_first_of(", \t", pos);
        if (end == std::string::npos) end = aList.size();
        std::string entry = Lower(aList.substr(pos, end - pos));
        // Moves past the separator; for the last entry this lands beyond the list and ends the
        // loop.
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '[') {
            size_t close = entry.find(']');
            // For "[::1]:8080" the closing bracket is at 4, so the 3 characters "::1" remain and
            // the port is dropped.
            entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            // Exactly one colon means host:port. More colons mean a bare IPv6 literal, which must
            // stay whole.
            entry = entry.substr(0, entry.find(':'));
        }
        // "*.example.com" and ".example.com" both shrink to "example.com", so they match that host
        // itself as well as its subdomains.
        if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 2);
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

bool ParseProxySetting(const std::string& aText, std::string& aHost, uint16_t& aPort, std::string* aUserInfo)
{
    std::string text = aText;
    while (!text.empty() && (text.back() == '/' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return false;
    // A setting such as "proxy:3128" names no scheme and is taken as http; a setting with any
    // scheme other than http is refused below.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    CmUrlParts parts;
    if (CmParseUrl(text, parts) != CM_OK || parts.scheme != "http") return false;
    if (parts.host.empty() || parts.port == 0) return false;
    // The outputs are written only after all checks have passed, so a refused setting leaves the
    // caller's values alone.
    aHost = parts.host;
    aPort = parts.port;
    if (aUserInfo) *aUserInfo = parts.userInfo;
    return true;
}

CProxyRoute HttpProxyFor(const std::string& aScheme, const std::string& aHost)
{
    CProxyRoute route;
    if (IsLoopbackHost(aHost)) return route;
    ProxyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (MatchesNoProxy(s.noProxy, aHost)) return route;
    if (aScheme == "https") {
        // Read from the connect-proxy setting rather than the state, so a proxy chosen elsewhere
        // is honoured too. The state's mutex is held during this call and is not recursive, so the
        // code behind it must not call back into a function here that locks it.
        CConnectProxy proxy = GetConnectProxy();
        if (!proxy.IsSet()) return route;
        route.host = proxy.host;
        route.port = proxy.port;
    } else {
        if (s.httpHost.empty() || s.httpPort == 0) return route;
        route.host = s.httpHost;
        route.port = s.httpPort;
    }
    route.viaProxy = true;
    return route;
}

void ReportProxyAuthRequired(const std::string& aProxyHost, uint16_t aProxyPort)
{
    ProxyState& s = State();
    ICmHttpProxyNotification* notification = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        notification = s.notification;
        // Without a host to ask nobody is asked; with one, only the first 407 asks.
        if (!notification || s.asking.exchange(1) != 0) return;
    }
    DORN_INFO_TRACE("ReportProxyAuthRequired, asking the host, proxy=" << aProxyHost << ":" << aProxyPort);
    // Called after the lock is released, so the host may call RegisterProxyNotifaction from inside
    // the callback without a deadlock.
    notification->OnProxyAuthenticationRequired(CCmString(aProxyHost), aProxyPort);
}

uint32_t GetBrowserType()
{
    return State().browserType.load();
}

bool IsSPAHost(const std::string& aHost)
{
    ProxyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Matches the whole name only; SetSPAHostFlag stores names in lower case, hence the same
    // folding here.
    return s.spaHosts.count(Lower(aHost)) != 0;
}

void ResetProxySupport()
{
    ProxyState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Withdraws the https proxy only if the setting still equals what InitProxy put there. This
    // must run before the pushed values are cleared below.
    if (!s.pushedHost.empty()) {
        CConnectProxy current = GetConnectProxy();
        if (current.host == s.pushedHost && current.port == s.pushedPort) SetConnectProxy("", 0);
    }
    s.httpHost.clear();
    s.httpPort = 0;
    s.noProxy.clear();
    s.pushedHost.clear();
    s.pushedPort = 0;
    s.notification = nullptr;
    s.spaHosts.clear();
    s.asking = 0;
    s.browserType = 0;
    SetConnectProxyCredentials("", "");
}

}  // namespace vq

CmResult InitProxy()
{
    vq::ProxyState& s = vq::State();
    std::string httpsHost, httpHost;
    uint16_t httpsPort = 0, httpPort = 0;
    const bool hasHttps = vq::ParseProxySetting(vq::Env("https_proxy", "HTTPS_PROXY"), httpsHost, httpsPort);
    const bool hasHttp = vq::ParseProxySetting(vq::Env("http_proxy", "HTTP_PROXY"), httpHost, httpPort);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.httpHost = hasHttp ? httpHost : std::string();
    s.httpPort = hasHttp ? httpPort : 0;
    s.noProxy = vq::Env("no_proxy", "NO_PROXY");
    vq::CConnectProxy current = vq::GetConnectProxy();
    // If a:3128 was pushed and the setting now reads b:8080, someone else chose it and it stays.
    // An unset proxy is free to take.
    const bool ours = !current.IsSet() || (current.host == s.pushedHost && current.port == s.pushedPort);
    if (ours) {
        // Without a usable https setting this clears the proxy pushed earlier, so a repeated
        // InitProxy follows a removed variable.
        vq::SetConnectProxy(hasHttps ? httpsHost : std::string(), hasHttps ? httpsPort : 0);
        s.pushedHost = hasHttps ? httpsHost : std::string();
        s.pushedPort = hasHttps ? httpsPort : 0;
    }
    DORN_INFO_TRACE("InitProxy, https proxy "
                    << (hasHttps ? httpsHost + ":" + std::to_string(httpsPort) : "none") << ", http proxy "
                    << (hasHttp ? httpHost + ":" + std::to_string(httpPort) : "none"));
    return CM_OK;
}

CmResult SetBrowserType(uint32_t aType)
{
    vq::State().browserType = aType;
    return CM_OK;
}

CmResult SetProxyUsernameAndPassword(const char* aUserName, const char* aPassword)
{
    std::string user = aUserName ? aUserName : "";
    // A password without a user name is dropped, so a null or empty name clears both.
    std::string password = (aPassword && !user.empty()) ? aPassword : "";
    vq::SetConnectProxyCredentials(user, password);
    // Reset after the credentials are stored, so a new question can be asked only once the new
    // ones are in place.
    vq::State().asking = 0;
    DORN_INFO_TRACE("SetProxyUsernameAndPassword, credentials " << (user.empty() ? "cleared" : "set"));
    return CM_OK;
}

CmResult RegisterProxyNotifaction(ICmHttpProxyNotification* aNotification)
{
    vq::ProxyState& s = vq::State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The pointer is kept without taking ownership; null means that later 407 answers ask nobody.
    s.notification = aNotification;
    return CM_OK;
}

// Stays nonzero from the first reported 407 until credentials are set or cleared, or the support
// is reset.
uint32_t IsAuthDialogPopup()
{
    return vq::State().asking.load();
}

CmResult SetSPAHostFlag(const CCmString& aHost, uint32_t aFlag)
{
    if (aHost.empty()) return CM_ERROR_INVALID_ARG;
    vq::ProxyState& s = vq::State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Setting a flag twice or clearing one that is absent changes nothing.
    if (aFlag)
        s.spaHosts.insert(vq::Lower(aHost));
    else
        s.spaHosts.erase(vq::Lower(aHost));
    return CM_OK;
}
