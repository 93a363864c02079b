#pragma once

#include <string>
#include <string_view>

#include "dorn/string.h"

namespace torvel {

// The redirect MCC address that an MCC answer names, shared by every session of the
// process (sessions on different host threads read and write it, so it has a lock).
// It holds an address of the locating server: never log it.
class RedirectMccAddress {
public:
    static void Save(std::string_view address);
    static void Clear();
    static CCmString Get();
    static bool IsEmpty();
};

}  // namespace torvel
