#include "hostutil/user_identity.h"

#include <unistd.h>

namespace dvoutil {

std::string processUserSidText() { return "S-1-22-1-" + std::to_string(::geteuid()); }

}  // namespace dvoutil
