// The data-transport proxy against the simulated MCS data side on loopback sockets, on
// the usual road of a VoIP session (session type 8, app type 2) whose server allows
// several stream connections: the main transport connects and binds through the
// session, three extras follow with the forced type of the main one and are bound by
// the proxy itself, media spreads round-robin over the four connections, and only the
// loss of the last one reaches the session. What the server saw is read from its record.
// Timers run on the manual clock; socket events are waited for under a watchdog.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "sim/data_support.h"
#include "sim/engine.h"
#include "sim/socket_host.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "transport/proxy_support.h"
#include "vq/connection_manager.h"
#include "vq/port_map.h"
#include "vq/tls_verify.h"

namespace {

using transporttest::CMmDataTransport;
using transporttest::CMmDataTransportProxy;
using transporttest::ProxyManager;
using transporttest::UpCall;
using transporttest::CMmSessionTransport;

constexpr const char* kMcs = "127.0.0.4";
constexpr uint32_t kServerVersionMultiTcp = 0x3080200;

class ProxySim : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::McsSettings mcs = m_conference.script.Mcs();
        mcs.serverVersion = kServerVersionMultiTcp;
        m_conference.script.SetMcs(mcs);
        ASSERT_EQ(m_host.Start(), CM_OK);
        m_command = m_conference.NewMcsEngine(m_conference.NewConnection());
        m_command->OnPdu(simtest::OfferPdu(8), 0);
        m_command->OnPdu(simtest::CrcPdu(8), 0);
        m_mcs = m_conference.script.Mcs();
        // The session: its bind from inside the connect report, its confirmation of the
        // main transport's bind.
        m_manager.onUp = [this](const UpCall& c) {
            if (c.op == "OnConnect" && c.value == CM_OK) {
                CCmMessageBlock bind(1, "\x10", 0, 1);
                m_proxy->SendBindRequest(bind);
            }
            if (c.op == "OnMcsStunBindRespNew" && c.value == CM_OK)
                m_proxy->OnDataTptBindSucceed(7, m_mcs.conference, const_cast<CMmDataTransport*>(c.dataTp));
        };
    }
    void TearDown() override
    {
        m_proxy.reset();
        m_thread->HeartBeat();
        m_thread->HeartBeat();
        EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 0u);
        m_host.Stop();
        if (!m_dir.empty()) {
            vq::CCmPortMap::Instance().Remove(443);
            vq::SetTlsCaFile("");
            std::system(("rm -rf " + m_dir).c_str());
        }
    }
    void UseTls()
    {
        m_dir = testsupport::MakeTempDir("proxysim");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(m_host.WriteCaFile(m_dir + "/ca.pem"));
        ASSERT_EQ(vq::SetTlsCaFile(m_dir + "/ca.pem"), CM_OK);
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    bool Wait(const std::function<bool()>& aDone, int aMillis)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
        while (!aDone()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_thread->HeartBeat();
            std::this_thread::yield();
        }
        return true;
    }
    // Waits under a watchdog, moving the manual clock on for the connectors' timers.
    bool WaitTicking(const std::function<bool()>& aDone, int aSteps = 600, int64_t aStepMs = 50)
    {
        for (int i = 0; i < aSteps; ++i) {
            if (Wait(aDone, 20)) return true;
            m_clock->AdvanceMillis(aStepMs);
        }
        return aDone();
    }
    void Make(uint32_t aForce)
    {
        m_proxy = std::make_unique<CMmDataTransportProxy>(CCmConnectionManager::Instance(), &m_manager, 8, 2, 1);
        m_proxy->InitPeerIceInfo(simtest::kClientPwd, simtest::kClientUfrag, m_mcs.icePwd, m_mcs.iceUfrag);
        // A server of this version lets the session allow several connections.
        m_proxy->SetInfo(0, m_mcs.conference, 1, m_mcs.user);
        m_proxy->SetDataCRCInfo(simtest::kClientKey, simtest::kClientIv, m_mcs.crcKey, m_mcs.crcIv);
        m_proxy->SetConnMode(CMmDataTransport::CONN_MODE_AUTO);
        const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
        const CCmInetAddr tcp(kMcs, m_host.Port());
        const CCmInetAddr ssl(kMcs, 443);
        ASSERT_EQ(m_proxy->Connect(udp, ssl, tcp, 0, aForce, 0, "", 0, nullptr), CM_OK);
    }
    // The server's connections that carried an answered STUN bind, in the record.
    std::set<uint32_t> BoundConnections()
    {
        std::set<uint32_t> out;
        for (const sim::Event& e : m_conference.record.Events())
            if (e.kind == "stun" && e.what == "answered") out.insert(e.connection);
        return out;
    }
    // The server connection whose trailer check saw each media unit, in the order of
    // their lengths (the sends have increasing lengths).
    std::vector<uint32_t> TrailerConnections(std::vector<std::string>& aVerdicts)
    {
        std::map<size_t, uint32_t> byLength;
        for (const sim::Event& e : m_conference.record.Events()) {
            if (e.kind != "trailer") continue;
            aVerdicts.push_back(e.what);
            for (const auto& [k, v] : e.fields)
                if (k == "length") byLength[std::stoul(v)] = e.connection;
        }
        std::vector<uint32_t> out;
        for (const auto& [length, connection] : byLength) out.push_back(connection);
        return out;
    }
    void RunUsualRoad(uint32_t aMainType, uint32_t aForced)
    {
        ASSERT_TRUE(WaitTicking([&] { return m_proxy->BoundSet().size() == 4; }))
            << "bound: " << m_proxy->BoundSet().size();
        ASSERT_NE(m_proxy->MainDataTp(), nullptr);
        EXPECT_EQ(m_proxy->MainDataTp()->GetConnType(), aMainType);
        EXPECT_TRUE(m_proxy->IsMultiSend());
        EXPECT_EQ(m_proxy->ForceConnType(), aForced);
        for (uint32_t i = 0; i < CMmDataTransportProxy::MAX_DATA_TP_NUM; ++i) {
            ASSERT_NE(m_proxy->ExtendDataTp(i), nullptr);
            EXPECT_NE(m_proxy->ExtendDataTp(i)->GetConnType(), uint32_t(CMmDataTransport::CONN_TYPE_UDP));
            EXPECT_TRUE(m_proxy->ExtendDataTp(i)->HasBinded());
        }
        // Only the main transport's connect and bind went up; the extras' were finished here.
        EXPECT_EQ(m_manager.UpOps(), (std::vector<std::string>{"OnConnect", "OnMcsStunBindRespNew"}));
        EXPECT_EQ(m_manager.up[1].dataTp, m_proxy->MainDataTp());
        EXPECT_TRUE(m_proxy->IsRebuildTimerOn());

        // Eight packets of distinct lengths: the server sees them on the four bound
        // connections in turn, twice.
        for (size_t n = 0; n < 8; ++n) {
            const std::string p = transporttest::MediaPacket(100 + n, 'm');
            CCmMessageBlock b(uint32_t(p.size()), p.data(), CCmMessageBlock::DONT_DELETE, uint32_t(p.size()));
            ASSERT_EQ(m_proxy->SendMultiMediaData(&b, 0), CM_OK) << n;
        }
        std::vector<std::string> verdicts;
        ASSERT_TRUE(WaitTicking([&] {
            verdicts.clear();
            return TrailerConnections(verdicts).size() == 8;
        }));
        EXPECT_EQ(verdicts, std::vector<std::string>(8, "good"));
        const std::vector<uint32_t> on = TrailerConnections(verdicts);
        ASSERT_EQ(on.size(), 8u);
        std::set<uint32_t> firstRound;
        for (size_t n = 0; n < 4; ++n) {
            firstRound.insert(on[n]);
            EXPECT_EQ(on[n], on[n + 4]) << n;
        }
        EXPECT_EQ(firstRound.size(), 4u);
        for (uint32_t c : firstRound) EXPECT_EQ(BoundConnections().count(c), 1u) << c;

        // The server goes away: each transport's STUN half gives up after its silence, the
        // proxy hides the losses until the last bound one goes.
        m_host.SetListening(sim::Role::kMcs, false);
        m_host.DropDataConnections();
        ASSERT_TRUE(WaitTicking([&] { return m_manager.CountUp("OnDisconnect") > 0; }, 600, 500));
        WaitTicking([] { return false; }, 20, 500);  // whatever follows stays quiet
        EXPECT_GE(m_log.Count("notify up, emtpy=0"), 1u);
        EXPECT_EQ(m_manager.CountUp("OnDisconnect"), 1u);
        EXPECT_EQ(m_manager.up.back().op, "OnDisconnect");
        EXPECT_EQ(m_proxy->MainDataTp(), nullptr);
        EXPECT_FALSE(m_proxy->IsRebuildTimerOn());
    }

    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("proxysim_test", 9531)};
    testsupport::FreshLogCapture m_log;
    sim::Conference m_conference;
    sim::SocketHost m_host{m_conference};
    std::unique_ptr<sim::McsCommandEngine> m_command;
    sim::McsSettings m_mcs;
    ProxyManager m_manager;
    std::unique_ptr<CMmDataTransportProxy> m_proxy;
    std::string m_dir;
};

TEST_F(ProxySim, UsualRoadOverTcp)
{
    Make(CMmSessionTransport::FORCE_CONNTYPE_TCP);
    RunUsualRoad(CMmDataTransport::CONN_TYPE_TCP, CMmSessionTransport::FORCE_CONNTYPE_TCP);
}

TEST_F(ProxySim, UsualRoadOverTlsGivesTheExtrasTls)
{
    UseTls();
    Make(CMmSessionTransport::FORCE_CONNTYPE_SSL);
    RunUsualRoad(CMmDataTransport::CONN_TYPE_OTHER4, CMmSessionTransport::FORCE_CONNTYPE_SSL);
    size_t tls = 0;
    for (const sim::Event& e : m_conference.record.Events())
        if (e.kind == "connect")
            for (const auto& [k, v] : e.fields) tls += k == "tls" && v == "1";
    EXPECT_GE(tls, 4u);
}

}  // namespace
