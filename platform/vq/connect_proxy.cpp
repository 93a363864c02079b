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
        const char* text = std::getenv("TORVEL_HTTP_PROXY");
        if (!text) return;
        std::string value(text);
        size_t colon = value.rfind(':');
        if (colon == std::string::npos) return;
        int port = std::atoi(value.c_str() + colon + 1);
        if (port <= 0 || port > 65535) return;
        proxy.host = value.substr(0, colon);
        proxy.port = static_cast<uint16_t>(port);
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
    if (aHead.compare(0, 7, "HTTP/1.") != 0 || aHead.size() < 12 || aHead[8] != ' ') return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (aHead[i] < '0' || aHead[i] > '9') return 0;
        status = status * 10 + (aHead[i] - '0');
    }
    return status;
}

}  // namespace vq
