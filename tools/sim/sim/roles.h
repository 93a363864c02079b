/*
 * Translates between a role, its host address and a printable name, with the addresses held as
 * plain text that a caller may replace.
 */
#pragma once

// The loopback address of each role; both hosts use the same ones.

#include <string>

namespace sim {

enum class Role { kMcc, kMccB, kMcs, kGateway, kUnknown };

struct Addresses {
    std::string mcc = "127.0.0.2";
    std::string mccB = "127.0.0.3";
    std::string mcs = "127.0.0.4";
    std::string gateway = "127.0.0.5";

    // Compares the text exactly, so "localhost" gives kUnknown; if two roles share an address, the
    // earlier test wins.
    Role RoleOf(const std::string& aHost) const
    {
        if (aHost == mcc) return Role::kMcc;
        if (aHost == mccB) return Role::kMccB;
        if (aHost == mcs) return Role::kMcs;
        if (aHost == gateway) return Role::kGateway;
        return Role::kUnknown;
    }
    // The reference points into this object and must not outlive it.
    const std::string& HostOf(Role aRole) const
    {
        switch (aRole) {
        case Role::kMcc: return mcc;
        case Role::kMccB: return mccB;
        case Role::kMcs: return mcs;
        // Takes kGateway and also kUnknown, so HostOf does not undo RoleOf for an unlisted host.
        default: return gateway;
        }
    }
};

inline const char* RoleName(Role aRole)
{
    switch (aRole) {
    case Role::kMcc: return "mcc";
    case Role::kMccB: return "mccB";
    case Role::kMcs: return "mcs";
    case Role::kGateway: return "gateway";
    default: return "unknown";
    }
}

}  // namespace sim
