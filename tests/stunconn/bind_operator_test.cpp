// The binding operator on a scripted transport: the requests it sends, what it makes of
// what it receives, and its state bits.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <vector>

#include "stunconn_support.h"
#include "support/log_capture.h"

using namespace stunconn;

namespace {

class BindOperator : public ::testing::Test {
protected:
    void SetUp() override
    {
        udp = New(0x20002);
        tcp = New(0x20001);
    }
    void TearDown() override
    {
        udp->ReleaseReference();
        tcp->ReleaseReference();
    }
    static vq::CCmScriptedTransport* New(uint32_t type)
    {
        auto* t = new vq::CCmScriptedTransport(nullptr, type, CCmInetAddr("192.0.2.1", 3478));
        // The reference taken here belongs to the caller, who has to give it back with
        // ReleaseReference, as TearDown does for the two shared transports.
        t->AddReference();
        return t;
    }
    // Sets up the operator with the test credentials. The last argument passed on selects
    // datagrams (1) or a stream with length prefixes (0), so it has to fit the transport used
    // later.
    void Init(CMmStunBindOperator& op, bool isUdp, const CCmString& localPwd = kLocalPwd,
              const CCmString& peerPwd = kPeerPwd)
    {
        op.Initialize(localPwd, kLocalUfrag, peerPwd, kPeerUfrag, isUdp ? 1 : 0);
    }
    // Hands the bytes to the operator as a transport would.
    CmResult Feed(CMmStunBindOperator& op, const std::string& bytes, vq::CCmScriptedTransport* t,
                  std::string* candidate = nullptr)
    {
        CCmMessageBlock block(uint32_t(bytes.size()), bytes.data(), 0, uint32_t(bytes.size()));
        return op.ProcessStunMessage(block, t, candidate);
    }
    // Sends one request and returns it parsed. Taking the sent data also empties the transport, so
    // each call sees just its own message. Bytes are read as a datagram only if t is the fixture's
    // udp transport; tests with transports of their own send and parse by themselves.
    Seen SendOne(CMmStunBindOperator& op, vq::CCmScriptedTransport* t, int useCandidate = 0,
                 std::string* candidate = nullptr, uint8_t sessionType = 8)
    {
        EXPECT_EQ(op.SendStunRequest(t, sessionType, CMmSID(42), 99, useCandidate, candidate), CM_OK);
        auto sent = t->TakeSent();
        EXPECT_EQ(sent.size(), 1u);
        // When nothing was sent, an empty string is parsed and an empty result returned, so the
        // test reports a failure instead of reading a missing element.
        auto seen = Parse(sent.empty() ? std::string() : sent.back(), t == udp);
        EXPECT_TRUE(seen.has_value());
        return seen.value_or(Seen{});
    }
    vq::CCmScriptedTransport* udp = nullptr;
    vq::CCmScriptedTransport* tcp = nullptr;
};

std::vector<uint16_t> AttributeTypes(const std::string& bytes)
{
    std::vector<uint16_t> types;
    size_t pos = 20;
    while (pos + 4 <= bytes.size()) {
        // The casts matter: a plain char may be signed, and a byte of 0x80 or more, such as the
        // first one of 0x8029, would otherwise turn negative and spoil the combined value.
        types.push_back(uint16_t(uint8_t(bytes[pos]) << 8 | uint8_t(bytes[pos + 1])));
        // The length leaves the padding out: the 9 characters of "srvU:cliU" take 12 bytes, so the
        // walk advances by 16.
        pos += 4 + ((size_t(uint8_t(bytes[pos + 2]) << 8 | uint8_t(bytes[pos + 3])) + 3) & ~size_t{3});
    }
    return types;
}

}  // namespace

