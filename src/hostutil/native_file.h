#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dvoutil::detail {

// The UTF-8 form of a path for the system calls; none when the path holds a NUL, which
// would cut the name the system sees.
std::optional<std::string> nativePath(std::u16string_view path);

// Reads the whole file at an 8-bit path; false when it does not open or a read fails.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace dvoutil::detail
