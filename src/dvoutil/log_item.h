#pragma once

#include <torvel/export.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace dvoutil {

// The text with the byte range [begin, end) masked: up to 3 bytes become "*" whole;
// longer ranges keep their first 3 bytes, and past 128 bytes the rest shrinks to
// "***(<count>)***". A range past the end is logged and leaves the text unchanged.
TORVEL_API std::string addMask(std::string_view text, size_t begin, size_t end);

namespace detail {
// What a range of bytes becomes under addMask.
std::string maskRange(std::string_view range);
}  // namespace detail

// One key-value pair of a key-value log line. Note the order: the value comes first.
// With mask flag 1 the value is kept only in masked form.
class TORVEL_API LogItem {
public:
    LogItem(std::string value, std::string key, int mask = 0);
    explicit LogItem(std::string value);

    const std::string& key() const { return m_key; }
    const std::string& value() const { return m_value; }

private:
    std::string m_key;
    std::string m_value;
};

}  // namespace dvoutil
