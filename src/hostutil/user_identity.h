#pragma once

#include <string>

namespace dvoutil {

// The stand-in for the string SID of the process's token user: "S-1-22-1-" and the
// effective uid (the form Samba gives Unix users). Keys and entropy are derived from it.
std::string processUserSidText();

}  // namespace dvoutil
