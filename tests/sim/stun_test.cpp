// The simulator's STUN code against RFC 5769, the client's codec and libnice's agent.

#include "sim/stun.h"

#include <gtest/gtest.h>

#include <cstring>

#include "data_support.h"
#include "sim/data.h"
#include "sim/wire.h"
#include "stun/stun_codec.h"
#include "stun/stun_test_util.h"
#include "support/hex.h"

#ifdef TORVEL_HAVE_LIBNICE
#include <arpa/inet.h>

#include "stun/libnice_driver.h"
#endif

namespace {

using sim::StunCheck;
using sim::StunMessage;
namespace st = sim::stun;

// Messages are held as strings used as byte buffers. Building them from iterators keeps zero
// bytes, which a C string constructor would cut at.
std::string Bytes(const std::vector<uint8_t>& aBytes)
{
    return std::string(aBytes.begin(), aBytes.end());
}
std::vector<uint8_t> Vec(const std::string& aBytes)
{
    return std::vector<uint8_t>(aBytes.begin(), aBytes.end());
}

// The short-term password that keys MESSAGE-INTEGRITY in both samples below.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The length field 0x58 counts the 88 attribute bytes after the 20-byte header, 108 in all.
// USERNAME has length 9 but fills 12 bytes, the last three being padding with spaces.
const std::string kRequest =
    Bytes(testsupport::Hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                           "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
                           "00 24 00 04 6e 00 01 ff"
                           "80 29 00 08 93 2f f9 b1 51 26 3b 36"
                           "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
                           "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
                           "80 28 00 04 e5 7a 3b cf"));
// The length 0x3c is 60: 16 for SOFTWARE, 12 for the address, 24 for the integrity and 8 for the
// fingerprint.
const std::string kIpv4Response =
    Bytes(testsupport::Hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                           "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
                           "00 20 00 08 00 01 a1 47 e1 12 a6 43"
                           "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
                           "80 28 00 04 c0 7d 4c 96"));

TEST(SimStun, Rfc5769SampleRequestDecodesAndChecks)
{
    StunMessage m;
    ASSERT_TRUE(sim::StunDecode(kRequest, m));
    EXPECT_EQ(m.type, st::kBindingRequest);
    EXPECT_EQ(sim::ToHex(m.id), "B7E7A701BC34D686FA87DFAE");
    ASSERT_TRUE(m.Has(st::kUsername));
    // The value ends at its stated length of 9, so the three padding spaces must not show up in
    // it.
    EXPECT_EQ(*m.Find(st::kUsername), "evtj:h6vY");
    EXPECT_EQ(sim::ToHex(*m.Find(st::kPriority)), "6E0001FF");
    EXPECT_EQ(sim::ToHex(*m.Find(st::kIceControlled)), "932FF9B151263B36");
    EXPECT_EQ(*m.Find(st::kSoftware), "STUN test client");
    EXPECT_EQ(sim::StunCheckIntegrity(kRequest, kPassword), StunCheck::kGood);
    EXPECT_EQ(sim::StunCheckIntegrity(kRequest, kPassword + "x"), StunCheck::kBad);
    EXPECT_EQ(sim::StunCheckFingerprint(kRequest), StunCheck::kGood);

    // One changed byte of the SOFTWARE value spoils both.
    std::string spoiled = kRequest;
    // Offset 30 is 20 header bytes, 4 bytes of attribute header and 6 into the text, where e turns
    // into d. No length changes, so the checks fail on content and not on structure.
    spoiled[30] ^= 1;
    EXPECT_EQ(sim::StunCheckIntegrity(spoiled, kPassword), StunCheck::kBad);
    EXPECT_EQ(sim::StunCheckFingerprint(spoiled), StunCheck::kBad);
}

