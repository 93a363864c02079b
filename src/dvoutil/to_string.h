#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dvoutil {

// Texts for log lines. Numbers are written in the classic "C" form (no grouping).
TORVEL_API std::string toString(const std::u16string& text);
TORVEL_API std::string toString(const char16_t* text);
TORVEL_API std::string toString(char c);
TORVEL_API std::string toString(unsigned char value);  // the decimal value
TORVEL_API std::string toString(int value);
TORVEL_API std::string toString(unsigned int value);
TORVEL_API std::string toString(long value);
TORVEL_API std::string toString(unsigned long value);
TORVEL_API std::string toString(long long value);
TORVEL_API std::string toString(unsigned long long value);
TORVEL_API std::string toString(double value);
TORVEL_API std::string toString(const void* pointer);  // "0x" and 16 upper-case digits
TORVEL_API std::string toString(void* pointer);
TORVEL_API std::string toString(const char* text);
TORVEL_API std::string toString(std::string_view text);
TORVEL_API std::string toString(bool value);
// "0x<hex> " for each byte, lower-case, no leading zeros.
TORVEL_API std::string toString(const uint8_t* bytes, int length);

}  // namespace dvoutil
