#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dvoutil::detail {

// The decimal number at the start of a text, read the way C's "%d" and atoi read it:
// leading white space, an optional sign, then digits up to the first other character.
// Values past 32 bits saturate. None when no digit follows.
std::optional<int32_t> leadingInt32(std::string_view text);

}  // namespace dvoutil::detail
