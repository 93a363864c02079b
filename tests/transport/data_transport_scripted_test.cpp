// The data transport on scripted transports and the manual clock: options of each app
// type, the bind and its resends, the connection types, the send path with trailer and
// prefix, the CRC options, the STUN results and the receive tables.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain_shapes.h"
#include "data_transport_support.h"
#include "transport/crc_module.h"

namespace transporttest {
namespace {

constexpr uint32_t kUdp = CMmSessionTransport::kTypeUdpMedia;
constexpr uint32_t kTcp = CMmSessionTransport::kTypeTcpMedia;
constexpr uint32_t kSsl = CMmSessionTransport::kTypeSslMedia;

const CCmString kKey24(24, 'k');
const CCmString kIv16(16, 'v');

// Returns all ones both for an option that cannot be read and for one really stored as 0xFFFFFFFF,
// so that value cannot serve as a real expectation in these tests.
uint32_t Stored(vq::CCmScriptedTransport* t, uint32_t option)
{
    uint32_t v = 0xFFFFFFFF;
    return t->GetStoredOption(option, v) == CM_OK ? v : 0xFFFFFFFF;
}

// The marker Stored gives back for an option the transport does not hold. A case table that lists
// it expects the option to be left unset, which differs from an option set to 0.
constexpr uint32_t kUnset = 0xFFFFFFFF;

// --- options of a connect result ---

struct OptionCase {
    uint8_t sessionType;
    uint32_t appType;
    uint32_t type;
    // Goes into the manager's featureToggle before the transport is made. The tos, rcv and snd
    // fields below are compared with Stored, so kUnset in one of them means that the option must
    // not be set.
    uint32_t toggle;
    uint32_t tos;
    uint32_t rcv;
    uint32_t snd;
    const char* label;
};

class DataOptionsTest : public DataFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(DataOptionsTest, ConnectResultSetsTheOptionsOfTheAppType)
{
    const OptionCase& c = GetParam();
    // The toggle has to be in place before Make and ConnectOn, so that the options chosen at the
    // connect result see the value of this case.
    m_manager.featureToggle = c.toggle;
    Make(c.sessionType, c.appType);
    auto* t = ConnectOn(c.type);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_CONNECTED);
    EXPECT_EQ(m_dt->IsConnected(), 1u);
    EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_132), 0u);
    EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_TOS), c.tos);
    EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_RCV_BUF_LEN), c.rcv);
    EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_SND_BUF_LEN), c.snd);
    EXPECT_EQ(std::string(t->GetLabel()), std::string(c.label));
    ASSERT_FALSE(m_owner.calls.empty());
    EXPECT_EQ(m_owner.calls.back().op, "OnConnect");
    EXPECT_EQ(m_owner.calls.back().value, 0u);
}

// In the table below, bit 31 goes with the receive buffer and bit 30 with the send buffer. The 4/4
// rows on kTcp show it: both bits give 0x20000 twice, bit 30 alone gives only the send buffer, and
// 0 gives neither.
constexpr uint32_t kBoth = (1u << 31) | (1u << 30);

// A bit alone is not enough to set a buffer. The 8/2 row has both bits and still expects no buffer
// size, and the 4/4 row on kUdp gets the receive size only. The last row, app type 1 in session
// type 16, expects no TOS either, which leaves option 132 as the only stored option checked there.
INSTANTIATE_TEST_SUITE_P(
    AppTypes, DataOptionsTest,
    ::testing::Values(OptionCase{8, 2, kUdp, kBoth, 0xB8, kUnset, kUnset, "[Audio]"},
                      OptionCase{4, 4, kUdp, kBoth, 0x88, 0x20000, kUnset, "[Video]"},
                      OptionCase{4, 4, kTcp, kBoth, 0x88, 0x20000, 0x20000, "[Video]"},
                      OptionCase{4, 4, kTcp, 1u << 30, 0x88, kUnset, 0x20000, "[Video]"},
                      OptionCase{4, 4, kTcp, 0, 0x88, kUnset, kUnset, "[Video]"},
                      OptionCase{8, 8, kSsl, kBoth, 0x88, 0x20000, 0x20000, ""},
                      OptionCase{16, 16, kTcp, kBoth, 0xB8, kUnset, kUnset, ""},
                      OptionCase{32, 32, kUdp, 1u << 31, 0x88, 0x20000, kUnset, "[ScreenShare]"},
                      OptionCase{64, 64, kTcp, kBoth, 0xB8, kUnset, kUnset, "[AudioSlide]"},
                      OptionCase{16, 1, kTcp, kBoth, kUnset, kUnset, kUnset, ""}));

using DataTransportTest = DataFixture;

TEST_F(DataTransportTest, RefusedSinkIsAConnectFailure)
{
    Make(8, 2);
    FakeTransport refusing(CM_ERROR_FAILURE);
    // The indication itself says CM_OK, and the failure comes from the transport. The owner must
    // therefore hear CM_ERROR_FAILURE and not the result that was passed in.
    m_dt->OnConnectIndication(CM_OK, &refusing, nullptr);
    EXPECT_EQ(m_dt->IsConnected(), 0u);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_IDLE);
    ICmTransport* kept = nullptr;
    EXPECT_NE(m_dt->GetTransport(kept), CM_OK);
    // A reference taken while adopting the transport has to be given back on refusal. The fake is
    // a local that ends before the fixture's m_dt, so a kept pointer would dangle.
    EXPECT_EQ(refusing.refs, 0);
    ASSERT_EQ(m_owner.Ops(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_owner.calls[0].value, CM_ERROR_FAILURE);
}

