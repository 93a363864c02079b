/*
 * Gives the effective user as text, either built from the uid alone or looked up in the user
 * database.
 */
#include "hostutil/user_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dvoutil::detail {

std::string userSidText()
{
    return "S-1-22-1-" + std::to_string(::geteuid());
}

std::string userName()
{
    // sysconf gives -1 when it has no figure, so the buffer then starts at 1024 bytes and doubles
    // on ERANGE up to 1 MiB.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE: the entry needs a larger buffer (large group or home fields).
    while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return error == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
}

}  // namespace dvoutil::detail
