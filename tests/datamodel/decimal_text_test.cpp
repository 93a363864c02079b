/*
 * Runs UIntToDecimal over a table of values and sizes, checking the returned count and the bytes
 * left in a buffer prefilled with '#'. A size below the digit count, zero or negative must return
 * 0 and leave the buffer as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/decimal_text.h"

namespace {

TEST(UIntToDecimal, DigitsWithoutTerminatorOrNothing)
{
    struct Case {
        uint32_t value;
        int32_t size;
        int32_t written;
        const char* text;  // the buffer afterwards (it starts as "########################")
    };
    const Case cases[] = {
        {0, 1, 1, "0#"},
        {7, 1, 1, "7#"},
        {12345, 4, 0, "####"},  // does not fit: nothing written
        {12345, 5, 5, "12345#"},
        {0x3040200, 32, 8, "50594304#"},
        {4294967295u, 10, 10, "4294967295#"},
        {4294967295u, 9, 0, "#########"},
        {443, 0, 0, "#"},
        {443, -1, 0, "#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.size));
        std::string buffer(24, '#');
        EXPECT_EQ(_NEWCS_::UIntToDecimal(reinterpret_cast<uint8_t*>(buffer.data()), c.size, c.value), c.written);
        // Comparing one character past the digits catches a terminator: it would replace the '#'
        // that ends the row.
        EXPECT_EQ(buffer.substr(0, std::char_traits<char>::length(c.text)), c.text);
    }
    EXPECT_EQ(_NEWCS_::UIntToDecimal(nullptr, 16, 1), 0);
}

}  // namespace