TEST_F(DataTransportTest, FailedConnectResetsAndReports)
{
    Make(8, 2);
    // A failed connect arrives without a transport, so the null pointer must not be used, and the
    // error code has to reach the owner unchanged.
    m_dt->OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    EXPECT_EQ(m_dt->IsConnected(), 0u);
    ASSERT_EQ(m_owner.Ops(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_owner.calls[0].value, CM_ERROR_NETWORK_CONNECT_ERROR);
}

TEST_F(DataTransportTest, TypeSixteenConnectWithoutConnectionManagerFails)
{
    Make(16, 1);
    const CCmInetAddr addr("192.0.2.7", 8000);
    EXPECT_EQ(m_dt->Connect(addr, addr, addr, 0, 0, 0, "", 0, nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CM_SUCCEEDED(res)", 3), 1u);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_IDLE);
}

TEST_F(DataTransportTest, FlowAndMediaDataTypes)
{
    // An app type that has no entry gives flow type 0. The value 3 is the bits of 1 and 2 together
    // and matches neither of them.
    const std::pair<uint32_t, uint32_t> flows[] = {{1, 8},    {2, 1},    {4, 200}, {8, 201},
                                                   {16, 202}, {32, 203}, {64, 204}, {3, 0}};
    for (auto [app, flow] : flows) EXPECT_EQ(CMmDataTransport::FlowTypeOf(app), flow) << app;
    struct Media {
        uint8_t sessionType;
        uint32_t appType, serverType;
        int32_t type;
    };
    // The result -1 stands for no media type. It comes from an app type that does not belong to
    // the session type, as 32/4 or 64/2, from session type 16, and from server type 0, which turns
    // even the valid pair 8/2 from 1 into -1.
    const Media media[] = {{8, 2, 1, 1},  {4, 4, 1, 2},   {32, 2, 1, 3},  {32, 8, 1, 4}, {32, 4, 1, -1},
                           {64, 64, 1, 5}, {64, 32, 1, 6}, {64, 2, 1, -1}, {16, 1, 1, -1}, {8, 2, 0, -1}};
    for (const Media& m : media)
        EXPECT_EQ(CMmDataTransport::MediaDataTypeOf(m.sessionType, m.appType, m.serverType), m.type)
            << unsigned(m.sessionType) << "/" << m.appType;
    Make(8, 2);
    MmStConnInfo info;
    // The 77 is a marker: without a connected transport the call logs and must leave the output
    // alone. After ConnectOn the same call overwrites it with 1, the flow type of app type 2.
    uint32_t flow = 77;
    m_dt->GetConnInfoFlowType(info, flow);
    EXPECT_EQ(flow, 77u);
    EXPECT_EQ(m_log.Count("datatpt=null", 3), 1u);
    ConnectOn(kUdp);
    m_dt->GetConnInfoFlowType(info, flow);
    EXPECT_EQ(flow, 1u);
    EXPECT_EQ(info.m_wPort, 5004);
    EXPECT_EQ(std::string(info.m_strAddr), "192.0.2.7");
}

// --- connection types ---

TEST_F(DataTransportTest, AssignConnTypeByFlags)
{
    struct Case {
        uint32_t flags;
        uint32_t type;
        uint8_t mapped;
    };
    // The stronger class wins when flags are mixed. 0x03 has bit 0x02 and gives type 1, 0x21 has
    // bit 0x20 and gives 3 despite bit 0x01, and 0x31 | 0x08 = 0x39 gives 4 because bit 0x08
    // outranks the others. With none of the deciding bits, as in 0x00 and 0x01, the type is 2.
    const Case cases[] = {{0x02, 1, 0}, {0x03, 1, 0}, {0x01, 2, 1}, {0x00, 2, 1}, {0x10, 3, 2},
                          {0x21, 3, 2}, {0x04, 4, 3}, {0x08, 4, 3}, {0x40, 4, 3}, {0x80, 4, 3},
                          {0x31 | 0x08, 4, 3}};
    Make(8, 2);
    for (const Case& c : cases) {
        FlagsTransport t(c.flags);
        EXPECT_EQ(m_dt->AssignConnType(&t), CM_OK);
        EXPECT_EQ(m_dt->GetConnType(), c.type) << std::hex << c.flags;
        // 0xFF lies outside the mapped values 0 to 3, so a getter that returns CM_OK without
        // writing its output is caught. In each row the mapped value is the connection type less
        // one.
        uint8_t mapped = 0xFF;
        EXPECT_EQ(m_dt->GetTransptType(&mapped), CM_OK);
        EXPECT_EQ(mapped, c.mapped);
    }
    // This transport would report 0x02, which means type 1, but its read fails. The type must stay
    // at 4 from the last row, so flags from a failed read are not used.
    FlagsTransport unreadable(0x02, CM_ERROR_FAILURE);
    EXPECT_EQ(m_dt->AssignConnType(&unreadable), CM_ERROR_FAILURE);
    EXPECT_EQ(m_dt->GetConnType(), 4u);  // left as it was
    // After the reset the connection type has no mapped value, so the getter has to fail and log
    // instead of returning a stale type.
    m_dt->ResetBindState();
    uint8_t mapped = 0xFF;
    EXPECT_EQ(m_dt->GetTransptType(&mapped), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("Error, 0", 3), 1u);
}

// --- bind and resend ---

CCmMessageBlock* BindPdu()
{
    // The literal is split because a hex escape takes as many hex digits as follow. Written in one
    // piece, the b of bind would become part of the escape.
    static const char kPdu[] = "\x15"
                               "bind";
    // The length 5 is the first byte plus the four letters, without the closing zero. The caller
    // owns the block and has to free it with DestroyChained.
    return new CCmMessageBlock(5, kPdu, 0, 5);
}

TEST_F(DataTransportTest, BindIsResentTenTimesOnUdp)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeUdp16);
    ASSERT_EQ(m_dt->GetConnType(), 1u);
    CCmMessageBlock* pdu = BindPdu();
    m_dt->SendBindRequest(*pdu);
    // The caller's block is gone before the first resend, so the resends must come from the
    // message the transport keeps for itself.
    pdu->DestroyChained();
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BIND_SENT);
    EXPECT_EQ(t->TakeSent().size(), 1u);
    // The first ten steps of 200 ms each bring one resend, the last of them at 2000 ms. The steps
    // at 2200 and 2400 ms must stay silent, which makes eleven sends in all with the first one.
    for (int i = 1; i <= 12; ++i) {
        Advance(200);
        EXPECT_EQ(t->TakeSent().size(), i <= 10 ? 1u : 0u) << "at " << i * 200 << " ms";
    }
}

TEST_F(DataTransportTest, BindSuccessStopsTheResends)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeUdp16);
    CCmMessageBlock* pdu = BindPdu();
    m_dt->SendBindRequest(*pdu);
    pdu->DestroyChained();
    Advance(200);
    // One is the first send and the other is the resend after 200 ms. Taking them here empties the
    // record for the silence check below.
    EXPECT_EQ(t->TakeSent().size(), 2u);
    m_dt->OnDataTptBindSucceed(7);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BOUND);
    EXPECT_TRUE(m_dt->GetBindMessage().empty());
    // The nine resends still open would all fall within the next 1800 ms, so a timer left running
    // would show up in these 2000 ms.
    Advance(2000);
    EXPECT_TRUE(t->TakeSent().empty());
    // Another conference's answer is ignored.
    m_dt->OnDataTptBindSucceed(8);
    EXPECT_EQ(m_log.Count("mconf=7, confid=8", 3), 1u);
}

