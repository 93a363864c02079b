// Settings read from the environment, from anywhere: the proxy settings and no-proxy lists,
// the port map and the default IV parse or are refused cleanly, and what parses prints
// back to a text that parses to the same. The first input byte picks the setting; a
// no-proxy input is the list, a newline, and the host to match.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "security/aes_core.h"
#include "vq/connect_proxy.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

std::string HostAndPort(const std::string& aHost, uint16_t aPort)
{
    const bool v6 = aHost.find(':') != std::string::npos;
    return (v6 ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
}

void ProxySettings(const std::string& aText)
{
    std::string host;
    uint16_t port = 0;
    if (vq::ParseProxySetting(aText, host, port)) {
        Check(!host.empty() && port != 0);
        std::string again;
        uint16_t againPort = 0;
        Check(vq::ParseProxySetting(HostAndPort(host, port), again, againPort));
        Check(again == host && againPort == port);
    }
    vq::CConnectProxy proxy;
    if (vq::ParseConnectProxySetting(aText, proxy)) {
        Check(proxy.port != 0 && proxy.IsSet() == !proxy.host.empty());
        vq::CConnectProxy again;
        Check(vq::ParseConnectProxySetting(HostAndPort(proxy.host, proxy.port), again));
        Check(again.host == proxy.host && again.port == proxy.port);
    }
}

void NoProxy(const std::string& aText)
{
    const size_t newline = aText.find('\n');
    const std::string list = aText.substr(0, newline);
    const std::string host = newline == std::string::npos ? std::string() : aText.substr(newline + 1);
    const bool match = vq::MatchesNoProxy(list, host);
    // More entries never take a match away; "*" matches every host there is.
    if (match) Check(vq::MatchesNoProxy(list + ",other.invalid", host));
    if (match) Check(vq::MatchesNoProxy("*", host));
    vq::IsLoopbackHost(host);
    vq::IsLoopbackHost(list);
}

void PortMap(const std::string& aText)
{
    std::map<uint16_t, uint16_t> entries;
    if (!vq::CCmPortMap::Parse(aText, entries)) return;
    std::string again;
    for (const auto& [from, to] : entries) {
        Check(from != 0 && to != 0);
        again += std::to_string(from) + "=" + std::to_string(to) + ",";
    }
    std::map<uint16_t, uint16_t> reparsed;
    Check(vq::CCmPortMap::Parse(again, reparsed) && reparsed == entries);
}

void DefaultIv(const std::string& aText)
{
    const auto iv = torvel::security::ParseAesIvSetting(aText);
    if (!iv) return;
    Check(aText.size() == 32);
    static const char* digits = "0123456789abcdef";
    std::string again;
    for (uint8_t b : *iv) {
        again += digits[b >> 4];
        again += digits[b & 0xF];
    }
    const auto reparsed = torvel::security::ParseAesIvSetting(again);
    Check(reparsed && *reparsed == *iv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    static void (*const settings[])(const std::string&) = {ProxySettings, NoProxy, PortMap, DefaultIv};
    settings[data[0] % 4](text);
    return 0;
}
