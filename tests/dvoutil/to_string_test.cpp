/*
 * Checks every textual form toString gives: UTF-16 to UTF-8, characters, integers at their limits,
 * doubles in six significant digits, pointers as 16 upper-case hex digits, booleans and byte runs,
 * with null strings and counts of zero or less giving empty text.
 */
#include "dvoutil/to_string.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>

namespace dvoutil {
namespace {

TEST(ToStringTest, Forms)
{
    EXPECT_EQ(toString(std::u16string(u"J\u00f6rg")), "J\xc3\xb6rg");
    EXPECT_EQ(toString(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(toString('A'), "A");
    EXPECT_EQ(toString(static_cast<unsigned char>(65)), "65");
    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString(4000000000u), "4000000000");
    EXPECT_EQ(toString(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(toString(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
    EXPECT_EQ(toString(0.1), "0.1");
    EXPECT_EQ(toString(1234567.0), "1.23457e+06");
    EXPECT_EQ(toString(static_cast<const void*>(nullptr)), "0x0000000000000000");
    EXPECT_EQ(toString(reinterpret_cast<void*>(uintptr_t{0xabcdef})), "0x0000000000ABCDEF");
    EXPECT_EQ(toString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(toString("text"), "text");
    EXPECT_EQ(toString(std::string_view("view")), "view");
    EXPECT_EQ(toString(false), "FALSE");
    EXPECT_EQ(toString(true), "TRUE");
    const uint8_t bytes[] = {0x01, 0xAB, 0x00};
    // The second argument is the byte count; each byte comes as unpadded lower-case hex with a
    // blank after it, the last one too.
    EXPECT_EQ(toString(bytes, 2), "0x1 0xab ");
    EXPECT_EQ(toString(bytes, 3), "0x1 0xab 0x0 ");
    EXPECT_EQ(toString(bytes, 0), "");
    EXPECT_EQ(toString(bytes, -1), "");
}

TEST(ToStringTest, NumbersIgnoreTheGlobalLocale)
{
    // setlocale returns null where this locale is not installed; the checks then run under the
    // locale already in force.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(toString(0.5), "0.5");
    EXPECT_EQ(toString(1234567), "1234567");
    if (previous) std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace dvoutil