TEST_F(DataTransportTest, NoResendOnStreams)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeTcp16);
    CCmMessageBlock* pdu = BindPdu();
    m_dt->SendBindRequest(*pdu);
    pdu->DestroyChained();
    // On this stream type the bind goes out bare, without the two-byte length that stream media on
    // kTcp gets in front. The length 5 is given explicitly so that the comparison covers the exact
    // bytes.
    EXPECT_EQ(t->TakeSent(), std::vector<std::string>{std::string("\x15" "bind", 5)});
    // On UDP all ten resends would be over after 2000 ms, so 5000 ms is long enough to show that
    // no timer runs here.
    Advance(5000);
    EXPECT_TRUE(t->TakeSent().empty());
    // Send-ready resends the kept bind and reports the flow type.
    m_dt->OnSend(t, nullptr);
    EXPECT_EQ(t->TakeSent().size(), 1u);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnSend"});
    // The reported value 8 is the flow type that FlowTypeOf gives for app type 1.
    EXPECT_EQ(m_manager.data[0].value, 8u);
}

TEST_F(DataTransportTest, BindOutsideConnectedOnlyLogs)
{
    Make(16, 1);
    CCmMessageBlock* pdu = BindPdu();
    // A bind goes out only from the connected state. This first call comes before there is a
    // transport, so it must end in the log line without trying to send.
    m_dt->SendBindRequest(*pdu);  // status 0
    auto* t = ConnectOn(CMmSessionTransport::kTypeUdp16);
    m_dt->SendBindRequest(*pdu);
    EXPECT_EQ(t->TakeSent().size(), 1u);
    m_dt->SendBindRequest(*pdu);  // status 3
    m_dt->OnDataTptBindSucceed(7);
    m_dt->SendBindRequest(*pdu);  // status 4
    pdu->DestroyChained();
    // The one permitted send was taken out above, and the clock has not moved since, so neither a
    // refused call nor a resend may have left anything here.
    EXPECT_TRUE(t->TakeSent().empty());
    // Only the refusals log the status alone.
    EXPECT_EQ(m_log.Count("status=0, this = "), 1u);
    EXPECT_EQ(m_log.Count("status=3, this = "), 1u);
    EXPECT_EQ(m_log.Count("status=4, this = "), 1u);
}

TEST_F(DataTransportTest, MediaBindResendsAreStunRequests)
{
    Make(8, 2);
    auto* t = ConnectOn(kUdp);
    CCmMessageBlock* pdu = BindPdu();
    m_dt->SendBindRequest(*pdu);
    pdu->DestroyChained();
    // The PDU is kept although it is not sent on a media connection: the kept copy exists even
    // where the resends consist of STUN requests.
    EXPECT_EQ(m_dt->GetBindMessage(), std::string("\x15" "bind", 5));
    for (int i = 0; i < 12; ++i) Advance(200);
    // Twelve steps of 200 ms again give only ten resends. The log count checks their number, and
    // the loop below looks at the contents only.
    EXPECT_EQ(m_log.Count("send_bind, 3", 1), 10u);
    for (const std::string& sent : t->TakeSent()) {
        ASSERT_GE(sent.size(), 1u);
        // The first byte of a STUN binding message is 0 or 1, while the bind PDU starts with 0x15,
        // so this limit tells the two apart.
        EXPECT_LT(uint8_t(sent[0]), 2) << "the bind PDU itself never goes out";
    }
}

// --- send ---

std::string Packet(size_t n)
{
    // Builds an RTP-like packet: 0x80 carries version 2 in its top two bits, and 0x60 is payload
    // type 96 without the marker. The remaining bytes follow i * 7, which repeats only after 256
    // bytes, so shifted or swapped pieces show up in a comparison. The size must be at least 1
    // because the first byte is written unconditionally.
    std::string p(n, '\0');
    p[0] = char(0x80);
    if (n > 1) p[1] = char(0x60);
    for (size_t i = 2; i < n; ++i) p[i] = char(i * 7);
    return p;
}

CmResult SendBytes(CMmDataTransport& dt, const std::string& bytes)
{
    // The block lives only for this call, so Send may not hold on to its address after returning.
    CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    return dt.Send(block);
}

TEST_F(DataTransportTest, UdpMediaWithoutKeysGoesOutUnchanged)
{
    Make(8, 2);
    auto* t = ConnectOn(kUdp);
    // Drops whatever the connect itself may have sent, so that the next TakeSent holds only the
    // packet under test. Later send tests do the same.
    t->TakeSent();
    const std::string p = Packet(200);
    EXPECT_EQ(SendBytes(*m_dt, p), CM_OK);
    EXPECT_EQ(t->TakeSent(), std::vector<std::string>{p});
    EXPECT_EQ(m_dt->Send(static_cast<CCmMessageBlock*>(nullptr)), CM_ERROR_FAILURE);
}

TEST_F(DataTransportTest, StreamMediaGetsTrailerAndPrefix)
{
    Make(8, 2);
    // The arguments are the encrypt key and IV followed by the decrypt key and IV. Both directions
    // use the same pair here, so a peer module with that one pair can check what is sent.
    m_dt->SetDataCRCInfo(kKey24, kIv16, kKey24, kIv16);
    ASSERT_TRUE(m_dt->HasCrcModule());
    auto* t = ConnectOn(kTcp);
    t->TakeSent();
    const std::string p = Packet(1200);
    EXPECT_EQ(SendBytes(*m_dt, p), CM_OK);
    auto sent = t->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2 + 1200 + 16u);
    // The prefix is big-endian and counts the packet and its trailer but not itself: 1200 + 16 =
    // 1216, sent as the bytes 4 and 192. The whole unit is therefore 1218 bytes long.
    EXPECT_EQ((uint8_t(sent[0][0]) << 8) | uint8_t(sent[0][1]), 1216);
    EXPECT_EQ(sent[0].substr(2, 1200), p);
    // The peer's module with the same keys accepts the trailer and trims it.
    _NEWCS_::CMmCrcModule peer(1, 2, 8);
    peer.SetDecryptKey(kKey24, kIv16);
    std::string body = sent[0].substr(2);
    // The block works directly on the memory of body, which the string goes on owning. DONT_DELETE
    // keeps the block from freeing it.
    CCmMessageBlock block(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(body.size()));
    EXPECT_EQ(peer.VerifyCrcCipher(block), CM_OK);
    EXPECT_EQ(block.GetChainedLength(), 1200u);
}