TEST_F(BindOperator, RequestCarriesCredentialsInOrderUnderThePeerPassword)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    ASSERT_EQ(op.SendStunRequest(udp, 8, CMmSID(42), 99, 1, nullptr), CM_OK);
    const std::string bytes = udp->TakeSent().at(0);
    // The two checks have to come last, in this order. The integrity value covers what stands
    // before it, and the fingerprint closes the message.
    EXPECT_EQ(AttributeTypes(bytes), (std::vector<uint16_t>{STUN_ATTR_Priority, STUN_ATTR_ICEControlled,
                                                            STUN_ATTR_Username, STUN_ATTR_Qimvoflow,
                                                            STUN_ATTR_UseCandidate, STUN_ATTR_MessageIntegrity,
                                                            STUN_ATTR_FingerPrint}));
    auto seen = Parse(bytes, true);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->intact);
    // The same bytes fail under the local password, which shows that the request is signed with
    // the peer's.
    EXPECT_FALSE(Parse(bytes, true, kLocalPwd)->intact);
    // The peer's fragment comes first and the local one second. Requests from the server arrive
    // with the opposite order.
    EXPECT_EQ(std::string(seen->msg.username.text, seen->msg.username.length), "srvU:cliU");
    EXPECT_EQ(seen->msg.priority, 603562u);
    EXPECT_TRUE(seen->msg.hasControlled);
    EXPECT_FALSE(seen->msg.hasControlling);
    // An exact comparison: sending a nomination sets this bit and no other.
    EXPECT_EQ(op.GetState(), uint32_t(CMmStunBindOperator::STUN_STATE_CANDIDATE_SENT));
}

TEST_F(BindOperator, FlowAttributeBySessionType)
{
    struct Case {
        uint8_t sessionType;
        int flowType;  // 0: no flow attribute
    } cases[] = {{8, 1}, {4, 2}, {64, 3}, {16, 0}, {32, 0}};
    for (const Case& c : cases) {
        CMmStunBindOperator op(1);
        Init(op, true);
        ASSERT_EQ(op.SendStunRequest(udp, c.sessionType, CMmSID(42), 99, 0, nullptr), CM_OK);
        const std::string bytes = udp->TakeSent().at(0);
        const auto types = AttributeTypes(bytes);
        // Session types 16 and 32 are sent without the attribute, so its absence is checked as
        // well as its value.
        const bool has = std::find(types.begin(), types.end(), STUN_ATTR_Qimvoflow) != types.end();
        EXPECT_EQ(has, c.flowType != 0) << int(c.sessionType);
        if (has) {
            // Searches for the attribute header: type 0xC003 and length 16. The flow type is the
            // 16-bit number behind it, so its low byte is at offset 4 + 1 = 5.
            const size_t at = bytes.find(std::string("\xC0\x03\x00\x10", 4));
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(uint8_t(bytes[at + 5]), c.flowType) << int(c.sessionType);
        }
    }
}

TEST_F(BindOperator, StreamRequestCarriesTheLengthPrefix)
{
    CMmStunBindOperator op(1);
    Init(op, false);
    ASSERT_EQ(op.SendStunRequest(tcp, 8, CMmSID(42), 99, 0, nullptr), CM_OK);
    const std::string bytes = tcp->TakeSent().at(0);
    // The second argument makes Parse expect the prefix.
    auto seen = Parse(bytes, false);  // checks the prefix against the length
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->intact);
}

