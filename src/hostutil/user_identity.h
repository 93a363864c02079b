#pragma once

// Who this process acts as, in the forms the utility layer names users by.

#include <string>

namespace dvoutil::detail {

// The text that stands for the user's SID: "S-1-22-1-" and the effective uid (the form
// Samba gives Unix users).
std::string userSidText();

// The name of the effective uid in the user database; empty when it has none.
std::string userName();

}  // namespace dvoutil::detail