// Send hands over prefix, the caller's bytes and trailer without touching the caller's
// chain: room after its bytes stays unwritten and its pointers stay where they were, in
// every chain shape, so that the same block can go out again (or on another transport).
TEST_F(DataTransportTest, SendLeavesTheCallersChainAsItWas)
{
    using namespace chainshapes;
    // Each pair in blocks is the number of bytes in a block and the free room after them, and last
    // tells how the final block holds its memory. Each non-zero room is at least 16, so a trailer
    // written in place would fit and be noticed instead of failing for lack of space.
    struct Shape {
        const char* name;
        Blocks blocks;
        Holder last;
    };
    const Shape shapes[] = {
        {"one full block", {{300, 0}}, kOwn},
        {"one block with room for the trailer", {{300, 64}}, kOwn},
        {"one borrowed block with room", {{300, 64}}, kBorrowed},
        {"three blocks, room in the last", {{10, 0}, {20, 0}, {30, 40}}, kOwn},
        {"an empty block inside", {{100, 0}, {0, 16}, {100, 0}}, kOwn},
        {"last block empty with room", {{50, 0}, {0, 32}}, kOwn},
        {"last block read-locked, after the bytes the check covers", {{40, 0}, {60, 16}}, kReadLocked},
    };
    Make(8, 2);
    m_dt->SetDataCRCInfo(kKey24, kIv16, kKey24, kIv16);
    _NEWCS_::CMmCrcModule peer(1, 2, 8);
    peer.SetDecryptKey(kKey24, kIv16);
    for (const Shape& shape : shapes) {
        for (const uint32_t type : {kUdp, kTcp}) {
            SCOPED_TRACE(std::string(shape.name) + (type == kUdp ? " on UDP" : " on TCP"));
            const uint32_t total = Total(shape.blocks);
            const std::string packet = Packet(total);
            Built built = Build(packet.data(), shape.blocks, shape.last);
            ASSERT_TRUE(built.chain);
            CCmMessageBlock* chain = built.chain.get();
            // Records for one block its length, its free room and which data block it points to.
            // The defaulted comparison covers all three, so moved pointers are caught even if the
            // bytes are still the same.
            struct Seen {
                uint32_t length, space;
                const CCmDataBlock* data;
                bool operator==(const Seen&) const = default;
            };
            std::vector<Seen> before;
            for (const CCmMessageBlock* mb = chain; mb; mb = mb->GetNext())
                before.push_back({mb->GetTopLevelLength(), mb->GetTopLevelSpace(), mb->GetDataBlock()});

            auto* t = ConnectOn(type);
            t->TakeSent();
            // The second round proves that the first left the chain fit to send. A trailer left on
            // the chain would make the second body 16 bytes too long.
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(m_dt->Send(*chain), CM_OK);
                auto sent = t->TakeSent();
                ASSERT_EQ(sent.size(), 1u);
                std::string body = sent[0];
                if (type == kTcp) {
                    ASSERT_GE(body.size(), 2u);
                    EXPECT_EQ(size_t((uint8_t(body[0]) << 8) | uint8_t(body[1])), total + 16u);
                    body = body.substr(2);
                }
                ASSERT_EQ(body.size(), total + 16u);
                EXPECT_EQ(body.substr(0, total), packet);
                // The check trims the trailer, so it runs on a block over the local copy and
                // leaves the caller's chain out of it.
                CCmMessageBlock check(uint32_t(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                                      uint32_t(body.size()));
                EXPECT_EQ(peer.VerifyCrcCipher(check), CM_OK);
            }
            std::vector<Seen> after;
            for (const CCmMessageBlock* mb = chain; mb; mb = mb->GetNext())
                after.push_back({mb->GetTopLevelLength(), mb->GetTopLevelSpace(), mb->GetDataBlock()});
            EXPECT_TRUE(after == before) << "the caller's blocks moved";
            EXPECT_EQ(std::string(chain->FlattenChained()), packet);
            // Free room in borrowed memory can be inspected directly: behind the packet bytes the
            // fill value 0x77 must be intact. The 64 is the room of the only kBorrowed row, so a
            // new borrowed row with other room needs this number adapted.
            if (shape.last == kBorrowed) {
                EXPECT_EQ(std::string(built.borrowed.begin() + shape.blocks.back().first, built.borrowed.end()),
                          std::string(64, '\x77'));
            }
            // Room after the bytes is still unwritten: a write there lands after the packet.
            if (shape.last == kOwn && before.back().space >= 1) {
                // This write changes the chain, so it has to come after the comparisons. The next
                // transport type builds a new chain. Only an own block is tried, and only if it
                // has at least one free byte.
                ASSERT_EQ(chain->Write("z", 1), CM_OK);
                EXPECT_EQ(std::string(chain->FlattenChained()), packet + "z");
            }
        }
    }
}

TEST_F(DataTransportTest, StreamUnitTooLongForItsPrefixIsRefused)
{
    Make(8, 2);
    auto* t = ConnectOn(kTcp);
    t->TakeSent();
    // 65,535 is the largest length that two bytes can hold, and without keys no trailer is added
    // to it. One byte more must be refused, since its prefix would wrap to 0.
    EXPECT_EQ(SendBytes(*m_dt, Packet(65535)), CM_OK);
    EXPECT_EQ(SendBytes(*m_dt, Packet(65536)), CM_ERROR_INVALID_ARG);
    // Keys set on a live connection count from the next send on. Without the trailer the 65,520
    // bytes below would still fit.
    m_dt->SetDataCRCInfo(kKey24, kIv16, kKey24, kIv16);
    EXPECT_EQ(SendBytes(*m_dt, Packet(65520)), CM_ERROR_INVALID_ARG);  // 65,536 with its trailer
    // Only the first packet went out, so a refused unit leaves nothing on the stream, not even a
    // prefix that would put the receiver out of step.
    EXPECT_EQ(t->TakeSent().size(), 1u);
}

TEST_F(DataTransportTest, UnassignedTypeOnAConnectedStreamStillGetsThePrefix)
{
    Make(8, 2);
    FlagsTransport unreadable(0, CM_ERROR_FAILURE);
    struct Recording : FlagsTransport {
        using FlagsTransport::FlagsTransport;
        CmResult SendData(CCmMessageBlock& b, CCmTransportParameter*) override
        {
            // Stores a flat copy, because the block belongs to the sender and need not outlive the
            // call.
            sent.push_back(b.FlattenChained());
            return CM_OK;
        }
        CmResult SetOption(uint32_t, void*) override { return CM_OK; }
        std::vector<std::string> sent;
    } t(0, CM_ERROR_FAILURE);
    // The failed flag read leaves the connection type at 0, yet the connect itself succeeds. Send
    // then has to choose the framing without an assigned type.
    m_dt->OnConnectIndication(CM_OK, &t, nullptr);
    ASSERT_EQ(m_dt->GetConnType(), 0u);
    ASSERT_EQ(m_dt->IsConnected(), 1u);
    EXPECT_EQ(SendBytes(*m_dt, Packet(60)), CM_OK);
    ASSERT_FALSE(t.sent.empty());
    // The 60 bytes become 62 with the prefix, whose low byte is 60. No keys are set, so there is
    // no trailer.
    EXPECT_EQ(t.sent.back().size(), 62u);
    EXPECT_EQ(uint8_t(t.sent.back()[1]), 60);
    // The local transport t is destroyed before the fixture's m_dt, so it has to be released here
    // while it still exists.
    m_dt->Disconnect(CM_OK);
}

