/*
 * Feeds hand-written wire bytes to the PDU classes and checks what they accept, refuse and trace
 * at the borders: counts and lengths that do not fit the bytes, values out of range, optional
 * tails and fields cut across blocks. A typical test turns hex without the type byte into a chain
 * of blocks, decodes it, then looks at the fields, the bytes left unread, the captured trace or
 * the number of assertion reports. Decoding uses up the block, so a fresh one is built for each
 * decode. The last test looks up the table of PDU types instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dorn/trace.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "foundation/pdu/session_responses.h"
#include "support/block_util.h"

namespace {

using testsupport::ChainOf;
using testsupport::Hex;

// The rest of a PDU after its type byte, as one block.
std::unique_ptr<CCmMessageBlock> Body(const char* hex)
{
    return ChainOf(Hex(hex));
}

// Traces off: assertions are still reported.
class ScopedTraceMask {
public:
    // The old mask is read in the initializer, before the body overwrites it, and the destructor
    // puts it back even when an ASSERT leaves the test early.
    explicit ScopedTraceMask(int mask) : m_previous(get_external_trace_mask())
    {
        set_external_trace_mask(mask);
    }
    ~ScopedTraceMask() { set_external_trace_mask(m_previous); }

private:
    int m_previous;
};

TEST(VoipCombined, PacketsUntilTheCountIsUsedUp)
{
    dorn::ScopedTraceCapture capture;
    CMmVOIPDataCombinedPDUQ58 pdu;
    auto block =
        Body("02 | 20500007 | 00 | 0000 0000 0000 0000 | 00000000 | 00000000 | 00000002 4142 | 00000001 43");
    ASSERT_EQ(pdu.Decode(*block), CM_OK);
    std::string packet;
    unsigned char left = 0;
    ASSERT_EQ(pdu.GetPacket(packet, &left), CM_OK);
    ASSERT_EQ(pdu.GetPacket(packet), CM_OK);
    EXPECT_EQ(packet, "C");
    // Both packets counted by the first byte are used up, so a third call fails. The traced index
    // 15 is the 4 bytes in front of the first length, plus 4 + 2 for "AB" and 4 + 1 for "C".
    EXPECT_EQ(pdu.GetPacket(packet, &left), CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("CMmVOIPDataCombinedPDUQ58, GetPacket, packet_num=0, index=15"), 1u);
}

TEST(VoipCombined, HeaderWithFourBytesOrLessFails)
{
    // What follows the fixed fields is 0, 1 and 4 bytes long; Decode wants more than 4.
    for (const char* rest : {"", "00", "00000000"}) {
        dorn::ScopedTraceCapture capture;
        CMmVOIPDataCombinedPDUQ58 pdu;
        auto block =
            Body((std::string("01 | 20500007 | 00 | 0000 0000 0000 0000 | 00000000 | ") + rest).c_str());
        EXPECT_EQ(pdu.Decode(*block), CM_ERROR_FAILURE) << rest;
        EXPECT_EQ(capture.Count("CMmVOIPDataCombinedPDUQ58, Decode Error, dwChanLen = "), 1u);
    }
}

// A length from the wire that runs past the end is refused without reading past it,
// whatever its size (no wrap-around of index + length).
TEST(VoipCombined, OverlongPacketLengthFails)
{
    // Once the length has been read, the index is 4 + 4 = 8 of 10 bytes. In 32-bit arithmetic 8 +
    // FFFFFFFE wraps to 6, which would look as if it fitted; 00000003 is just one more than the 2
    // bytes left.
    for (const char* length : {"FFFFFFFE", "FFFFFFFF", "00000003"}) {
        dorn::ScopedTraceCapture capture;
        CMmVOIPDataCombinedPDUQ58 pdu;
        auto block = Body((std::string("01 | 20500007 | 00 | 0000 0000 0000 0000 | 00000000 | 00000000 | ") +
                           length + " | 4142")
                              .c_str());
        // Decode accepts the bad packet length; it comes to light in GetPacket, which leaves the
        // string empty.
        ASSERT_EQ(pdu.Decode(*block), CM_OK);
        std::string packet;
        EXPECT_EQ(pdu.GetPacket(packet), CM_ERROR_FAILURE) << length;
        EXPECT_TRUE(packet.empty());
        EXPECT_EQ(capture.Count(", packet len = "), 1u);
    }
}

// Only the low 7 bits count packets; bit 7 is the extra flag, not 128 more packets.
TEST(VoipCombined, CountByteBitSeven)
{
    // 81 is 1000 0001: one packet and the flag set. The bytes of a second packet are there, yet
    // the count of 1 ends the reading after "A".
    CMmVOIPDataCombinedPDUQ58 pdu;
    auto block =
        Body("81 | 20500007 | 00 | 0000 0000 0000 0000 | 00000000 | 00000000 | 00000001 41 | 00000001 42");
    ASSERT_EQ(pdu.Decode(*block), CM_OK);
    EXPECT_EQ(pdu.m_byPacketNum, 1);
    EXPECT_EQ(pdu.m_dwExtraFlag, 1u);
    std::string packet;
    // Starts as a value other than the expected 0, so that 0 shows it was written.
    unsigned char left = 0xEE;
    EXPECT_EQ(pdu.GetPacket(packet, &left), CM_OK);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(pdu.GetPacket(packet), CM_ERROR_FAILURE);
}

TEST(DataPdus, KindAndFlagOutOfRangeFail)
{
    dorn::ScopedTraceCapture capture;
    CMmAppDataSvcEngine engine;
    auto b1 = Body("02 | 0102 | 40500002 | 20500009 | 03 | 20500007 | 0000");
    EXPECT_EQ(engine.Decode(*b1), CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("CMmAppDataSvcEngine, Decode, Data Type Errror, 2 this="), 1u);

    CMmPduStrelvoVideoData strelvo;
    auto b2 = Body("02 | 20500007 | 40500002 | 01 | 02 | 0003 | 0004 | 00000005 | 20500009 | 0000");
    EXPECT_EQ(strelvo.Decode(*b2), CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("CMmPduStrelvoVideoData::Decode, proce_flag: 2 this="), 1u);

    // The third PDU fails by an assertion. The report counter is a running total, so it is
    // compared with its value just before.
    const uint64_t reports = dorn::AssertionReportCount();
    CMmSessionRejectUserPDU reject;
    auto b3 = Body("20500007 | 40500002 | 00000009 | 03 | 00000000");
    EXPECT_EQ(reject.Decode(*b3), CM_ERROR_FAILURE);
    EXPECT_EQ(dorn::AssertionReportCount(), reports + 1);
    EXPECT_EQ(capture.Count("MmSessionPDU:"), 1u);
    EXPECT_EQ(capture.Count("Assert failed: FALSE"), 1u);
}

// The data length must equal what follows; the assertion is reported even with tracing
// off.
TEST(DataPdus, DataLengthMustMatchTheRest)
{
    // The head ends just before the two-byte data length. Five bytes follow that length, so 4
    // leaves one over and 6 asks for one too many.
    const char* head = "00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | ";
    struct Case {
        const char* tail;
        CmResult expected;
    } cases[] = {{"0005 6162636465", CM_OK},
                 {"0004 6162636465", CM_ERROR_FAILURE},
                 {"0006 6162636465", CM_ERROR_FAILURE}};
    for (const Case& c : cases) {
        ScopedTraceMask off(-1);
        const uint64_t reports = dorn::AssertionReportCount();
        AppMediaStreamingData pdu;
        auto block = Body((std::string(head) + c.tail).c_str());
        EXPECT_EQ(pdu.Decode(*block), c.expected) << c.tail;
        EXPECT_EQ(dorn::AssertionReportCount(), reports + (c.expected == CM_OK ? 0 : 1)) << c.tail;
    }
}

TEST(DataPdus, ReceivedBufferMustBeEmpty)
{
    dorn::ScopedTraceCapture capture;
    AppMediaStreamingData pdu;
    // The length 0 matches the empty rest, so the leftover "old" alone causes the failure. A PDU
    // of this class must have its buffer empty before it decodes.
    pdu.m_recved_data = "old";
    auto block = Body("00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0000");
    EXPECT_EQ(pdu.Decode(*block), CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("Assert failed: m_recved_data.empty()"), 1u);
}

// The in-place decode reads what Decode reads. It leaves the data of a PDU lying in one
// lone block where it is, and copies that of any other shape; its failures are Decode's.
TEST(DataPdus, InPlaceDecodeOfStreamingData)
{
    const std::vector<uint8_t> pdu =
        Hex("00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0005 6162636465");
    // The data begins at byte 26: 28 cuts after "ab", 7 cuts inside the id at bytes 4 to 7, and
    // the empty list gives one lone block.
    const std::vector<size_t> lone{}, cutInData{28}, cutInFields{7};
    for (const auto* splits : {&lone, &cutInData, &cutInFields}) {
        auto copied = ChainOf(pdu, *splits);
        auto kept = ChainOf(pdu, *splits);
        // Taken before decoding, which moves the read pointer on.
        const char* at = static_cast<const CCmMessageBlock&>(*kept).GetTopLevelReadPtr();
        AppMediaStreamingData byCopy, inPlace;
        ASSERT_EQ(byCopy.Decode(*copied), CM_OK);
        ASSERT_EQ(inPlace.DecodeInPlace(*kept), CM_OK);
        EXPECT_EQ(inPlace.m_bySecond, byCopy.m_bySecond);
        EXPECT_EQ(inPlace.m_wValue, byCopy.m_wValue);
        EXPECT_EQ(uint32_t(inPlace.m_SessionId), uint32_t(byCopy.m_SessionId));
        EXPECT_EQ(uint32_t(inPlace.m_UserId), uint32_t(byCopy.m_UserId));
        EXPECT_EQ(uint32_t(inPlace.m_SourceId), uint32_t(byCopy.m_SourceId));
        EXPECT_EQ(inPlace.m_byThird, byCopy.m_byThird);
        EXPECT_EQ(inPlace.m_Ext.m_byThird, byCopy.m_Ext.m_byThird);
        EXPECT_EQ(kept->GetChainedLength(), 0u);
        EXPECT_EQ(std::string(inPlace.ReceivedData(), inPlace.ReceivedLength()), "abcde");
        EXPECT_EQ(std::string(byCopy.ReceivedData(), byCopy.ReceivedLength()), "abcde");
        if (splits->empty()) {
            // 1 + 1 + 2 + 3 * 4 + 1 + 7 + 2 = 26. The pointer leads into the block's own memory,
            // so it is good only as long as that memory is.
            EXPECT_EQ(inPlace.ReceivedData(), at + 26);  // after the fields and the length
            EXPECT_TRUE(inPlace.m_recved_data.empty());
        } else {
            EXPECT_EQ(inPlace.m_pData, nullptr);
            EXPECT_EQ(inPlace.m_recved_data, "abcde");
        }
    }
    const struct {
        const char* what;
        const char* hex;
        const char* assertion;
    } failures[] = {
        {"length short of the rest",
         "00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0004 6162636465",
         "Assert failed: m_wDataLen == msg_block.GetChainedLength()"},
        {"length beyond the rest",
         "00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0006 6162636465",
         "Assert failed: m_wDataLen == msg_block.GetChainedLength()"},
        {"fields cut short", "00 | 01 | 0203 | 20500007", nullptr},
    };
    for (const auto& f : failures) {
        dorn::ScopedTraceCapture capture;
        AppMediaStreamingData pdu;
        EXPECT_EQ(pdu.DecodeInPlace(*Body(f.hex)), CM_ERROR_FAILURE) << f.what;
        if (f.assertion) {
            EXPECT_EQ(capture.Count(f.assertion), 1u) << f.what;
        }
    }
    dorn::ScopedTraceCapture capture;
    AppMediaStreamingData used;
    used.m_recved_data = "old";
    EXPECT_EQ(used.DecodeInPlace(
                  *Body("00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0000")),
              CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("Assert failed: m_recved_data.empty()"), 1u);
}

// Received data buffers are handed from PDU to PDU on a thread. A PDU that outlives the
// thread's kept buffer (a thread-local one, ended after it at thread exit) frees its
// data itself, and PDUs decoded one after another each hold only their own bytes.
TEST(DataPdus, ReceivedBuffersAcrossPdusAndThreadExit)
{
    const std::vector<uint8_t> head = Hex("00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09");
    // Builds a PDU whose data is one letter repeated, with the high byte of the length first (2000
    // is 07 D0). The chained form is cut at 7 and before the last byte, so fields and data both
    // cross blocks. The result is a bool, collected in ok and checked once the thread has been
    // joined.
    const auto decode = [&](AppMediaStreamingData& pdu, size_t length, char fill, bool chained = false) {
        std::vector<uint8_t> bytes = head;
        bytes.push_back(uint8_t(length >> 8));
        bytes.push_back(uint8_t(length));
        bytes.insert(bytes.end(), length, uint8_t(fill));
        auto block = chained ? ChainOf(bytes, {7, bytes.size() - 1}) : ChainOf(bytes);
        return pdu.Decode(*block) == CM_OK && pdu.m_recved_data == std::string(length, fill);
    };
    bool ok = false;
    std::thread([&] {
        thread_local AppMediaStreamingData kept;  // made before the thread's buffer: ended after it
        ok = decode(kept, 2000, 'k');
        // The lengths go up and down, so a buffer passed on has to serve for less data as well as
        // for more than before.
        const struct {
            size_t length;
            bool chained;
        } cases[] = {{100, false}, {40, true}, {300, false}, {2, false}, {9000, false}, {200, true}, {150, false}};
        for (const auto& c : cases) {
            // Ends with each pass, so its buffer can go to the next PDU. The letter follows the
            // length: 2 gives 'c', and 9000 % 26 = 4 gives 'e', so bytes left from the one would
            // show in the other.
            AppMediaStreamingData pdu;
            ok = ok && decode(pdu, c.length, char('a' + c.length % 26), c.chained);
        }
    }).join();
    EXPECT_TRUE(ok);
}

// A count from the wire is checked against the bytes left before any record is made.
TEST(ListPdus, CountsBeyondTheBytesFailEarly)
{
    // A record takes 15 bytes in the first class and 23 in the second, so 2 records against 15
    // bytes and 3 against 46 each fall one short. The huge counts would ask for an enormous list
    // if records were made before the check.
    struct Case {
        const char* name;
        std::function<CmResult(CCmMessageBlock&)> decode;
        const char* hex;
    } cases[] = {
        {"23 huge count", [](CCmMessageBlock& b) { return CMmChannelChangePDUResponse().Decode(b); },
         "20500007 | 00000000 | 01 | FFFFFFFF | 20500007 30500001 40500002 0000 05"},
        {"23 count 2, one record", [](CCmMessageBlock& b) { return CMmChannelChangePDUResponse().Decode(b); },
         "20500007 | 00000000 | 01 | 00000002 | 20500007 30500001 40500002 0000 05"},
        {"25 huge count", [](CCmMessageBlock& b) { return CMmRosterChangePDUResponse().Decode(b); },
         "02 | 20500007 | 00000000 | 7FFFFFFF | 00000001 00000002 00000003 40500002 0000 00000004 00"},
        {"25 count 3, two records", [](CCmMessageBlock& b) { return CMmRosterChangePDUResponse().Decode(b); },
         "02 | 20500007 | 00000000 | 00000003 | 00000001 00000002 00000003 40500002 0000 00000004 00 |"
         " 00000001 00000002 00000003 40500002 0000 00000004 00"},
    };
    for (const Case& c : cases) {
        auto block = Body(c.hex);
        EXPECT_EQ(c.decode(*block), CM_ERROR_FAILURE) << c.name;
    }
}

TEST(ListPdus, ASecondDecodeReplacesTheRecords)
{
    CMmChannelChangePDUResponse pdu;
    auto two = Body(
        "20500007 | 00000000 | 01 | 00000002 | 20500007 30500001 40500002 0000 05 |"
        " 20500007 30500002 40500002 0000 05");
    ASSERT_EQ(pdu.Decode(*two), CM_OK);
    // A count of 0 is valid and empties the list left by the first decode. GetChannelList then
    // gives null, so look at the count before reading the list.
    auto none = Body("20500007 | 00000000 | 01 | 00000000");
    ASSERT_EQ(pdu.Decode(*none), CM_OK);
    EXPECT_EQ(pdu.GetChannelCount(), 0u);
    EXPECT_EQ(pdu.GetChannelList(), nullptr);
}

TEST(Responses, JoinAnswerTailOnlyWhenAsked)
{
    CMmSessionJoinPDUResponse pdu;
    auto block = Body("00000000 | 20500007 | 40500002 | 01 | 000004D2 | 1F90 | 11223344 | 00010002");
    // With 0 as the second argument the version is not read: the field stays 0 and its 4 bytes
    // remain in the block.
    ASSERT_EQ(pdu.Decode(*block, 0), CM_OK);
    EXPECT_EQ(pdu.m_dwServerVersion, 0u);
    EXPECT_EQ(block->GetChainedLength(), 4u);
}

// The server version of 12 and 195 (and the reason of 14) is found when it arrives in
// a second block of the chain.
TEST(Responses, OptionalTailInAChainedBlock)
{
    const std::vector<uint8_t> join = Hex("00000000 20500007 40500002 01 000004D2 1F90 11223344 | 00010002");
    CMmSessionJoinPDUResponse v1;
    auto b1 = ChainOf(join, {join.size() - 4});
    ASSERT_EQ(v1.Decode(*b1, 1), CM_OK);
    EXPECT_EQ(v1.m_dwServerVersion, 0x00010002u);

    const std::vector<uint8_t> joinV2 = Hex("00000000 20500007 40500002 01 0001 39 1F90 11223344 | 00010002");
    CMmSessionJoinPDUResponseV2 v2;
    // Cut before and in the middle of the version: 0001 lies in one block and 0002 in the next,
    // and decoding must join them to 00010002.
    auto b2 = ChainOf(joinV2, {joinV2.size() - 4, joinV2.size() - 2});
    ASSERT_EQ(v2.Decode(*b2, 1), CM_OK);
    EXPECT_EQ(v2.m_dwServerVersion, 0x00010002u);

    const std::vector<uint8_t> leave = Hex("00000000 20500007 00000000 | 00000003");
    CMmSessionLeavePDUResponse v3;
    auto b3 = ChainOf(leave, {leave.size() - 4});
    ASSERT_EQ(v3.Decode(*b3), CM_OK);
    EXPECT_EQ(v3.m_dwReason, 3u);
}

TEST(Responses, BindResultIsUnsetBeforeDecoding)
{
    // The result starts as an error, so a response that was never decoded does not pass for a
    // success.
    EXPECT_EQ(CMmBindDataChannelResponse().m_dwResult, CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(CMmBindDataTptResponseNew().GetType(), 215);
    EXPECT_EQ(CMmBindDataChannelResponse(21).GetType(), 21);
}

TEST(Responses, BindAnswerNewTracesWhichPartFailed)
{
    dorn::ScopedTraceCapture capture;
    CMmBindDataTptResponseNew base;
    auto b1 = Body("00000000 | 40500002");
    EXPECT_EQ(base.Decode(*b1), CM_ERROR_FAILURE);
    CMmBindDataTptResponseNew resv;
    // These bytes get past the base part and fail in the resvinfo part. Both failures share one
    // capture, and each text must appear in it just once.
    auto b2 = Body("00000000 | 40500002 | 20500007 | 00000000 | 00000005");
    EXPECT_EQ(resv.Decode(*b2), CM_ERROR_FAILURE);
    EXPECT_EQ(capture.Count("CMmBindDataTptResponseNew::Decode, decode base failed this="), 1u);
    EXPECT_EQ(capture.Count("CMmBindDataTptResponseNew::Decode, decode resvinfo failed this="), 1u);
}

TEST(Catalogue, TypesAndLookup)
{
    CMmSessionPDUBase head;
    // There is no type byte to read: DecodeType fails and GetType then gives 10, a type without an
    // entry in the table.
    CCmMessageBlock empty(0);
    EXPECT_EQ(head.DecodeType(empty), CM_ERROR_FAILURE);
    EXPECT_EQ(head.GetType(), 10);
    // The lookup gives null for a type without an entry, such as 10 or 0, so the pointer is
    // checked before its first use.
    ASSERT_NE(MmFindPduType(195), nullptr);
    EXPECT_STREQ(MmFindPduType(195)->name, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2");
    EXPECT_EQ(MmFindPduType(21)->sentOn, MM_PDU_ON_DATA);
    EXPECT_EQ(MmFindPduType(21)->receivedOn, MM_PDU_ON_CMD);
    // receivedOn is a set of bits: 76 may arrive on both CMD and DATA, while 21 is sent on DATA
    // and received on CMD only.
    EXPECT_EQ(MmFindPduType(76)->receivedOn, MM_PDU_ON_CMD | MM_PDU_ON_DATA);
    EXPECT_EQ(MmFindPduType(10), nullptr);
    EXPECT_EQ(MmFindPduType(0), nullptr);
    EXPECT_EQ(MmFindPduType(31)->handling, MmPduHandling::Ignored);
    // 213 is decoded wherever it arrives; 211 goes whole to the proxy.
    EXPECT_EQ(MmFindPduType(213)->handling, MmPduHandling::Decoded);
    EXPECT_STREQ(MmFindPduType(213)->receivedClass, "CMmQosControlPdu");
    EXPECT_EQ(MmFindPduType(213)->receivedOn, MM_PDU_ON_CMD | MM_PDU_ON_DATA);
    EXPECT_EQ(MmFindPduType(211)->handling, MmPduHandling::PassedOn);
}

}  // namespace