TEST_F(BindOperator, EachTransportsRequestsCarryItsOwnIdByte)
{
    // The byte sits in the transaction id, the USERNAME padding and the flow attribute.
    std::vector<vq::CCmScriptedTransport*> transports;
    std::set<uint8_t> bytes;
    for (int i = 0; i < 8; ++i) {
        vq::CCmScriptedTransport* t = New(0x20002);
        // The transports are all kept until the end, so the eight id bytes compared below belong
        // to objects that exist at the same time.
        transports.push_back(t);
        CMmStunBindOperator op(1);
        Init(op, true);
        ASSERT_EQ(op.SendStunRequest(t, 8, CMmSID(42), 99, 0, nullptr), CM_OK);
        const std::string sent = t->TakeSent().at(0);
        auto seen = Parse(sent, true);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->msg.msgHdr.id[5], t->GetIdByte());
        const size_t flow = sent.find(std::string("\xC0\x03\x00\x10", 4));
        ASSERT_NE(flow, std::string::npos);
        // 4 bytes of header plus 15: the last of the 16 value bytes.
        EXPECT_EQ(uint8_t(sent[flow + 4 + 15]), t->GetIdByte());
        bytes.insert(seen->msg.msgHdr.id[5]);
    }
    // A set drops duplicates, so the sizes agree only if each transport had a different byte.
    EXPECT_EQ(bytes.size(), transports.size());
    for (auto* t : transports) t->ReleaseReference();
}

TEST_F(BindOperator, NominationResendsKeepTheirTransactionId)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    std::string candidate;
    // The string starts empty and receives the id of this first nomination. It belongs to the
    // caller, and as long as it is not empty, further nominations reuse the id it holds.
    const std::string first = SendOne(op, udp, 1, &candidate).id();
    EXPECT_EQ(candidate, first);
    EXPECT_EQ(SendOne(op, udp, 1, &candidate).id(), first);
    EXPECT_EQ(SendOne(op, udp, 1, &candidate).id(), first);
    // A plain request gets a fresh id, even between nominations.
    EXPECT_NE(SendOne(op, udp, 0).id(), first);
    // Reading the counter also clears it: the four sends are reported once, then 0.
    EXPECT_EQ(op.GetStunRequestCount(), 4u);
    EXPECT_EQ(op.GetStunRequestCount(), 0u);
}

TEST_F(BindOperator, NominationAnswerMatchesOnlyItsId)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    std::string candidate;
    Seen nominated = SendOne(op, udp, 1, &candidate);
    Seen other = SendOne(op, udp, 0);
    // This answer is valid and accepted, but it belongs to the plain request. The nomination has
    // to stay open, with its id still stored.
    EXPECT_EQ(Feed(op, Answer(other.msg, true), udp, &candidate), CM_OK);
    EXPECT_FALSE(op.GetState() & CMmStunBindOperator::STUN_STATE_CANDIDATE_MATCHED);
    EXPECT_FALSE(candidate.empty());
    EXPECT_EQ(Feed(op, Answer(nominated.msg, true), udp, &candidate), CM_OK);
    EXPECT_TRUE(op.GetState() & CMmStunBindOperator::STUN_STATE_CANDIDATE_MATCHED);
    // The match clears the stored id, so a later nomination would start with a new one.
    EXPECT_TRUE(candidate.empty());
    EXPECT_TRUE(op.IsStunBindFinish());
}

TEST_F(BindOperator, DetectionNeedsTwoAnswersToRequestsInFlight)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    op.SetStunDetection(true);
    // Both requests go out before the first answer comes in, so two ids are waiting at the same
    // time.
    Seen a = SendOne(op, udp);
    Seen b = SendOne(op, udp);
    EXPECT_EQ(Feed(op, Answer(a.msg, true), udp), CM_OK);
    EXPECT_FALSE(op.IsStunDetectFinish());
    // A replay of the same answer does not count twice.
    EXPECT_EQ(Feed(op, Answer(a.msg, true), udp), CM_OK);
    EXPECT_TRUE(op.IsLastMessageDropped());
    EXPECT_FALSE(op.IsStunDetectFinish());
    // Nor does an answer to a request nobody sent.
    tagStunMessage forged = a.msg;
    // Changing the last byte of the id gives one that matches neither request, while the message
    // is still signed correctly.
    forged.msgHdr.id[11] ^= 0x5A;
    EXPECT_EQ(Feed(op, Answer(forged, true), udp), CM_OK);
    EXPECT_TRUE(op.IsLastMessageDropped());
    EXPECT_FALSE(op.IsStunDetectFinish());
    EXPECT_EQ(Feed(op, Answer(b.msg, true), udp), CM_OK);
    // The flag describes the latest message alone, so a good answer clears it again.
    EXPECT_FALSE(op.IsLastMessageDropped());
    EXPECT_TRUE(op.IsStunDetectFinish());

    // Without SetStunDetection a single answer is enough to finish.
    CMmStunBindOperator single(1);
    Init(single, true);
    Seen c = SendOne(single, udp);
    EXPECT_EQ(Feed(single, Answer(c.msg, true), udp), CM_OK);
    EXPECT_TRUE(single.IsStunDetectFinish());
}