TEST_F(DataTransportTest, KeyLengthsDecideWhetherAModuleIsMade)
{
    struct Case {
        size_t encKey, encIv, decKey, decIv;
        bool module;
    };
    // Keys may have 16, 24 or 32 bytes, and the two directions may differ, but each IV must have
    // exactly 16. One wrong length among the four is enough for no module to be made, as with a
    // decrypt IV of 17.
    const Case cases[] = {{16, 16, 16, 16, true}, {24, 16, 32, 16, true}, {32, 16, 24, 16, true},
                          {20, 16, 24, 16, false}, {24, 15, 24, 16, false}, {24, 16, 24, 17, false},
                          {0, 16, 24, 16, false},  {24, 16, 24, 0, false}};
    for (const Case& c : cases) {
        Make(8, 2);
        m_dt->SetDataCRCInfo(CCmString(c.encKey, 'a'), CCmString(c.encIv, 'b'), CCmString(c.decKey, 'c'),
                             CCmString(c.decIv, 'd'));
        EXPECT_EQ(m_dt->HasCrcModule(), c.module) << c.encKey << "/" << c.encIv << "/" << c.decKey << "/" << c.decIv;
    }
    // Key material must not reach the log. The search is for 16 repeated letters of the encrypt
    // and decrypt keys, the shortest accepted key length.
    for (const std::string& line : m_log.texts()) {
        EXPECT_EQ(line.find("aaaaaaaaaaaaaaaa"), std::string::npos) << line;
        EXPECT_EQ(line.find("cccccccccccccccc"), std::string::npos) << line;
    }
}

// --- CRC options at bind success ---

CCmString NewKeyRecord(size_t keyLen, size_t ivLen)
{
    // Layout of the record: a two-byte big-endian key length, the key, a two-byte IV length, the
    // IV. With 24 and 16 this makes 2 + 24 + 2 + 16 = 44 bytes.
    CCmString r;
    r.push_back(char(keyLen >> 8));
    r.push_back(char(keyLen & 0xFF));
    r.append(keyLen, 'N');
    r.push_back(char(ivLen >> 8));
    r.push_back(char(ivLen & 0xFF));
    r.append(ivLen, 'I');
    return r;
}

// A failed read returns a text that equals neither an empty option nor a key of these tests, so it
// cannot pass for an expected value.
CCmString StringOption(vq::CCmScriptedTransport* t, uint32_t option)
{
    CCmString s;
    // An option never set reads as empty.
    if (t->GetOption(option, &s) != CM_OK) return "<unreadable>";
    return s;
}

TEST_F(DataTransportTest, BindSuccessHandsTheCrcKeysToTheTransport)
{
    struct Case {
        bool newKey;
        CCmString record;
        CCmString key;  // option 144
        CCmString iv;   // option 145
    };
    // Without the new key, the default key made from the conference id is used and the IV stays
    // empty. A record counts only if its lengths are valid and it ends exactly after the IV. A key
    // of 20, an IV of 12 or one byte too many leaves both options empty, although CRC_ENABLE is
    // still expected to be 1.
    const Case cases[] = {
        {false, "", CMmDataTransport::MakeDefaultCrcKey(0x55), ""},
        {true, NewKeyRecord(24, 16), CCmString(24, 'N'), CCmString(16, 'I')},
        {true, NewKeyRecord(32, 16), CCmString(32, 'N'), CCmString(16, 'I')},
        {true, NewKeyRecord(20, 16), "", ""},
        {true, NewKeyRecord(24, 12), "", ""},
        {true, NewKeyRecord(24, 16) + "x", "", ""},
    };
    for (const Case& c : cases) {
        Make(8, 2);
        auto* t = ConnectOn(kUdp);
        CCmMessageBlock* pdu = BindPdu();
        m_dt->SendBindRequest(*pdu);
        pdu->DestroyChained();
        // These members are set after the bind request and before the success, since it is the
        // success that turns them into transport options.
        m_dt->m_bCrcEnabled = 1;
        m_dt->m_bNewKeyEnabled = c.newKey ? 1 : 0;
        m_dt->m_strNewKey = c.record;
        // The id must be the one used for the default key in the first row, because that key is
        // derived from it.
        m_dt->OnDataTptBindSucceed(0x55);
        EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_CRC_ENABLE), 1u);
        EXPECT_EQ(StringOption(t, CM_OPT_TRANSPORT_CRC_KEY), c.key) << c.record.size();
        EXPECT_EQ(StringOption(t, CM_OPT_TRANSPORT_CRC_IV), c.iv) << c.record.size();
        // A second success no longer touches the options.
        m_dt->OnDataTptBindSucceed(0x55);
        EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BOUND);
    }
    EXPECT_EQ(CMmDataTransport::MakeDefaultCrcKey(0x55).size(), 24u);
    // Different conference ids must lead to different default keys.
    EXPECT_NE(CMmDataTransport::MakeDefaultCrcKey(0x55), CMmDataTransport::MakeDefaultCrcKey(0x56));
    for (const std::string& line : m_log.texts()) EXPECT_EQ(line.find("NNNNNNNN"), std::string::npos) << line;
}

TEST_F(DataTransportTest, NoCrcOptionsWithoutCrcOrOnTypeSixteen)
{
    Make(8, 2);
    auto* t = ConnectOn(kUdp);
    CCmMessageBlock* pdu = BindPdu();
    m_dt->SendBindRequest(*pdu);
    // CRC is left off on this first transport, so the option must stay unset. The second transport
    // turns it on, but session type 16 must not pass it on either.
    m_dt->OnDataTptBindSucceed(0x55);
    EXPECT_EQ(Stored(t, CM_OPT_TRANSPORT_CRC_ENABLE), kUnset);
    Make(16, 1);
    auto* t16 = ConnectOn(CMmSessionTransport::kTypeUdp16);
    m_dt->SendBindRequest(*pdu);
    // The PDU serves both transports, so it may be freed only after the second bind request.
    pdu->DestroyChained();
    m_dt->m_bCrcEnabled = 1;
    m_dt->OnDataTptBindSucceed(0x55);
    EXPECT_EQ(Stored(t16, CM_OPT_TRANSPORT_CRC_ENABLE), kUnset);
}

