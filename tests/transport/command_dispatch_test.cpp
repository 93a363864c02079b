/*
 * Injects raw blocks into a connected command transport and checks which manager operation the
 * leading type byte selects. The fixture connects over a scripted network and then clears the
 * recorded calls and the log, so a test starts with nothing left over from connecting. From there
 * a block goes from hex text through the scripted transport into the command transport, and the
 * outcome is read from two places: the calls the manager recorded and the captured log lines. Both
 * pile up until cleared, so checks that count from zero clear them first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"
#include "transport/command_support.h"

namespace {

using transporttest::CMmCommandTransport;
using transporttest::CMmDataTransportProxy;
using transporttest::RecordingManager;
using transporttest::TransportFixture;

// A command transport connected over the scripted network; the test injects blocks.
class CommandDispatch : public TransportFixture {
protected:
    // Status changes stay out of the record; the exact comparisons of Ops() would otherwise see
    // extra entries from connecting.
    CommandDispatch() { m_manager.recordStatus = false; }
    void SetUp() override
    {
        // The outcome is scripted before Connect so that the attempt finds it. The connected state
        // is checked only after pumping, because a CM_OK from Connect does not yet mean an
        // established connection.
        m_backend.ScriptConnect(0x8, "", 0, CM_OK, 0);
        ASSERT_EQ(m_cmd.Connect(CCmInetAddr("10.1.1.1", 443), 2, 0, 0, "", 0, nullptr), CM_OK);
        Pump();
        Pump();
        ASSERT_EQ(m_cmd.IsConnected(), 1u);
        // Fetched after the connection stands, so blocks are injected into the transport that is
        // in use. The pointer does not own it.
        m_transport = m_backend.LastTransport();
        ASSERT_NE(m_transport, nullptr);
        m_manager.calls.clear();
        m_log.Clear();
    }
    // Spaces and bars in the hex text are mere separators. The string is built from a byte range,
    // not from a C string, so zero bytes in a PDU survive.
    void Receive(const std::string& aHex)
    {
        const std::vector<uint8_t> bytes = testsupport::Hex(aHex);
        m_transport->InjectReceive(std::string(bytes.begin(), bytes.end()));
    }

    // Declared before m_cmd, which is given its address: members are destroyed in reverse order,
    // so the manager outlives the transport.
    RecordingManager m_manager;
    CMmCommandTransport m_cmd{CCmConnectionManager::Instance(), &m_manager, 0};
    vq::CCmScriptedTransport* m_transport = nullptr;
};

struct Route {
    uint8_t type;
    const char* op;
    uint32_t value;    // form or report code
    bool toThis;       // the transport argument is this transport (else none)
    const char* info;  // the line logged before the call, or null
};

// Every type of the table reaches its operation with the block behind the type byte.
TEST_F(CommandDispatch, EveryTypeReachesItsHandler)
{
    // Several types share one operation and may differ in the value alone: 12 and 195 both reach
    // OnMCSSessionJoin, with 0 and 1, and the four down-link types carry 203, 204, 200 and 1.
    // Types 51 and 76 arrive with the same value.
    const std::vector<Route> routes = {
        {12, "OnMCSSessionJoin", 0, true, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN,type = 12"},
        {14, "OnMCSSessionLeave", 0, true, "MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN,type = 14"},
        {16, "OnMCSChannelJoin", 0, true, "MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN,type = 16"},
        {18, "OnMCSChannelLeave", 0, true, "MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RSPN,type = 18"},
        {21, "OnMCSBindDataChannel", 0, false, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST,type = 21"},
        {23, "OnMCSChannelChange", 0, true, "MM_SESSION_PDU_TYPE_CHANNEL_CHANGED,type = 23"},
        {24, "OnMCSChannelSubscribe", 0, true, "MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE,type = 24"},
        {25, "OnMCSRosterChange", 0, true, nullptr},
        {26, "OnMCSSessionStatus", 0, true, "MM_SESSION_PDU_TYPE_SESSION_STATUS,type = 26"},
        {51, "OnMCSCommandReceive", 0, true, nullptr},
        {76, "OnMCSCommandReceive", 0, true, nullptr},
        {68, "OnMCSPerfRpt", 0, true, nullptr},
        {69, "OnMcsRejectUser", 0, true, nullptr},
        {70, "OnMCSBandWidthAdjust", 0, true, "MM_SESSION_PDU_TYPE_RECV_STATUS_RPT, In Q58"},
        {81, "OnMcsEncryptInfo", 0, true, nullptr},
        {195, "OnMCSSessionJoin", 1, true, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2,type = 195"},
        {198, "OnMcsDownLinkReport", 203, false, nullptr},
        {199, "OnMcsDownLinkReport", 204, false, nullptr},
        {212, "OnMcsDownLinkReport", 200, false, nullptr},
        {255, "OnMcsDownLinkReport", 1, false, nullptr},
        {221, "OnMCSDataCRCAnswer", 0, true, nullptr},
        {231, "OnClientPubAddrInfo", 0, true, "MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO"},
        {241, "OnRTCPData", 0, true, nullptr},
        {253, "OnMCSMediaSDPAnswer", 0, true, nullptr},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(int(r.type));
        m_manager.calls.clear();
        m_log.Clear();
        // Type 12 becomes "0C", so the injected block is 0C 01 02 A0 and the manager must be left
        // with 01 02 A0.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", r.type);
        Receive(std::string(hex) + " 0102 A0");
        // Fatal on purpose: calls[0] is read next, and the list must hold exactly one call.
        ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{r.op});
        const auto& c = m_manager.calls[0];
        EXPECT_EQ(c.value, r.value);
        EXPECT_EQ(c.transport, r.toThis ? static_cast<const void*>(&m_cmd) : nullptr);
        EXPECT_EQ(c.other, nullptr);
        EXPECT_TRUE(c.hadBlock);
        EXPECT_EQ(c.rest, testsupport::ToHex(testsupport::Hex("0102 A0")));
        // Counts the lines at every level, so an extra line fails the test even when the expected
        // one is present. The checks that pass a level look at that level alone: 1 for the
        // ordinary line, 3 for the error of type 21.
        const size_t lines = m_log.Count("CMmCommandTransport::OnReceive ");
        if (r.info) {
            EXPECT_EQ(m_log.Count(std::string("CMmCommandTransport::OnReceive ") + r.info + ", this = ", 1),
                      1u);
        }
        // 21 is also an error: a bind answer has no business on the command channel.
        EXPECT_EQ(lines, r.type == 21 ? 2u : (r.info ? 1u : 0u));
        if (r.type == 21) {
            EXPECT_EQ(m_log.Count("MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST,type = 21", 3), 1u);
        }
    }
}

TEST_F(CommandDispatch, IgnoredUnknownAndEmptyBlocks)
{
    Receive("1F 0102");  // 31: dropped without a word
    EXPECT_TRUE(m_manager.calls.empty());
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnReceive"), 0u);

    // These are types 99, 10, 211 and 254. Each leaves one warning that names its number in
    // decimal, whether or not bytes follow the type.
    for (const char* unknown : {"63 00", "0A", "D3 01", "FE"}) {
        m_log.Clear();
        Receive(unknown);
        EXPECT_TRUE(m_manager.calls.empty());
        const unsigned type = testsupport::Hex(unknown)[0];
        EXPECT_EQ(m_log.Count("CMmCommandTransport::OnReceive Unknow head type = " + std::to_string(type), 2),
                  1u)
            << unknown;
    }

    // A block without a type byte is not taken for the previous PDU's type.
    Receive("0C 00000000");
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnMCSSessionJoin"});
    m_log.Clear();
    // The call list is deliberately not cleared: a stale type 12 would add a second
    // OnMCSSessionJoin and make the size 2. The head reads 10 afterwards, which the loop above
    // shows to be an unrouted type.
    Receive("");
    EXPECT_EQ(m_manager.calls.size(), 1u);
    EXPECT_EQ(m_cmd.m_pduHead.GetType(), 10);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnReceive empty block dropped", 2), 1u);
}

// 213 names a data transport of this command transport's pair; nothing is routed.
TEST_F(CommandDispatch, QosControlLooksUpItsDataTransport)
{
    // After the type byte 213 come one byte, the four-byte application type 4 that is used for the
    // lookup, and a two-byte length that covers 68 69.
    Receive("D5 | 07 | 00000004 | 0002 6869");
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"find_its_data_tpt"});
    EXPECT_EQ(m_manager.calls[0].value, 4u);
    EXPECT_EQ(m_manager.calls[0].transport, &m_cmd);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnRecvQosControlPdu app_type: 4", 3), 1u);

    // With a non-null result the lookup counts as successful, so the app_type error of the first
    // case must not appear. The value 0x40 again comes from the four bytes behind the second byte.
    m_log.Clear();
    m_manager.calls.clear();
    m_manager.proxyToFind = reinterpret_cast<CMmDataTransportProxy*>(&m_manager);  // never dereferenced
    Receive("D5 | 00 | 00000040 | 0000");
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"find_its_data_tpt"});
    EXPECT_EQ(m_manager.calls[0].value, 0x40u);
    EXPECT_EQ(m_log.Count("app_type"), 0u);

    // Cut short: logged, not looked up.
    m_manager.calls.clear();
    // Two of the four application type bytes are missing, so decoding fails before the manager is
    // asked.
    Receive("D5 | 07 | 0000");
    EXPECT_TRUE(m_manager.calls.empty());
    EXPECT_EQ(
        m_log.Count("CMmCommandTransport::OnRecvQosControlPdu CMmCommandTransport::OnRecvQosControlPdu:", 3),
        1u);
    EXPECT_EQ(m_log.Count(" Failed: res == CM_OK", 3), 1u);
}

}  // namespace
