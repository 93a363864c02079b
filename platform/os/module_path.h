#pragma once

// Paths of the objects loaded into this process.

#include <string>
#include <string_view>

#include "dorn/dorn_export.h"

namespace dorn::os {

// The path of the object (program or shared library) that holds the address; the
// program's own path for an address in it. Empty when no loaded object holds it.
DORN_API std::string ModulePathOf(const void* address);

// The path of the loaded shared library named `module`, given as its file name (as in
// "libc.so.6") or as its whole path; empty when none is loaded under that name. File
// names are case-sensitive here.
DORN_API std::string LoadedModulePath(std::string_view module);

}  // namespace dorn::os
