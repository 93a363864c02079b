// The codec's stand-alone operations, its printers and its diagnostics channels.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stun/stun_codec.h"
#include "stun/stun_diag.h"
#include "stun/stun_print.h"
#include "stun/stun_test_util.h"
#include "stun/stun_utils.h"
#include "support/hex.h"

using namespace stuntest;
using testsupport::Hex;
using testsupport::ToHex;

namespace {

// A FILE* whose text the test reads afterwards.
class MemoryStream {
public:
    // The order of the members matters: the pointer and the size are initialised first, then the
    // stream that will write to them. With m_file declared first, their initialisers would run
    // after open_memstream and could wipe what it stored.
    MemoryStream() : m_file(open_memstream(&m_data, &m_size)) {}
    ~MemoryStream()
    {
        // Closing comes before freeing, because the stream may still write to the buffer or move
        // it while it closes. The buffer itself belongs to the caller of open_memstream.
        if (m_file) std::fclose(m_file);
        std::free(m_data);
    }
    FILE* Get() { return m_file; }
    std::string Text()
    {
        // The pointer and the size are only valid after a flush or a close.
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    FILE* m_file;
};

// A global, because the sink is a plain function and cannot carry an object of the test.
std::string g_captured;
void Capture(torvel::stun::DiagChannel channel, const char* text)
{
    // One mark per call, so the captured text also shows where one call ends and the next begins.
    g_captured += channel == torvel::stun::DiagChannel::StdErr ? "E:" : "O:";
    g_captured += text;
}

}  // namespace

TEST(StunPrint, MessageAndBuffer)
{
    tagStunMessage m = Cleared(STUN_MSG_BindResponseMsg);
    m.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&m.xorMappedAddress, 0xC0000201, 3478);
    ASSERT_TRUE(stunlib_addUserName(&m, "abc", 0));
    m.hasPriority = 1;
    m.priority = 0x1234;
    m.useCandidate = 1;
    m.hasControlled = 1;
    m.controlled = 0xABCDEFull;
    ASSERT_TRUE(stunlib_addError(&m, "Unauthorized", 401, 0));
    MemoryStream s;
    stunlib_printMessage(s.Get(), &m);
    const std::string text = s.Text();
    // An rfind limited to position 0 works as a test for the beginning of the text. 257 is 0x0101,
    // the type of the binding response.
    EXPECT_EQ(text.rfind("{\n  msgHdr.type \t= 257\n  msgHdr.length \t= 0\n  msgHdr.id[] \t =  00 00", 0),
              0u);
    EXPECT_NE(text.find("  username \t= \"abc\"\n"), std::string::npos);
    // 401 is printed as its class and number, 4 and 1, and the brackets hold the length of the
    // reason.
    EXPECT_NE(text.find("  error = {4 1, \"Unauthorized\"[12]}\n"), std::string::npos);
    EXPECT_NE(text.find("  xorMappedAddress \t= {192.0.2.1:3478}\n"), std::string::npos);
    EXPECT_NE(text.find("  priority \t= 0x1234\n"), std::string::npos);
    EXPECT_NE(text.find("  useCandidate \t= true\n"), std::string::npos);
    EXPECT_NE(text.find("  controlled \t= 0xabcdef\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");

    MemoryStream b;
    const uint8_t bytes[6] = {0, 1, 2, 3, 4, 5};
    stunlib_printBuffer(b.Get(), bytes, 6);
    // A row ends after every fourth byte, and the last byte is followed by the closing bracket
    // instead of a comma.
    EXPECT_EQ(b.Text(), "STUN Buffer (6) = [\n  00, 01, 02, 03,\n 04, 05];\n");
    MemoryStream e;
    stunlib_printBuffer(e.Get(), bytes, 0);
    EXPECT_EQ(e.Text(), "STUN Buffer (0) = [\n];\n");
    MemoryStream n;
    stunlib_printMessage(n.Get(), nullptr);
    EXPECT_EQ(n.Text(), "NULL\n");
    stunlib_printMessage(nullptr, &m);  // no stream: nothing, no crash
}

TEST(StunPrint, NeverPrintsPastTheStoredText)
{
    // Texts fill their whole storage and claim more: the printer stops at the storage.
    tagStunMessage m = Cleared();
    m.hasSoftware = 1;
    // The whole array is filled, so there is no terminating zero that could stop the printer.
    std::memset(m.softwareName.text, 'S', sizeof m.softwareName.text);
    m.softwareName.length = 0xFFFF;
    m.hasErrorCode = 1;
    std::memset(m.error.reason, 'R', sizeof m.error.reason);
    m.error.reasonLength = 0xFFFF;
    m.hasUnknownAttributes = 1;
    m.unknownAttribute.count = 0xFFFF;
    // The counts claim far more entries than can be stored. The test sets no expectation for their
    // output, but the printer has to get past them to finish.
    m.xorPeerAddressCount = 0xFFFFFFFF;
    MemoryStream s;
    stunlib_printMessage(s.Get(), &m);
    const std::string text = s.Text();
    EXPECT_NE(text.find("\"" + std::string(1000, 'S') + "\"\n"), std::string::npos);
    // The text is cut at 256 characters, while the number in brackets still shows the length that
    // was claimed.
    EXPECT_NE(text.find("\"" + std::string(256, 'R') + "\"[65535]"), std::string::npos);
}

TEST(StunDiag, LinesGoToTheirChannels)
{
    g_captured.clear();
    // The previous sink is put back before the captured text is compared, so later tests do not
    // write into g_captured.
    auto previous = torvel::stun::SetDiagSink(&Capture);
    tagStunMessage m;
    // The header is well formed: length 0x000c covers one address attribute of 4 + 8 bytes. Only
    // the family byte, 05, is wrong, so the decoder has to get as far as the address to refuse it.
    const auto badFamily = Hex("0001 000c 2112a442 000102030405060708090a0b 00010008 00050001 01020304");
    MemoryStream debug;
    EXPECT_FALSE(stunlib_DecodeMessage(badFamily.data(), static_cast<uint32_t>(badFamily.size()), &m, nullptr,
                                       debug.Get()));
    // The same bytes hold no integrity attribute, which gives the second diagnostic line.
    EXPECT_FALSE(
        stunlib_checkIntegrity(badFamily.data(), static_cast<uint32_t>(badFamily.size()), &m, nullptr, 0));
    torvel::stun::SetDiagSink(previous);
    EXPECT_EQ(g_captured,
              "E:Decode IP: Got unfamiliar IP family type: 05\nE:<stunmsg> Missing integrity attribute\n");
    const std::string text = debug.Text();
    EXPECT_EQ(text.rfind("STUN_parse, buffer to parse: \n", 0), 0u);
    EXPECT_NE(text.find("After parsed header:\n"), std::string::npos);

    MemoryStream encode;
    // Without an output buffer the encoder returns 0 and gives the reason on the debug stream.
    EXPECT_EQ(stunlib_encodeMessage(&m, nullptr, 10, nullptr, 0, encode.Get()), 0u);
    EXPECT_NE(encode.Text().find("invalid arguments ("), std::string::npos);
}

TEST(StunUtils, IndicationsCarryPeerAndData)
{
    const uint8_t payload[3] = {'a', 'b', 'c'};
    uint8_t buf[128];
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(3478);
    v4.sin_addr.s_addr = htonl(0xC0000201);
    const uint32_t n = stunlib_encodeIndication(STUN_MSG_SendIndicationMsg, buf, payload, sizeof buf, 3,
                                                reinterpret_cast<const sockaddr*>(&v4));
    // 20 bytes of header, 4 + 8 for the IPv4 peer, and 4 + 4 for the data, whose 3 bytes are
    // padded to 4.
    ASSERT_EQ(n, 20u + 12u + 8u);
    std::vector<uint8_t> bytes(buf, buf + n);
    EXPECT_EQ(AttributeTypes(bytes), (std::vector<uint16_t>{STUN_ATTR_XorPeerAddress, STUN_ATTR_Data}));
    tagStunMessage d;
    ASSERT_TRUE(Decode(bytes, d));
    // The socket address was in network byte order; the decoded address and port are in host
    // order.
    EXPECT_EQ(d.xorPeerAddress[0].ipv4, 0xC0000201u);
    EXPECT_EQ(d.xorPeerAddress[0].port, 3478);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data.pData), d.data.dataLen), "abc");
    EXPECT_EQ(d.msgHdr.id[4], 0);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    v6.sin6_addr.s6_addr[15] = 1;
    // The IPv6 peer takes 4 + 20 bytes: 4 for family and port, then 16 for the address.
    ASSERT_EQ(stunlib_encodeIndication(STUN_MSG_DataIndicationMsg, buf, payload, sizeof buf, 3,
                                       reinterpret_cast<const sockaddr*>(&v6)),
              20u + 24u + 8u);
    sockaddr other{};
    // A family that is neither IPv4 nor IPv6 cannot be carried in a peer attribute, so nothing is
    // encoded.
    other.sa_family = AF_UNIX;
    EXPECT_EQ(stunlib_encodeIndication(STUN_MSG_SendIndicationMsg, buf, payload, sizeof buf, 3, &other), 0u);
}

