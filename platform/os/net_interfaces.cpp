/*
 * Reads the system's interface list once and sorts its entries by address family: link-layer
 * entries become hardware bytes, IPv4 and IPv6 entries become text. The values are copied out
 * before the list is freed, so the result does not depend on it.
 */
#include "os/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace dorn::os {

namespace {

std::string addressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address->sa_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    if (address->sa_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // Other families leave bytes null and give an empty text, which ReadNetworkInterfaces skips.
    if (!bytes || !::inet_ntop(address->sa_family, bytes, text, sizeof(text))) return {};
    return text;
}

}  // namespace

std::vector<uint8_t> NetworkInterfaces::HardwareOf(std::string_view interface) const
{
    for (const auto& [name, hardware] : links)
        if (name == interface) return hardware;
    return {};
}

std::optional<NetworkInterfaces> ReadNetworkInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    NetworkInterfaces interfaces;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // Some links, such as InfiniBand, have addresses longer than the sll_addr array, so
            // the copy is capped at its size.
            const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
            interfaces.links.emplace_back(entry->ifa_name,
                                          std::vector<uint8_t>(link->sll_addr, link->sll_addr + length));
        } else if (std::string text = addressText(entry->ifa_addr); !text.empty()) {
            interfaces.addresses.push_back({entry->ifa_name, std::move(text)});
        }
    }
    ::freeifaddrs(list);
    return interfaces;
}

std::string FormatHardwareAddress(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char part[4];
        // Two digits, a dash and the terminator fill part exactly; the bytes 0x00 and 0x1A give
        // "00-1A".
        std::snprintf(part, sizeof(part), i + 1 < bytes.size() ? "%.2X-" : "%.2X", bytes[i]);
        text += part;
    }
    return text;
}

}  // namespace dorn::os
