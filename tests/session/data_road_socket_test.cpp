// A media session's data road over real loopback sockets to the simulated conference:
// UDP, TCP with the answer's TCP port, and TLS to the mapped 443. The command side is a
// recording stand-in whose sends go to the simulated command engine. Socket events are
// waited for under a watchdog; the STUN timers run on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "completed_session.h"
#include "data_road_support.h"
#include "sim/socket_host.h"
#include "support/peers.h"
#include "vq/port_map.h"
#include "vq/tls_verify.h"

namespace {

using _NEWCS_::CMmClientSession;
using _NEWCS_::CMmDataTransportProxy;

// One way to carry media: what the manager and the feature bits are set to, and which connection
// kind the host must be told about.
struct SocketCase {
    const char* name;
    uint32_t forced;  // the manager's forced connection type: 0 none, 2 TCP, 3 SSL
    uint32_t toggles;
    bool tls;
    uint8_t kind;  // what the host hears
};

// Runs one session per parameter over real sockets. Two clocks are involved: sockets need real
// time, while the session's timers move only when WaitTicking advances the manual clock.
class DataRoadSockets : public ::testing::TestWithParam<SocketCase> {
protected:
    void SetUp() override
    {
        // The host has to be listening first, because its port numbers are copied into the
        // conference's settings below and from there reach the client in the answer.
        ASSERT_EQ(m_host.Start(), CM_OK);
        sim::McsSettings mcs = m_conference.script.Mcs();
        mcs.mediaUdpPort = m_host.MediaUdpPort();
        mcs.mediaTcpPort = m_host.Port();
        m_conference.script.SetMcs(mcs);
        m_mgr->m_TptManager.SetFactory(&m_factory);
        m_mgr->SetSessionFactory([](uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* mgr) {
            return new sessiontest::CompletedSession(type, sink, mgr);
        });
    }
    void TearDown() override
    {
        // The session gives up its transports while the manager still exists. Heartbeats after the
        // removal and again after the manager's end let queued work run before the host's sockets
        // stop.
        if (m_session) {
            m_session->LeaveTransports();
            CMmClientSession* s = m_session;
            m_mgr->RemoveSession(&s);
        }
        m_thread->HeartBeat();
        m_mgr.reset();
        m_thread->HeartBeat();
        m_host.Stop();
        // The directory is made only for the TLS case, so its name also tells whether the port
        // mapping and CA file were set. Both are process-wide and would otherwise affect later
        // tests.
        if (!m_dir.empty()) {
            vq::CCmPortMap::Instance().Remove(443);
            vq::SetTlsCaFile("");
            std::system(("rm -rf " + m_dir).c_str());
        }
    }
    // Spends up to 20 real milliseconds per round pumping events, then moves the manual clock by
    // 50. At most 400 rounds make about 8 seconds of real waiting and 20 seconds of timer time,
    // after which a stuck connection ends as a failed expectation instead of a hang.
    bool WaitTicking(const std::function<bool()>& aDone)
    {
        for (int i = 0; i < 400; ++i) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < until) {
                if (aDone()) return true;
                m_thread->HeartBeat();
                std::this_thread::yield();
            }
            m_clock->AdvanceMillis(50);
        }
        return aDone();
    }

    // Declared first, so the manual clock is in place before the thread and the manager are
    // created and goes away after them.
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("data_road_sock", 9612)};
    testsupport::FreshLogCapture m_log;
    sim::Conference m_conference;
    sim::SocketHost m_host{m_conference};
    sessiontest::CmdOnlyFakeFactory m_factory;
    std::unique_ptr<_NEWCS_::CMmClientSessionManager> m_mgr = std::make_unique<_NEWCS_::CMmClientSessionManager>();
    sessiontest::RecordingSink m_sink;
    CMmClientSession* m_session = nullptr;
    std::string m_dir;
};