TEST(StunUtils, BareBindingWriters)
{
    const auto id = Hex("b7e7a701bc34d686fa87dfae");
    uint8_t buf[64];
    // A bare request is just the 20-byte header; one byte less is refused.
    EXPECT_EQ(stunlib_encodeBindRequest(false, id.data(), buf, 19), 0u);
    ASSERT_EQ(stunlib_encodeBindRequest(true, id.data(), buf, 20), 20u);
    EXPECT_EQ(ToHex(buf, 20), "001100002112a442b7e7a701bc34d686fa87dfae");

    tagStunAddress a{};
    stunlib_setIP4Address(&a, 0xC0000201, 32853);
    ASSERT_EQ(stunlib_encodeBindResponse(id.data(), &a, buf, 32), 32u);
    // The port 32853 is 0x8055, and XORed with the upper half of the cookie, 0x2112, it becomes
    // 0xA147. The address 0xC0000201 XORed with 0x2112A442 becomes 0xE112A643.
    EXPECT_EQ(ToHex(buf + 20, 12), "002000080001a147e112a643");
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                            0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    stunlib_setIP6Address(&a, v6, 32853);
    // An IPv6 response needs 20 + 24 = 44 bytes, so 40 is too small although an IPv4 response
    // would fit.
    EXPECT_EQ(stunlib_encodeBindResponse(id.data(), &a, buf, 40), 0u);
    ASSERT_EQ(stunlib_encodeBindResponse(id.data(), &a, buf, 44), 44u);
    // The same bytes as the address of the RFC 5769 IPv6 response.
    EXPECT_EQ(ToHex(buf + 20, 24), "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
}

TEST(StunUtils, ChannelHeadersAndFingerprints)
{
    uint8_t buf[4];
    ASSERT_EQ(stunlib_encodeChannelHeader(0x4001, 0x0102, buf), 4u);
    EXPECT_EQ(ToHex(buf, 4), "40010102");
    uint16_t channel = 0, length = 0;
    ASSERT_EQ(stunlib_decodeChannelHeader(&channel, &length, buf), 4u);
    EXPECT_EQ(channel, 0x4001);
    EXPECT_EQ(length, 0x0102);
    // The numbers are random, so the range is checked on a number of draws. Channels start with
    // the bits 01, which tells their data from STUN messages, which start with 00.
    for (int i = 0; i < 64; ++i) {
        const uint16_t c = stunlib_randomChannelNumber();
        EXPECT_GE(c, 0x4000);
        EXPECT_LE(c, 0x7FFF);
    }
    // CRC-32 check value of "123456789" is 0xCBF43926.
    EXPECT_EQ(stunlib_calculateFingerprint(reinterpret_cast<const uint8_t*>("123456789"), 9),
              0xCBF43926u ^ 0x5354554Eu);
    tagStunMessage m = Cleared();
    auto bytes = Encode(m);
    // 24 is the offset of the CRC value: the 20-byte header plus the 4 bytes of type and length of
    // the fingerprint, the first attribute here.
    EXPECT_TRUE(stunlib_checkFingerprint(bytes.data(), 24));
    // Byte 8 is the start of the transaction id. The CRC covers it, so one flipped bit must be
    // noticed.
    bytes[8] ^= 1;
    EXPECT_FALSE(stunlib_checkFingerprint(bytes.data(), 24));
    EXPECT_FALSE(stunlib_checkFingerprint(bytes.data(), 3));
}

TEST(StunUtils, Md5KeyOfAnyLength)
{
    // Longer than any fixed work area: the key is still the MD5 of the joined text.
    const std::string user(700, 'u'), realm(300, 'r'), password(500, 'p');
    // 700 + 1 + 300 + 1 + 500 characters, 1502 in all, hashed here in one piece as the reference.
    const std::string joined = user + ":" + realm + ":" + password;
    uint8_t expected[16];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &n, EVP_md5(), nullptr), 1);
    uint8_t key[16];
    ASSERT_TRUE(stunlib_createMD5Key(key, user.c_str(), realm.c_str(), password.c_str()));
    EXPECT_EQ(ToHex(key, 16), ToHex(expected, 16));
    // RFC 1321 test suite: MD5("") (all three empty: "::").
    ASSERT_TRUE(stunlib_createMD5Key(key, nullptr, "", nullptr));
    ASSERT_EQ(EVP_Digest("::", 2, expected, &n, EVP_md5(), nullptr), 1);
    EXPECT_EQ(ToHex(key, 16), ToHex(expected, 16));
    EXPECT_FALSE(stunlib_createMD5Key(nullptr, "a", "b", "c"));
}

TEST(StunUtils, AddressOrder)
{
    tagStunAddress v4a{}, v4b{}, v4p{}, v6a{}, v6b{};
    stunlib_setIP4Address(&v4a, 0x0A000001, 80);
    stunlib_setIP4Address(&v4b, 0x0A000002, 80);
    stunlib_setIP4Address(&v4p, 0x0A000001, 81);
    uint8_t a6[16] = {0x20, 0x01};
    uint8_t b6[16] = {0x20, 0x02};
    stunlib_setIP6Address(&v6a, a6, 1);
    stunlib_setIP6Address(&v6b, b6, 1);
    struct Case {
        const tagStunAddress* a;
        const tagStunAddress* b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, &v4a, -1}, {&v4a, nullptr, 1}, {&v4a, &v4a, 0},
        {&v4a, &v4b, -1},      {&v4b, &v4a, 1},     {&v4a, &v4p, -1},   {&v4b, &v4p, -1},
        {&v4b, &v6a, -1},      {&v6a, &v6b, -1},    {&v6b, &v6a, 1},
    };
    for (const auto& c : cases) {
        const int r = stunlib_compareAddress(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since the test relies on its sign and not on its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}
