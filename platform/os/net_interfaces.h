#pragma once

// The network interfaces with their addresses and hardware (link-layer) addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn::os {

struct InterfaceAddress {
    std::string interface;
    std::string address;  // IPv4 or IPv6 text as inet_ntop writes it
};

struct DORN_API NetworkInterfaces {
    // Interface name and its hardware address (the AF_PACKET entry), in the system's order.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> links;
    std::vector<InterfaceAddress> addresses;
    // The hardware address of an interface; empty when it has none.
    std::vector<uint8_t> HardwareOf(std::string_view interface) const;
};

// getifaddrs; none (errno set) when it fails.
DORN_API std::optional<NetworkInterfaces> ReadNetworkInterfaces();

// "00-1A-2B-3C-4D-5E": two upper-case hex digits a byte, joined by '-'.
DORN_API std::string FormatHardwareAddress(const std::vector<uint8_t>& bytes);

}  // namespace dorn::os