TEST(SimStun, Rfc5769SampleIpv4ResponseIsReproducedByteForByte)
{
    StunMessage m;
    m.type = st::kBindingSuccess;
    m.id = Bytes(testsupport::Hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"));
    // The sample pads with spaces, and the 11-byte SOFTWARE text needs one. Padding is covered by
    // the HMAC and the CRC, so zero padding would change both attributes at the end as well.
    m.padding = 0x20;
    m.Add(st::kSoftware, "test vector");
    // The port goes out XORed with the top half of the magic cookie: 32853 is 0x8055, and with
    // 0x2112 it gives 0xA147, as in the sample. The address 0xC0000201 becomes 0xE112A643 with the
    // whole cookie.
    m.Add(st::kXorMappedAddress, sim::StunXorAddress(0xC0000201, 32853));
    // The key adds the integrity attribute and the flag adds the fingerprint after it. Comparing
    // hex text keeps a mismatch readable.
    EXPECT_EQ(sim::ToHex(sim::StunEncode(m, &kPassword, true)), sim::ToHex(kIpv4Response));

    StunMessage back;
    ASSERT_TRUE(sim::StunDecode(kIpv4Response, back));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(sim::StunReadXorAddress(*back.Find(st::kXorMappedAddress), address, port));
    EXPECT_EQ(address, 0xC0000201u);
    EXPECT_EQ(port, 32853);
}

// Each input breaks one rule, and the reason text is compared too, so a message refused on the
// wrong ground still fails the test.
TEST(SimStun, DecoderRefusesWhatIsNotAWholeMessage)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    std::string badCookie = kRequest;
    badCookie[4] = 0;
    std::string badLength = kRequest;
    badLength[3] = 0x5C;  // four bytes more than there are
    // The header's length of 8 is right, being 4 bytes of attribute header and 4 of value. Only
    // the attribute lies, claiming 9 bytes where 4 remain.
    std::string attribute = sim::Writer()
                                .U16(1)
                                .U16(8)
                                .U32(st::kMagicCookie)
                                .Raw(std::string(12, 'i'))
                                .U16(6)
                                .U16(9)
                                .Raw("abcd")
                                .Take();
    std::string topBits = kRequest;
    // A STUN message starts with two zero bits; 0xC0 sets both.
    topBits[0] = static_cast<char>(0xC0);
    // 19 bytes is one short of the fixed header.
    const Case cases[] = {{"short header", kRequest.substr(0, 19), "short header"},
                          {"cookie", badCookie, "magic cookie"},
                          {"length", badLength, "length"},
                          {"attribute past the end", attribute, "attribute length"},
                          {"first bits", topBits, "first bits"}};
    for (const Case& c : cases) {
        StunMessage m;
        std::string why;
        EXPECT_FALSE(sim::StunDecode(c.bytes, m, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

TEST(SimStun, ClientCodecAndSimulatorReadEachOther)
{
    const std::string key = "server-ice-password";
    // Ours, read by the client's codec.
    StunMessage request;
    // A transaction id is exactly 12 bytes, which this text fills.
    request.id = "0123456789ab";
    request.Add(st::kUsername, "cli:srv");
    request.AddU32(st::kPriority, 0x6E7F00FF);
    request.AddU64(st::kIceControlling, 0x0102030405060708ull);
    // This attribute has no value; being present is its whole meaning.
    request.Add(st::kUseCandidate, "");
    const std::vector<uint8_t> ours = Vec(sim::StunEncode(request, &key, true));
    tagStunMessage read;
    ASSERT_TRUE(stuntest::Decode(ours, read));
    EXPECT_TRUE(stunlib_isRequest(&read));
    EXPECT_EQ(stuntest::Text(read.username), "cli:srv");
    EXPECT_EQ(read.priority, 0x6E7F00FFu);
    EXPECT_EQ(read.controlling, 0x0102030405060708ull);
    EXPECT_TRUE(read.useCandidate);
    EXPECT_TRUE(stuntest::Check(ours, read, key));
    // A wrong key must fail as well, otherwise the check above would prove nothing about the key.
    EXPECT_FALSE(stuntest::Check(ours, read, key + "!"));

    StunMessage response;
    response.type = st::kBindingSuccess;
    // A response carries the id of its request, which is how the sender pairs the two.
    response.id = request.id;
    response.Add(st::kXorMappedAddress, sim::StunXorAddress(0xC0000201, 3478));
    const std::vector<uint8_t> answer = Vec(sim::StunEncode(response, &key, true));
    tagStunMessage readAnswer;
    ASSERT_TRUE(stuntest::Decode(answer, readAnswer));
    EXPECT_TRUE(stunlib_isSuccessResponse(&readAnswer));
    ASSERT_TRUE(readAnswer.hasXorMappedAddress);
    EXPECT_EQ(readAnswer.xorMappedAddress.ipv4, 0xC0000201u);
    EXPECT_EQ(readAnswer.xorMappedAddress.port, 3478);

    // The client's request as its binding operator builds it, read here.
    tagStunMessage theirs = stuntest::Cleared(STUN_MSG_BindRequestMsg);
    stunlib_createId(theirs.msgHdr.id, 0x51, 3);
    // Optional numbers in the client's struct come in pairs, a flag for presence and the value
    // itself, so both are set.
    theirs.hasPriority = 1;
    theirs.priority = 603562;
    theirs.hasControlled = 1;
    theirs.controlled = 0x1122334455667788ull;
    ASSERT_TRUE(stunlib_addUserName(&theirs, "srv:cli", 3));
    ASSERT_TRUE(stunlib_addQimvoflow(&theirs, 1, 42, 99, 3));
    theirs.useCandidate = 1;
    const std::string wire = Bytes(stuntest::Encode(theirs, &key));
    StunMessage decoded;
    ASSERT_TRUE(sim::StunDecode(wire, decoded));
    EXPECT_EQ(*decoded.Find(st::kUsername), "srv:cli");
    EXPECT_TRUE(decoded.Has(st::kUseCandidate));
    // Looked up by its bare number: the decoder must keep such an attribute and go on to the ones
    // around it.
    EXPECT_TRUE(decoded.Has(0xC003));
    EXPECT_EQ(sim::ToHex(*decoded.Find(st::kIceControlled)), "1122334455667788");
    // Checked on the wire bytes and not on the decoded message, because the HMAC and CRC run over
    // the exact encoding.
    EXPECT_EQ(sim::StunCheckIntegrity(wire, key), StunCheck::kGood);
    EXPECT_EQ(sim::StunCheckFingerprint(wire), StunCheck::kGood);
}

// The media responder answers only what its SDP answer's credentials sign.
TEST(SimStun, ResponderDropsRequestsThatFailAndAnswersTheRest)
{
    simtest::DataFixture f(false);
    const sim::McsSettings mcs = f.conference.script.Mcs();
    auto media = f.Media(true, 0xC0000201, 3478);
    // Builds a signed request in which only the user name, the key and the fingerprint vary, so
    // each case below differs from a good request in one respect.
    auto request = [&](const std::string& aUser, const std::string& aKey, bool aFingerprint) {
        StunMessage m;
        m.id = "abcdefghijkl";
        m.Add(st::kUsername, aUser);
        m.AddU32(st::kPriority, 1);
        return sim::StunEncode(m, &aKey, aFingerprint);
    };
    std::string badFingerprint = request(mcs.iceUfrag + ":" + simtest::kClientUfrag, mcs.icePwd, true);
    // The last byte belongs to the fingerprint's CRC. The integrity attribute comes before it and
    // does not cover it, so the fingerprint is the only thing wrong.
    badFingerprint.back() ^= 1;
    struct Case {
        std::string bytes;
        const char* reason;
    };
    // The user name is the receiver's fragment, a colon, then the sender's. The first two cases
    // spoil one half each. In the last case the length of 4 is false too, with nothing after the
    // 20 bytes, yet the cookie is the reason given, so it is tested before the length. The
    // explicit size 4 keeps the literal's zero bytes.
    const Case dropped[] = {{request("other:" + simtest::kClientUfrag, mcs.icePwd, true), "username"},
                            {request(mcs.iceUfrag + ":", mcs.icePwd, true), "username"},
                            {request(mcs.iceUfrag + ":" + simtest::kClientUfrag, "wrong", true), "integrity"},
                            {badFingerprint, "fingerprint"},
                            {std::string("\x00\x01\x00\x04", 4) + std::string(16, 'x'), "magic cookie"}};
    for (const Case& c : dropped) {
        // A dropped request gets no error response; the record line is the only trace of it.
        EXPECT_TRUE(media->OnBytes(c.bytes, 0).empty()) << c.reason;
        EXPECT_EQ(f.Lines("stun").back(), std::string("stun dropped app=0 reason=") + c.reason);
    }
    // Without FINGERPRINT a request is still answered.
    std::vector<sim::Output> out =
        media->OnBytes(request(mcs.iceUfrag + ":" + simtest::kClientUfrag, mcs.icePwd, false), 0);
    ASSERT_EQ(out.size(), 1u);
    StunMessage answer;
    ASSERT_TRUE(sim::StunDecode(out[0].bytes, answer));
    EXPECT_EQ(answer.type, st::kBindingSuccess);
    EXPECT_EQ(answer.id, "abcdefghijkl");
    // The answer is signed with the same password as the request, the responder's own.
    EXPECT_EQ(sim::StunCheckIntegrity(out[0].bytes, mcs.icePwd), StunCheck::kGood);
    EXPECT_EQ(sim::StunCheckFingerprint(out[0].bytes), StunCheck::kGood);
    // The address is the one given to Media: family 1, then port 3478, which is 0x0D96 and becomes
    // 0x2C84 with 0x2112, then the XORed address.
    EXPECT_EQ(sim::ToHex(*answer.Find(st::kXorMappedAddress)),
              "0001"
              "2C84"
              "E112A643");
}

#ifdef TORVEL_HAVE_LIBNICE

using namespace nicedriver;

// libnice builds the request and judges the answer. Plain StunMessage means the simulator's type
// in this namespace, so libnice's struct needs the leading colons.
TEST_F(Libnice, ResponderAnswerValidatesInLibnice)
{
    simtest::DataFixture f(false);
    const sim::McsSettings mcs = f.conference.script.Mcs();
    auto media = f.Media(true, 0xCB007105, 50001);
    const std::string username = mcs.iceUfrag + ":" + simtest::kClientUfrag;
    uint8_t buf[512];
    ::StunMessage msg;
    // The flags true and false ask for USE-CANDIDATE and for the controlled role. The result is
    // the encoded length, 0 on failure. The agent remembers the transaction and its key for the
    // response.
    const size_t len = stun_usage_ice_conncheck_create(
        &agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(username.data()), username.size(),
        reinterpret_cast<const uint8_t*>(mcs.icePwd.data()), mcs.icePwd.size(), true, false, 0x6E0001FF,
        0xFEDCBA9876543210ull, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    ASSERT_GT(len, 0u);
    std::vector<sim::Output> out = media->OnBytes(std::string(reinterpret_cast<char*>(buf), len), 0);
    ASSERT_EQ(out.size(), 1u);

    ::StunMessage validated;
    // Empty credentials are enough here, since a response is checked with the key the agent kept
    // from the request. This must be the same agent that built it.
    Credentials none{"", ""};
    ASSERT_EQ(Validated(out[0].bytes, none, validated), STUN_VALIDATION_SUCCESS);
    sockaddr_storage mapped{};
    socklen_t mappedLen = sizeof mapped;
    ASSERT_EQ(stun_usage_ice_conncheck_process(&validated, &mapped, &mappedLen,
                                               STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&mapped);
    // A sockaddr holds network byte order, so both fields are converted before they meet the
    // host-order values given to Media.
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xCB007105u);
    EXPECT_EQ(ntohs(in->sin_port), 50001);
    // use-candidate=1 comes from the flag in libnice's request, udp=1 from the first argument to
    // Media.
    EXPECT_EQ(f.Lines("stun").back(), "stun answered app=0 count=1 use-candidate=1 udp=1 delay=0");
}

TEST_F(Libnice, OwnRequestValidatesInLibniceAndItsReplyChecksHere)
{
    simtest::DataFixture f(false);
    const sim::McsSettings mcs = f.conference.script.Mcs();
    auto media = f.Media(false, 0xC0000201, 3478);
    std::vector<sim::Output> out = media->SendBindingRequest(0);
    ASSERT_EQ(out.size(), 1u);
    const std::string bytes = out[0].bytes.substr(2);  // a stream: the 2-byte length first
    ASSERT_EQ(out[0].bytes.size(), bytes.size() + 2);

    // The direction is reversed, so the client's fragment comes first and the client's password
    // signs: a check is always keyed by the side that receives it.
    Credentials client{simtest::kClientUfrag + ":" + mcs.iceUfrag, simtest::kClientPwd};
    ::StunMessage msg;
    ASSERT_EQ(Validated(bytes, client, msg), STUN_VALIDATION_SUCCESS);
    Credentials wrong{client.username, "not-it"};
    ::StunMessage refused;
    // Refusing a wrong password shows that the success above depended on the signature.
    EXPECT_EQ(Validated(bytes, wrong, refused), STUN_VALIDATION_UNAUTHORIZED);

    uint8_t reply[512];
    // Holds the buffer's capacity going in and the reply's length coming out.
    size_t replyLen = sizeof reply;
    ::StunMessage answer;
    bool control = false;
    const sockaddr_storage from = Ipv4(0x7F000004, 443);
    // The reply is built from msg, which must already be validated, as its id and key come from
    // there. The address in from is what the reply reports as mapped.
    ASSERT_EQ(stun_usage_ice_conncheck_create_reply(&agent, &msg, &answer, reply, &replyLen, &from,
                                                    sizeof(sockaddr_in), &control, 0x99,
                                                    STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    EXPECT_TRUE(
        media->OnBytes(simtest::Framed(std::string(reinterpret_cast<char*>(reply), replyLen)), 0).empty());
    EXPECT_EQ(f.Lines("stun").back(), "stun response app=0 class=success integrity=good fingerprint=good");
}

#else

// Without libnice the run turns red here instead of passing with the two interoperability tests
// left out. The suite name can be shared because only one branch is compiled; gtest does not allow
// TEST and TEST_F under one name.
TEST(Libnice, PeerLibraryIsInstalledForTheSimulator)
{
    FAIL() << "libnice-dev is missing: install it (scripts/peers)";
}

#endif

}  // namespace
