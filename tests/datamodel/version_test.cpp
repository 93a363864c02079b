/*
 * Checks a four-part version number that exists as text, as a 32-bit integer and as single bytes.
 * Each constructor, assignment and decode has to bring all three forms into agreement. Comparison
 * uses the integer, so differently written texts can be equal.
 */
#include "foundation/version.h"

#include <gtest/gtest.h>

#include "support/block_util.h"

namespace {

using testsupport::BlockOfHex;
using testsupport::Readable;

// Text with a point keeps its spelling and gets ".0" for each missing part, while text without one
// is read as an integer and rewritten. Parts are cut to a byte, 300 becoming 0x2C, and one that
// does not start with a digit counts as 0. A fifth part stays in the text but not in the value.
TEST(Version, ParsesText)
{
    const struct {
        const char* text;
        uint32_t value;
        const char* stored;
    } cases[] = {
        {"1.2.3.4", 0x01020304, "1.2.3.4"},
        {"1.2", 0x01020000, "1.2.0.0"},
        {"1", 0x00000001, "0.0.0.1"},  // no point: one integer
        {"16909060", 0x01020304, "1.2.3.4"},
        {"1 . 2 . 3 . 4", 0x01020304, "1 . 2 . 3 . 4"},
        {"300.1.1.1", 0x2C010101, "300.1.1.1"},
        {"1.2.3.4.5", 0x01020304, "1.2.3.4.5"},
        {"", 0, "0.0.0.0"},
        {"1..3", 0x01000300, "1..3.0"},
        {"1.x2.3a.4", 0x01000304, "1.x2.3a.4"},
        {"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
        {"4294967296", 0, "0.0.0.0"},  // wraps in 32 bits
        {".", 0, "..0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CCmVersion v(c.text);
        EXPECT_EQ(v.GetIntegerFormat(), c.value);
        EXPECT_EQ(v.GetStringFormat(), c.stored);
        EXPECT_EQ(CCmString(v), c.stored);
    }
    // The cast selects the text constructor. A null pointer gives the same result as an empty
    // text.
    CCmVersion none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.GetIntegerFormat(), 0u);
    EXPECT_EQ(none.GetStringFormat(), "0.0.0.0");
}

TEST(Version, FormsAgree)
{
    CCmVersion fromText("1.2.3.4");
    CCmVersion fromInt(0x01020304u);
    EXPECT_EQ(fromInt.GetStringFormat(), "1.2.3.4");
    EXPECT_TRUE(fromText == fromInt);
    EXPECT_EQ(fromText.GetByteValue(0), 1);
    EXPECT_EQ(fromText.GetByteValue(3), 4);
    // Index 0 is the most significant byte. An index past 3 wraps, 5 % 4 = 1, while a negative one
    // gives the byte at 0.
    EXPECT_EQ(fromText.GetByteValue(5), 2);
    EXPECT_EQ(fromText.GetByteValue(-3), 1);
    EXPECT_EQ(CCmVersion().GetStringFormat(), "0.0.0.0");
    // A literal 0 converts equally well to uint32_t and to const char*, so this call is ambiguous
    // unless a constructor takes an int.
    EXPECT_EQ(CCmVersion(0).GetIntegerFormat(), 0u);

    EXPECT_TRUE(fromText < CCmVersion("1.2.3.5"));
    EXPECT_TRUE(fromText < CCmVersion("2.0.0.0"));
    EXPECT_TRUE(fromText <= fromInt);
    EXPECT_TRUE(fromText != CCmVersion("1.2.3.5"));
    EXPECT_TRUE(CCmVersion("127.255.255.255") < CCmVersion("128.0.0.0"));  // unsigned

    CCmVersion copy(fromText);
    CCmVersion assigned;
    assigned = fromText;
    EXPECT_EQ(copy.GetStringFormat(), "1.2.3.4");
    EXPECT_EQ(assigned.GetIntegerFormat(), 0x01020304u);
    EXPECT_EQ(assigned.GetByteValue(1), 2);
}

TEST(Version, WireForm)
{
    CCmMessageBlock out(4);
    ASSERT_EQ(CCmVersion("1.2.3.4").Encode(out), CM_OK);
    EXPECT_EQ(Readable(out), "01020304");
    CCmMessageBlock full(3);
    EXPECT_EQ(CCmVersion("1.2.3.4").Encode(full), CM_ERROR_FAILURE);

    auto in = BlockOfHex("01 02 03 04");
    // The old text has an odd spelling, so a decode that updated only the integer would leave it
    // visible in GetStringFormat.
    CCmVersion v("9.9.9.9 junk");
    ASSERT_EQ(v.Decode(*in), CM_OK);
    EXPECT_EQ(v.GetStringFormat(), "1.2.3.4");
    EXPECT_EQ(v.GetByteValue(2), 3);

    auto shortBlock = BlockOfHex("01 02 03");
    EXPECT_EQ(v.Decode(*shortBlock), CM_ERROR_FAILURE);
}

}  // namespace
