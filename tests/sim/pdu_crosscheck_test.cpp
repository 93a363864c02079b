/*
 * Compares the simulator's encoders and decoders with the client library's, byte for byte, without
 * any connection. In one direction ServerCases pairs fixed hex with what the simulator encodes
 * from filled structs. In the other, Encoded runs a client encoder into a message block and hands
 * the bytes to the simulator's Decode or DescribeClientPdu. The Decode functions take the bytes
 * after the type byte, while the Describe functions take the whole PDU, so callers must strip or
 * keep that byte accordingly. The tests share constants and helpers but no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/join_requests.h"
#include "foundation/pdu/session_requests.h"
#include "foundation/pdu/session_responses.h"
#include "sim/pdus.h"
#include "sim/wire.h"
#include "support/block_util.h"

// The conference's codecs against the client's: the sim writes the bytes of the hand-written
// vectors the client's decoders are tested on, and reads what the client's encoders write.
namespace {

using testsupport::HexOf;

// The four ids all differ, so two id fields written or read in the wrong order show up as a
// mismatch.
constexpr uint32_t kSession = 0x20500007;
constexpr uint32_t kChannel = 0x30500001;
constexpr uint32_t kUser = 0x40500002;
constexpr uint32_t kSource = 0x20500009;

// A row holds the expected bytes as hex, with bars and spaces only to mark the fields, next to the
// bytes the simulator's encoder made when the table was built.
struct EncodeCase {
    const char* name;
    const char* hex;  // the client's decoder vectors, type byte first
    std::string bytes;
};

// Fills the three leading ids as a run starting at aFirst: 5 gives 5, 6 and 7, which the roster
// vector shows as 00000005 00000006 00000007. Media stays unset unless the caller adds it.
sim::RosterRecord Member(uint32_t aFirst, uint32_t aUser, const char* aName, uint32_t aRole)
{
    sim::RosterRecord r;
    r.node = aFirst;
    r.ticketUser = aFirst + 1;
    r.ticketSite = aFirst + 2;
    r.user = aUser;
    r.name = aName;
    r.role = aRole;
    return r;
}

// Builds the structs first and encodes them inside the returned table, so a change to a struct
// must be matched in the hex beside it. Small distinct numbers make a misplaced field easy to find
// in a failure.
std::vector<EncodeCase> ServerCases()
{
    using namespace sim;
    JoinAnswer join;
    join.session = kSession;
    join.user = kUser;
    // 1234 is 000004D2 in the plain form, and 8080 below is 1F90.
    join.conference = 1234;
    join.udpPort = 8080;
    join.echo = 0x11223344;
    join.serverVersion = 0x00010002;
    JoinAnswer joinV2 = join;
    // The text form goes out as type 195 instead of 12, with the conference as a u16 length and
    // characters, 0004 31323334, in place of the u32. The other fields are copied from the plain
    // answer and must encode the same.
    joinV2.textForm = true;
    joinV2.conferenceText = "1234";

    // The empty name covers a text of length zero, written as 0000. Having media turns the byte
    // after the role from 00 to 01 and adds the media fields behind it.
    RosterRecord withMedia = Member(5, 0x40500003, "", 1);
    withMedia.media = RosterMedia{0x02000301, 1, 2, "", 0, {}, {}};
    // The record count, 00000002, is not given here; the encoder takes it from the list.
    RosterChange roster{2, kSession, 0, {Member(1, kUser, "ab", 4), withMedia}};

    // The kind byte chooses the tail: 0 has none, 1 adds a u32 and 2 adds a text. Each copy fills
    // only the field its own kind writes.
    RejectUser reject{kSession, kUser, 9, 0, 0, ""};
    RejectUser reject1 = reject;
    reject1.kind = 1;
    reject1.kindValue = 10;
    RejectUser reject2 = reject;
    reject2.kind = 2;
    reject2.kindText = "x";

    ReceiveStatus status;
    status.first = 5;
    status.sids[0] = kSession;
    status.sids[1] = kUser;
    status.sids[2] = kSource;
    status.user = 100;
    // The values run from 1 to 6, so a swapped or skipped entry shows in the hex.
    for (uint16_t i = 0; i < 6; ++i) status.values[i] = static_cast<uint16_t>(i + 1);

    CommandPdu command{pdu::kCommand76, 7, kUser, 0, 0x0304, "hi", kSession};

    // The extra fields are filled for both versions on purpose. The version 0 vectors end after
    // the five values, which shows that the encoder leaves the extras out, while version 1 adds
    // 07, 00000008 and 00000009.
    auto downlink = [](uint8_t aType, uint8_t aVersion) {
        DownLinkReport r;
        r.type = aType;
        r.version = aVersion;
        for (uint32_t i = 0; i < 5; ++i) r.values[i] = i + 1;
        r.extraByte = 7;
        r.extra[0] = 8;
        r.extra[1] = 9;
        return Encode(r);
    };

    return {
        {"12 join answer", "0C | 00000000 | 20500007 | 40500002 | 01 | 000004D2 | 1F90 | 11223344 | 00010002",
         Encode(join)},
        {"195 join answer", "C3 | 00000000 | 20500007 | 40500002 | 01 | 0004 31323334 | 1F90 | 11223344 | 00010002",
         Encode(joinV2)},
        {"14 leave answer", "0E | 00000005 | 20500007 | 00000000 | 00000003", Encode(LeaveAnswer{5, kSession, 0, 3})},
        {"16 channel join answer", "10 | 00000000 | 20500007 | 30500001 | 40500002 | 00000000",
         Encode(ChannelJoinAnswer{0, kSession, kChannel, kUser, 0})},
        {"21 bind answer on cmd", "15 | 00000000 | 40500002 | 20500007 | 00000005",
         Encode(BindAnswer{0, kUser, kSession, 5})},
        {"23 channel change",
         "17 | 20500007 | 00000000 | 01 | 00000002 | 20500007 30500001 40500002 0001 61 01 |"
         " 20500007 30500002 40500002 0000 05",
         Encode(ChannelChange{kSession, 0, 1, {{kSession, kChannel, kUser, "a", 1}, {kSession, 0x30500002, kUser, "", 5}}})},
        {"24 channel subscribe", "18 | 20500007 | 30500001 | 00000000 | 00000009",
         Encode(ChannelSubscribe{kSession, kChannel, 0, 9})},
        {"25 roster change",
         "19 | 02 | 20500007 | 00000000 | 00000002 | 00000001 00000002 00000003 | 40500002 | 0002 6162 | 00000004 | 00 |"
         " 00000005 00000006 00000007 | 40500003 | 0000 | 00000001 | 01 |"
         " 02000301 00000001 00000002 | 0000 | 00000000 | 0000 | 0000",
         Encode(roster)},
        {"26 session status", "1A | 20500007 | 00000000 | 03", Encode(SessionStatus{kSession, 0, 3})},
        {"68 perf report", "44 | 0001 | 0002", Encode(PerfReport{1, 2})},
        {"69 reject, kind 0", "45 | 20500007 | 40500002 | 00000009 | 00", Encode(reject)},
        {"69 reject, kind 1", "45 | 20500007 | 40500002 | 00000009 | 01 | 0000000A", Encode(reject1)},
        {"69 reject, kind 2", "45 | 20500007 | 40500002 | 00000009 | 02 | 0001 78", Encode(reject2)},
        {"70 receive status", "46 | 05 | 20500007 | 40500002 | 20500009 | 00000064 | 0001 0002 0003 0004 0005 0006",
         Encode(status)},
        {"76 command", "4C | 07 | 40500002 | 00000000 | 0304 | 0002 6869 | 20500007", Encode(command)},
        {"81 encrypt info", "51 | 20500007 | 00000002 | 0003 | 00000004 | 0002 5239 | 00000006 | 0002 6976",
         Encode(EncryptInfo{kSession, 2, 3, 4, "R9", 6, "iv"})},
        {"198 downlink report", "C6 | 00 | 00000001 00000002 00000003 00000004 00000005", downlink(198, 0)},
        {"199 downlink report", "C7 | 00 | 00000001 00000002 00000003 00000004 00000005", downlink(199, 0)},
        {"212 downlink report v1", "D4 | 01 | 00000001 00000002 00000003 00000004 00000005 | 07 | 00000008 00000009",
         downlink(212, 1)},
        {"255 downlink report", "FF | 00 | 00000001 00000002 00000003 00000004 00000005", downlink(255, 0)},
        // 213 from its field table: u8, u32 application data type, text.
        {"213 qos control", "D5 | 01 | 00000002 | 0002 7178", Encode(QosControl{1, 2, "qx"})},
        {"221 crc answer", "DD | 0004 | 00000001 | 0000 | 0002 6976 | 0001 6B", Encode(CrcAnswer{4, 1, 0, "iv", "k"})},
        {"231 public address", "E7 | 00000004 | 0007 312E322E332E34 | 1F90", Encode(PubAddr{4, "1.2.3.4", 8080})},
        {"241 rtcp", "F1 | 00000002 | 0002 7274", Encode(RtcpPdu{2, "rt"})},
        {"253 sdp answer", "FD | 0004 | 0003 763D30", EncodeSdpAnswer(SdpPdu{4, "v=0"})},
    };
}

// Each vector is also passed to DescribeServerPdu, so a type the encoder can write but the
// describer can't read fails here too. The describer gets the type byte with the rest.
TEST(SimPduCrossCheck, EncodersReproduceTheClientsDecoderVectors)
{
    for (const EncodeCase& c : ServerCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testsupport::ToHex(c.bytes.data(), c.bytes.size()), HexOf(c.hex));
        sim::Fields fields;
        EXPECT_TRUE(sim::DescribeServerPdu(c.bytes, fields));
    }
}

// The client's decoder on the sim's bytes: the IV comes first.
TEST(SimPduCrossCheck, ClientReadsTheCrcAnswerIvFirst)
{
    // IV and key differ in both letter and length, 16 against 24, so reading them in the wrong
    // order can't pass.
    const std::string bytes = sim::Encode(sim::CrcAnswer{8, 1, 0, std::string(16, 'i'), std::string(24, 'k')});
    // The client's Decode starts after the type byte, hence the + 1 and the length one shorter.
    auto block = testsupport::BlockOf(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, bytes.size() - 1);
    CMmPduSessionDataCRCNegotiateRspn pdu;
    ASSERT_EQ(pdu.Decode(*block), CM_OK);
    EXPECT_EQ(pdu.m_strIV, std::string(16, 'i'));
    EXPECT_EQ(pdu.m_strKey, std::string(24, 'k'));
}

// Flattening gives a string of its own, so the result outlives the local block. A failed encode is
// only recorded, because a fatal assertion can't be used in a function that returns a value. aSize
// is the capacity of the block and must hold the whole PDU.
std::string Encoded(const std::function<CmResult(CCmMessageBlock&)>& aEncode, uint32_t aSize = 512)
{
    CCmMessageBlock block(aSize);
    EXPECT_EQ(aEncode(block), CM_OK);
    return block.FlattenChained();
}

// Each block encodes with a client class and decodes with the simulator's struct. Where decoding
// is asserted, a failure ends the test, since the fields below it would mean nothing.
TEST(SimPduCrossCheck, DecodersReadWhatTheClientWrites)
{
    using namespace sim;
    {
        // The constructor's argument order isn't the order on the wire: the encrypt type 2,
        // session type 4 and sequence 0x0102 come first here but follow the versions and the
        // reserve info in the PDU.
        CMmCommPduStdJoinSessRequest client(2, 4, 0x0102, "tk", 2, "u", 1, 0x11223344, 0x3040200, 0x1F0001, 0x10,
                                            CMmReserveInfo(7, 1, "ab", "c"), 1, 0);
        const std::string bytes = Encoded([&](CCmMessageBlock& b) { return client.Encode(b); });
        JoinRequest j;
        // One JoinRequest decoder serves both 206 and 49, so it needs the type byte passed apart
        // from the body. The view copies nothing and relies on bytes staying alive.
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), static_cast<uint8_t>(bytes[0]), j));
        EXPECT_EQ(j.type, 206);
        EXPECT_EQ(j.requiredVersion, 0x3040200u);
        EXPECT_EQ(j.clientVersion, 0x1F0001u);
        EXPECT_EQ(j.features, 0x10u);
        EXPECT_EQ(j.reserve.first, 7u);
        EXPECT_EQ(j.reserve.text1, "ab");
        EXPECT_EQ(j.reserve.text2, "c");
        EXPECT_EQ(j.breakoutHost, 1);
        EXPECT_EQ(j.breakout, 0);
        EXPECT_EQ(j.encryptType, 2);
        EXPECT_EQ(j.sessionType, 4);
        EXPECT_EQ(j.sequence, 0x0102);
        EXPECT_EQ(j.ticket, "tk");
        EXPECT_EQ(j.managerSequence, 0x11223344u);
        EXPECT_TRUE(j.hasUserInfo);
        EXPECT_EQ(j.userInfo, "u");
    }
    // The user info is optional in this form. Without it hasUserInfo must be false and the text
    // empty, so that absent can be told from present.
    for (bool withUser : {false, true}) {
        CMmSessionJoinPDURequestZOV2Play client;
        client.m_byEncryptType = 1;
        client.m_bySessionType = 16;
        client.m_wSequence = 9;
        client.SetTicket("ticket", 6);
        if (withUser) client.SetUserInfo("ab", 2);
        client.m_dwMgrSequence = 5;
        const std::string bytes = Encoded([&](CCmMessageBlock& b) { return client.Encode(b); });
        JoinRequest j;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), 49, j));
        EXPECT_EQ(j.sessionType, 16);
        EXPECT_EQ(j.ticket, "ticket");
        EXPECT_EQ(j.managerSequence, 5u);
        EXPECT_EQ(j.hasUserInfo, withUser);
        EXPECT_EQ(j.userInfo, withUser ? "ab" : "");
    }
    {
        CMmSessionLeavePDURequest client(CMmSID(kSession), 0, 3);
        const std::string bytes = Encoded([&](CCmMessageBlock& b) { return client.Encode(b); });
        LeaveRequest l;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), l));
        EXPECT_EQ(l.session, kSession);
        EXPECT_EQ(l.reason, 3u);
    }
    // Types 15 and 17 decode into one struct, so both run through the same checks.
    for (uint8_t type : {uint8_t(15), uint8_t(17)}) {
        std::string bytes;
        if (type == 15)
            bytes = Encoded([&](CCmMessageBlock& b) {
                return CMmChannelJoinPDURequest(CMmSID(kSession), CMmSID(kChannel), CMmSID(kUser)).Encode(b);
            });
        else
            bytes = Encoded([&](CCmMessageBlock& b) {
                return CMmChannelLeavePDURequest(CMmSID(kSession), CMmSID(kChannel), CMmSID(kUser)).Encode(b);
            });
        // Checks the byte the client itself wrote, because Decode below is given the type from the
        // loop and would not notice a wrong one.
        ASSERT_EQ(static_cast<uint8_t>(bytes[0]), type);
        ChannelRequest c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), type, c));
        EXPECT_EQ(c.channel, kChannel);
        EXPECT_EQ(c.user, kUser);
        // A body that ends after the ids leaves extra unset; that is not an error.
        EXPECT_FALSE(c.extra);
        // The u32 the session appends after the encoder.
        ChannelRequest withExtra;
        // The explicit length 4 is needed because the literal starts with NUL bytes, which would
        // otherwise end it at once. Read big-endian, 00 00 00 2A is 42.
        ASSERT_TRUE(Decode(bytes.substr(1) + std::string("\0\0\0\x2A", 4), type, withExtra));
        EXPECT_EQ(withExtra.extra.value_or(0), 42u);
    }
    {
        const std::string bytes =
            Encoded([&](CCmMessageBlock& b) { return CMmChangeRoleRequest(CMmSID(kSession), CMmSID(kUser), 2).Encode(b); });
        ChangeRoleRequest c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.role, 2u);
    }
    for (uint8_t type : {uint8_t(51), uint8_t(76)}) {
        // A generic lambda, because the two client classes have the same member names but are
        // separate types.
        auto fill = [](auto& pdu) {
            pdu.m_byCommand = 7;
            pdu.m_PeerId = CMmSID(kUser);
            pdu.m_wValue = 0x0304;
            pdu.SetData("hi", 2);
            pdu.m_SessionId = CMmSID(kSession);
        };
        std::string bytes;
        if (type == 51) {
            CMmApplicationCommandPDUZOV2 pdu;
            fill(pdu);
            bytes = Encoded([&](CCmMessageBlock& b) { return pdu.Encode(b); });
        } else {
            CMmApplicationCommandPduQ58 pdu;
            fill(pdu);
            bytes = Encoded([&](CCmMessageBlock& b) { return pdu.Encode(b); });
        }
        CommandPdu c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), type, c));
        EXPECT_EQ(c.command, 7);
        EXPECT_EQ(c.peer, kUser);
        EXPECT_EQ(c.word, 0x0304);
        EXPECT_EQ(c.data, "hi");
        EXPECT_EQ(c.session, kSession);
        // Echoed back as 76, the same fields.
        EXPECT_EQ(Encode(c).substr(1), bytes.substr(1));
    }
    {
        CMmSVCClientInfoCollection client(CMmSID(kUser), "ab", 2, 9);
        CCmMessageBlock block(64);
        ASSERT_EQ(client.Encode(block), CM_OK);
        const std::string bytes = block.FlattenChained();
        ClientInfo70 c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.user, kUser);
        // The client is given two characters but three bytes arrive, the last a NUL. The length 3
        // keeps that NUL in the expected string.
        EXPECT_EQ(c.bytes, std::string("ab\0", 3));
        EXPECT_EQ(c.last, 9u);
    }
    {
        // The constructor takes the flag before the session type, so 1 and 8 must land in flag and
        // sessionType in that order.
        const std::string bytes = Encoded([&](CCmMessageBlock& b) {
            return CMmPduSessionDataCRCNegotiateRqst(1, 8, std::string(16, 'i'), std::string(24, 'k')).Encode(b);
        });
        CrcRequest c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.sessionType, 8);
        EXPECT_EQ(c.flag, 1u);
        EXPECT_EQ(c.iv, std::string(16, 'i'));
        EXPECT_EQ(c.key, std::string(24, 'k'));
    }
    {
        const std::string bytes =
            Encoded([&](CCmMessageBlock& b) { return CMmPduSessionClientInfo("ci", 8).Encode(b); });
        ClientInfo230 c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.value, 8u);
        EXPECT_EQ(c.text, "ci");
    }
    {
        const std::string bytes = Encoded([&](CCmMessageBlock& b) { return CMmRTCPDataPDU(2, "rt").Encode(b); });
        RtcpPdu c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.flowType, 2u);
        EXPECT_EQ(c.data, "rt");
    }
    {
        const std::string bytes =
            Encoded([&](CCmMessageBlock& b) { return CMmPduSessionMediaNegotiateRqst("v=0\r\n", 8).Encode(b); });
        SdpPdu c;
        ASSERT_TRUE(Decode(std::string_view(bytes).substr(1), c));
        EXPECT_EQ(c.sessionType, 8);
        EXPECT_EQ(c.sdp, "v=0\r\n");
    }
}

// Every prefix of a client PDU is refused; nothing is read past the bytes given.
TEST(SimPduCrossCheck, TruncatedClientPdusAreRefused)
{
    // These PDUs have texts, plain integers or both, so the cuts fall inside length fields, inside
    // text and between fields.
    const std::vector<std::string> pdus = {
        Encoded([](CCmMessageBlock& b) {
            return CMmCommPduStdJoinSessRequest(0, 4, 1, "tk", 2, "u", 1, 5).Encode(b);
        }),
        Encoded([](CCmMessageBlock& b) { return CMmPduSessionDataCRCNegotiateRqst(1, 8, "iv", "key").Encode(b); }),
        Encoded([](CCmMessageBlock& b) { return CMmPduSessionMediaNegotiateRqst("v=0", 4).Encode(b); }),
        Encoded([](CCmMessageBlock& b) { return CMmSessionLeavePDURequest(CMmSID(1u), 0, 0).Encode(b); }),
    };
    for (const std::string& pdu : pdus) {
        sim::Fields fields;
        // The whole PDU has to be accepted first; otherwise refusing its prefixes would prove
        // nothing.
        EXPECT_TRUE(sim::DescribeClientPdu(pdu, fields)) << sim::ToHex(pdu);
        // Starts at 1, the type byte alone, and stops one byte short of the whole. A PDU of 13
        // bytes would be tried at lengths 1 to 12.
        for (size_t n = 1; n < pdu.size(); ++n) EXPECT_FALSE(sim::DescribeClientPdu(pdu.substr(0, n), fields)) << n;
    }
}

// Every ticket, IV, key and ICE password used here contains the word SECRET, so one search over
// all field values finds a leak in whichever field it lands.
TEST(SimPduCrossCheck, RecordFieldsShowSecretsByLengthOnly)
{
    const std::string join = Encoded([](CCmMessageBlock& b) {
        return CMmCommPduStdJoinSessRequest(0, 4, 1, "SECRETTICKET", 12, nullptr, 0, 5).Encode(b);
    });
    const std::string crc = Encoded([](CCmMessageBlock& b) {
        return CMmPduSessionDataCRCNegotiateRqst(1, 8, "SECRETIV", "SECRETKEY").Encode(b);
    });
    const std::string sdp = Encoded([](CCmMessageBlock& b) {
        return CMmPduSessionMediaNegotiateRqst("a=ice-pwd:SECRETPWD\r\n", 4).Encode(b);
    });
    for (const std::string& pdu : {join, crc, sdp}) {
        sim::Fields fields;
        ASSERT_TRUE(sim::DescribeClientPdu(pdu, fields));
        for (const auto& [name, value] : fields) EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
    }
    // The server's answer carries keys as well and is described by another function, so it gets a
    // check of its own.
    sim::Fields fields;
    ASSERT_TRUE(sim::DescribeServerPdu(sim::Encode(sim::CrcAnswer{8, 1, 0, "SECRETIV", "SECRETKEY"}), fields));
    for (const auto& [name, value] : fields) EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
}

}  // namespace