TEST_P(DataRoadSockets, OneSessionToBound)
{
    const SocketCase& c = GetParam();
    if (c.tls) {
        m_dir = testsupport::MakeTempDir("dataroad");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(m_host.WriteCaFile(m_dir + "/ca.pem"));
        ASSERT_EQ(vq::SetTlsCaFile(m_dir + "/ca.pem"), CM_OK);
        // The session keeps asking for 443, and the map leads it to the port the host really
        // listens on.
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    m_mgr->AddSession(8, &m_sink, &m_session);
    const sim::McsSettings mcs = m_conference.script.Mcs();
    auto& s = *m_session;
    // Nine characters and the terminating zero.
    s.m_pszMCSAddr = new char[10];
    std::strcpy(s.m_pszMCSAddr, "127.0.0.4");
    s.m_wMCSPort = 443;
    s.m_wUdpPort = m_host.MediaUdpPort();
    s.m_UserID = mcs.user;
    s.m_dwSessionId = mcs.session;
    s.m_llSessConfId = mcs.conference;
    s.m_dwFeatureToggle = c.toggles;
    // A new proxy has no transport for option 5 to reach yet; the forced type steers it.
    m_mgr->m_dwForceDataConnType = c.forced;
    s.m_dwSessionStatus = 4;
    uint32_t created = 0;
    s.m_pCmdTransport = m_mgr->m_TptManager.GetCmdTpt(8, "127.0.0.4", 443, m_mgr.get(), &created, 0);
    ASSERT_EQ(s.SendSDPOffer("v=0\r\n"), 0);
    auto command = m_conference.NewMcsEngine(m_conference.NewConnection());
    for (const std::string& hex : m_factory.m_last->m_sent) {
        const auto bytes = testsupport::Hex(hex);
        for (const sim::Output& out : command->OnPdu(std::string(bytes.begin(), bytes.end()), 0)) {
            // The first byte of an answer is its type, and the manager's handlers expect the block
            // to begin after it, hence one byte less and a start one byte further on.
            CCmMessageBlock block(uint32_t(out.bytes.size() - 1), out.bytes.data() + 1, 0,
                                  uint32_t(out.bytes.size() - 1));
            if (uint8_t(out.bytes[0]) == 221) m_mgr->OnMCSDataCRCAnswer(&block, m_factory.m_last);
            if (uint8_t(out.bytes[0]) == 253) m_mgr->OnMCSMediaSDPAnswer(&block, m_factory.m_last);
        }
    }
    // The transport already exists here, without any waiting: the answers handed over above are
    // enough to build it. Connecting and binding take the wait that follows.
    ASSERT_EQ(s.m_lstDataTpt.size(), 1u);
    ASSERT_TRUE(WaitTicking([&] { return s.m_dwSessionStatus == 7; }));
    std::vector<std::string> calls = m_sink.m_calls;
    // These notices may come at any point, even after the bound report, so they are dropped before
    // the last call is looked at.
    std::erase_if(calls, [](const std::string& x) { return x.rfind("OnNotifyDataTransptConnected", 0) == 0; });
    EXPECT_EQ(calls.back(), "OnSessionStatus(542113799, 55005)");
    const std::string kind = "OnNotifyDataTransptType(" + std::to_string(c.kind);
    bool heard = false;
    // Compared by prefix, since only the kind matters here and the remaining arguments are free to
    // differ.
    for (const std::string& call : m_sink.m_calls) heard = heard || call.rfind(kind, 0) == 0;
    EXPECT_TRUE(heard);
}

// The TCP case sets bit 29 because without it the session clears the TCP port from the answer and
// would not reach this host's port.
INSTANTIATE_TEST_SUITE_P(Kinds, DataRoadSockets,
                         ::testing::Values(SocketCase{"udp", 0, 0, false, 0},
                                           SocketCase{"tcp", 2, 1u << 29, false, 1},
                                           SocketCase{"tls", 3, 0, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
