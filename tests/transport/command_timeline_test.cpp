#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/command_support.h"

namespace {

using transporttest::CMmCommandTransport;
using transporttest::RecordingManager;
using transporttest::TransportFixture;

constexpr const char* kNothing =
    "{\"connTime\":{\"0\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1},\"1\":{\"TCPConn\":-1,\"TLSConn\":-"
    "1,"
    "\"Response\":-1},\"2\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1}},\"reconnect\":0}";

// The timeline of direct attempts: the status steps come from the library's detection
// connector and the scripted transport (the first PDU out and in), at manual-clock times.
class CommandTimeline : public TransportFixture {
protected:
    CmResult Connect(uint8_t aGateway = 0)
    {
        const GatewayParam param{"mcs.example:443", "", 1};
        CmResult rv = m_cmd.Connect(CCmInetAddr("10.1.1.1", 443), 0, 0, 0, "", aGateway, &param);
        Pump();
        return rv;
    }
    void SendAndAnswer(int64_t aAfterMs)
    {
        CCmMessageBlock pdu(1, "\x0d", CCmMessageBlock::DONT_DELETE, 1);
        ASSERT_EQ(m_cmd.Send(pdu), CM_OK);
        Pump();  // the first send is reported on the owner thread
        Advance(aAfterMs);
        m_backend.LastTransport()->InjectReceive(std::string("\x1f", 1));
    }
    std::vector<std::pair<uint32_t, int64_t>> Reports()
    {
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (const auto& c : m_manager.calls)
            if (c.op == "OnStatusChange") out.emplace_back(c.value, c.time.GetTotalInMsec());
        return out;
    }
    int64_t WallMs() { return CCmTimeValue::GetTimeOfDay().GetTotalInMsec(); }

    RecordingManager m_manager;
    CMmCommandTransport m_cmd{CCmConnectionManager::Instance(), &m_manager, 0};
};

// One run through 0 to 4 attempts, with the JSON text after each.
TEST_F(CommandTimeline, JsonAfterEachAttempt)
{
    EXPECT_EQ(m_cmd.GetConnTimeJson(), kNothing);

    // First connect: TLS fails after 100 ms (a retry), plain TCP starts at once and
    // connects 40 ms later.
    m_backend.ScriptConnect(0x8, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR, 100);
    m_backend.ScriptConnect(0x1, "", 0, CM_OK, 40);
    const int64_t t0 = WallMs();
    ASSERT_EQ(Connect(), CM_OK);
    EXPECT_EQ(m_cmd.GetConnInfo().index, 0);
    EXPECT_EQ(m_cmd.GetConnTimeJson(), kNothing) << "one attempt, nothing measured yet";
    Advance(100);
    EXPECT_EQ(m_cmd.GetConnInfo().index, 1);
    Advance(40);
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    SendAndAnswer(25);
    EXPECT_EQ(m_cmd.GetConnTimeJson(),
              "{\"connTime\":{\"0\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1},\"1\":{\"TCPConn\":40,"
              "\"TLSConn\":-1,\"Response\":25},\"2\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1}},"
              "\"reconnect\":1}");
    // The manager hears the retry (with a zero time), the TCP connection and the answer.
    EXPECT_EQ(Reports(), (std::vector<std::pair<uint32_t, int64_t>>{{5, 0}, {6, t0 + 140}, {10, t0 + 165}}));

    // Second connect (the third attempt): TLS connects after 70 ms.
    m_cmd.Disconnect(0);
    m_manager.calls.clear();
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 70);
    ASSERT_EQ(Connect(), CM_OK);
    Advance(70);
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    SendAndAnswer(12);
    const std::string three =
        "{\"connTime\":{\"0\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1},\"1\":{\"TCPConn\":40,"
        "\"TLSConn\":-1,\"Response\":25},\"2\":{\"TCPConn\":70,\"TLSConn\":0,\"Response\":12}},\"reconnect\":"
        "1}";
    EXPECT_EQ(m_cmd.GetConnTimeJson(), three);
    EXPECT_EQ(m_manager.Ops(),
              (std::vector<std::string>{"OnStatusChange", "OnStatusChange", "OnConnect", "OnStatusChange"}));
    EXPECT_EQ(m_cmd.GetConnInfo().index, 2);

