/*
 * Keeps the process's one CONNECT proxy setting and handles the text of the CONNECT exchange. The
 * setting lives in a holder behind a mutex: it is first filled from the environment, later changed
 * by the setters, and readers get a copy. Building the request and parsing the answer touch no
 * shared state; they work only on their arguments, so the answer can be parsed again from its
 * start each time more bytes have arrived.
 */
#include "vq/connect_proxy.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vq/http_url.h"
#include "vq/proxy_support.h"

namespace vq {

namespace {

struct ProxyHolder {
    std::mutex mutex;
    CConnectProxy proxy;
    ProxyHolder()
    {
        // Read once, at the first use of the holder; later changes of the variable have no effect.
        // An unusable text leaves the proxy unset.
        const char* text = std::getenv("TORVEL_HTTP_PROXY");
        if (text) ParseConnectProxySetting(text, proxy);
    }
};

ProxyHolder& holder()
{
    static ProxyHolder* h = new ProxyHolder;
    return *h;
}

std::string Base64(const std::string& aText)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 input bytes need 4 *
    // 2 + 1 = 9, and the resize below cuts the text to 8.
    std::string out(4 * ((aText.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(aText.data()), static_cast<int>(aText.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 section 2.1; a "%" without two hex digits stays as it is.
std::string PercentDecoded(const std::string& aText)
{
    std::string out;
    for (size_t i = 0; i < aText.size(); ++i) {
        // One pass only: "%41" gives 4 * 16 + 1 = 65, an "A", while "%2541" gives "%41", which is
        // not decoded again.
        if (aText[i] == '%' && i + 2 < aText.size()) {
            int high = HexValue(aText[i + 1]), low = HexValue(aText[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += aText[i];
    }
    return out;
}

}  // namespace

bool ParseConnectProxySetting(const std::string& aText, CConnectProxy& aProxy)
{
    CConnectProxy parsed;
    std::string userInfo;
    if (!ParseProxySetting(aText, parsed.host, parsed.port, &userInfo)) return false;
    if (!userInfo.empty()) {
        // The split comes before the decoding, so an escaped colon (%3A) is not taken for the
        // separator. Without a colon the whole text is the user.
        const size_t colon = userInfo.find(':');
        parsed.user = PercentDecoded(userInfo.substr(0, colon));
        if (colon != std::string::npos) parsed.password = PercentDecoded(userInfo.substr(colon + 1));
        if (parsed.user.empty()) parsed.password.clear();
    }
    aProxy = std::move(parsed);
    return true;
}

CmResult SetConnectProxyFromSetting(const std::string& aText)
{
    CConnectProxy parsed;
    if (!ParseConnectProxySetting(aText, parsed)) return CM_ERROR_INVALID_ARG;
    ProxyHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.proxy.host = std::move(parsed.host);
    h.proxy.port = parsed.port;
    if (!parsed.user.empty()) {  // a text without them keeps the credentials set before
        // Both are replaced together, so a text with a user but no password also clears the old
        // password.
        h.proxy.user = std::move(parsed.user);
        h.proxy.password = std::move(parsed.password);
    }
    return CM_OK;
}

CConnectProxy GetConnectProxy()
{
    ProxyHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.proxy;
}

void SetConnectProxy(const std::string& aHost, uint16_t aPort)
{
    ProxyHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.proxy.host = aHost;
    // The credentials stay, so a proxy set later uses them again.
    h.proxy.port = aHost.empty() ? 0 : aPort;
}

void SetConnectProxyCredentials(const std::string& aUser, const std::string& aPassword)
{
    ProxyHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.proxy.user = aUser;
    h.proxy.password = aPassword;
}

std::string BuildConnectRequest(const CConnectProxy& aProxy, const std::string& aHost, uint16_t aPort)
{
    if (!CmIsUrlHost(aHost)) return {};
    // Only an IPv6 literal contains a colon and needs brackets: 2001:db8::1 with port 443 becomes
    // [2001:db8::1]:443.
    const bool v6 = aHost.find(':') != std::string::npos;
    std::string target = (v6 ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!aProxy.user.empty()) request += "Proxy-Authorization: Basic " + Base64(aProxy.user + ":" + aProxy.password) + "\r\n";
    request += "\r\n";
    return request;
}

int ParseConnectStatus(const std::string& aHead)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // HTTP-version SP 3DIGIT SP reason (RFC 9112 section 4); codes outside 100..599 are none
    // (RFC 9110 section 15).
    if (aHead.compare(0, 7, "HTTP/1.") != 0 || aHead.size() < 12 || !digit(aHead[7]) || aHead[8] != ' ') return 0;
    // A fourth digit spoils the line: "HTTP/1.1 2000" gives 0, not 200.
    if (aHead.size() > 12 && aHead[12] != ' ' && aHead[12] != '\r' && aHead[12] != '\n') return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (!digit(aHead[i])) return 0;
        status = status * 10 + (aHead[i] - '0');
    }
    return status >= 100 && status <= 599 ? status : 0;
}

CConnectAnswer ParseConnectAnswer(std::string_view aBytes, size_t aLimit)
{
    CConnectAnswer answer;
    // Only the first aLimit bytes may hold the head, however the bytes were cut.
    const size_t end = aBytes.substr(0, aLimit).find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Exactly aLimit bytes without a blank line are already too many, since more bytes could
        // not complete the head within the limit.
        if (aBytes.size() >= aLimit) answer.progress = CConnectAnswer::kTooLarge;
        return answer;
    }
    answer.progress = CConnectAnswer::kComplete;
    // The 4 is the blank line's own bytes: in "HTTP/1.1 200 OK" followed by it, end is 15 and the
    // tunnel's bytes start at 19.
    answer.headLength = end + 4;
    answer.status = ParseConnectStatus(std::string(aBytes.substr(0, answer.headLength)));
    return answer;
}

}  // namespace vq
