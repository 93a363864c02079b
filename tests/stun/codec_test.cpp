// The STUN codec's encoder and decoder: attribute order, lengths, the integrity rules and
// the handling of malformed input.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "stun/stun_codec.h"
#include "stun/stun_diag.h"
#include "stun/stun_random.h"
#include "stun/stun_test_util.h"
#include "stun/stun_utils.h"
#include "support/hex.h"

using namespace stuntest;
using testsupport::Hex;
using testsupport::ToHex;

namespace {

const std::string kKey = "peer-password";

// A message from hand-written attributes, header length computed, no integrity.
std::vector<uint8_t> Raw(uint16_t type, const std::string& attributes)
{
    std::vector<uint8_t> body = Hex(attributes);
    // The 20-byte header: type and length still zero, then the magic cookie and a fixed 12-byte
    // transaction id.
    std::vector<uint8_t> out = Hex("0000 0000 2112a442 000102030405060708090a0b");
    out[0] = static_cast<uint8_t>(type >> 8);
    out[1] = static_cast<uint8_t>(type);
    // The length is big-endian and leaves out the 20 header bytes. The attributes go in as given,
    // neither padded nor checked, so a test can pass a cut one: "0024" yields a length of 2.
    out[2] = static_cast<uint8_t>(body.size() >> 8);
    out[3] = static_cast<uint8_t>(body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Appends a MESSAGE-INTEGRITY over what is there (header length adjusted) and then the
// given tail attributes, whose bytes the header length counts as well.
std::vector<uint8_t> WithIntegrity(std::vector<uint8_t> msg, const std::string& key, const std::string& tail)
{
    const size_t miAt = msg.size();
    const std::vector<uint8_t> after = Hex(tail);
    // The MAC is taken with a header length that ends right after MESSAGE-INTEGRITY, whatever
    // follows it. The attribute takes 24 bytes (4 of head, 20 of MAC) and the header's 20 do not
    // count: with 28 bytes already there the length is 32.
    uint16_t length = static_cast<uint16_t>(miAt + 24 - 20);
    msg[2] = static_cast<uint8_t>(length >> 8);
    msg[3] = static_cast<uint8_t>(length);
    unsigned int n = 0;
    uint8_t mac[20];
    // Covers only the bytes before the integrity attribute. It has to run before the length is
    // rewritten below, or the MAC would include the tail's size and fail the check.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), miAt, mac, &n);
    const auto head = Hex("0008 0014");
    msg.insert(msg.end(), head.begin(), head.end());
    msg.insert(msg.end(), mac, mac + 20);
    msg.insert(msg.end(), after.begin(), after.end());
    // Now the real length, tail included: 28 + 24 + a tail of 44 makes 96 bytes and a length of
    // 76.
    length = static_cast<uint16_t>(msg.size() - 20);
    msg[2] = static_cast<uint8_t>(length >> 8);
    msg[3] = static_cast<uint8_t>(length);
    return msg;
}

// Runs a test with a null diagnostic sink and puts the previous one back afterwards, because the
// sink outlives the test. The aliases Encoder and Decoder give this one fixture two suite names.
class QuietDiag : public ::testing::Test {
protected:
    void SetUp() override { m_previous = torvel::stun::SetDiagSink(nullptr); }
    void TearDown() override { torvel::stun::SetDiagSink(m_previous); }

private:
    torvel::stun::DiagSink m_previous = nullptr;
};

using Encoder = QuietDiag;
using Decoder = QuietDiag;

}  // namespace

TEST_F(Encoder, BindingRequestCarriesItsAttributesInOrderThenIntegrityAndFingerprint)
{
    tagStunMessage m = Cleared();
    m.hasPriority = 1;
    m.priority = 0x000935AA;
    m.hasControlled = 1;
    m.controlled = 0x1122334455667788ull;
    ASSERT_TRUE(stunlib_addUserName(&m, "server:client", 0x20));
    m.useCandidate = 1;
    const auto bytes = Encode(m, &kKey);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(
        AttributeTypes(bytes),
        (std::vector<uint16_t>{STUN_ATTR_Priority, STUN_ATTR_ICEControlled, STUN_ATTR_Username,
                               STUN_ATTR_UseCandidate, STUN_ATTR_MessageIntegrity, STUN_ATTR_FingerPrint}));
    // The header counts FINGERPRINT; the hash was taken with a length ending at the MAC.
    EXPECT_EQ(m.msgHdr.length, bytes.size() - 20);
    // Decoded from the bytes alone, so the check relies on the integrity offset the decoder found
    // and not on anything left in the encoder's struct.
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    EXPECT_TRUE(Check(bytes, d, kKey));
    // The offset is that of the attribute's head, not of the MAC itself. MESSAGE-INTEGRITY (24)
    // and FINGERPRINT (8) close the message, hence 32 from the end: here 96 bytes and offset 64.
    EXPECT_EQ(d.integrity.offset, bytes.size() - 32);
    // Encoding again gives the same bytes.
    EXPECT_EQ(ToHex(Encode(m, &kKey)), ToHex(bytes));
}

TEST_F(Encoder, FingerprintOnlyWhereTheTypeNeedsIt)
{
    struct Case {
        uint16_t type;
        bool fingerprint;
    } cases[] = {{0x0016, false}, {0x0017, false}, {0x000A, false},
                 {0x010A, false}, {0x0101, true},  {0x0001, true}};
    for (const auto& c : cases) {
        tagStunMessage m = Cleared(c.type);
        const auto bytes = Encode(m);
        ASSERT_FALSE(bytes.empty());
        const auto types = AttributeTypes(bytes);
        // A message without attributes is valid and gives an empty list, on which back() must not
        // be called.
        EXPECT_EQ(!types.empty() && types.back() == STUN_ATTR_FingerPrint, c.fingerprint) << c.type;
    }
}

TEST_F(Encoder, EmptyKeyStillAddsIntegrity)
{
    tagStunMessage m = Cleared();
    // A non-null pointer with length 0 means "sign with an empty key". A null pointer, as other
    // tests pass, means no integrity at all, so the two must not be treated alike.
    const uint8_t none = 0;
    std::vector<uint8_t> out(128);
    const uint32_t n = stunlib_encodeMessage(&m, out.data(), 128, &none, 0, nullptr);
    out.resize(n);
    EXPECT_EQ(AttributeTypes(out),
              (std::vector<uint16_t>{STUN_ATTR_MessageIntegrity, STUN_ATTR_FingerPrint}));
    uint8_t mac[20];
    unsigned int macLen = 0;
    // With no other attributes the MAC covers the bare header. Its length byte is 32 on the wire
    // (24 + 8 for FINGERPRINT) and has to be set back to 24, the value it had when the hash was
    // taken.
    std::vector<uint8_t> covered(out.begin(), out.begin() + 20);
    covered[3] = 24;
    HMAC(EVP_sha1(), "", 0, covered.data(), covered.size(), mac, &macLen);
    // The MAC starts at 24: 20 bytes of header and 4 of attribute head.
    EXPECT_EQ(ToHex(out.data() + 24, 20), ToHex(mac, 20));
}

TEST_F(Encoder, UserNameSetterRefusesMoreThan255Characters)
{
    tagStunMessage m = Cleared();
    EXPECT_TRUE(stunlib_addUserName(&m, std::string(255, 'u').c_str(), 0));
    EXPECT_EQ(m.username.length, 255);
    tagStunMessage n = Cleared();
    // A refused name leaves the message as it was, with the flag unset, so it can still be encoded
    // without a user name.
    EXPECT_FALSE(stunlib_addUserName(&n, std::string(256, 'u').c_str(), 0));
    EXPECT_FALSE(n.hasUsername);
    EXPECT_FALSE(stunlib_addRealm(&n, std::string(129, 'r').c_str(), 0));
    // The nonce setter differs from the other two: it reports success and cuts 300 characters down
    // to 256. A caller can't tell from the return value that the text was shortened.
    EXPECT_TRUE(stunlib_addNonce(&n, std::string(300, 'n').c_str(), 0));
    EXPECT_EQ(n.nonce.length, 256);
}

TEST_F(Encoder, UnknownAttributesOfOddCountArePaddedWithZeros)
{
    tagStunMessage m = Cleared(STUN_MSG_BindResponseMsg | 0x0010);
    m.hasUnknownAttributes = 1;
    m.unknownAttribute.count = 3;
    m.unknownAttribute.types[0] = 0x0031;
    m.unknownAttribute.types[1] = 0x0032;
    m.unknownAttribute.types[2] = 0x0033;
    const auto bytes = Encode(m);
    // The attribute's length is 6, for three 2-byte types; the two zero bytes after them bring it
    // to a multiple of 4 and are not counted.
    EXPECT_EQ(ToHex(bytes.data() + 20, 12),
              "000a0006003100320033"
              "0000");
}

TEST_F(Encoder, XorMappedAddressOfTheRfcExample)
{
    tagStunMessage m = Cleared(STUN_MSG_BindResponseMsg);
    m.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&m.xorMappedAddress, 0xC0000201, 3478);
    const auto bytes = Encode(m);
    // Port and address are XORed with the cookie 0x2112a442, the port with its upper half: 3478 is
    // 0x0d96, and 0x0d96 ^ 0x2112 = 0x2c84. For the address, 0xc0000201 ^ 0x2112a442 = 0xe112a643.
    EXPECT_EQ(ToHex(bytes.data() + 20, 12),
              "00200008"
              "0001"
              "2c84"
              "e112a643");
}

TEST_F(Encoder, ErrorCodeCountsItsPadding)
{
    tagStunMessage m = Cleared(0x0111);
    ASSERT_TRUE(stunlib_addError(&m, "Bad", 401, 0x20));
    const auto bytes = Encode(m);
    // 401 is split into class 4 and number 1. The reason "Bad" is filled up to four bytes with the
    // given pad character 0x20, and the length is 8 (4 + 4) where the unpadded text would give 7.
    EXPECT_EQ(ToHex(bytes.data() + 20, 12),
              "00090008"
              "00000401"
              "42616420");
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    EXPECT_EQ(d.error.errorClass, 4);
    EXPECT_EQ(d.error.number, 1);
    // Since the padding is part of the declared length, the decoder can't tell it from text and
    // the space comes back.
    EXPECT_EQ(std::string(d.error.reason, d.error.reasonLength), "Bad ");
}

TEST_F(Encoder, OtherAttributesRoundTrip)
{
    tagStunMessage m = Cleared(0x0003);
    ASSERT_TRUE(stunlib_addRequestedTransport(&m, 17));
    ASSERT_TRUE(stunlib_addRequestedAddrFamily(&m, AF_INET6));
    // 123 is not a known address family. The refusal must also leave the family set just before in
    // place, which the IPv6 check after decoding confirms.
    EXPECT_FALSE(stunlib_addRequestedAddrFamily(&m, 23 + 100));
    ASSERT_TRUE(stunlib_addChannelNumber(&m, 0x4001));
    m.hasLifetime = 1;
    m.lifetime = 600;
    m.hasControlling = 1;
    m.controlling = 0xA1A2A3A4A5A6A7A8ull;
    m.hasMappedAddress = 1;
    stunlib_setIP4Address(&m.mappedAddress, 0x0A000001, 1);
    m.hasAlternateServer = 1;
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    stunlib_setIP6Address(&m.alternateServer, v6, 443);
    // Peer addresses have no flag of their own; the count alone says how many entries are written.
    m.xorPeerAddressCount = 2;
    stunlib_setIP4Address(&m.xorPeerAddress[0], 0x7F000001, 5000);
    stunlib_setIP6Address(&m.xorPeerAddress[1], v6, 5001);
    m.hasXorRelayAddress = 1;
    stunlib_setIP6Address(&m.xorRelayAddress, v6, 5002);
    m.Dontfragment = 1;
    m.hasEvenPort = 1;
    m.evenPort.evenPort = 0x80;
    m.hasReservationToken = 1;
    m.reservationToken = 0x0102030405060708ull;
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    m.hasData = 1;
    // The message only points at the payload, so the array has to live until the encoding is done.
    m.data.pData = payload;
    m.data.dataLen = 5;
    m.hasQimvoflow = 1;
    ASSERT_TRUE(stunlib_addQimvoflow(&m, 2, 77, 0x1122334455667788ull, 9));
    const auto bytes = Encode(m, &kKey);
    ASSERT_FALSE(bytes.empty());

    tagStunMessage d;
    tagStunUnknownList unknowns;
    ASSERT_TRUE(Decode(bytes, d, &unknowns));
    EXPECT_TRUE(Check(bytes, d, kKey));
    EXPECT_EQ(d.requestedTransport.protocol, 17);
    EXPECT_EQ(d.requestedAddressFamily.family, STUN_ADDR_FAMILY_IPV6);
    EXPECT_EQ(d.channelNumber.channelNumber, 0x4001);
    EXPECT_EQ(d.lifetime, 600u);
    EXPECT_EQ(d.controlling, 0xA1A2A3A4A5A6A7A8ull);
    EXPECT_EQ(stunlib_compareAddress(&d.mappedAddress, &m.mappedAddress), 0);
    EXPECT_EQ(stunlib_compareAddress(&d.alternateServer, &m.alternateServer), 0);
    ASSERT_EQ(d.xorPeerAddressCount, 2u);
    EXPECT_EQ(stunlib_compareAddress(&d.xorPeerAddress[0], &m.xorPeerAddress[0]), 0);
    EXPECT_EQ(stunlib_compareAddress(&d.xorPeerAddress[1], &m.xorPeerAddress[1]), 0);
    EXPECT_EQ(stunlib_compareAddress(&d.xorRelayAddress, &m.xorRelayAddress), 0);
    EXPECT_TRUE(d.Dontfragment);
    EXPECT_EQ(d.evenPort.evenPort, 0x80);
    EXPECT_EQ(d.reservationToken, 0x0102030405060708ull);
    ASSERT_TRUE(d.hasData);
    EXPECT_EQ(ToHex(d.data.pData, d.data.dataLen), "0102030405");
    // The decoder does not copy DATA either: the pointer leads into the input buffer, which must
    // outlive the decoded message and must not be reallocated while it is in use.
    EXPECT_EQ(d.data.pData, bytes.data() + d.data.offset);
    // Our own flow attribute is written, and skipped by the decoder without complaint.
    EXPECT_FALSE(d.hasQimvoflow);
    EXPECT_EQ(unknowns.count, 0);
    // EVEN-PORT: length 1 on the wire; DATA padded with 0xFF.
    const std::string hex = ToHex(bytes);
    EXPECT_NE(hex.find("0018000180000000"), std::string::npos);
    EXPECT_NE(hex.find("0013000501020304"
                       "05ffffff"),
              std::string::npos);
    // 16 bytes of value: 2, then 77 (0x4d) in four bytes, the 64-bit number, and the last
    // argument, 9, in both closing bytes.
    EXPECT_NE(hex.find("c0030010"
                       "0002"
                       "0000004d"
                       "1122334455667788"
                       "0909"),
              std::string::npos);
}

TEST_F(Encoder, RefusesWhatDoesNotFitOrIsMalformed)
{
    tagStunMessage m = Cleared();
    ASSERT_TRUE(stunlib_addSoftware(&m, "software", 0));
    std::vector<uint8_t> out(64);
    // One byte less than the header needs.
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 19, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(stunlib_encodeMessage(nullptr, out.data(), 64, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 31, nullptr, 0, nullptr), 0u);  // SOFTWARE needs 12
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 32, nullptr, 0, nullptr), 0u);  // no room for FINGERPRINT
    // The exact fit: 20 of header, 12 of SOFTWARE and 8 of FINGERPRINT make 40.
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 40, nullptr, 0, nullptr), 40u);
    // The output buffer serves here only as a non-null key pointer of length 0, which turns
    // integrity on. The message then needs 32 + 24 + 8 = 64 bytes, one more than offered.
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 63, out.data(), 0, nullptr),
              0u);  // no room for FINGERPRINT after the MAC

    // Each case writes straight into the fields and so gets round the limits of the setters,
    // leaving it to the encoder to notice. A function pointer is enough because the lambdas
    // capture nothing.
    struct Case {
        const char* name;
        void (*spoil)(tagStunMessage&);
    } cases[] = {
        {"text length beyond its storage", [](tagStunMessage& x) { x.softwareName.length = 1001; }},
        {"unknown family",
         [](tagStunMessage& x) {
             x.hasMappedAddress = 1;
             x.mappedAddress.family = 3;
         }},
        {"too many peer addresses", [](tagStunMessage& x) { x.xorPeerAddressCount = 11; }},
        {"too many unknown types",
         [](tagStunMessage& x) {
             x.hasUnknownAttributes = 1;
             x.unknownAttribute.count = 9;
         }},
        {"reason beyond its storage",
         [](tagStunMessage& x) {
             x.hasErrorCode = 1;
             x.error.reasonLength = 257;
         }},
        {"data without bytes",
         [](tagStunMessage& x) {
             x.hasData = 1;
             x.data.dataLen = 4;
         }},
    };
    for (const auto& c : cases) {
        tagStunMessage bad = Cleared();
        ASSERT_TRUE(stunlib_addSoftware(&bad, "software", 0));
        c.spoil(bad);
        // Large enough for the unspoilt message and the oversized text, so a result of 0 comes
        // from the bad field and not from lack of room.
        std::vector<uint8_t> big(4096);
        EXPECT_EQ(stunlib_encodeMessage(&bad, big.data(), 4096, nullptr, 0, nullptr), 0u) << c.name;
    }
}