    // Third connect: the fourth attempt is beyond the timeline. Its failure still counts
    // as a retry and is reported, before the line that says so.
    m_cmd.Disconnect(0);
    m_manager.calls.clear();
    m_log.Clear();
    m_backend.ScriptConnect(0x8, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR, 10);
    ASSERT_EQ(Connect(), CM_OK);
    EXPECT_EQ(m_log.Count(" Failed: m_connInfo.index >= 0 && m_connInfo.index < CONN_STATUS_SIZE", 3), 1u);
    EXPECT_EQ(m_cmd.GetConnTimeJson(), three);
    Advance(10);
    EXPECT_EQ(Reports(), (std::vector<std::pair<uint32_t, int64_t>>{{5, 0}}));
    EXPECT_EQ(m_cmd.GetConnInfo().reconnect, 2u);
    EXPECT_EQ(
        m_log.Count("CMmCommandTransport::OnStatusChange , direct return due to beyond max connect count", 1),
        2u)
        << "the retry and the plain TCP attempt after it";
    EXPECT_EQ(m_cmd.GetConnTimeJson(),
              "{\"connTime\":{\"0\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1},\"1\":{\"TCPConn\":40,"
              "\"TLSConn\":-1,\"Response\":25},\"2\":{\"TCPConn\":70,\"TLSConn\":0,\"Response\":12}},"
              "\"reconnect\":2}");
    EXPECT_EQ(m_cmd.GetConnInfo().index, 3);
}

// An answer stamped before its request (the wall clock went back) measures nothing and
// is not reported.
TEST_F(CommandTimeline, TimeGoingBackwards)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 30);
    ASSERT_EQ(Connect(), CM_OK);
    Advance(30);
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    CCmMessageBlock pdu(1, "\x0d", CCmMessageBlock::DONT_DELETE, 1);
    ASSERT_EQ(m_cmd.Send(pdu), CM_OK);
    Pump();
    m_clock->AdvanceMicros(-5000);
    m_manager.calls.clear();
    m_backend.LastTransport()->InjectReceive(std::string("\x1f", 1));
    EXPECT_TRUE(m_manager.calls.empty());
    EXPECT_EQ(m_log.Count(" Failed: tv >= status.tmSentConnReq", 3), 1u);
    EXPECT_EQ(m_cmd.GetConnTimeJson(),
              "{\"connTime\":{\"0\":{\"TCPConn\":30,\"TLSConn\":0,\"Response\":-1},\"1\":{\"TCPConn\":-1,"
              "\"TLSConn\":-1,\"Response\":-1},\"2\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1}},"
              "\"reconnect\":0}");
    EXPECT_EQ(m_log.Count(", eStatus = 10, tv.sec = 1700000000, tv.uSec = 25000", 1), 1u);
}

// Through a gateway nothing is recorded: no status sink is registered.
TEST_F(CommandTimeline, GatewayRecordsNothing)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 30);
    ASSERT_EQ(Connect(1), CM_OK);
    Advance(30);
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    SendAndAnswer(10);
    EXPECT_EQ(m_cmd.GetConnTimeJson(), kNothing);
    EXPECT_EQ(m_manager.Ops(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnStatusChange"), 0u);
}

// A candidate through the proxy (status 1) ends the direct attempt: its steps are not
// recorded, and a retry after it is not counted.
TEST_F(CommandTimeline, ProxyAttemptsAreNotDirect)
{
    vq::SetConnectProxy("10.9.9.9", 3128);
    m_backend.ScriptConnect(0x8, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR,
                            20);  // TLS fails: its proxy fallback starts
    m_backend.ScriptConnect(0x4, "", 0, CM_OK, 20);
    ASSERT_EQ(m_cmd.m_pConnector, nullptr);
    ASSERT_EQ(Connect(), CM_OK);
    Advance(20);
    EXPECT_EQ(m_cmd.directConnect, 0);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnStatusChange directConnect = 0", 1), 1u);
    Advance(20);
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    EXPECT_EQ(m_cmd.GetConnInfo().reconnect, 1u) << "the TLS failure was a direct retry";
    EXPECT_EQ(m_cmd.GetConnTimeJson(),
              "{\"connTime\":{\"0\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1},\"1\":{\"TCPConn\":-1,"
              "\"TLSConn\":-1,\"Response\":-1},\"2\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1}},"
              "\"reconnect\":1}");
    vq::SetConnectProxy("", 0);
}

}  // namespace
