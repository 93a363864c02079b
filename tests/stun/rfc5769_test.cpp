// The test vectors of RFC 5769, reproduced by the encoder and read back by the decoder.

#include <gtest/gtest.h>

#include <cstring>

#include "stun/stun_codec.h"
#include "stun/stun_test_util.h"
#include "stun/stun_utils.h"
#include "support/hex.h"

using namespace stuntest;
using testsupport::Hex;
using testsupport::ToHex;

namespace {

// Holds the sample messages as bytes and tests the codec against them in both directions. The
// encoding tests fill a message from plain fields and compare the result as hex, so attribute
// order, padding, MAC and CRC all have to agree. The decoding tests read the samples, compare the
// fields and verify the MAC, also with a key that must fail. This password signs the request and
// the two responses; the long-term sample uses an MD5 key instead.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Shared by the first three samples; the long-term request has an ID of its own.
const char* const kTransactionId = "b7 e7 a7 01 bc 34 d6 86 fa 87 df ae";

// RFC 5769 section 2.1.
const std::vector<uint8_t> kSampleRequest =
    Hex("00 01 00 58 | 21 12 a4 42 | b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 | 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"  // SOFTWARE "STUN test client"
        "00 24 00 04 | 6e 00 01 ff"                                      // PRIORITY
        "80 29 00 08 | 93 2f f9 b1 51 26 3b 36"                          // ICE-CONTROLLED
        "00 06 00 09 | 65 76 74 6a 3a 68 36 76 59 20 20 20"              // USERNAME "evtj:h6vY", pad 0x20
        "00 08 00 14 | 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 | e5 7a 3b cf");

// RFC 5769 section 2.2.
const std::vector<uint8_t> kSampleIPv4Response =
    Hex("01 01 00 3c | 21 12 a4 42 | b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b | 74 65 73 74 20 76 65 63 74 6f 72 20"  // SOFTWARE "test vector", pad 0x20
        "00 20 00 08 | 00 01 a1 47 e1 12 a6 43"              // XOR-MAPPED-ADDRESS 192.0.2.1:32853
        "00 08 00 14 | 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 | c0 7d 4c 96");

// RFC 5769 section 2.3.
const std::vector<uint8_t> kSampleIPv6Response = Hex(
    "01 01 00 48 | 21 12 a4 42 | b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b | 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 | 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"  // [2001:db8:1234:5678:11:2233:4455:6677]:32853
    "00 08 00 14 | a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 | c8 fb 0b 4c");

// RFC 5769 section 2.4: long-term credentials, no FINGERPRINT.
const std::vector<uint8_t> kSampleLongTermRequest =
    Hex("00 01 00 60 | 21 12 a4 42 | 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 | e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c | 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
        "00 14 00 0b | 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 | f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

const uint8_t kIPv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                           0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// The hex must decode to at least 12 bytes, as that many are copied whatever its length.
void SetId(tagStunMessage& m, const char* hex)
{
    const auto id = Hex(hex);
    std::memcpy(m.msgHdr.id, id.data(), 12);
}

// The two responses differ only in the mapped address. It is given here in plain form and the
// encoder applies the XOR: port 32853 is 0x8055, and with 0x2112 from the cookie it becomes the a1
// 47 of the sample.
tagStunMessage SampleResponse(bool ipv6)
{
    tagStunMessage m = Cleared(STUN_MSG_BindResponseMsg);
    SetId(m, kTransactionId);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(stunlib_addSoftware(&m, "test vector", 0x20));
    m.hasXorMappedAddress = 1;
    if (ipv6)
        stunlib_setIP6Address(&m.xorMappedAddress, kIPv6, 32853);
    else
        stunlib_setIP4Address(&m.xorMappedAddress, 0xC0000201, 32853);
    return m;
}

}  // namespace

TEST(Rfc5769, SampleRequestIsReproducedByteForByte)
{
    tagStunMessage m = Cleared(STUN_MSG_BindRequestMsg);
    SetId(m, kTransactionId);
    ASSERT_TRUE(stunlib_addSoftware(&m, "STUN test client", 0x20));
    m.hasPriority = 1;
    m.priority = 0x6e0001ff;
    m.hasControlled = 1;
    m.controlled = 0x932ff9b151263b36ull;
    // The 9 bytes are padded to 12 with 0x20 while the length field stays 9. Padding is covered by
    // the MAC, so another fill byte would change the MAC and the CRC as well.
    ASSERT_TRUE(stunlib_addUserName(&m, "evtj:h6vY", 0x20));
    EXPECT_EQ(ToHex(Encode(m, &kShortTermPassword)), ToHex(kSampleRequest));
    // 0x58 is 88, the 108 bytes of the message less the 20-byte header.
    EXPECT_EQ(m.msgHdr.length, 0x58);
    // Where the MESSAGE-INTEGRITY attribute starts: 20 for the header, then 20 for SOFTWARE, 8 for
    // PRIORITY, 12 for ICE-CONTROLLED and 16 for USERNAME.
    EXPECT_EQ(m.integrity.offset, 76);
}

TEST(Rfc5769, SampleResponsesAreReproducedByteForByte)
{
    tagStunMessage v4 = SampleResponse(false);
    EXPECT_EQ(ToHex(Encode(v4, &kShortTermPassword)), ToHex(kSampleIPv4Response));
    // An IPv6 address is XORed with the cookie followed by the transaction ID, so a wrong ID would
    // alter the address bytes too.
    tagStunMessage v6 = SampleResponse(true);
    EXPECT_EQ(ToHex(Encode(v6, &kShortTermPassword)), ToHex(kSampleIPv6Response));
}

TEST(Rfc5769, SampleRequestDecodesAndChecks)
{
    tagStunMessage m;
    ASSERT_TRUE(Decode(kSampleRequest, m));
    EXPECT_EQ(m.msgHdr.type, STUN_MSG_BindRequestMsg);
    EXPECT_EQ(m.msgHdr.cookie, STUN_MAGIC_COOKIE);
    EXPECT_EQ(ToHex(m.msgHdr.id, 12), ToHex(Hex(kTransactionId)));
    ASSERT_TRUE(m.hasSoftware);
    EXPECT_EQ(Text(m.softwareName), "STUN test client");
    ASSERT_TRUE(m.hasPriority);
    EXPECT_EQ(m.priority, 0x6e0001ffu);
    ASSERT_TRUE(m.hasControlled);
    EXPECT_EQ(m.controlled, 0x932ff9b151263b36ull);
    ASSERT_TRUE(m.hasUsername);
    // Text yields the 9 bytes of the name without the three padding bytes.
    EXPECT_EQ(Text(m.username), "evtj:h6vY");
    ASSERT_TRUE(m.hasIntegrity);
    EXPECT_EQ(m.integrity.offset, 76);
    EXPECT_TRUE(Check(kSampleRequest, m, kShortTermPassword));
    EXPECT_FALSE(Check(kSampleRequest, m, kShortTermPassword + "x"));
    // The length passed stops before the four CRC bytes that end the message.
    EXPECT_TRUE(
        stunlib_checkFingerprint(kSampleRequest.data(), static_cast<uint32_t>(kSampleRequest.size() - 4)));
}

TEST(Rfc5769, SampleResponsesDecodeAndCheck)
{
    for (bool ipv6 : {false, true}) {
        // Names the sample in a failure message, since both pass through the same assertions.
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto& bytes = ipv6 ? kSampleIPv6Response : kSampleIPv4Response;
        tagStunMessage m;
        ASSERT_TRUE(Decode(bytes, m));
        EXPECT_TRUE(stunlib_isSuccessResponse(&m));
        EXPECT_EQ(Text(m.softwareName), "test vector");
        ASSERT_TRUE(m.hasXorMappedAddress);
        EXPECT_EQ(m.xorMappedAddress.port, 32853);
        if (ipv6) {
            EXPECT_EQ(m.xorMappedAddress.family, STUN_ADDR_FAMILY_IPV6);
            EXPECT_EQ(ToHex(m.xorMappedAddress.ipv6, 16), ToHex(kIPv6, 16));
        } else {
            EXPECT_EQ(m.xorMappedAddress.family, STUN_ADDR_FAMILY_IPV4);
            EXPECT_EQ(m.xorMappedAddress.ipv4, 0xC0000201u);
        }
        EXPECT_TRUE(Check(bytes, m, kShortTermPassword));
        EXPECT_TRUE(stunlib_checkFingerprint(bytes.data(), static_cast<uint32_t>(bytes.size() - 4)));
    }
}

TEST(Rfc5769, LongTermRequestDecodesAndChecksWithTheMd5Key)
{
    tagStunMessage m;
    ASSERT_TRUE(Decode(kSampleLongTermRequest, m));
    // Six characters of three UTF-8 bytes each, 18 bytes in all, so the sample carries two bytes
    // of padding that must not show up here.
    EXPECT_EQ(Text(m.username), "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
    EXPECT_EQ(Text(m.nonce), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(Text(m.realm), "example.org");
    ASSERT_TRUE(m.hasIntegrity);

    // The password "The<U+00AD>M<U+00AA>tr<U+2168>x" after SASLprep is "TheMatrIX".
    uint8_t key[16];
    // The long-term key is the MD5 digest of username, realm and password joined by colons. The
    // password is passed in already prepared by SASLprep.
    ASSERT_TRUE(stunlib_createMD5Key(key, Text(m.username).c_str(), "example.org", "TheMatrIX"));
    EXPECT_TRUE(stunlib_checkIntegrity(kSampleLongTermRequest.data(),
                                       static_cast<uint32_t>(kSampleLongTermRequest.size()), &m, key,
                                       sizeof key));
    // One flipped bit in the key is enough to make the MAC fail.
    key[15] ^= 1;
    EXPECT_FALSE(stunlib_checkIntegrity(kSampleLongTermRequest.data(),
                                        static_cast<uint32_t>(kSampleLongTermRequest.size()), &m, key,
                                        sizeof key));
}

// The MAC can equal the sample's although the message is longer: it is computed with a header
// length that ends at MESSAGE-INTEGRITY, before FINGERPRINT is counted.
TEST(Rfc5769, LongTermRequestIsReproducedBeforeItsFingerprint)
{
    // Our encoder adds FINGERPRINT to a binding request; the rest equals the sample.
    tagStunMessage m = Cleared(STUN_MSG_BindRequestMsg);
    SetId(m, "78 ad 34 33 c6 ad 72 c0 29 da 41 2e");
    // This sample pads with zero bytes, hence the 0 where the short-term samples need 0x20.
    ASSERT_TRUE(stunlib_addUserName(
        &m, "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9", 0));
    ASSERT_TRUE(stunlib_addNonce(&m, "f//499k954d6OL34oL9FSTvy64sA", 0));
    ASSERT_TRUE(stunlib_addRealm(&m, "example.org", 0));
    uint8_t key[16];
    ASSERT_TRUE(stunlib_createMD5Key(key, Text(m.username).c_str(), "example.org", "TheMatrIX"));
    std::vector<uint8_t> out(512);
    const uint32_t n = stunlib_encodeMessage(&m, out.data(), 512, key, sizeof key, nullptr);
    // FINGERPRINT adds 8 bytes, a 4-byte head and the 4-byte CRC.
    ASSERT_EQ(n, kSampleLongTermRequest.size() + 8);
    out.resize(n);
    // Same bytes but for the header length, which counts FINGERPRINT as well.
    std::vector<uint8_t> expected = kSampleLongTermRequest;
    // The low byte of the length field: 0x60 + 8 = 0x68.
    expected[3] = 0x68;
    // Compares everything after the type and length, up to the end of the sample; the appended
    // FINGERPRINT lies beyond that. The first four bytes are compared separately, so a wrong
    // length is reported by itself.
    EXPECT_EQ(ToHex(out.data() + 4, expected.size() - 4), ToHex(expected.data() + 4, expected.size() - 4));
    EXPECT_EQ(ToHex(out.data(), 4), ToHex(expected.data(), 4));
}