TEST_F(Encoder, NeverWritesALengthThatTheHeaderCannotCarry)
{
    std::vector<uint8_t> payload(70000, 0xAB);
    tagStunMessage m = Cleared(STUN_MSG_SendIndicationMsg);
    m.hasData = 1;
    m.data.pData = payload.data();
    m.data.dataLen = static_cast<uint32_t>(payload.size());
    // More than the message needs, so that the 16-bit header length is the only limit in play.
    std::vector<uint8_t> out(80000);
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 80000, nullptr, 0, nullptr), 0u);
    // The message length has to be a multiple of 4 that fits 16 bits, at most 65532. Minus the
    // 4-byte attribute head this leaves 65528 bytes of data. A send indication carries no
    // FINGERPRINT, so nothing else needs space.
    m.data.dataLen = 65528;  // 20 + 4 + 65528 = the largest message
    EXPECT_EQ(stunlib_encodeMessage(&m, out.data(), 80000, nullptr, 0, nullptr), 20u + 65532u);
}

TEST(TransactionId, LayoutAndRandomSource)
{
    uint8_t id[12];
    stunlib_createId(id, 0x01020304, 0x77);
    const std::string hex = ToHex(id, 12);
    // The first argument fills bytes 0 to 3, the second shows up in byte 5 (0x77), and the rest of
    // the first eight bytes is zero.
    EXPECT_EQ(hex.substr(0, 16), "0102030400770000");
    uint8_t again[12];
    stunlib_createId(again, 0x01020304, 0x78);
    EXPECT_EQ(ToHex(again + 8, 4), hex.substr(16));  // the same constant in every id
    uint8_t mask[4];
    // The last four bytes are the first four XORed with a constant. The test recovers that
    // constant from one id and expects it in another with a different first value, so it need not
    // know it.
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(id[8 + i] ^ id[i]);
    uint8_t other[12];
    stunlib_createId(other, 0xF0E0D0C0, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(other[8 + i] ^ other[i], mask[i]);

    // The default source is the cryptographic generator: no two values in a row repeat
    // (chance 2^-32 each).
    const uint32_t a = torvel::stun::RandomU32();
    const uint32_t b = torvel::stun::RandomU32();
    EXPECT_NE(a, b);
    // The source is shared by all callers, so the old one is kept and put back below; otherwise
    // later tests would go on drawing 0x4242.
    auto previous = torvel::stun::SetRandomSource([]() -> uint32_t { return 0x4242; });
    EXPECT_EQ(torvel::stun::RandomU32(), 0x4242u);
    // A channel number is taken from the random value and moved into the range that starts at
    // 0x4000: of 0x4242 the part 0x0242 is kept and added.
    EXPECT_EQ(stunlib_randomChannelNumber(), 0x4000 + 0x0242);
    torvel::stun::SetRandomSource(previous);
    // Two equal values here would mean that the constant source is still installed.
    EXPECT_NE(torvel::stun::RandomU32(), torvel::stun::RandomU32());
}

TEST_F(Decoder, LongUserNameKeeps256BytesAndReadsOn)
{
    const std::string name(300, 'n');
    // 0x012c is 300, a multiple of 4, so no padding is needed. The decoder stores 256 bytes but
    // must step over all 300; advancing by the stored length would land inside the name and miss
    // the PRIORITY behind it.
    const auto msg = Raw(1, "0006012c" + ToHex(name.data(), name.size()) + "00240004 00000007");
    tagStunMessage d;
    ASSERT_TRUE(Decode(msg, d));
    EXPECT_EQ(d.username.length, 256);
    EXPECT_EQ(Text(d.username), std::string(256, 'n'));
    EXPECT_EQ(d.priority, 7u);
}

TEST_F(Decoder, WrongFingerprintAndOtherCookieStillDecode)
{
    tagStunMessage m = Cleared();
    auto bytes = Encode(m);
    // The last byte belongs to the FINGERPRINT value. Decoding does not verify it; a caller who
    // wants that has to call stunlib_checkFingerprint.
    bytes.back() ^= 0xFF;
    bytes[4] = 0x00;  // the cookie is not checked
    tagStunMessage d;
    EXPECT_TRUE(Decode(bytes, d));
    EXPECT_EQ(d.msgHdr.cookie, 0x0012A442u);
}

TEST_F(Decoder, UnknownRequiredTypesAreListedButNotOurFlowAttribute)
{
    // Types below 0x8000 must be understood by the receiver, those from 0x8000 up may be ignored.
    // Hence 0x7fff is reported and 0x8fff is not. The 1-byte value of 0x7fff also needs its three
    // padding bytes skipped to reach the next head.
    const auto msg = Raw(1,
                         "c0030010 00000000000000000000000000000000"
                         "7fff0001 aa000000"
                         "8fff0000");
    tagStunMessage d;
    tagStunUnknownList unknowns;
    ASSERT_TRUE(Decode(msg, d, &unknowns));
    ASSERT_EQ(unknowns.count, 1);
    EXPECT_EQ(unknowns.types[0], 0x7FFF);
}

TEST_F(Decoder, HeaderLengthAgainstTheInput)
{
    auto msg = Raw(1, "00240004 00000001");
    tagStunMessage d;
    msg[3] = 13;  // larger than the 12 bytes after the header
    EXPECT_FALSE(Decode(msg, d));
    // With a length of 0 the message ends at its header. The PRIORITY still in the buffer lies
    // outside it and must not be read.
    msg[3] = 0;
    ASSERT_TRUE(Decode(msg, d));
    EXPECT_FALSE(d.hasPriority);
    // 19 bytes cannot hold the header, so the input is refused whatever its fields say.
    EXPECT_FALSE(Decode(std::vector<uint8_t>(msg.begin(), msg.begin() + 19), d));
    EXPECT_FALSE(stunlib_DecodeMessage(nullptr, 20, &d, nullptr, nullptr));
}

TEST_F(Decoder, DeclaredLengthsAreCheckedAndFollowed)
{
    // Two rules are tried: a value shorter than its type needs is refused, and a longer one is
    // accepted but stepped over by its declared length. For PRIORITY with length 8 the first four
    // bytes give 5 and the next four are skipped; stepping by 4 would take them for an attribute
    // head. Padding has to be present as well: EVEN-PORT with length 1 passes with its three extra
    // bytes, while the one-byte text without them fails.
    struct Case {
        const char* name;
        const char* attributes;
        bool ok;
    } cases[] = {
        {"PRIORITY longer than 4 advances by its length",
         "00240008 00000005 00000000"
         "00250000",
         true},
        {"PRIORITY shorter than 4",
         "00240002 00050000"
         "00250000",
         false},
        {"USE-CANDIDATE with a value advances by it",
         "00250004 deadbeef"
         "00240004 00000005",
         true},
        {"ICE-CONTROLLING of 4 bytes", "802a0004 00000001", false},
        {"MESSAGE-INTEGRITY of 16 bytes", "00080010 00000000000000000000000000000000", false},
        {"EVEN-PORT of length 0", "00180000", false},
        {"EVEN-PORT of length 1 ending the message", "00180001 80000000", true},
        {"IPv4 address shorter than 8", "00010004 00010001", false},
        {"IPv6 address of 8 bytes", "00200008 0002a147 e112a643", false},
        {"address of family 3", "00010008 00030001 01020304", false},
        {"text longer than the message", "00060010 41414141", false},
        {"attribute head cut", "0024", false},
        {"value padding past the end", "00060001 41", false},
        {"ERROR-CODE of 3 bytes", "00090003 00000400", false},
        {"DATA longer than the message", "00130020 00000000", false},
        {"UNKNOWN-ATTRIBUTES longer than the message", "000a0010 00000000", false},
        {"MD-U16 of 2 bytes", "0c050002 12340000", false},
    };
    for (const auto& c : cases) {
        tagStunMessage d;
        const bool ok = Decode(Raw(1, c.attributes), d);
        EXPECT_EQ(ok, c.ok) << c.name;
        // The word "advances" in a case's name selects this check, so renaming a case can switch
        // it off. Those cases carry both PRIORITY 5 and USE-CANDIDATE, and finding both shows that
        // the decoder reached the second attribute.
        if (ok && std::string(c.name).find("advances") != std::string::npos) {
            EXPECT_EQ(d.priority, 5u) << c.name;
            EXPECT_TRUE(d.useCandidate) << c.name;
        }
    }
}

TEST_F(Decoder, DataOffsetIsItsPositionInTheMessage)
{
    // Trailing bytes after the message (as on a stream) do not move the offset.
    auto msg = Raw(0x0016,
                   "00240004 00000001"
                   "00130003 616263ff");
    // Appended after Raw has computed the header length, so that length still describes the
    // message without them. The pointer check below uses msg.data() afresh, as the insertion may
    // move the buffer.
    msg.insert(msg.end(), 7, 0xEE);
    tagStunMessage d;
    ASSERT_TRUE(Decode(msg, d));
    ASSERT_TRUE(d.hasData);
    // 20 of header, 8 of PRIORITY and 4 of DATA head put the first data byte at 32.
    EXPECT_EQ(d.data.offset, 32u);
    EXPECT_EQ(d.data.pData, msg.data() + 32);
    EXPECT_EQ(d.data.dataLen, 3u);
}

TEST_F(Decoder, MoreThanTenPeerAddressesKeepsTen)
{
    std::string attrs;
    // The last hex digit counts 0 to 9 and then 0 and 1 again, which makes the entries
    // distinguishable by their lowest four bits.
    for (int i = 0; i < 12; ++i) attrs += "00120008 0001a147 e112a64" + std::to_string(i % 10);
    tagStunMessage d;
    ASSERT_TRUE(Decode(Raw(0x0016, attrs), d));
    EXPECT_EQ(d.xorPeerAddressCount, 10u);
    // The tenth entry ends in 9 and is XORed with the cookie's last digit, 2, giving 0xb. Had the
    // eleventh or twelfth overwritten it, the result would be 2 or 3.
    EXPECT_EQ(d.xorPeerAddress[9].ipv4 & 0xF, 0x9u ^ 0x2u);
}

TEST_F(Decoder, NothingAfterIntegrityOverridesAnAuthenticatedValue)
{
    // USERNAME "good", integrity; then a forged USERNAME, PRIORITY, a second integrity,
    // and an unknown required type, all outside the MAC.
    const std::string forged =
        "00060004 6576696c"
        "00240004 00000009"
        "0008001400000000000000000000000000000000"
        "00000000"
        "7ffe0000";
    const auto msg = WithIntegrity(Raw(1, "00060004 676f6f64"), kKey, forged);
    tagStunMessage d;
    tagStunUnknownList unknowns;
    ASSERT_TRUE(Decode(msg, d, &unknowns));
    EXPECT_EQ(Text(d.username), "good");
    EXPECT_FALSE(d.hasPriority);
    // The first integrity attribute sits at 20 + 8 = 28. The forged one at 68 must not replace it,
    // or the check would be run against a MAC the sender never made.
    EXPECT_EQ(d.integrity.offset, 28);
    EXPECT_EQ(unknowns.count, 0);
    // The check still passes although the header length counts the tail: the MAC was made for a
    // length ending at the first integrity attribute, 32 rather than 76.
    EXPECT_TRUE(Check(msg, d, kKey));
}

TEST_F(Decoder, FingerprintAndOurResponseAttributeAreAcceptedAfterIntegrity)
{
    // A request: MD-RESP-UP after the MAC is ours; a second one and MD-RESP-DN are not.
    const auto msg = WithIntegrity(Raw(1, "00060004 676f6f64"), kKey,
                                   "0c030000"
                                   "0c030000"
                                   "0c040000");
    tagStunMessage d;
    ASSERT_TRUE(Decode(msg, d));
    EXPECT_TRUE(d.hasMdRespUp);
    EXPECT_TRUE(d.mdPresent);
    // The message is a request (type 1), so the attribute for the other direction is passed over
    // without failing the decode.
    EXPECT_FALSE(d.hasMdRespDn);

    tagStunMessage m = Cleared();
    ASSERT_TRUE(stunlib_addUserName(&m, "good", 0));
    auto bytes = Encode(m, &kKey);
    ASSERT_TRUE(Decode(bytes, d));
    // The length passed is the position of the 4-byte CRC value at the end of the message, not the
    // full size.
    EXPECT_TRUE(stunlib_checkFingerprint(bytes.data(), static_cast<uint32_t>(bytes.size() - 4)));
}

TEST_F(Decoder, IntegrityCheckRefusesEveryChangedByte)
{
    tagStunMessage m = Cleared();
    ASSERT_TRUE(stunlib_addUserName(&m, "a:b", 0));
    const auto bytes = Encode(m, &kKey);
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    ASSERT_TRUE(Check(bytes, d, kKey));
    // The end of the MAC. Everything up to here, the MAC included, has to matter to the check;
    // FINGERPRINT lies behind it and is left out. For this message that is 28 + 24 = 52 of 60
    // bytes.
    const size_t covered = d.integrity.offset + 24u;
    for (size_t i = 0; i < covered; ++i) {
        if (i >= 2 && i < 4) continue;  // the length is replaced for the check
        auto spoilt = bytes;
        spoilt[i] ^= 0x01;
        tagStunMessage s;
        // A flipped bit in a type or length can make the message undecodable, which counts as
        // refused too. Only messages that still decode need the integrity check to reject them.
        if (Decode(spoilt, s)) {
            EXPECT_FALSE(Check(spoilt, s, kKey)) << "byte " << i;
        }
    }
    tagStunMessage none = Cleared();
    EXPECT_FALSE(Check(bytes, none, kKey));
    tagStunMessage lying = d;
    // An offset equal to the message size leaves no room for a MAC, so the check has to refuse it
    // instead of reading past the buffer.
    lying.integrity.offset = static_cast<uint16_t>(bytes.size());
    EXPECT_FALSE(Check(bytes, lying, kKey));
}

TEST_F(Decoder, KeyChangesBetweenMessagesAreHonoured)
{
    // The keyed context is reused per thread; a new key must not reuse the old one.
    tagStunMessage m = Cleared();
    const std::string other = "another-password";
    const auto a = Encode(m, &kKey);
    const auto b = Encode(m, &other);
    // Returning to the first key must give the first bytes again, which shows that nothing of the
    // key in between is left in the context.
    const auto c = Encode(m, &kKey);
    EXPECT_NE(ToHex(a), ToHex(b));
    EXPECT_EQ(ToHex(a), ToHex(c));
    tagStunMessage d;
    ASSERT_TRUE(Decode(b, d));
    EXPECT_FALSE(Check(b, d, kKey));
    EXPECT_TRUE(Check(b, d, other));
    // A leading part of the right key, here its first 7 characters, must fail like any other wrong
    // key, so the key's length has to count as well as its bytes.
    EXPECT_FALSE(Check(b, d, other.substr(0, 7)));
}
