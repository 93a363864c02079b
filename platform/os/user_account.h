#pragma once

#include <optional>
#include <string>

#include "dorn/dorn_export.h"

namespace dorn {

// The passwd entry of the effective user, in place of the Windows account queries.
struct UserAccount {
    std::string name;
    std::string home;
};

// None when the passwd database has no entry for the effective uid.
DORN_API std::optional<UserAccount> EffectiveUserAccount();

}  // namespace dorn
