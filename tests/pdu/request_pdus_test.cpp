/*
 * Checks the bytes that the request PDUs encode to. Small builders fill a PDU with fixed field
 * values, Case pairs it with hand-written hex and the size its class reports, and EncodeCases
 * lists the pairs. The golden test encodes each pair twice, into a block that just fits and into
 * one that is a byte short, while the coverage test holds the same list against the PDU catalogue.
 * The remaining tests build PDUs directly to probe limits and refused input, such as overlong
 * text, too many packets or missing data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "foundation/pdu/bind_requests.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/join_requests.h"
#include "foundation/pdu/session_requests.h"
#include "support/block_util.h"

namespace {

using testsupport::HexOf;
using testsupport::Readable;

// The four ids all differ, so two id fields written in the wrong order change the output and fail
// the golden comparison.
const CMmSID kSession(0x20500007u);
const CMmSID kChannel(0x30500001u);
const CMmSID kUser(0x40500002u);
const CMmSID kSource(0x20500009u);

struct EncodeCase {
    const char* name;
    // Spaces and bars only separate the fields for the reader; HexOf reduces the text to bare
    // digits before it is compared.
    const char* hex;  // written from the field tables, type byte first
    std::function<CmResult(CCmMessageBlock&)> encode;
    uint32_t length;  // what the class says its encoded size is
};

// The lambda shares ownership of the PDU, so the object lives as long as any copy of the case and
// can be encoded more than once. A caller that already holds a shared_ptr lands here too, because
// this overload is more specialised than the by-value one below, which wraps its argument and
// forwards to it.
template <class Pdu>
EncodeCase Case(const char* name, const char* hex, std::shared_ptr<Pdu> pdu)
{
    const uint32_t length = [&] {
        // The classes name their size method either GetLen or GetLength. The test depends on Pdu,
        // so the branch calling a method the class lacks is discarded instead of failing to
        // compile.
        if constexpr (requires { pdu->GetLen(); })
            return pdu->GetLen();
        else
            return pdu->GetLength();
    }();
    return {name, hex, [pdu](CCmMessageBlock& block) { return pdu->Encode(block); }, length};
}

template <class Pdu>
EncodeCase Case(const char* name, const char* hex, Pdu pdu)
{
    return Case(name, hex, std::make_shared<Pdu>(std::move(pdu)));
}

CMmSessionJoinPDURequestZOV2Play Join49(bool withUserInfo)
{
    CMmSessionJoinPDURequestZOV2Play pdu;
    pdu.m_byEncryptType = 0;
    pdu.m_bySessionType = 16;
    pdu.m_wSequence = 1;
    pdu.SetTicket("tk", 2);
    // Without user info the PDU ends in a zero word and takes 17 bytes. With it that word is 1 and
    // a length-prefixed text follows, which makes 21.
    if (withUserInfo) pdu.SetUserInfo("ab", 2);
    pdu.m_dwMgrSequence = 5;
    return pdu;
}

template <class Join>
Join Join206(const char* userInfo)
{
    // The argument order is not the wire order: 0x3040200, 0x1F0001 and 0x10 are passed late but
    // written right after the type byte, while 2, 4 and 0x0102 are passed first and written after
    // the reserve info and the two 01 bytes. A null userInfo goes with length 0 and gives a final
    // zero word.
    return Join(2, 4, 0x0102, "tk", 2, userInfo, userInfo ? 1 : 0, 0x11223344, 0x3040200, 0x1F0001, 0x10,
                CMmReserveInfo(), 1, 1);
}

template <class Pdu>
Pdu Command(Pdu pdu)
{
    pdu.m_byCommand = 7;
    pdu.m_PeerId = kUser;
    pdu.m_wValue = 0x0304;
    // A string literal lives for the whole program, so the data stays valid while the PDU is
    // returned and moved into a case.
    pdu.SetData("hi", 2);
    pdu.m_SessionId = kSession;
    return pdu;
}

CMmVOIPDataCombinedPDUQ58 Voip()
{
    CMmVOIPDataCombinedPDUQ58 pdu;
    pdu.m_ChannelId = kSession;
    pdu.m_wValues[0] = 0x0101;  // 0x100: the payload was encrypted
    pdu.m_wValues[1] = 0x0002;
    // Shows up as the top bit of the count byte: with one packet appended, the vector has 0x81.
    pdu.m_dwExtraFlag = 1;
    // ASSERT_EQ cannot be used here, since it needs a function that returns void.
    EXPECT_EQ(pdu.AppendPacket("AB", 2), CM_OK);
    return pdu;
}

CMmAppDataSvcEngine SvcEngine(uint8_t kind)
{
    CMmAppDataSvcEngine pdu;
    // The fields that only kind 1 writes, m_Ext and m_byValue2, are filled for kind 0 as well. Its
    // vector therefore proves that they are left out: 24 bytes against 32.
    pdu.m_byDataKind = kind;
    pdu.m_wValue = 0x0102;
    pdu.m_UserId = kUser;
    pdu.m_SourceId = kSource;
    pdu.m_byValue = 3;
    pdu.m_SessionId = kSession;
    pdu.m_Ext = MmDataExtRecord(0, 0, 9);
    pdu.m_byValue2 = 4;
    pdu.SetData("abcde", 5);
    return pdu;
}

AppMediaStreamingData Streaming()
{
    AppMediaStreamingData pdu;
    pdu.m_bySecond = 1;
    pdu.m_wValue = 0x0203;
    pdu.m_SessionId = kSession;
    pdu.m_UserId = kUser;
    pdu.m_SourceId = kSource;
    pdu.m_byThird = 4;
    pdu.m_Ext = MmDataExtRecord(0, 0, 9);
    pdu.SetData("abcde", 5);
    return pdu;
}

CMmApplicationDataPDUZOV2 AppData39()
{
    CMmApplicationDataPDUZOV2 pdu;
    pdu.m_SessionId = kSession;
    pdu.m_strData = "xyz";
    // The length is a field of its own and has to be set along with the text;
    // EncodeWithDataRefusesOverlongTail sets the two apart on purpose.
    pdu.m_dwDataLen = 3;
    return pdu;
}

std::vector<EncodeCase> EncodeCases()
{
    // Each reserve info fills one text and leaves the other empty, so the vectors of 210 and 216
    // show both the order of the texts and that an empty one still writes its two-byte zero
    // length.
    const CMmReserveInfo resv210(7, 0, "ab", "");
    const CMmReserveInfo resv216(7, 1, "", "x");
    // The two 39 entries bypass Case because one of them calls EncodeWithData; their size is given
    // by hand as 1 type byte + 4 id + 2 length + 3 data = 10. The tail "Q" replaces the "z" of
    // "xyz", so the length stays 3. In the 70 entries the written length counts a closing zero
    // byte: "ab" gives 3, and a null text gives 1 with the zero alone.
    return {
        Case("13 leave", "0D | 10100001 | 00000000 | 00000003",
             CMmSessionLeavePDURequest(CMmSID(0x10100001u), 0, 3)),
        Case("15 join channel", "0F | 20500007 | 30500001 | 40500002 | 00000000",
             CMmChannelJoinPDURequest(kSession, kChannel, kUser)),
        Case("17 leave channel", "11 | 20500007 | 30500001 | 40500002 | 00000000",
             CMmChannelLeavePDURequest(kSession, kChannel, kUser)),
        Case("19 change role", "13 | 20500007 | 40500002 | 00000000 | 00000002",
             CMmChangeRoleRequest(kSession, kUser, 2)),
        Case("21 bind", "15 | 40500002 | 20500007 | 000004D2",
             CMmBindDataChannelRequest(kUser, 1234, kSession)),
        Case("196 bind v2", "C4 | 40500002 | 20500007 | 0004 31323334",
             CMmBindDataChannelRequestV2(kUser, "1234", kSession)),
        Case("210 bind ex",
             "D2 | 40500002 | 20500007 | 000004D2 | 00000001 | 001F0001 | 00000007 00000000 0002 6162 0000",
             CMmBindRequestEx(kUser, kSession, 1234, 1, 0x1F0001, resv210)),
        Case(
            "216 bind ex v2",
            "D8 | 40500002 | 20500007 | 0004 31323334 | 00000002 | 001F0001 | 00000007 00000001 0000 0001 78",
            CMmBindRequestExV2(kUser, "1234", kSession, 2, 0x1F0001, resv216)),
        Case("206 join without user info",
             "CE | 03040200 | 001F0001 | 00000010 | 00000000 00000000 0000 0000 | 01 | 01 | 02 | 04 | 0102 |"
             " 0002 746B | 11223344 | 00000000",
             Join206<CMmCommPduStdJoinSessRequest>(nullptr)),
        Case("206 join with user info",
             "CE | 03040200 | 001F0001 | 00000010 | 00000000 00000000 0000 0000 | 01 | 01 | 02 | 04 | 0102 |"
             " 0002 746B | 11223344 | 00000001 | 0001 75",
             Join206<CMmCommPduStdJoinSessRequest>("u")),
        Case("205 join",
             "CD | 03040200 | 001F0001 | 00000010 | 00000000 00000000 0000 0000 | 01 | 01 | 02 | 04 | 0102 |"
             " 0002 746B | 11223344 | 00000000",
             Join206<CMmCommPduJoinSessRequest>(nullptr)),
        Case("49 join with user info", "31 | 00 | 10 | 0001 | 0002 746B | 00000005 | 00000001 | 0002 6162",
             Join49(true)),
        Case("49 join without user info", "31 | 00 | 10 | 0001 | 0002 746B | 00000005 | 00000000",
             Join49(false)),
        Case("51 command", "33 | 07 | 40500002 | 00000000 | 0304 | 0002 6869 | 20500007",
             Command(CMmApplicationCommandPDUZOV2())),
        Case("76 command", "4C | 07 | 40500002 | 00000000 | 0304 | 0002 6869 | 20500007",
             Command(CMmApplicationCommandPduQ58())),
        Case("70 client info", "46 | 40500002 | 00000003 | 616200 | 00000000",
             std::make_shared<CMmSVCClientInfoCollection>(kUser, "ab", 2, 0)),
        Case("70 client info, empty text", "46 | 40500002 | 00000001 | 00 | 00000009",
             std::make_shared<CMmSVCClientInfoCollection>(kUser, nullptr, 0, 9)),
        Case("72 voip, extra flag",
             "48 | 81 | 20500007 | 00 | 0101 0002 0000 0000 | 00000000 | 00000002 4142", Voip()),
        Case("80 kind 0", "50 | 00 | 0102 | 40500002 | 20500009 | 03 | 20500007 | 0005 6162636465",
             SvcEngine(0)),
        Case("80 kind 1",
             "50 | 01 | 0102 | 40500002 | 20500009 | 03 | 20500007 | 0000 00000000 09 | 04 | 0005 6162636465",
             SvcEngine(1)),
        Case("209 streaming",
             "D1 | 00 | 01 | 0203 | 20500007 | 40500002 | 20500009 | 04 | 0000 00000000 09 | 0005 6162636465",
             Streaming()),
        Case("220 crc negotiate, IV first", "DC | 0004 | 00000001 | 0000 | 0002 6976 | 0001 6B",
             CMmPduSessionDataCRCNegotiateRqst(1, 4, "iv", "k")),
        Case("230 client info", "E6 | 00000008 | 0002 6369", CMmPduSessionClientInfo("ci", 8)),
        Case("241 rtcp", "F1 | 00000002 | 0002 7274", CMmRTCPDataPDU(2, "rt")),
        Case("252 sdp offer", "FC | 0008 | 0003 763D30", CMmPduSessionMediaNegotiateRqst("v=0", 8)),
        {"39 app data", "27 | 20500007 | 0003 78797A",
         [](CCmMessageBlock& b) { return AppData39().Encode(b); }, 10},
        {"39 app data with tail", "27 | 20500007 | 0003 7879 51",
         [](CCmMessageBlock& b) { return AppData39().EncodeWithData(b, 1, "Q"); }, 10},
    };
}

// Every encoder writes its golden bytes into a block of exactly its size, and fails
// (rather than leave a partial PDU looking sent) in a block one byte short.
TEST(RequestPdus, GoldenEncodings)
{
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = HexOf(c.hex);
        // Two hex digits stand for one byte, so the 13 bytes of "13 leave" need 26 digits.
        // Stopping on a mismatch keeps the blocks below from being built with a wrong size, and
        // since no vector is empty, length - 1 cannot wrap around.
        ASSERT_EQ(c.length * 2, expected.size());
        CCmMessageBlock exact(c.length);
        ASSERT_EQ(c.encode(exact), CM_OK);
        EXPECT_EQ(Readable(exact), expected);
        CCmMessageBlock shorter(c.length - 1);
        EXPECT_EQ(c.encode(shorter), CM_ERROR_FAILURE);
    }
}

// Each type the client sends has a golden vector above.
TEST(RequestPdus, EverySentTypeHasAVector)
{
    std::set<int> covered;
    // The type is read from the first byte of the vector, not from the case name, so several cases
    // of one type count once.
    for (const EncodeCase& c : EncodeCases()) covered.insert(testsupport::Hex(c.hex)[0]);
    for (const MmPduCatalogueEntry& e : MmPduCatalogue())
        if (e.sentOn != MM_PDU_ON_NONE) {
            EXPECT_TRUE(covered.count(e.type)) << int(e.type);
        }
}

TEST(RequestPdus, ConstructedTypes)
{
    EXPECT_EQ(CMmSessionPDUBase().GetType(), 10);
    EXPECT_EQ(CMmSessionLeavePDURequest().GetType(), 13);
    EXPECT_EQ(CMmCommPduStdJoinSessRequest().GetType(), 206);
    EXPECT_EQ(CMmCommPduJoinSessRequest().GetType(), 205);
    EXPECT_EQ(CMmApplicationCommandPduQ58().GetType(), 76);
}

// The longest text is 65534 bytes; one more byte fails the encoder.
TEST(RequestPdus, TextLengthLimit)
{
    for (size_t length : {size_t(65534), size_t(65535)}) {
        // 65535 would still fit the two-byte length in front of the text, so the limit comes from
        // a rule of the encoder and not from the width of the field.
        CMmPduSessionMediaNegotiateRqst pdu(CCmString(length, 'a'), 8);
        CCmMessageBlock block(pdu.GetLength());
        EXPECT_EQ(pdu.Encode(block), length == 65534 ? CM_OK : CM_ERROR_FAILURE) << length;
    }
}

// The 72 count byte keeps its low 7 bits for packets: a full PDU takes no 128th.
TEST(RequestPdus, VoipPacketCountLimit)
{
    CMmVOIPDataCombinedPDUQ58 pdu;
    // 127 is 0x7F. One more would make the count byte 0x80, which is the extra flag's bit with a
    // count of zero. The refused packet must also leave m_byPacketNum unchanged.
    for (int i = 0; i < 127; ++i) ASSERT_EQ(pdu.AppendPacket("x", 1), CM_OK);
    EXPECT_EQ(pdu.AppendPacket("x", 1), CM_ERROR_FAILURE);
    EXPECT_EQ(pdu.m_byPacketNum, 127);
}

TEST(RequestPdus, DataKindAndFirstByteErrors)
{
    // Kinds 0 and 1 have a layout, kind 2 has none: the size is then reported as 0 and encoding
    // fails.
    CMmAppDataSvcEngine engine = SvcEngine(2);
    EXPECT_EQ(engine.GetLength(), 0u);
    // The larger layout takes 32 bytes, so 64 leave room enough and the failure can only come from
    // the kind.
    CCmMessageBlock block(64);
    EXPECT_EQ(engine.Encode(block), CM_ERROR_FAILURE);
    AppMediaStreamingData streaming = Streaming();
    streaming.m_byFirst = 1;
    EXPECT_EQ(streaming.GetLen(), 0u);
}

// Data announced but absent is refused, not read from a null pointer.
TEST(RequestPdus, MissingDataFails)
{
    AppMediaStreamingData streaming = Streaming();
    streaming.SetData(nullptr, 5);
    CCmMessageBlock block(64);
    EXPECT_EQ(streaming.Encode(block), CM_ERROR_FAILURE);
    CMmApplicationCommandPduQ58 command = Command(CMmApplicationCommandPduQ58());
    command.SetData(nullptr, 2);
    CCmMessageBlock block2(64);
    EXPECT_EQ(command.Encode(block2), CM_ERROR_FAILURE);
}

// The tail replaces the data's last bytes; a tail longer than the data, or a length
// the data does not hold, is refused before anything is written.
TEST(RequestPdus, EncodeWithDataRefusesOverlongTail)
{
    CMmApplicationDataPDUZOV2 pdu = AppData39();
    CCmMessageBlock block(64);
    EXPECT_EQ(pdu.EncodeWithData(block, 4, "QQQQ"), CM_ERROR_FAILURE);
    EXPECT_EQ(block.GetChainedLength(), 0u);
    // The text holds 3 bytes but 4 are announced. The one-byte tail is fine by itself, so this
    // reaches the second of the two refusals.
    pdu.m_dwDataLen = 4;
    EXPECT_EQ(pdu.EncodeWithData(block, 1, "Q"), CM_ERROR_FAILURE);
    EXPECT_EQ(block.GetChainedLength(), 0u);
    pdu.m_dwDataLen = 3;
    // A tail exactly as long as the data is the boundary that is still accepted, and it replaces
    // all of "xyz". The block can be reused because the refusals above left it empty.
    EXPECT_EQ(pdu.EncodeWithData(block, 3, "QRS"), CM_OK);
    EXPECT_EQ(Readable(block), HexOf("27 20500007 0003 515253"));
}

}  // namespace
