#pragma once

#include <torvel/export.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dvoutil {

// Stateless string operations of the utility layer. Byte strings hold UTF-8 by
// convention; wide strings are UTF-16. Case operations map only A-Z and a-z.
class TORVEL_API StringUtil {
public:
    // printf-style; an output the formatter refuses, or one above 256 MiB, gives "".
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    static bool equals(std::string_view a, std::string_view b);
    static bool equalsBounded(const char* a, const char* b, int n);
    static bool equalsIgnoreCase(std::string_view a, std::string_view b);
    static bool contains(std::string_view text, char c);
    static bool containsIgnoreCase(std::string_view text, std::string_view part);
    static bool isAlphaNumeric(char c);
    static bool isNumber(std::string_view text);
    static bool isEmail(std::string_view text);

    // Texts from the system's random source: letters 0-9, a-j, K-Z.
    static std::string randomString(int length);
    // A random (version 4) GUID as 36 lower-case characters.
    static std::string createGuidString();

    static std::string removeChar(std::string_view text, char c);
    static std::string replaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);
    static std::vector<std::string> split(std::string_view text, std::string_view delimiters);
    static std::vector<std::string> splitByString(std::string_view text, std::string_view separator);

    static std::string toLower(std::string_view text);
    static std::string toUpper(std::string_view text);
    static std::u16string toLower(std::u16string_view text);
    static std::u16string toUpper(std::u16string_view text);
    static char toLowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static char toUpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

    static std::string trimChar(std::string_view text, char c);
    static std::string trimCharKeepBlank(std::string_view text, char c);
    static std::string trim(std::string_view text, std::string_view set);

    // Bad input (unpaired surrogates, invalid UTF-8) becomes U+FFFD.
    static std::string unicodetoUtf8(std::u16string_view text);
    static std::string unicodetoUtf8(const char16_t* text);
    static std::u16string utf8toUnicode(std::string_view text);
    static std::u16string utf8toUnicode(const char* text);
};

}  // namespace dvoutil
