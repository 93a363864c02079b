// Round trips of ICE connectivity checks between our codec and libnice's STUN agent (an
// independent implementation; the tests fail when libnice-dev is missing).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stun/stun_codec.h"
#include "stun/stun_test_util.h"

#ifdef TORVEL_HAVE_LIBNICE
#include <arpa/inet.h>
#include <netinet/in.h>

#include "stun/libnice_driver.h"
#endif

using namespace stuntest;

#ifdef TORVEL_HAVE_LIBNICE

using namespace nicedriver;

// Plays both directions of a connectivity check against one libnice agent. In the first test our
// encoder writes the request, libnice validates it and builds the reply, and our decoder checks
// that reply; in the second libnice writes the request and has to accept our response to it. Each
// direction also tries a wrong password on the request. Without TORVEL_HAVE_LIBNICE a single
// failing test takes their place.
TEST_F(Libnice, OurBindingRequestValidatesAndItsReplyChecksHere)
{
    Credentials peer{"srvUfrag:cliUfrag", "server-ice-password"};
    tagStunMessage request = Cleared(STUN_MSG_BindRequestMsg);
    stunlib_createId(request.msgHdr.id, 0x11223344, 7);
    request.hasPriority = 1;
    request.priority = 603562;
    request.hasControlled = 1;
    request.controlled = 0x0102030405060708ull;
    // The name has 17 bytes, so three padding bytes of value 7 follow it; libnice has to accept
    // padding that is not zero.
    ASSERT_TRUE(stunlib_addUserName(&request, peer.username.c_str(), 7));
    ASSERT_TRUE(stunlib_addQimvoflow(&request, 1, 42, 99, 7));
    request.useCandidate = 1;
    auto bytes = Encode(request, &peer.password);

    StunMessage msg;
    // msg refers to the memory of bytes, which therefore must not be changed or freed until the
    // reply has been built from msg.
    ASSERT_EQ(stun_agent_validate(&agent, &msg, bytes.data(), bytes.size(), Validate, &peer),
              STUN_VALIDATION_SUCCESS);
    uint32_t priority = 0;
    uint64_t tie = 0;
    EXPECT_EQ(stun_message_find32(&msg, STUN_ATTRIBUTE_PRIORITY, &priority), STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(priority, 603562u);
    EXPECT_EQ(stun_message_find64(&msg, STUN_ATTRIBUTE_ICE_CONTROLLED, &tie), STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(tie, 0x0102030405060708ull);
    EXPECT_EQ(stun_message_find_flag(&msg, STUN_ATTRIBUTE_USE_CANDIDATE), STUN_MESSAGE_RETURN_SUCCESS);

    // A request under another password is refused by libnice.
    Credentials wrong{peer.username, "not-the-password"};
    // A second StunMessage keeps msg in its validated state for the reply below. The username
    // still matches, so the refusal comes from the MAC and not from the lookup.
    StunMessage refused;
    EXPECT_EQ(stun_agent_validate(&agent, &refused, bytes.data(), bytes.size(), Validate, &wrong),
              STUN_VALIDATION_UNAUTHORIZED);

    // libnice answers (it is the controlling side); we decode and check its reply.
    uint8_t reply[512];
    // Holds the capacity of the buffer going in and the length of the reply coming out.
    size_t replyLen = sizeof reply;
    StunMessage answer;
    // Our request carries ICE-CONTROLLED, so libnice must be controlling; with equal roles it
    // would report a role conflict instead of success.
    bool control = true;
    // The source address libnice is told the request came from; it returns in XOR-MAPPED-ADDRESS
    // and is compared at the end.
    const sockaddr_storage from = Ipv4(0xC0000201, 3478);
    ASSERT_EQ(stun_usage_ice_conncheck_create_reply(&agent, &msg, &answer, reply, &replyLen, &from,
                                                    sizeof(sockaddr_in), &control, 0x99,
                                                    STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    std::vector<uint8_t> replyBytes(reply, reply + replyLen);
    tagStunMessage decoded;
    ASSERT_TRUE(Decode(replyBytes, decoded));
    EXPECT_TRUE(stunlib_isSuccessResponse(&decoded));
    EXPECT_EQ(std::memcmp(decoded.msgHdr.id, request.msgHdr.id, 12), 0);
    EXPECT_TRUE(Check(replyBytes, decoded, peer.password));
    ASSERT_TRUE(decoded.hasXorMappedAddress);
    EXPECT_EQ(decoded.xorMappedAddress.ipv4, 0xC0000201u);
    EXPECT_EQ(decoded.xorMappedAddress.port, 3478);
}

TEST_F(Libnice, LibniceRequestDecodesHereAndOurReplyValidatesThere)
{
    const std::string username = "cliUfrag:srvUfrag";
    const std::string password = "client-ice-password";
    uint8_t buf[512];
    StunMessage msg;
    // The two true arguments ask for USE-CANDIDATE and the controlling role. The agent remembers
    // the transaction ID and key of this request for validating the response.
    const size_t len = stun_usage_ice_conncheck_create(
        &agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(username.data()), username.size(),
        reinterpret_cast<const uint8_t*>(password.data()), password.size(), true, true, 0x6E0001FF,
        0xFEDCBA9876543210ull, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    ASSERT_GT(len, 0u);
    std::vector<uint8_t> bytes(buf, buf + len);

    tagStunMessage request;
    ASSERT_TRUE(Decode(bytes, request));
    EXPECT_TRUE(stunlib_isRequest(&request));
    EXPECT_EQ(Text(request.username), username);
    EXPECT_EQ(request.priority, 0x6E0001FFu);
    ASSERT_TRUE(request.hasControlling);
    EXPECT_EQ(request.controlling, 0xFEDCBA9876543210ull);
    EXPECT_TRUE(request.useCandidate);
    EXPECT_TRUE(Check(bytes, request, password));
    EXPECT_FALSE(Check(bytes, request, password + "!"));

    // Our success response under the same password, as the binding operator sends it.
    tagStunMessage response = Cleared(STUN_MSG_BindResponseMsg);
    // With another transaction ID the agent could not match the response to the request it sent.
    std::memcpy(response.msgHdr.id, request.msgHdr.id, 12);
    response.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&response.xorMappedAddress, 0xCB007105, 50001);
    auto answer = Encode(response, &password);

    StunMessage validated;
    // For a response the agent takes the key it stored with its request, so these credentials are
    // not what the MAC is checked against.
    Credentials none{"", ""};
    ASSERT_EQ(stun_agent_validate(&agent, &validated, answer.data(), answer.size(), Validate, &none),
              STUN_VALIDATION_SUCCESS);
    sockaddr_storage mapped{};
    socklen_t mappedLen = sizeof mapped;
    ASSERT_EQ(stun_usage_ice_conncheck_process(&validated, &mapped, &mappedLen,
                                               STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&mapped);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xCB007105u);
    EXPECT_EQ(ntohs(in->sin_port), 50001);
}

#else

// A plain TEST may use the fixture's name here because the fixture is not compiled in this branch;
// googletest rejects a suite that mixes TEST and TEST_F.
TEST(Libnice, PeerLibraryIsInstalled)
{
    FAIL() << "libnice-dev is missing: install it (scripts/peers)";
}

#endif
