#pragma once

#include <string>
#include <string_view>

#include "dorn/dorn_export.h"

namespace dorn::os {

// The kernel keeps 15 bytes of a thread's name: the longest UTF-8 prefix of `name` that
// fits, never a character cut in two.
DORN_API std::string ThreadNamePrefix(std::string_view name);

// Names the calling thread with ThreadNamePrefix(name); 0, or the error that
// pthread_setname_np reports.
DORN_API int SetCurrentThreadName(std::string_view name);

}  // namespace dorn::os
