/*
 * Checks three small helpers: the 16-bit checksum, address parsing and CCmString. The checksum
 * keeps its running value in the caller's variable, so a text can be fed in pieces or from a chain
 * of blocks with the same result. The string tests cover null input, assignment from the string's
 * own characters, and use as a hash set key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

#include "dorn/crc16.h"
#include "dorn/inet.h"
#include "dorn/message_block.h"
#include "dorn/string.h"

namespace {

TEST(Crc16Test, CheckValueAndIncrementalUpdate)
{
    uint16_t crc = 0;
    CalcCRC16(crc, "123456789", 9);
    EXPECT_EQ(crc, 0x31C3);  // CRC-16/XMODEM check value

    // The value left by the first call is the start value of the second, so the cut after "1234"
    // does not show in the result.
    uint16_t parts = 0;
    CalcCRC16(parts, "1234", 4);
    CalcCRC16(parts, "56789", 5);
    EXPECT_EQ(parts, 0x31C3);

    uint16_t unchanged = 0x1D0F;
    CalcCRC16(unchanged, "", 0);
    EXPECT_EQ(unchanged, 0x1D0F);
    // The caller's start value is used as given (0x1D0F over "123456789" is 0xE5CC).
    CalcCRC16(unchanged, "123456789", 9);
    EXPECT_EQ(unchanged, 0xE5CC);
}

TEST(Crc16Test, OverAChainWithoutMovingIt)
{
    // The nine digits lie in two blocks with an empty one between them, which has to be passed
    // over. The trailing "xx" lies beyond the nine bytes asked for and must not enter the
    // checksum.
    auto* head = new CCmMessageBlock(3, "123", 0, 3);
    head->Append(new CCmMessageBlock(0));
    head->Append(new CCmMessageBlock(8, "456789xx", 0, 8));
    uint16_t crc = 0;
    EXPECT_EQ(CalcCRC16_m(crc, *head, 9), CM_OK);
    EXPECT_EQ(crc, 0x31C3);
    EXPECT_EQ(head->GetChainedLength(), 11u);

    // Twelve bytes are asked for and eleven are there. The start value stays 7, so a failed call
    // does not leave a partly updated checksum.
    uint16_t kept = 7;
    EXPECT_EQ(CalcCRC16_m(kept, *head, 12), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(kept, 7);
    head->DestroyChained();
}

TEST(InetTest, ParsesBothFamilies)
{
    // Sixteen bytes hold the larger of the two address forms. Results are 1 for a parsed address,
    // 0 for text that does not fit the family, and -1 for an unknown family or null text.
    unsigned char out[16] = {};
    EXPECT_EQ(cm_inet_pton(CM_AF_INET, "10.1.2.3", out), 1);
    EXPECT_EQ(std::memcmp(out, "\x0a\x01\x02\x03", 4), 0);
    EXPECT_EQ(cm_inet_pton(CM_AF_INET6, "::1", out), 1);
    EXPECT_EQ(out[15], 1);
    EXPECT_EQ(cm_inet_pton(CM_AF_INET, "256.1.1.1", out), 0);
    EXPECT_EQ(cm_inet_pton(CM_AF_INET, "::1", out), 0);
    EXPECT_EQ(cm_inet_pton(CM_AF_INET, "host.example", out), 0);
    EXPECT_EQ(cm_inet_pton(99, "1.2.3.4", out), -1);
    EXPECT_EQ(cm_inet_pton(CM_AF_INET, nullptr, out), -1);
}

TEST(StringTest, NullIsEmptyAndSelfAssignmentIsSafe)
{
    CCmString text("start");
    text = static_cast<const char*>(nullptr);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(CCmString(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(CCmString(nullptr, 5).empty());

    CCmString big("0123456789abcdefghijklmnopqrstuvwxyz");
    // The source points into the buffer being assigned to, so its characters have to survive until
    // they are copied. Dropping the ten digits leaves the 26 letters.
    big = big.c_str() + 10;  // a text inside the string itself
    EXPECT_EQ(big, CCmString("abcdefghijklmnopqrstuvwxyz"));
    big = big.c_str();
    EXPECT_EQ(big, CCmString("abcdefghijklmnopqrstuvwxyz"));

    std::unordered_set<CCmString> set{CCmString("a"), CCmString("a"), CCmString("b")};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