TEST_F(BindOperator, UncheckedMessagesAreDroppedAndSetNothing)
{
    struct Case {
        const char* name;
        CCmString localPwd, peerPwd;  // configured
        std::string answerKey;
        uint16_t type;
    } cases[] = {
        {"wrong password", kLocalPwd, kPeerPwd, "another-password", STUN_MSG_BindResponseMsg},
        {"empty peer password configured", kLocalPwd, "", "", STUN_MSG_BindResponseMsg},
        {"indication", kLocalPwd, kPeerPwd, kPeerPwd, STUN_MSG_BindIndicationMsg},
    };
    for (const Case& c : cases) {
        CMmStunBindOperator op(1);
        Init(op, true, c.localPwd, c.peerPwd);
        // A real request is sent first and its id is used in the answer, so a refusal cannot be
        // blamed on an unknown id.
        Seen req = SendOne(op, udp);
        // Taken after the send, so the comparison shows only what the refused message would
        // change.
        const uint32_t before = op.GetState();
        EXPECT_EQ(Feed(op, Answer(req.msg, true, c.answerKey, c.type), udp), CM_ERROR_FAILURE) << c.name;
        EXPECT_TRUE(op.IsLastMessageDropped()) << c.name;
        EXPECT_EQ(op.GetState(), before) << c.name;
    }
    CMmStunBindOperator op(1);
    Init(op, true);
    // 20 bytes, as long as a header and starting with the type of a binding response. The place of
    // the magic cookie holds text, and the announced 8 bytes of attributes are missing. The length
    // is given explicitly because the literal contains a zero byte.
    EXPECT_EQ(Feed(op, std::string("\x01\x01\x00\x08garbage-not-stun", 20), udp), CM_ERROR_FAILURE);
    EXPECT_TRUE(op.IsLastMessageDropped());
}

TEST_F(BindOperator, AuthenticatedErrorResponseFails)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    Seen req = SendOne(op, udp);
    EXPECT_EQ(Feed(op, Answer(req.msg, true, kPeerPwd, 0x0111), udp), CM_ERROR_FAILURE);
    // The message passed the integrity check and was processed, so it fails without counting as
    // dropped. Messages that do not pass the check return the same error but set the flag.
    EXPECT_FALSE(op.IsLastMessageDropped());
}