// --- STUN results ---

TEST_F(DataTransportTest, StunBindFinishOnTheOwnConnection)
{
    Make(8, 2);
    ConnectOn(kUdp);
    // Removes the OnConnect report, so that only the reports of the STUN result are compared.
    m_owner.calls.clear();
    // Two null pointers mean that the check ended on the connection already in use. The manager
    // then gets flow type 1, for app type 2, with the flag false because nothing was replaced.
    m_dt->OnStunBindFinish(nullptr, nullptr);
    EXPECT_EQ(m_owner.Ops(), std::vector<std::string>{"OnMcsStunBindRespNew"});
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnStunBindFinish"});
    EXPECT_EQ(m_manager.data[0].value, 1u);
    EXPECT_FALSE(m_manager.data[0].flag);
}

TEST_F(DataTransportTest, OwnerMayDeleteTheTransportInsideItsReports)
{
    Make(8, 2);
    ConnectOn(kUdp);
    // The owner destroys the transport while one of the transport's own methods is still running.
    // After such a callback the method may not touch its members, and the manager must get its
    // report all the same.
    m_owner.onCall = [&] { m_dt.reset(); };
    m_dt->OnStunBindFinish(nullptr, nullptr);
    EXPECT_EQ(m_dt, nullptr);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnStunBindFinish"});
    // The callback has to be removed before the next Make and ConnectOn. Their OnConnect report
    // would otherwise run it and delete the new transport during the setup.
    m_owner.onCall = nullptr;
    for (int i = 0; i < 3; ++i) {
        Make(i == 2 ? 16 : 8, i == 2 ? 1 : 2);
        auto* t = ConnectOn(i == 2 ? CMmSessionTransport::kTypeTcp16 : kUdp);
        m_owner.onCall = [&] { m_dt.reset(); };
        // Each round takes one more path that reports to the owner: a disconnect of the data
        // transport, a STUN reconnect, and the loss of the underlying connection on a type 16
        // stream.
        if (i == 0) m_dt->OnDataTptDisconnect(65101);
        if (i == 1) m_dt->OnStunBindReconnect();
        if (i == 2) m_dt->OnDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR, t);
        EXPECT_EQ(m_dt, nullptr);
        m_owner.onCall = nullptr;
    }
}

// Counts references and cancels and answers the rest with fixed values. Releasing the last
// reference does not delete the object, so the tests can keep it on the stack and read the count
// afterwards.
class FakeStunConnector : public ICmStunDetectionConnector {
public:
    uint32_t AddReference() override { return ++refs; }
    uint32_t ReleaseReference() override { return --refs; }
    bool IsConnector() override { return true; }
    uint32_t GetDetailErrorCount() override { return 0; }
    int32_t GetDetailError(CCmConnDetailError*, uint32_t) override { return 0; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult AsycConnect(ICmAcceptorConnectorSink*, const CCmInetAddr&, CCmTimeValue*, CCmInetAddr*) override
    {
        return CM_OK;
    }
    CmResult CancelConnect(CmResult) override
    {
        ++cancels;
        return CM_OK;
    }
    CmResult AddConnection(uint32_t, const CCmInetAddr&, CCmTimeValue*, uint32_t) override { return CM_OK; }
    CmResult StartDetectionConnect(ICmAcceptorConnectorSink*, CCmTimeValue*) override { return CM_OK; }
    void InitStunParameter(const CCmString&, const CCmString&, const CCmString&, const CCmString&) override {}
    uint32_t GetStunRequestCount() override { return 0; }
    bool IsGoProxy() override { return false; }
    bool IsProxyConnected() override { return false; }
    void EnableLocalPortRange(bool) override {}
    int refs = 0;
    int cancels = 0;
};

TEST_F(DataTransportTest, StunBindFinishAdoptsAReplacementConnection)
{
    m_manager.featureToggle = kBoth;
    Make(4, 4);
    auto* old = ConnectOn(kUdp);
    auto* fresh = MakeScripted(kTcp, 443);
    m_transports.push_back(fresh);
    FakeStunConnector connector;
    m_dt->OnStunBindFinish(&connector, fresh);
    ICmTransport* kept = nullptr;
    ASSERT_EQ(m_dt->GetTransport(kept), CM_OK);
    EXPECT_EQ(kept, fresh);
    EXPECT_TRUE(old->IsDisconnected());
    EXPECT_TRUE(fresh->IsOpened());
    // The adopted connection's connector is kept with one reference for as long as the data
    // transport needs it. The reset at the end of the test must give it back, which brings the
    // count to 0.
    EXPECT_EQ(connector.refs, 1);
    // The replacement is a new transport, so the options set at the connect have to be set again
    // on it. Being TCP, it also gets the send buffer size that the old UDP connection does not
    // have.
    EXPECT_EQ(Stored(fresh, CM_OPT_TRANSPORT_132), 0u);
    EXPECT_EQ(Stored(fresh, CM_OPT_TRANSPORT_TOS), 0x88u);
    EXPECT_EQ(Stored(fresh, CM_OPT_TRANSPORT_SND_BUF_LEN), 0x20000u);
    EXPECT_EQ(std::string(fresh->GetLabel()), "");  // labels only at a connect result
    EXPECT_EQ(m_log.Count("call SetOption(CM_OPT_TRANSPORT_TOS, 0x88), pTranter = "), 1u);
    // The order matters here: the manager learns the new connection's address first and only then
    // that the check has finished. The flag is now true, and 200 is the flow type of app type 4.
    ASSERT_EQ(m_manager.Ops(), (std::vector<std::string>{"OnDataConnInfo", "OnStunBindFinish"}));
    EXPECT_EQ(m_manager.data[0].bytes, "192.0.2.7:443");
    EXPECT_TRUE(m_manager.data[1].flag);
    EXPECT_EQ(m_manager.data[1].value, 200u);
    m_dt.reset();
    EXPECT_EQ(connector.refs, 0);
}

TEST_F(DataTransportTest, StunBindFinishRefusals)
{
    Make(8, 2);
    auto* own = ConnectOn(kUdp);
    FakeStunConnector connector;
    // The three refusals are a transport that is already the current one, a new transport without
    // a connector, and a new transport that refuses the sink. Each leaves its own log line, and
    // none may disturb the working connection.
    m_dt->OnStunBindFinish(&connector, own);
    EXPECT_EQ(m_log.Count("pTranter != m_pTransport.Get()", 3), 1u);
    auto* other = MakeScripted(kUdp);
    m_transports.push_back(other);
    m_dt->OnStunBindFinish(nullptr, other);
    EXPECT_EQ(m_log.Count("pConnector", 3), 1u);
    FakeTransport refusing(CM_ERROR_FAILURE);
    m_dt->OnStunBindFinish(&connector, &refusing);
    EXPECT_EQ(m_log.Count("CM_SUCCEEDED(res)", 3), 1u);
    ICmTransport* kept = nullptr;
    ASSERT_EQ(m_dt->GetTransport(kept), CM_OK);
    EXPECT_EQ(kept, own);
    EXPECT_FALSE(own->IsDisconnected());
    // The connector was passed to two refused calls, so a reference taken on the way must have
    // been released again.
    EXPECT_EQ(connector.refs, 0);
    EXPECT_TRUE(m_manager.Ops().empty());
}

TEST_F(DataTransportTest, LossesReachTheOwner)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeTcp16);
    m_owner.calls.clear();
    m_dt->OnDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR, t);
    EXPECT_EQ(m_owner.Ops(), std::vector<std::string>{"OnDisconnect"});
    EXPECT_EQ(m_dt->IsConnected(), 0u);
    Make(8, 2);
    ConnectOn(kUdp);
    m_owner.calls.clear();
    // Both reports reach the owner in call order, and the reconnect is still passed on after the
    // disconnect. The reason 65101 arrives unchanged.
    m_dt->OnDataTptDisconnect(65101);
    m_dt->OnStunBindReconnect();
    EXPECT_EQ(m_owner.Ops(), (std::vector<std::string>{"OnDisconnect", "OnStunBindReconnect"}));
    EXPECT_EQ(m_owner.calls[0].value, 65101u);
}

