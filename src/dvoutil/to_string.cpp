/*
 * Turns single values into text through one overload per type, so that the argument's type alone
 * picks the notation. UTF-16 goes through StringUtil, integers through std::to_string and doubles
 * through a stream with a fixed locale. Null text pointers give an empty string.
 */
#include "dvoutil/to_string.h"

#include <cstdio>
#include <locale>
#include <sstream>

#include "dvoutil/string_util.h"

namespace dvoutil {

namespace {
// A new stream takes the global locale, which could bring in another decimal sign or grouping. The
// stream's default precision of six digits applies, so 1234567.0 becomes "1.23457e+06".
template <class T>
std::string classic(T value)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}
}  // namespace

std::string toString(const std::u16string& text) { return StringUtil::unicodetoUtf8(text); }
std::string toString(const char16_t* text) { return StringUtil::unicodetoUtf8(text); }
std::string toString(char c) { return std::string(1, c); }
// Widened so that the value is written as a number: 65 gives "65", while the char overload gives
// "A" for the same byte.
std::string toString(unsigned char value) { return std::to_string(static_cast<unsigned>(value)); }
std::string toString(int value) { return std::to_string(value); }
std::string toString(unsigned int value) { return std::to_string(value); }
std::string toString(long value) { return std::to_string(value); }
std::string toString(unsigned long value) { return std::to_string(value); }
std::string toString(long long value) { return std::to_string(value); }
std::string toString(unsigned long long value) { return std::to_string(value); }
std::string toString(double value) { return classic(value); }

std::string toString(const void* pointer)
{
    // Two characters for the prefix, sixteen digits and the terminating zero.
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

std::string toString(void* pointer) { return toString(static_cast<const void*>(pointer)); }
std::string toString(const char* text) { return text ? std::string(text) : std::string(); }
std::string toString(std::string_view text) { return std::string(text); }
std::string toString(bool value) { return value ? "TRUE" : "FALSE"; }

std::string toString(const uint8_t* bytes, int length)
{
    std::string out;
    // A null pointer or a length of zero or less gives an empty text.
    if (!bytes || length <= 0) return out;
    char piece[8];
    for (int i = 0; i < length; ++i) {
        // The longest piece, "0xff ", takes six bytes with its zero. The bytes 0A and FF give "0xa
        // 0xff ", including the blank at the end.
        std::snprintf(piece, sizeof piece, "0x%x ", static_cast<unsigned>(bytes[i]));
        out += piece;
    }
    return out;
}

}  // namespace dvoutil