TEST_F(BindOperator, ServerRequestIsAnsweredAndTriggersOneCheck)
{
    for (bool isUdp : {true, false}) {
        vq::CCmScriptedTransport* t = isUdp ? udp : tcp;
        CMmStunBindOperator op(1);
        Init(op, isUdp);
        tagStunMessage req;
        std::memset(&req, 0, sizeof req);
        req.msgHdr.type = STUN_MSG_BindRequestMsg;
        stunlib_createId(req.msgHdr.id, 0x01020304, 9);
        // Seen from the server, the operator is the peer, so the operator's fragment stands first.
        stunlib_addUserName(&req, "cliU:srvU", ' ');
        // For the same reason the request is signed with the operator's local password.
        auto bytes = Encode(req, &kLocalPwd);
        const std::string wire = isUdp ? std::string(bytes.begin(), bytes.end()) : Prefixed(bytes);

        ASSERT_EQ(Feed(op, wire, t), CM_OK) << isUdp;
        // An exact comparison of the whole state. The bits 0x04 and 0x08 together are what an
        // operator in mode 4 takes as a finished binding, as FinishTests shows.
        EXPECT_EQ(op.GetState(), 0x01u | 0x04u | 0x08u) << isUdp;
        auto sent = t->TakeSent();
        // The answer has to come first and the operator's own check second; the code below relies
        // on that order.
        ASSERT_EQ(sent.size(), 2u);
        auto answer = Parse(sent[0], isUdp, kLocalPwd);  // answers go under the local password
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->intact);
        EXPECT_EQ(answer->msg.msgHdr.type, STUN_MSG_BindResponseMsg);
        EXPECT_EQ(std::memcmp(answer->msg.msgHdr.id, req.msgHdr.id, 12), 0);
        // 192.0.2.1:3478 XORed with the cookie.
        const std::string raw = isUdp ? sent[0] : sent[0].substr(2);
        // The attribute header 0020 0008 is followed by family 1, the port 0x0D96 XORed with
        // 0x2112, which is 0x2C84, and the address.
        EXPECT_NE(raw.find(std::string("\x00\x20\x00\x08\x00\x01\x2C\x84\xE1\x12\xA6\x43", 12)), std::string::npos);
        auto triggered = Parse(sent[1], isUdp);
        ASSERT_TRUE(triggered);
        EXPECT_TRUE(stunlib_isRequest(&triggered->msg));
        // The triggered request is an ordinary check and must not nominate.
        EXPECT_FALSE(triggered->useCandidate());

        // A second server request is answered but triggers nothing more.
        stunlib_createId(req.msgHdr.id, 0x01020305, 9);
        bytes = Encode(req, &kLocalPwd);
        ASSERT_EQ(Feed(op, isUdp ? std::string(bytes.begin(), bytes.end()) : Prefixed(bytes), t), CM_OK);
        EXPECT_EQ(t->TakeSent().size(), 1u);
    }
}

TEST_F(BindOperator, RefusedServerRequestsSetNoBit)
{
    struct Case {
        const char* name;
        uint16_t type;
        // The last two cases use the right password, so it is the message type alone that gets
        // them refused.
        std::string key;
    } cases[] = {{"wrong password", STUN_MSG_BindRequestMsg, "not-the-local-pwd"},
                 {"allocate request", 0x0003, kLocalPwd},
                 {"connect request", STUN_MSG_ConnectRequestMsg, kLocalPwd}};
    for (const Case& c : cases) {
        CMmStunBindOperator op(1);
        Init(op, true);
        tagStunMessage req;
        std::memset(&req, 0, sizeof req);
        req.msgHdr.type = c.type;
        stunlib_createId(req.msgHdr.id, 7, 9);
        auto bytes = Encode(req, &c.key);
        EXPECT_EQ(Feed(op, std::string(bytes.begin(), bytes.end()), udp), CM_ERROR_FAILURE) << c.name;
        // Nothing was sent before, so the state has to be exactly 0, and a refused request gets no
        // answer either.
        EXPECT_EQ(op.GetState(), 0u) << c.name;
        EXPECT_TRUE(udp->TakeSent().empty()) << c.name;
    }
}