// --- receive tables ---

TEST_F(DataTransportTest, TypeSixteenTable)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeTcp16);
    struct Case {
        int type;
        std::vector<std::string> manager;
        std::vector<std::string> owner;
    };
    // An empty list means that this side must not be called. Type 66 is known but reaches neither
    // side and logs nothing as unknown, while 123 also reaches neither side but has to be logged.
    const Case cases[] = {
        {22, {}, {"OnMCSBindDataChannel"}},
        {215, {}, {"OnMcsBindRespNew"}},
        {39, {"ZOV2"}, {}},
        {66, {}, {}},
        {72, {"VoipCombined"}, {"OnRecvMediaData"}},
        {76, {"SvcCmd"}, {}},
        {80, {"SvcEngine"}, {"OnRecvMediaData"}},
        {201, {"Strelvo"}, {"OnRecvMediaData"}},
        {209, {"Streaming"}, {"OnRecvMediaData"}},
        {211, {}, {"OnRecvQosDataPdu"}},
        {212, {"DownLink"}, {}},
        {213, {}, {"OnRecvQosControlPdu"}},
        {123, {}, {}},
    };
    for (const Case& c : cases) {
        m_manager.data.clear();
        m_owner.calls.clear();
        // The unit has six bytes: the type, four zeros and 0xAB. The manager gets the five bytes
        // after the type, and the last one shows that nothing was cut off at the end.
        t->InjectReceive(Bytes({c.type, 0, 0, 0, 0, 0xAB}));
        EXPECT_EQ(m_manager.Ops(), c.manager) << c.type;
        EXPECT_EQ(m_owner.Ops(), c.owner) << c.type;
        if (!c.manager.empty()) {
            EXPECT_EQ(m_manager.data[0].bytes, Bytes({0, 0, 0, 0, 0xAB})) << c.type;
        }
    }
    EXPECT_EQ(m_log.Count("unknow type = 123", 3), 1u);
    EXPECT_EQ(m_log.Count("unknow type = 66"), 0u);
    EXPECT_EQ(m_log.Count("Bind Response, 0", 1), 1u);
    // The facade sees the whole PDU before the manager gets it after its type byte.
    m_owner.calls.clear();
    t->InjectReceive(Bytes({72, 9}));
    EXPECT_EQ(m_owner.calls[0].bytes, Bytes({72, 9}));
}

// The type byte is read wherever the chain holds it; a block it cannot be read from
// keeps the default type and is logged as unknown.
TEST_F(DataTransportTest, TypeByteOfEveryChainShape)
{
    Make(16, 1);
    auto* t = ConnectOn(CMmSessionTransport::kTypeTcp16);
    const char pdu[] = {char(209), 1, 2, 3, 4, char(0xAB)};
    struct Case {
        const char* what;
        chainshapes::Blocks blocks;
        chainshapes::Holder last;
        bool delivered;
    } cases[] = {
        {"one block", {{6, 0}}, chainshapes::kOwn, true},
        {"type alone in the first block", {{1, 0}, {5, 0}}, chainshapes::kOwn, true},
        {"an empty first block", {{0, 4}, {6, 0}}, chainshapes::kOwn, true},
        {"cut in the middle, over the caller's bytes", {{3, 0}, {3, 2}}, chainshapes::kBorrowed, true},
        {"read-locked", {{6, 0}}, chainshapes::kReadLocked, false},
    };
    for (const Case& c : cases) {
        m_manager.data.clear();
        m_owner.calls.clear();
        chainshapes::Built built = chainshapes::Build(pdu, c.blocks, c.last);
        ASSERT_TRUE(built.chain) << c.what;
        // Calls OnReceive directly, so that the block boundaries of the chain reach the code under
        // test exactly as built.
        m_dt->OnReceive(*built.chain, t, nullptr);
        if (!c.delivered) {
            EXPECT_TRUE(m_manager.Ops().empty()) << c.what;
            EXPECT_TRUE(m_owner.Ops().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"Streaming"}) << c.what;
        EXPECT_EQ(m_manager.data[0].bytes, Bytes({1, 2, 3, 4, 0xAB})) << c.what;
        ASSERT_EQ(m_owner.Ops(), std::vector<std::string>{"OnRecvMediaData"}) << c.what;
        EXPECT_EQ(m_owner.calls[0].bytes, Bytes({209, 1, 2, 3, 4, 0xAB})) << c.what;
    }
    // 10 is the default type that stays in place when the read fails. Only the read-locked chain
    // may cause this line, as the other shapes yield 209.
    EXPECT_EQ(m_log.Count("unknow type = 10", 3), 1u);
}

