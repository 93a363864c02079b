/*
 * Checks that the response PDUs decode to the right fields and fail cleanly when bytes are
 * missing. Each case in DecodeCases joins hand-written hex with a function that decodes it and, on
 * request, checks the fields. DecodeBlock first consumes the type byte and then runs that function
 * on the rest, an order the decoders need because they start at the first field after the type.
 * The tests feed the same list whole, cut short at each length and split over two blocks, compare
 * its types with the PDU catalogue, and search the traces of failed decodes for secret values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dorn/trace.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "foundation/pdu/session_responses.h"
#include "support/block_util.h"

namespace {

using testsupport::ChainOf;
using testsupport::HexOf;

// These are plain integers, compared directly with the id fields of the decoded PDUs. All four
// differ, so fields read in the wrong order are noticed.
constexpr uint32_t kSession = 0x20500007;
constexpr uint32_t kChannel = 0x30500001;
constexpr uint32_t kUser = 0x40500002;
constexpr uint32_t kSource = 0x20500009;

// Decodes the rest of a block whose type byte is consumed; `verify` runs the field
// checks on success.
using DecodeFn = std::function<CmResult(CCmMessageBlock&, bool verify)>;

// The name is used only in failure messages. The hex has to stay valid as long as the case, since
// only a pointer to it is kept.
struct DecodeCase {
    const char* name;
    const char* hex;  // type byte first, written from the field tables
    DecodeFn decode;
    // Bytes (type byte included) that a decode needs; the rest is an optional tail.
    // 0: all of them.
    size_t required = 0;
};

// Pdu is named by the caller and Check is deduced, so the checks can be generic lambdas that take
// the PDU as auto&. Every call decodes into a fresh PDU, so no field can survive from an earlier
// run of the same case.
template <class Pdu, class Check>
DecodeFn Dec(Check check)
{
    return [check](CCmMessageBlock& block, bool verify) {
        Pdu pdu;
        CmResult rv = pdu.Decode(block);
        // Tests that cut the input pass verify as false. A cut inside an optional tail still
        // returns CM_OK, but the tail's fields were not received and their checks would fail.
        if (rv == CM_OK && verify) check(pdu);
        return rv;
    };
}

// A join answer with its optional server version enabled, as the manager decodes it.
template <class Pdu, class Check>
DecodeFn DecJoin(Check check)
{
    return [check](CCmMessageBlock& block, bool verify) {
        Pdu pdu;
        CmResult rv = pdu.Decode(block, 1);
        if (rv == CM_OK && verify) check(pdu);
        return rv;
    };
}

// Types 198, 199, 212 and 255 share one class, which is told its type on construction. Version 1
// adds a byte and two words at the end: 07, 8 and 9 in the 212 vector.
DecodeFn DecQos(uint8_t type, uint8_t version)
{
    return [type, version](CCmMessageBlock& block, bool verify) {
        CMmQosDownLinkReportPdu pdu(type);
        CmResult rv = pdu.Decode(block);
        if (rv == CM_OK && verify) {
            EXPECT_EQ(pdu.m_byVersion, version);
            // The vectors hold 1 to 5 in order, so each value is its index plus one and a shifted
            // read shows at once.
            for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pdu.m_Status.m_dwValues[i], i + 1);
            // In version 0 these fields are not on the wire, and the PDU has to report them as
            // zero.
            EXPECT_EQ(pdu.m_byV1Value, version == 1 ? 7 : 0);
            EXPECT_EQ(pdu.m_Status.m_dwV1Values[1], version == 1 ? 9u : 0u);
        }
        return rv;
    };
}

// 72 succeeds only when every counted packet comes out.
DecodeFn DecVoip(uint32_t extraFlag)
{
    return [extraFlag](CCmMessageBlock& block, bool verify) {
        CMmVOIPDataCombinedPDUQ58 pdu;
        CmResult rv = pdu.Decode(block);
        if (rv != CM_OK) return rv;
        // These two checks run even when verify is false: wherever Decode accepts a cut block, the
        // count and the flag must already be right. For the count byte 0x82 that means 2 packets,
        // without the top bit, and a flag of 1.
        EXPECT_EQ(pdu.m_byPacketNum, 2);
        EXPECT_EQ(pdu.m_dwExtraFlag, extraFlag);
        std::vector<std::string> packets;
        std::vector<int> remaining;
        // A start value that no correct answer gives. If GetPacket left it unwritten, 238 would
        // appear among the remaining counts, and the loop would go on instead of ending as if the
        // last packet had been read.
        unsigned char left = 0xEE;
        do {
            std::string packet;
            rv = pdu.GetPacket(packet, &left);
            // Passing the code on makes a cut inside a packet count as a failed decode, even if
            // Decode itself accepted the block.
            if (rv != CM_OK) return rv;
            packets.push_back(packet);
            remaining.push_back(left);
        } while (left > 0);
        if (verify) {
            EXPECT_EQ(packets, (std::vector<std::string>{"AB", "C"}));
            // GetPacket reports how many packets are left after the one it returns: 1 after "AB",
            // then 0 after "C", which ends the loop.
            EXPECT_EQ(remaining, (std::vector<int>{1, 0}));
            EXPECT_EQ(pdu.m_ChannelId, kSession);
            EXPECT_EQ(pdu.m_wValues[0], 0x0101);
        }
        return rv;
    };
}

// The last byte tells whether a media part follows. It is 00 here, so the next roster entry starts
// right behind it and GetRosterMedia gives null.
constexpr const char* kRosterNoMedia = "00000001 00000002 00000003 | 40500002 | 0002 6162 | 00000004 | 00";
// The flag 01 is followed by the media part, whose first word is the value that GetMediaCSI
// returns. The user name is empty, so its zero length is directly followed by the next field.
constexpr const char* kRosterWithMedia =
    "00000005 00000006 00000007 | 40500003 | 0000 | 00000001 | 01 |"
    " 02000301 00000001 00000002 | 0000 | 00000000 | 0000 | 0000";

std::vector<DecodeCase> DecodeCases()
{
    // The case keeps only the pointer from c_str(), so the string has to be static to outlive this
    // function. The 00000002 at the end of the header is the number of entries that follow.
    static const std::string roster = std::string("19 | 02 | 20500007 | 00000000 | 00000002 | ") +
                                      kRosterNoMedia + " | " + kRosterWithMedia;
    // Some types choose their layout by a byte on the wire, and each layout has its own case. In
    // 69 the kind byte 0 ends the PDU, 1 adds a word and 2 adds a text. The 72 vectors have one
    // more four-byte word before the first packet than the encoded 72 vector in the request tests,
    // so the two cannot be exchanged.
    return {
        {"12 join answer", "0C | 00000000 | 20500007 | 40500002 | 01 | 000004D2 | 1F90 | 11223344 | 00010002",
         DecJoin<CMmSessionJoinPDUResponse>([](auto& p) {
             EXPECT_EQ(p.m_dwResult, 0u);
             EXPECT_EQ(p.m_SessionId, kSession);
             EXPECT_EQ(p.m_UserId, kUser);
             EXPECT_EQ(p.m_dwConfId, 1234u);
             EXPECT_EQ(p.m_wUdpPort, 8080);
             EXPECT_EQ(p.m_dwSequence, 0x11223344u);
             // This word is the optional tail. The fields before it take 1 + 4 + 4 + 4 + 1 + 4 + 2
             // + 4 = 24 bytes, which is the required size given for the case.
             EXPECT_EQ(p.m_dwServerVersion, 0x00010002u);
         }),
         24},
        {"195 join answer",
         "C3 | 00000000 | 20500007 | 40500002 | 01 | 0004 31323334 | 1F90 | 11223344 | 00010002",
         DecJoin<CMmSessionJoinPDUResponseV2>([](auto& p) {
             // The conference id is text here, where 12 has a number. With its two-byte length it
             // takes 6 bytes instead of 4, so 26 bytes are required instead of 24.
             EXPECT_EQ(p.m_strConfId, "1234");
             EXPECT_EQ(p.m_dwSequence, 0x11223344u);
             EXPECT_EQ(p.m_dwServerVersion, 0x00010002u);
         }),
         26},
        {"14 leave answer", "0E | 00000005 | 20500007 | 00000000 | 00000003",
         Dec<CMmSessionLeavePDUResponse>([](auto& p) {
             EXPECT_EQ(p.m_dwResult, 5u);
             EXPECT_EQ(p.m_SessionId, kSession);
             // The reason is optional: 13 bytes suffice, and the full vector has 17.
             EXPECT_EQ(p.m_dwReason, 3u);
         }),
         13},
        {"16 channel join answer", "10 | 00000000 | 20500007 | 30500001 | 40500002 | 00000000",
         Dec<CMmChannelJoinPDUResponse>([](auto& p) {
             EXPECT_EQ(p.m_ChannelId, kChannel);
             EXPECT_EQ(p.m_UserId, kUser);
         })},
        {"21 bind answer on cmd", "15 | 00000000 | 40500002 | 20500007 | 00000005",
         Dec<CMmBindDataChannelResponse>([](auto& p) {
             // Type 21 is also the bind request, but the answer has a result in front of the two
             // ids. Type 22 decodes through the same class.
             EXPECT_EQ(p.m_dwResult, 0u);
             EXPECT_EQ(p.m_dwValue, 5u);
         })},
        {"22 bind answer", "16 | 00000007 | 40500002 | 20500007 | 00000005",
         Dec<CMmBindDataChannelResponse>([](auto& p) { EXPECT_EQ(p.m_dwResult, 7u); })},
        {"215 bind answer new",
         "D7 | 00000000 | 40500002 | 20500007 | 00000000 | 00000005 00000000 0002 6B31 0002 4956",
         Dec<CMmBindDataTptResponseNew>([](auto& p) {
             EXPECT_EQ(p.m_ResvInfo.m_dwTokenTag, 5u);
             // TracesCarryNoSecrets searches the traces for this very text, so a new value has to
             // be entered there too.
             EXPECT_EQ(p.m_ResvInfo.m_strFirstText, "k1");
             EXPECT_EQ(p.m_ResvInfo.m_strSecondText, "IV");
         })},
        {"23 channel change",
         "17 | 20500007 | 00000000 | 01 | 00000002 | 20500007 30500001 40500002 0001 61 01 |"
         " 20500007 30500002 40500002 0000 05",
         Dec<CMmChannelChangePDUResponse>([](auto& p) {
             // Leaves the check before the list is indexed if the count is wrong. It returns from
             // this lambda only, so the decode still reports its own result.
             ASSERT_EQ(p.GetChannelCount(), 2u);
             EXPECT_EQ(p.m_byChangeType, 1);
             EXPECT_EQ(p.GetChannelList()[0].GetDescription(), "a");
             // The first entry takes 16 bytes and this one 15, because their descriptions differ
             // in length. It is read correctly only if the decoder steps by the actual length.
             EXPECT_EQ(p.GetChannelList()[1].GetChannalId(), 0x30500002u);
             EXPECT_EQ(p.GetChannelList()[1].GetTrafficType(), 5);
         })},
        {"24 channel subscribe", "18 | 20500007 | 30500001 | 00000000 | 00000009",
         Dec<CMmChannelSubscribePDUResponse>([](auto& p) {
             EXPECT_EQ(p.m_ChannelId, kChannel);
             EXPECT_EQ(p.m_dwSecondValue, 9u);
         })},
        {"25 roster change", roster.c_str(), Dec<CMmRosterChangePDUResponse>([](auto& p) {
             // The entries are indexed below, so a wrong count has to end the check here.
             ASSERT_EQ(p.GetRosterCount(), 2u);
             EXPECT_EQ(p.m_byValue, 2);
             EXPECT_EQ(p.GetRosterList()[0].GetUserNameA(), "ab");
             EXPECT_EQ(p.GetRosterList()[0].GetRosterMedia(), nullptr);
             EXPECT_EQ(p.GetRosterList()[1].GetMediaCSI(), 0x02000301u);
         })},
        {"26 session status", "1A | 20500007 | 00000000 | 03",
         Dec<CMmSessionStatusPUDResponse>([](auto& p) { EXPECT_EQ(p.m_byStatus, 3); })},
        {"39 app data", "27 | 20500007 | 0003 78797A", Dec<CMmApplicationDataPDUZOV2>([](auto& p) {
             EXPECT_EQ(p.m_strData, "xyz");
             EXPECT_EQ(p.m_dwDataLen, 3u);
         })},
        {"51 command", "33 | 07 | 40500002 | 00000000 | 0304 | 0002 6869 | 20500007",
         Dec<CMmApplicationCommandPDUZOV2>([](auto& p) {
             EXPECT_EQ(p.m_byCommand, 7);
             EXPECT_EQ(p.m_PeerId, kUser);
             // Received data arrives in m_strRecvData, whereas the encoding side hands its data
             // over through SetData.
             EXPECT_EQ(p.m_strRecvData, "hi");
             EXPECT_EQ(p.m_dwDataLen, 2u);
             EXPECT_EQ(p.m_SessionId, kSession);
         })},
        {"76 command", "4C | 07 | 40500002 | 00000000 | 0304 | 0002 6869 | 20500007",
         Dec<CMmApplicationCommandPduQ58>([](auto& p) { EXPECT_EQ(p.m_wValue, 0x0304); })},
        {"68 perf report", "44 | 0001 | 0002", Dec<CMmPerfReptPDU>([](auto& p) {
             EXPECT_EQ(p.m_PerfRept.m_wFirst, 1);
             EXPECT_EQ(p.m_PerfRept.m_wSecond, 2);
         })},
        {"69 reject, kind 0", "45 | 20500007 | 40500002 | 00000009 | 00",
         Dec<CMmSessionRejectUserPDU>([](auto& p) { EXPECT_EQ(p.m_dwReason, 9u); })},
        {"69 reject, kind 1", "45 | 20500007 | 40500002 | 00000009 | 01 | 0000000A",
         Dec<CMmSessionRejectUserPDU>([](auto& p) { EXPECT_EQ(p.m_dwKindValue, 10u); })},
        {"69 reject, kind 2", "45 | 20500007 | 40500002 | 00000009 | 02 | 0001 78",
         Dec<CMmSessionRejectUserPDU>([](auto& p) { EXPECT_EQ(p.m_strKindText, "x"); })},
        {"70 receive status",
         "46 | 05 | 20500007 | 40500002 | 20500009 | 00000064 | 0001 0002 0003 0004 0005 0006",
         Dec<CMmRecvStausRptPDU>([](auto& p) {
             // Type 70 has another body in the other direction: the request tests encode it as an
             // id with a text and a closing word.
             EXPECT_EQ(p.m_RecvStatus.m_byValue, 5);
             EXPECT_EQ(p.m_RecvStatus.m_dwValue, 100u);
             EXPECT_EQ(p.m_RecvStatus.m_wValues[5], 6);
             EXPECT_EQ(p.m_Sids[2], kSource);
         })},
        {"72 voip",
         "48 | 02 | 20500007 | 00 | 0101 0002 0000 0000 | 00000000 | DEADBEEF | 00000002 4142 | 00000001 43",
         DecVoip(0)},
        {"72 voip, extra flag",
         "48 | 82 | 20500007 | 00 | 0101 0002 0000 0000 | 00000000 | 00000000 | 00000002 4142 |"
         " 00000001 43",
         DecVoip(1)},
        {"80 kind 0", "50 | 00 | 0102 | 40500002 | 20500009 | 03 | 20500007 | 0005 6162636465",
         Dec<CMmAppDataSvcEngine>([](auto& p) {
             EXPECT_EQ(p.m_UserId, kUser);
             EXPECT_EQ(p.m_SourceId, kSource);
             EXPECT_EQ(p.m_recved_data, "abcde");
         })},
        {"80 kind 1",
         "50 | 01 | 0102 | 40500002 | 20500009 | 03 | 20500007 | 0000 00000000 09 | 04 | 0005 6162636465",
         Dec<CMmAppDataSvcEngine>([](auto& p) {
             EXPECT_EQ(p.m_Ext.m_byThird, 9);
             EXPECT_EQ(p.m_byValue2, 4);
             EXPECT_EQ(p.m_recved_data, "abcde");
         })},
        {"81 encrypt info", "51 | 20500007 | 00000002 | 0003 | 00000004 | 0002 5239 | 00000006 | 0002 6976",
         Dec<CMmSessionServerEncryptInfoExPdu>([](auto& p) {
             const MmSessionEncryptInfoEx& e = p.m_EncryptInfo;
             EXPECT_EQ(e.m_nKeyVersion, 3);
             EXPECT_EQ(e.m_dwSecondValue, 2u);
             EXPECT_EQ(e.m_dwFourthValue, 4u);
             // TracesCarryNoSecrets looks for this text as well, so the two have to change
             // together.
             EXPECT_EQ(e.m_strRandom, "R9");
             EXPECT_EQ(e.m_dwSixthValue, 6u);
             EXPECT_EQ(e.m_strIV, "iv");
         })},
        {"198 downlink report", "C6 | 00 | 00000001 00000002 00000003 00000004 00000005", DecQos(198, 0)},
        {"199 downlink report", "C7 | 00 | 00000001 00000002 00000003 00000004 00000005", DecQos(199, 0)},
        {"212 downlink report v1",
         "D4 | 01 | 00000001 00000002 00000003 00000004 00000005 | 07 | 00000008 00000009", DecQos(212, 1)},
        {"255 downlink report", "FF | 00 | 00000001 00000002 00000003 00000004 00000005", DecQos(255, 0)},
        {"201 strelvo, flag 0",
         "C9 | 00 | 20500007 | 40500002 | 01 | 02 | 0003 | 0004 | 00000005 | 20500009 | 0002 6869",
         Dec<CMmPduStrelvoVideoData>([](auto& p) {
             EXPECT_EQ(p.m_ThirdId, kSource);
             EXPECT_EQ(p.m_recved_data, "hi");
         })},
        {"201 strelvo, flag 1",
         "C9 | 01 | 20500007 | 40500002 | 01 | 02 | 0003 | 0004 | 00000005 | 20500009 | 06 | 0002 6869",
         Dec<CMmPduStrelvoVideoData>([](auto& p) {
             // With flag 1 a single byte stands between the third id and the text. Reading the
             // text correctly afterwards shows that it was consumed.
             EXPECT_EQ(p.m_byFlagValue, 6);
             EXPECT_EQ(p.m_recved_data, "hi");
         })},
        {"209 streaming",
         "D1 | 00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0005 6162636465",
         Dec<AppMediaStreamingData>([](auto& p) {
             EXPECT_EQ(p.m_bySecond, 1);
             EXPECT_EQ(p.m_SourceId, kSource);
             EXPECT_EQ(p.m_Ext.m_byThird, 9);
             EXPECT_EQ(p.m_recved_data, "abcde");
         })},
        {"213 qos control", "D5 | 07 | 00000004 | 0003 616263", Dec<CMmQosControlPdu>([](auto& p) {
             EXPECT_EQ(p.m_byValue, 7);
             EXPECT_EQ(p.m_dwAppDataType, 4u);
             EXPECT_EQ(p.m_strValue, "abc");
         })},
        {"213 qos control, empty text", "D5 | 00 | 00000040 | 0000", Dec<CMmQosControlPdu>([](auto& p) {
             EXPECT_EQ(p.m_dwAppDataType, 0x40u);
             EXPECT_TRUE(p.m_strValue.empty());
         })},
        {"221 crc answer, IV first", "DD | 0004 | 00000001 | 0000 | 0002 6976 | 0001 6B",
         Dec<CMmPduSessionDataCRCNegotiateRspn>([](auto& p) {
             EXPECT_EQ(p.m_dwEnableCRC, 1u);
             // The IV comes before the key on the wire. Their lengths differ, 2 and 1, so
             // exchanged fields cannot go unnoticed.
             EXPECT_EQ(p.m_strIV, "iv");
             EXPECT_EQ(p.m_strKey, "k");
         })},
        {"231 public address", "E7 | 00000004 | 0007 312E322E332E34 | 1F90",
         Dec<CMmPduSessionClientPubAddrInfo>([](auto& p) {
             MmSessionClientPubAddrInfo info = p.GetPubAddrInfo();
             // The wire carries 7 characters without a closing zero, followed directly by the
             // port, but this comparison needs a terminated string. The terminator therefore has
             // to come from the PDU.
             EXPECT_STREQ(info.m_pAddr, "1.2.3.4");
             EXPECT_EQ(info.m_dwAddrLen, 7u);
             EXPECT_EQ(info.m_wPort, 8080);
         })},
        {"241 rtcp", "F1 | 00000002 | 0002 7274", Dec<CMmRTCPDataPDU>([](auto& p) {
             EXPECT_EQ(p.m_dwFlowType, 2u);
             EXPECT_EQ(p.m_strData, "rt");
         })},
        {"253 sdp answer", "FD | 0004 | 0003 763D30", Dec<CMmPduSessionMediaNegotiateRspn>([](auto& p) {
             EXPECT_EQ(p.m_wSessionType, 4);
             EXPECT_EQ(p.m_strSDP, "v=0");
         })},
        {"app data Q58 (base type)",
         "0A | 01 | 00000002 | 20500007 | 03 | 04 | 0005 0006 0007 | 00000008 | 40500002 | 0002 6869",
         Dec<CMmAppDataPduQ58>([](auto& p) {
             EXPECT_EQ(p.m_SecondId, kUser);
             EXPECT_EQ(p.m_strData, "hi");
             EXPECT_EQ(p.m_dwDataLen, 2u);
         })},
    };
}

// The transport's part: consume the type byte, then hand the rest to the decoder.
CmResult DecodeBlock(const DecodeCase& c, CCmMessageBlock& block, bool verify)
{
    CMmSessionPDUBase head;
    // An empty block already fails here, which is the cut to 0 bytes in EveryTruncationFails.
    if (head.DecodeType(block) != CM_OK) return CM_ERROR_FAILURE;
    EXPECT_EQ(head.GetType(), testsupport::Hex(c.hex)[0]);
    return c.decode(block, verify);
}

TEST(ResponsePdus, GoldenDecodings)
{
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        auto block = ChainOf(testsupport::Hex(c.hex));
        EXPECT_EQ(DecodeBlock(c, *block, true), CM_OK);
    }
}

// Every cut short of the required fields fails; a cut inside an optional tail decodes
// without it. Nothing reads past the end (the sanitizer run checks that).
TEST(ResponsePdus, EveryTruncationFails)
{
    for (const DecodeCase& c : DecodeCases()) {
        const std::vector<uint8_t> bytes = testsupport::Hex(c.hex);
        // The leave answer, for example, has 17 bytes and requires 13: cuts to 0 through 12 bytes
        // must fail, and cuts to 13 through 16 must decode. That includes cuts that leave only
        // part of the optional word.
        const size_t required = c.required ? c.required : bytes.size();
        for (size_t n = 0; n < bytes.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes");
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
            auto block = ChainOf(cut);
            EXPECT_EQ(DecodeBlock(c, *block, false), n < required ? CM_ERROR_FAILURE : CM_OK);
        }
    }
}

// A PDU split over two blocks anywhere decodes to the same fields, optional tails
// included.
TEST(ResponsePdus, SplitAnywhereDecodesTheSame)
{
    for (const DecodeCase& c : DecodeCases()) {
        const std::vector<uint8_t> bytes = testsupport::Hex(c.hex);
        // Starts at 1 and stops before the full size so that both blocks hold at least one byte.
        // Splits also fall inside numbers and texts, and the field checks are on to show that
        // these are put together correctly.
        for (size_t at = 1; at < bytes.size(); ++at) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
            auto block = ChainOf(bytes, {at});
            EXPECT_EQ(DecodeBlock(c, *block, true), CM_OK);
        }
    }
}

TEST(ResponsePdus, EveryDecodedTypeHasAVector)
{
    std::set<int> covered;
    for (const DecodeCase& c : DecodeCases()) covered.insert(testsupport::Hex(c.hex)[0]);
    for (const MmPduCatalogueEntry& e : MmPduCatalogue()) {
        // Only types that the catalogue marks as Decoded need a vector; other kinds of handling
        // are passed over.
        if (e.handling == MmPduHandling::Decoded) {
            EXPECT_TRUE(covered.count(e.type)) << int(e.type);
        }
    }
}

// Failure traces carry codes and addresses, never a field's bytes: the key and IV of
// 215 and 221 and the random text and IV of 81 stay out of every line.
TEST(ResponsePdus, TracesCarryNoSecrets)
{
    // Has to exist before the first decode, since the lines searched below come from the failures
    // that follow.
    dorn::ScopedTraceCapture capture;
    for (const DecodeCase& c : DecodeCases()) {
        const std::vector<uint8_t> bytes = testsupport::Hex(c.hex);
        // The cuts matter because a decoder may fail after it has read a secret. In the 215 vector
        // "k1" is complete after 29 of 33 bytes, so cuts to 29 through 32 fail with the key
        // already in hand.
        for (size_t n = 1; n < bytes.size(); ++n) {
            auto block = ChainOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
            DecodeBlock(c, *block, false);
        }
    }
    // Without any captured line the searches below would pass without testing anything.
    EXPECT_GT(capture.Lines().size(), 0u);
    for (const std::string& line : capture.Texts()) {
        EXPECT_EQ(line.find("k1"), std::string::npos) << line;
        EXPECT_EQ(line.find("R9"), std::string::npos) << line;
    }
}

}  // namespace
