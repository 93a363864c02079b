/*
 * Checks two 32-bit identifiers that pack several numbers into one integer: how parts are placed
 * and cut to width, how values compare, and how they travel as four big-endian bytes. Both classes
 * share the same pattern of construction, comparison and encoding, but lay out their bits
 * differently. Validity is a separate question that decoding does not ask.
 */
#include "foundation/session_id.h"

#include <gtest/gtest.h>

#include "support/block_util.h"

namespace {

using testsupport::BlockOfHex;
using testsupport::Readable;

// The cast lets the tables use plain numbers, including ones too wide for the type's four bits.
CMmSID::IType Type(uint32_t t) { return static_cast<CMmSID::IType>(t); }

// The value is type << 28 | server << 20 | sequence, with 4, 8 and 20 bits: type 2, server 5 and
// sequence 7 give 0x20500007. Each part is masked before it is shifted, so an oversized one cannot
// change its neighbour.
TEST(SessionId, Fields)
{
    const struct {
        uint32_t type, server, sequence, value;
    } cases[] = {
        {2, 5, 7, 0x20500007},
        {9, 0xFF, 0xFFFFF, 0x9FFFFFFF},
        {1, 0x100, 0, 0x10000000},         // a wide server id is cut, not spilled into the type
        {3, 0, 0x100000, 0x30000000},       // likewise a wide sequence
        {0x1F, 0, 0, 0xF0000000},           // and a wide type
    };
    for (const auto& c : cases) {
        CMmSID sid(Type(c.type), c.server, c.sequence);
        EXPECT_EQ(sid.GetBuffer(), c.value) << std::hex << c.value;
        EXPECT_EQ(sid.GetType(), c.type & 0xF);
        EXPECT_EQ(sid.GetServerId(), c.server & 0xFF);
        EXPECT_EQ(sid.GetSequence(), c.sequence & 0xFFFFF);
    }
}

// Only the type decides: 1 to 9 are valid. A nonzero sequence does not help type 0, and SetId
// stores an invalid value without refusing it.
TEST(SessionId, Validity)
{
    EXPECT_EQ(CMmSID().IsValid(), 0);
    for (uint32_t type = 0; type < 16; ++type)
        EXPECT_EQ(CMmSID(type << 28 | 0x123).IsValid(), type >= 1 && type <= 9 ? 1 : 0) << type;
    CMmSID sid(0x20500007u);
    sid.Clear();
    EXPECT_EQ(sid.GetBuffer(), 0u);
    sid.SetId(0xA0000000u);
    EXPECT_EQ(sid.IsValid(), 0);
}

TEST(SessionId, Comparisons)
{
    CMmSID a(0x20500007u), b(0x20500008u);
    EXPECT_TRUE(a == 0x20500007u);
    EXPECT_TRUE(a == 0x20500007);
    EXPECT_TRUE(CMmSID(0xFFFFFFFFu) == -1);  // an int by its bit pattern
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    // Read as signed, 0xF0000000 would be negative and the order would turn round.
    EXPECT_TRUE(CMmSID(0x10000000u) < CMmSID(0xF0000000u));  // unsigned
    EXPECT_EQ(static_cast<uint32_t>(a), 0x20500007u);

    CMmCSI c(CMmCSI::CSI_MEDIA_TYPE_1, 2, 3), d;
    d = c;
    EXPECT_TRUE(c == d);
    EXPECT_TRUE(c == 0x02000301);
    EXPECT_TRUE(CMmCSI() < c);
    EXPECT_TRUE(c > CMmCSI());
    EXPECT_TRUE(c != 0u);
}

// The layout differs from CMmSID: in 0x02000301 the server id 2 is in the top byte, the sequence 3
// starts at bit 8 and the media type 1 is at the bottom.
TEST(SessionId, CsiParts)
{
    CMmCSI csi(CMmCSI::CSI_MEDIA_TYPE_1, 2, 3);
    EXPECT_EQ(csi.GetCSI(), 0x02000301u);
    EXPECT_EQ(csi.GetServerId(), 2u);
    EXPECT_EQ(csi.GetSequence(), 3u);
    EXPECT_EQ(csi.GetMediaType(), 1u);
    // A server id of 0x12 comes back as 2, its low four bits.
    EXPECT_EQ(CMmCSI(CMmCSI::CSI_MEDIA_TYPE_0, 0x12, 0).GetServerId(), 2u);
    csi.Clear();
    EXPECT_EQ(csi.GetCSI(), 0u);
}

TEST(SessionId, WireForm)
{
    CMmCSI csi(CMmCSI::CSI_MEDIA_TYPE_1, 2, 3);
    const struct {
        uint32_t value;
        const char* hex;
    } cases[] = {{0x20500007, "20500007"}, {0, "00000000"}, {0xFFFFFFFF, "ffffffff"}, {0x02000301, "02000301"}};
    for (const auto& c : cases) {
        CCmMessageBlock sidOut(4), csiOut(4);
        ASSERT_EQ(CMmSID(c.value).Encode(sidOut), CM_OK);
        CMmCSI asCsi;
        asCsi.SetId(c.value);
        ASSERT_EQ(asCsi.Encode(csiOut), CM_OK);
        EXPECT_EQ(Readable(sidOut), c.hex);
        EXPECT_EQ(Readable(csiOut), c.hex);

        auto in = BlockOfHex(c.hex);
        CMmSID sid;
        ASSERT_EQ(sid.Decode(*in), CM_OK);
        EXPECT_EQ(sid.GetBuffer(), c.value);
    }
    // Decoding accepts any four bytes, so a caller that needs a usable id has to ask IsValid
    // afterwards.
    auto ones = BlockOfHex("FF FF FF FF");
    CMmSID sid;
    ASSERT_EQ(sid.Decode(*ones), CM_OK);
    EXPECT_EQ(sid.GetType(), 15u);
    EXPECT_EQ(sid.IsValid(), 0);

    // Three bytes are one too few, and the block can serve both encoders because neither can fit.
    // The same holds for the two decoders below.
    CCmMessageBlock small(3);
    EXPECT_EQ(CMmSID(1u).Encode(small), CM_ERROR_FAILURE);
    EXPECT_EQ(csi.Encode(small), CM_ERROR_FAILURE);
    auto three = BlockOfHex("01 02 03");
    EXPECT_EQ(sid.Decode(*three), CM_ERROR_FAILURE);
    EXPECT_EQ(csi.Decode(*three), CM_ERROR_FAILURE);
}

}  // namespace
