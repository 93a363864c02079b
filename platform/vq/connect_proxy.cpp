#include "vq/connect_proxy.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vq {

namespace {

struct ProxyHolder {
    std::mutex mutex;
    CConnectProxy proxy;
    ProxyHolder()
    {
        if (const char* text = std::getenv("TORVEL_HTTP_PROXY")) ParseConnectProxySetting(text, proxy);
    }
};

ProxyHolder& holder()
{
    static ProxyHolder* h = new ProxyHolder;
    return *h;
}

std::string Base64(const std::string& aText)
{
    std::string out(4 * ((aText.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(aText.data()), static_cast<int>(aText.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

}  // namespace

bool ParseConnectProxySetting(const std::string& aText, CConnectProxy& aProxy)
{
    size_t colon = aText.rfind(':');
    if (colon == std::string::npos) return false;
    int port = std::atoi(aText.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    aProxy.host = aText.substr(0, colon);
    aProxy.port = static_cast<uint16_t>(port);
    return true;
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
        if (aBytes.size() >= aLimit) answer.progress = CConnectAnswer::kTooLarge;
        return answer;
    }
    answer.progress = CConnectAnswer::kComplete;
    answer.headLength = end + 4;
    answer.status = ParseConnectStatus(std::string(aBytes.substr(0, answer.headLength)));
    return answer;
}

}  // namespace vq