TEST_F(BindOperator, FinishTests)
{
    struct Case {
        // The same bits mean different things by mode. In mode 1, 0x02 together with 0x20 finishes
        // the binding and 0x02 alone does not; in mode 4 it takes 0x04 with 0x08. Detection with
        // 0x01 and 0x10 counts in mode 1 but not in mode 4.
        uint32_t mode, bits;
        int bind, detect, candidate;
    } cases[] = {
        {1, 0x02 | 0x20, 1, 0, 1}, {1, 0x02, 0, 0, 0},        {1, 0x01 | 0x10, 0, 1, 0},
        {1, 0x04 | 0x08, 0, 0, 0}, {4, 0x04 | 0x08, 1, 0, 0}, {4, 0x01 | 0x10 | 0x20, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CMmStunBindOperator op(c.mode);
        // Sets the bits directly, so the three questions are tested without any traffic.
        op.SetStatus(c.bits);
        EXPECT_EQ(op.IsStunBindFinish(), c.bind) << c.mode << " " << c.bits;
        EXPECT_EQ(op.IsStunDetectFinish(), c.detect) << c.mode << " " << c.bits;
        EXPECT_EQ(op.IsStunCandidateSent(), c.candidate) << c.mode << " " << c.bits;
    }
}

TEST_F(BindOperator, IsStunMessageLooksPastThePrefixOnStreams)
{
    CMmStunBindOperator op(1);
    Init(op, true);
    auto test = [&](const std::string& bytes) {
        CCmMessageBlock block(uint32_t(bytes.size()), bytes.data(), 0, uint32_t(bytes.size()));
        return op.IsStunMessage(block);
    };
    // Two bytes are enough on a datagram, since the decision does not need a complete header.
    EXPECT_TRUE(test(std::string("\x00\x01", 2)));
    EXPECT_FALSE(test(std::string("\x80\x01", 2)));
    EXPECT_FALSE(test(""));
    Init(op, false);
    // 00 14 is the length prefix, and the byte behind it is the one that counts.
    EXPECT_TRUE(test(std::string("\x00\x14\x01\x01", 4)));
    EXPECT_FALSE(test(std::string("\x00\x14\x80", 3)));
    // With the prefix alone there is nothing to judge yet, so the answer is no, although these two
    // bytes would pass as the start of a datagram.
    EXPECT_FALSE(test(std::string("\x00\x14", 2)));
}

TEST_F(BindOperator, PasswordsNeverReachTheLog)
{
    // In place before the operator is set up, because Initialize receives both passwords and its
    // log lines have to be captured too.
    testsupport::LogCapture log;
    CMmStunBindOperator op(1);
    Init(op, false);
    SendOne(op, tcp, 1);
    // Proves that the credentials are logged at all, with the password masked. Without this the
    // search below could pass on an empty log.
    EXPECT_NE(log.Find("str_IcePwd=***"), "");
    EXPECT_NE(log.Find("strPeer_IceUfrag=srvU"), "");
    for (const auto& line : log.Lines()) {
        // The search covers each captured line, whatever its level or origin.
        EXPECT_EQ(line.text.find(kLocalPwd), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(kPeerPwd), std::string::npos) << line.text;
    }
}

TEST_F(BindOperator, IceUfragOfAReceivedRequest)
{
    tagStunMessage req;
    std::memset(&req, 0, sizeof req);
    req.msgHdr.type = STUN_MSG_BindRequestMsg;
    stunlib_addUserName(&req, "cliU:srvU", ' ');
    auto bytes = Encode(req, &kLocalPwd);
    const std::string wire = Prefixed(bytes);
    // The bytes carry a prefix, and the 0 passed with the block below says so, as it does in
    // Initialize.
    CCmMessageBlock block(uint32_t(wire.size()), wire.data(), 0, uint32_t(wire.size()));
    CCmString ufrag;
    // The message returned belongs to the caller, and the unique_ptr deletes it.
    std::unique_ptr<tagStunMessage> msg(CMmStunBindOperator::GetStunMessageIceUfrag(block, 0, ufrag));
    ASSERT_TRUE(msg);
    // Despite the name, the result is the whole USERNAME with both fragments; a caller that needs
    // one of them has to split it at the colon.
    EXPECT_EQ(ufrag, "cliU:srvU");
    // A prefix that announces two bytes, and two bytes that look like the type of a binding
    // request. Without a complete header there is no message, and null is returned.
    CCmMessageBlock junk(4, "\x00\x02\x00\x01", 0, 4);
    EXPECT_EQ(CMmStunBindOperator::GetStunMessageIceUfrag(junk, 0, ufrag), nullptr);
}
