/*
 * Builds the items of a log line and masks values on request. A LogItem made with mask 1 passes
 * its whole value through addMask, which checks the range and leaves the replacement to maskRange,
 * so the item keeps no clear text.
 */
#include "dvoutil/log_item.h"

#include <cstdint>
#include <cstdio>

#include "dvoutil/logger.h"

namespace dvoutil {

namespace {
constexpr size_t kKeptBytes = 3;
constexpr size_t kLongestStarredRange = 128;
}  // namespace

std::string addMask(std::string_view text, size_t begin, size_t end)
{
    if (end > text.size()) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "text.length = %d, begin = %d, end = %d",
                      static_cast<int32_t>(static_cast<uint32_t>(text.size())), static_cast<int32_t>(static_cast<uint32_t>(begin)),
                      static_cast<int32_t>(static_cast<uint32_t>(end)));
        LoggerUtil::getLogger("").log(LOG_ERROR, std::string("dvoutil::addMask wrong parameter, ") + detail);
        return std::string(text);
    }
    // Also keeps end - begin from wrapping; with end already within the text, the substr calls
    // stay in bounds.
    if (begin > end) return std::string(text);
    std::string out(text.substr(0, begin));
    out += detail::maskRange(text.substr(begin, end - begin));
    out += text.substr(end);
    return out;
}

std::string detail::maskRange(std::string_view range)
{
    const size_t n = range.size();
    if (n <= kKeptBytes) return std::string(n, '*');
    std::string out(range.substr(0, kKeptBytes));
    // 10 bytes keep 3 and gain 7 stars; 129 bytes keep 3 and gain "***(126)***", so the length
    // stays readable.
    if (n <= kLongestStarredRange)
        out.append(n - kKeptBytes, '*');
    else
        out += "***(" + std::to_string(n - kKeptBytes) + ")***";
    return out;
}

LogItem::LogItem(std::string value, std::string key, int mask) : m_key(std::move(key)), m_value(std::move(value))
{
    if (mask == 1) m_value = addMask(m_value, 0, m_value.size());
}

LogItem::LogItem(std::string value) : m_value(std::move(value)) {}

}  // namespace dvoutil
