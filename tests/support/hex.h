#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// "01 ab FF" -> {0x01, 0xab, 0xff}; blanks, newlines and '|' separators are ignored, so
// golden vectors can be laid out field by field.
std::vector<uint8_t> Hex(std::string_view text);
std::string ToHex(const void* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Absolute path of a file in the source tree (TORVEL_SOURCE_DIR is set by ctest).
std::string SourcePath(std::string_view relative);

}  // namespace testsupport
