// Middlebox-metadata attributes: placement around MESSAGE-INTEGRITY, sizes, and the
// decoding of their information elements.

#include <gtest/gtest.h>

#include "stun/stun_codec.h"
#include "stun/stun_diag.h"
#include "stun/stun_middlebox.h"
#include "stun/stun_test_util.h"
#include "stun/stun_utils.h"
#include "support/hex.h"

using namespace stuntest;
using testsupport::Hex;
using testsupport::ToHex;

namespace {

// Checks middlebox attributes from both ends. Messages built from fields go through the encoder,
// where the message type decides which response lies before the MAC and which after it, and are
// then decoded again. Raw instead wraps handwritten attribute bytes in a header, so that the
// decoder also meets content the encoder would not write. The size tests call the attribute
// encoders directly with small buffers.
const std::string kKey = "md-key";

// The diagnostics sink outlives a single test, so SetUp keeps the one it displaces and TearDown
// puts it back.
class Middlebox : public ::testing::Test {
protected:
    void SetUp() override { m_previous = torvel::stun::SetDiagSink(nullptr); }
    void TearDown() override { torvel::stun::SetDiagSink(m_previous); }

    // The up and down records differ in every field and value, so a swap of the two shows in the
    // decoded message.
    static tagStunMessage WithBothResponses(uint16_t type)
    {
        tagStunMessage m = Cleared(type);
        m.mdPresent = 1;
        m.hasMdRespUp = 1;
        m.mdRespUp.hasFlowdataResp = 1;
        m.mdRespUp.flowdataResp = {{1, 2, 3}, {0x11111111, 0x22222222}};
        m.hasMdRespDn = 1;
        m.mdRespDn.hasFlowdataResp = 1;
        m.mdRespDn.flowdataResp = {{4, 5, 6}, {0x33333333, 0x44444444}};
        return m;
    }

private:
    torvel::stun::DiagSink m_previous = nullptr;
};

// Patches the body size into the big-endian length field: an 8-byte body gives 00 08. Nothing is
// padded, so the caller must supply attributes that already end on a 4-byte boundary. The message
// has neither MAC nor FINGERPRINT unless the caller writes them.
std::vector<uint8_t> Raw(const std::string& attributes)
{
    std::vector<uint8_t> body = Hex(attributes);
    std::vector<uint8_t> out = Hex("0001 0000 2112a442 000102030405060708090a0b");
    out[2] = static_cast<uint8_t>(body.size() >> 8);
    out[3] = static_cast<uint8_t>(body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

// What precedes MESSAGE-INTEGRITY is covered by the MAC and what follows is not, so the order
// decides which of the two responses the key protects.
TEST_F(Middlebox, RequestCarriesDownBeforeAndUpAfterIntegrity)
{
    tagStunMessage m = WithBothResponses(STUN_MSG_BindRequestMsg);
    const auto bytes = Encode(m, &kKey);
    EXPECT_EQ(AttributeTypes(bytes), (std::vector<uint16_t>{STUN_ATTR_MdRespDn, STUN_ATTR_MessageIntegrity,
                                                            STUN_ATTR_MdRespUp, STUN_ATTR_FingerPrint}));
    EXPECT_EQ(m.msgHdr.length, bytes.size() - 20);
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    EXPECT_TRUE(Check(bytes, d, kKey));
    // size - 4 is the offset of the CRC value, the last four bytes of the message.
    EXPECT_TRUE(stunlib_checkFingerprint(bytes.data(), static_cast<uint32_t>(bytes.size() - 4)));
    ASSERT_TRUE(d.hasMdRespUp && d.mdRespUp.hasFlowdataResp);
    ASSERT_TRUE(d.hasMdRespDn && d.mdRespDn.hasFlowdataResp);
    EXPECT_EQ(d.mdRespUp.flowdataResp.values[1], 0x22222222u);
    EXPECT_EQ(d.mdRespDn.flowdataResp.fields[2], 6);
    EXPECT_TRUE(d.mdPresent);
}

TEST_F(Middlebox, ResponseCarriesThemTheOtherWayRoundAndOtherTypesNeither)
{
    tagStunMessage r = WithBothResponses(STUN_MSG_BindResponseMsg);
    const auto bytes = Encode(r, &kKey);
    EXPECT_EQ(AttributeTypes(bytes), (std::vector<uint16_t>{STUN_ATTR_MdRespUp, STUN_ATTR_MessageIntegrity,
                                                            STUN_ATTR_MdRespDn, STUN_ATTR_FingerPrint}));
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    EXPECT_TRUE(Check(bytes, d, kKey));
    EXPECT_TRUE(d.hasMdRespDn);

    // 0x0003 is neither the binding request nor the binding response type, so both records are
    // dropped although mdPresent is set.
    tagStunMessage other = WithBothResponses(0x0003);
    EXPECT_EQ(AttributeTypes(Encode(other, &kKey)),
              (std::vector<uint16_t>{STUN_ATTR_MessageIntegrity, STUN_ATTR_FingerPrint}));
    // Without mdPresent nothing middlebox is written.
    tagStunMessage off = WithBothResponses(STUN_MSG_BindRequestMsg);
    off.mdPresent = 0;
    EXPECT_EQ(AttributeTypes(Encode(off)), (std::vector<uint16_t>{STUN_ATTR_FingerPrint}));
}

TEST_F(Middlebox, AttributeSizes)
{
    uint8_t buf[64];
    tagStunMessage m = Cleared();
    m.mdAgent.hasFlowdataReq = 1;
    m.mdAgent.flowdataReq = {{{5, 2, 6}, {0xA1, 0xA2}}, {{7, 7, 7}, {0xB1, 0xB2}}};
    // The 40 bytes are 4 of attribute head, 4 of IE head, 12 zero bytes, two 2-byte flow words and
    // four 4-byte values. Each length leaves out its own head: 0x24 is 36 and 0x20 is 32. The
    // values are interleaved, the first of both flows and then the second of both.
    ASSERT_EQ(maliceEncodeAgent(&m, buf, sizeof buf), 40u);
    EXPECT_EQ(ToHex(buf, 40),
              "0c020024"
              "01000020"
              "000000000000000000000000"
              "ab00"
              "ff80"
              "000000a1"
              "000000b1"
              "000000a2"
              "000000b2");
    m.mdAgent.hasFlowdataReq = 0;
    // Without flowdata just the attribute head is written, and a buffer too small even for that
    // gives 0.
    EXPECT_EQ(maliceEncodeAgent(&m, buf, sizeof buf), 4u);
    EXPECT_EQ(maliceEncodeAgent(&m, buf, 3), 0u);

    tagStunMessage r = WithBothResponses(STUN_MSG_BindRequestMsg);
    r.hasMdRespUp = 0;
    // A response has a single flow: 4 + 4 + 12, then the flow word with two bytes of fill, then
    // two values, 32 in all.
    EXPECT_EQ(maliceEncodeBeforeIntegrity(&r, buf, sizeof buf), 32u);
    r.mdRespDn.hasFlowdataResp = 0;
    EXPECT_EQ(maliceEncodeBeforeIntegrity(&r, buf, sizeof buf), 4u);
    // One that does not fit is left out and the encoding goes on.
    r.mdRespDn.hasFlowdataResp = 1;
    EXPECT_EQ(maliceEncodeBeforeIntegrity(&r, buf, 31), 0u);
    // No room for MD-RESP-UP after the MAC: it is left out, FINGERPRINT still follows.
    tagStunMessage full = WithBothResponses(STUN_MSG_BindRequestMsg);
    // Room for the header, MD-RESP-DN, MESSAGE-INTEGRITY and FINGERPRINT, 84 bytes; MD-RESP-UP
    // would need 32 more.
    std::vector<uint8_t> out(20 + 32 + 24 + 8);
    EXPECT_EQ(stunlib_encodeMessage(&full, out.data(), static_cast<uint32_t>(out.size()),
                                    reinterpret_cast<const uint8_t*>(kKey.data()),
                                    static_cast<uint32_t>(kKey.size()), nullptr),
              out.size());
    EXPECT_EQ(AttributeTypes(out),
              (std::vector<uint16_t>{STUN_ATTR_MdRespDn, STUN_ATTR_MessageIntegrity, STUN_ATTR_FingerPrint}));
}

// The three fields take three bits each from the top, and the low seven bits stay zero: 5, 2, 6 is
// 101 010 110, which gives 0xAB00.
TEST_F(Middlebox, FlowWords)
{
    const uint8_t a[3] = {5, 2, 6};
    const uint8_t b[3] = {7, 7, 7};
    EXPECT_EQ(stunlib_packFlowWord(a), 0xAB00);
    EXPECT_EQ(stunlib_packFlowWord(b), 0xFF80);
    uint8_t back[3];
    stunlib_unpackFlowWord(0xAB00, back);
    EXPECT_EQ(back[0], 5);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(back[2], 6);
}

// On the wire the values run 10, 12, 11, 13. A decoder reading them flow by flow would swap 11 and
// 12, which are the two compared here.
TEST_F(Middlebox, AgentRoundTrip)
{
    tagStunMessage m = Cleared();
    m.mdPresent = 1;
    m.hasMdAgent = 1;
    m.mdAgent.hasFlowdataReq = 1;
    m.mdAgent.flowdataReq = {{{1, 2, 3}, {10, 11}}, {{4, 5, 6}, {12, 13}}};
    const auto bytes = Encode(m);
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    ASSERT_TRUE(d.hasMdAgent && d.mdAgent.hasFlowdataReq && d.mdPresent);
    EXPECT_EQ(d.mdAgent.flowdataReq.second.fields[1], 5);
    EXPECT_EQ(d.mdAgent.flowdataReq.first.values[1], 11u);
    EXPECT_EQ(d.mdAgent.flowdataReq.second.values[0], 12u);
}

TEST_F(Middlebox, MalformedContentNeverFailsTheMessage)
{
    // An unknown IE only has to fit: 03000000 has no content and passes, while 03000010 announces
    // 16 bytes where none are left. A response IE needs a length of 0x18, so 0x10 is refused.
    // Refused content leaves mdPresent clear.
    struct Case {
        const char* name;
        const char* attributes;
        bool present;   // mdPresent after decoding
        bool flowdata;  // the flowdata record was read
    } cases[] = {
        {"unknown IE of length 0 counts as read", "0c020004 03000000", true, false},
        {"unknown IE skipped by its length, then a request",
         "0c02002c 03000004 ffffffff 01000020 000000000000000000000000 ab00ff80 "
         "00000001000000020000000300000004",
         true, true},
        {"request IE cut short", "0c020010 01000020 000000000000000000000000", false, false},
        {"IE head cut", "0c020006 03000000 0102 0000", false, false},
        {"unknown IE longer than the attribute", "0c020004 03000010", false, false},
        {"response IE in MD-RESP-DN", "0c04001c 02000018 000000000000000000000000 ab000000 0000000100000002",
         true, true},
        {"response IE with a short IE length",
         "0c04001c 02000010 000000000000000000000000 ab000000 0000000100000002", false, false},
        {"MD-U16", "0c050004 12345678", true, false},
    };
    for (const auto& c : cases) {
        tagStunMessage d;
        // A PRIORITY of 7 follows each attribute, so reading it proves that the decoder resumed at
        // the end given by the attribute's length, wherever the IE parsing stopped.
        const auto msg = Raw(std::string(c.attributes) + "00240004 00000007");
        ASSERT_TRUE(Decode(msg, d)) << c.name;
        EXPECT_EQ(d.priority, 7u) << c.name;  // decoding went on after the attribute
        EXPECT_EQ(static_cast<bool>(d.mdPresent), c.present) << c.name;
        EXPECT_EQ(static_cast<bool>(d.mdAgent.hasFlowdataReq || d.mdRespDn.hasFlowdataResp), c.flowdata)
            << c.name;
    }
    tagStunMessage d;
    ASSERT_TRUE(Decode(Raw("0c050004 12345678"), d));
    // Of the four content bytes the low 16 bits are kept.
    EXPECT_EQ(d.mdU16, 0x5678);
    // Only a length past the end of the message fails it.
    EXPECT_FALSE(Decode(Raw("0c020024 01000020"), d));
    // The flag is set even though decoding failed, so flags alone do not show that a message was
    // good.
    EXPECT_TRUE(d.hasMdAgent);
}