TEST_F(DataTransportTest, RawUnitsByFirstAndSecondByte)
{
    struct Case {
        int first, second;
        const char* op;  // null: dropped or to STUN
    };
    // RTP and RTCP need 10 in the top two bits of the first byte, that is 0x80 to 0xBF. In the
    // second byte the top bit makes no difference: 0xC8 and 0x48 are both RTCP, and 0xE0 counts
    // like 0x60 as RTP. Apart from these, 0x13 is RTCP while its neighbour 0x12 is RTP.
    const Case cases[] = {{0x80, 0xC8, "RTCP"}, {0x80, 0xE0, "RTP"},  {0x80, 0x12, "RTP"}, {0x80, 0x13, "RTCP"},
                          {0x80, 0x00, "RTP"},  {0xBF, 0x22, "RTP"},  {0x90, 0x60, "RTP"}, {0x80, 0x48, "RTCP"},
                          {0x00, 0x01, nullptr}, {0x01, 0x01, nullptr}, {0x02, 0x60, nullptr},
                          {0x7F, 0x60, nullptr}, {0xC0, 0x60, nullptr}, {0xFF, 0x60, nullptr}};
    for (bool stream : {false, true}) {
        Make(8, 2);
        auto* t = ConnectOn(stream ? kTcp : kUdp);
        for (const Case& c : cases) {
            m_manager.data.clear();
            CCmString unit = Bytes({c.first, c.second, 1, 2, 3});
            // On the stream each unit needs its two-byte length in front, here 0 and 5. The
            // manager must see the same five bytes as on UDP, so the prefix has to be gone by
            // then.
            if (stream) unit = Bytes({0, 5}) + unit;
            t->InjectReceive(unit);
            if (c.op) {
                ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{c.op}) << c.first << "/" << c.second;
                EXPECT_EQ(m_manager.data[0].bytes, Bytes({c.first, c.second, 1, 2, 3}));
            } else {
                EXPECT_TRUE(m_manager.Ops().empty()) << c.first << "/" << c.second;
            }
        }
    }
}

TEST_F(DataTransportTest, StreamUnitsInPiecesAreJoined)
{
    Make(8, 2);
    auto* t = ConnectOn(kTcp);
    const std::string a = Packet(300);
    const std::string b = Packet(5);
    std::string wire;
    for (const std::string& p : {a, b}) {
        wire.push_back(char(p.size() >> 8));
        wire.push_back(char(p.size() & 0xFF));
        wire += p;
    }
    // The wire holds 302 + 7 = 309 bytes, cut into 45 pieces of at most 7. The piece at offset 301
    // carries the last byte of the first unit, the whole prefix of the second and four of its
    // bytes. The final byte comes alone, so one piece can end a unit and begin another.
    for (size_t at = 0; at < wire.size(); at += 7) t->InjectReceive(wire.substr(at, 7));
    ASSERT_EQ(m_manager.Ops(), (std::vector<std::string>{"RTP", "RTP"}));
    EXPECT_EQ(m_manager.data[0].bytes, a);
    EXPECT_EQ(m_manager.data[1].bytes, b);
}

TEST_F(DataTransportTest, MediaBeforeTheConnectResultIsADatagram)
{
    Make(8, 2);
    // No connection type is known yet, and the bytes must be taken as a whole packet. Read as a
    // stream, 0x80 0x60 would be a length of 32,864 and the unit would wait for more data.
    m_dt->OnReceive(*std::unique_ptr<CCmMessageBlock>(new CCmMessageBlock(3, "\x80\x60x", 0, 3)), nullptr);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"RTP"});
    EXPECT_EQ(m_manager.data[0].bytes, std::string("\x80\x60x", 3));
}

TEST_F(DataTransportTest, BadTrailerDropsOnePacket)
{
    Make(8, 2);
    m_dt->SetDataCRCInfo(kKey24, kIv16, kKey24, kIv16);
    auto* t = ConnectOn(kUdp);
    _NEWCS_::CMmCrcModule peer(1, 2, 8);
    peer.SetEncryptKey(kKey24, kIv16);
    auto sealed = [&](const std::string& p) {
        // The 64 bytes beyond the packet leave room for the 16-byte trailer that GenerateCrcCipher
        // adds to the block.
        CCmMessageBlock block(static_cast<uint32_t>(p.size() + 64));
        block.Write(p.data(), static_cast<uint32_t>(p.size()));
        peer.GenerateCrcCipher(block);
        return block.FlattenChained();
    };
    std::string bad = sealed(Packet(100));
    // Flips one bit in the last byte, which belongs to the trailer, so the packet itself is intact
    // and only the check can reject it.
    bad[bad.size() - 1] ^= 1;
    t->InjectReceive(bad);
    // A good packet right after the bad one must still get through: a failed check costs that
    // packet and not the connection.
    t->InjectReceive(sealed(Packet(60)));
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!", 3), 1u);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"RTP"});
    EXPECT_EQ(m_manager.data[0].bytes, Packet(60));
}

// --- Send on sender threads while the owner thread reconnects and replaces keys ---

TEST_F(DataTransportTest, SendersRaceReconnectsAndKeyReplacements)
{
    Make(8, 2);
    ConnectOn(kTcp);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            const std::string p = Packet(200);
            while (!stop.load()) {
                const CmResult rv = SendBytes(*m_dt, p);
                // Besides success, only the two errors for a missing or unconnected transport are
                // accepted, since a send can fall between Disconnect and ConnectOn. Any other
                // result means that a sender saw a half-finished change.
                EXPECT_TRUE(rv == CM_OK || rv == CM_ERROR_NULL_POINTER || rv == CM_ERROR_NETWORK_NOT_CONNECTED)
                    << std::hex << rv;
                // Counts attempts, including those that met a closed connection, so the wait for
                // 400 below ends even if many sends fail.
                ++sent;
            }
        });
    for (int round = 0; round < 200; ++round) {
        const char fill = static_cast<char>('a' + round % 26);
        // The encrypt key changes in each round and its length goes through 16, 24 and 32, so the
        // module is replaced again and again while the senders may be using it.
        m_dt->SetDataCRCInfo(CCmString(16 + 8 * (round % 3), fill), kIv16, kKey24, kIv16);
        // Every tenth round reconnects, 20 times in all. Rounds 0, 20, 40 and so on change to UDP
        // and rounds 10, 30, 50 and so on back to TCP, so the framing changes under the senders as
        // well.
        if (round % 10 == 0) {
            m_dt->Disconnect(CM_OK);
            ConnectOn(round % 20 ? kTcp : kUdp);
        }
    }
    while (sent.load() < 400) std::this_thread::yield();
    stop = true;
    // The senders use m_dt and the local counters by reference, so they all have to end before
    // this function returns.
    for (auto& s : senders) s.join();
    // The test checks result codes and survival only. What was sent is not compared, because the
    // key and the framing of a given packet depend on timing.
    SUCCEED();
}

}  // namespace
}  // namespace transporttest
