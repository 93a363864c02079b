/*
 * Parses a signed decimal prefix in one pass over the text, without a copy, a locale or an
 * exception.
 */
#include "hostutil/number_text.h"

#include <algorithm>
#include <limits>

namespace dvoutil::detail {

std::optional<int32_t> leadingInt32(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // One past the int32 maximum, 2147483648. Capping the magnitude here keeps the next step's
    // times 10 far inside 64 bits, and negating the cap gives exactly the int32 minimum.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), kLimit);
    if (digits == 0) return std::nullopt;
    if (negative) return static_cast<int32_t>(-magnitude);
    return static_cast<int32_t>(std::min(magnitude, kLimit - 1));
}

}  // namespace dvoutil::detail
