#pragma once

// The processes of /proc, as far as this user may see them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn::os {

struct ProcessIdentity {
    // The effective uid from "status"; the owner of /proc/<pid> only where that cannot be
    // read (a fixture tree), since a process that is not dumpable shows root as owner.
    uid_t owner = 0;
    std::string name;  // its executable file name, see ProcessName
};

// The numeric entries of <root>/proc, ascending.
DORN_API std::vector<uint32_t> ListProcessIds(const std::string& root = "/");

// Owner and name read through one handle on /proc/<pid>, so both belong to the same
// process even when the id is reused meanwhile. The name is the file name of the "exe"
// link without " (deleted)", or, where the link cannot be read (another user's process,
// a kernel thread), the file name of argv[0] of "cmdline", which the process itself
// writes. None when /proc/<pid> does not exist.
DORN_API std::optional<ProcessIdentity> ReadProcess(uint32_t pid, const std::string& root = "/");

// The path of this process's executable (without " (deleted)"); empty when unknown.
DORN_API std::string ExecutablePath();

}  // namespace dorn::os
