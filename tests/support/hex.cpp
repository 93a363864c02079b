/*
 * Converts test vectors between hex text and bytes and builds paths into the source tree.
 */
#include "support/hex.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

std::vector<uint8_t> Hex(std::string_view text)
{
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 when none is waiting. Separators leave it alone, so
    // "4 F" still gives 4 << 4 | 15 = 0x4F.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t' || c == '|') continue;
        else throw std::invalid_argument("bad hex literal");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit without a partner is an error, not a short byte.
    if (high >= 0) throw std::invalid_argument("odd hex literal");
    return out;
}

std::string ToHex(const void* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string SourcePath(std::string_view relative)
{
    // The environment variable wins over the compiled-in default.
    const char* root = std::getenv("TORVEL_SOURCE_DIR");
    std::string base = root ? root : TORVEL_DEFAULT_SOURCE_DIR;
    return base + "/" + std::string(relative);
}

}  // namespace testsupport
