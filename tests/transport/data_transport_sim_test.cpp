// The data transport against the simulated MCS data side on loopback sockets: the
// connect and its options, the media STUN bind with integrity, trailers both ways and
// the echo; type 16 binds with its PDU and gets the answer. Timers run on the manual
// clock; socket events are waited for under a watchdog.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "sim/data_support.h"
#include "sim/engine.h"
#include "sim/socket_host.h"
#include "sim/wire.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "transport/data_transport_support.h"
#include "vq/connection_manager.h"
#include "vq/port_map.h"
#include "vq/tls_verify.h"

namespace {

using transporttest::CMmDataTransport;
using transporttest::DataManager;
using transporttest::DataOwner;

constexpr const char* kMcs = "127.0.0.4";

class DataSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_host.Start(), CM_OK);
        // The client's offer and CRC keys, as the command side learns them.
        m_command = m_conference.NewMcsEngine(m_conference.NewConnection());
        m_command->OnPdu(simtest::OfferPdu(8), 0);
        m_command->OnPdu(simtest::CrcPdu(8), 0);
        m_mcs = m_conference.script.Mcs();
    }
    void TearDown() override
    {
        if (m_dt) m_dt->Disconnect(0);
        m_dt.reset();
        m_thread->HeartBeat();
        m_host.Stop();
        if (!m_dir.empty()) {
            vq::CCmPortMap::Instance().Remove(443);
            vq::SetTlsCaFile("");
            std::system(("rm -rf " + m_dir).c_str());
        }
    }
    // TLS to port 443, which is mapped to the simulator's shared port.
    void UseTls()
    {
        m_dir = testsupport::MakeTempDir("datasim");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(m_host.WriteCaFile(m_dir + "/ca.pem"));
        ASSERT_EQ(vq::SetTlsCaFile(m_dir + "/ca.pem"), CM_OK);
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    bool Wait(const std::function<bool()>& aDone, int aMillis = 10000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
        while (!aDone()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_thread->HeartBeat();
            std::this_thread::yield();
        }
        return true;
    }
    // Waits, moving the manual clock on so that the STUN half's timers fire.
    bool WaitTicking(const std::function<bool()>& aDone, int aSteps = 400)
    {
        for (int i = 0; i < aSteps; ++i) {
            if (Wait(aDone, 20)) return true;
            m_clock->AdvanceMillis(50);
        }
        return aDone();
    }
    // The simulator's verdicts on the trailers it received.
    std::vector<std::string> Verdicts()
    {
        std::vector<std::string> out;
        for (const sim::Event& e : m_conference.record.Events())
            if (e.kind == "trailer") out.push_back(e.what);
        return out;
    }
    static size_t Count(const std::vector<std::string>& aOps, const std::string& aOp)
    {
        size_t n = 0;
        for (const auto& op : aOps) n += op == aOp;
        return n;
    }
    CMmDataTransport& MakeMedia()
    {
        m_dt = std::make_unique<CMmDataTransport>(CCmConnectionManager::Instance(), &m_manager, 8, 2, 1);
        m_dt->SetOwner(&m_owner, nullptr);
        m_dt->m_dwUserId = 0x40500002;
        m_dt->m_llConfId = 1234;
        m_dt->InitPeerIceInfo(simtest::kClientPwd, simtest::kClientUfrag, m_mcs.icePwd, m_mcs.iceUfrag);
        m_dt->SetDataCRCInfo(simtest::kClientKey, simtest::kClientIv, m_mcs.crcKey, m_mcs.crcIv);
        return *m_dt;
    }
    std::string Rtp(size_t n)
    {
        std::string p(n, 'r');
        p[0] = char(0x80);
        p[1] = char(0x60);
        return p;
    }

    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("datasim_test", 9521)};
    testsupport::FreshLogCapture m_log;
    sim::Conference m_conference;
    sim::SocketHost m_host{m_conference};
    std::unique_ptr<sim::McsCommandEngine> m_command;
    sim::McsSettings m_mcs;
    DataManager m_manager;
    DataOwner m_owner;
    std::unique_ptr<CMmDataTransport> m_dt;
    std::string m_dir;
};

TEST_F(DataSim, MediaOverUdpBindsAndEchoesWithTrailers)
{
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    EXPECT_EQ(m_dt->GetConnType(), 1u);
    ICmTransport* t = nullptr;
    ASSERT_EQ(m_dt->GetTransport(t), CM_OK);
    uint32_t tos = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_TOS, &tos), CM_OK);
    EXPECT_EQ(tos, 0xB8u);

    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    EXPECT_EQ(Count(m_owner.Ops(), "OnMcsStunBindRespNew"), 1u);

    const std::string packet = Rtp(200);
    CCmMessageBlock media(static_cast<uint32_t>(packet.size()), packet.data(), 0,
                          static_cast<uint32_t>(packet.size()));
    ASSERT_EQ(m_dt->Send(media), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") > 0; }));
    for (const auto& c : m_manager.data) {
        if (c.op == "RTP") {
            EXPECT_EQ(c.bytes.size(), packet.size());
        }
    }
    EXPECT_EQ(Verdicts(), std::vector<std::string>{"good"});
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
}

TEST_F(DataSim, BadTrailerOfTheServerDropsOnePacket)
{
    sim::DataSettings d;
    d.badTrailerOn = 2;
    m_conference.script.SetData(d);
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    for (size_t n : {size_t(40), size_t(41), size_t(42)}) {
        const std::string packet = Rtp(n);
        CCmMessageBlock media(static_cast<uint32_t>(n), packet.data(), 0, static_cast<uint32_t>(n));
        ASSERT_EQ(m_dt->Send(media), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Verdicts().size() >= n - 39 && m_log.Count("verify CRC") +
                                                                               Count(m_manager.Ops(), "RTP") >=
                                                                           n - 39; }));
    }
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!", 3), 1u);
    std::vector<size_t> delivered;
    for (const auto& c : m_manager.data)
        if (c.op == "RTP") delivered.push_back(c.bytes.size());
    EXPECT_EQ(delivered, (std::vector<size_t>{40, 42}));
}

TEST_F(DataSim, MediaOverTcpWithPrefixesBindsAndEchoes)
{
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_TCP);
    const CCmInetAddr tcp(kMcs, m_host.Port());
    ASSERT_EQ(m_dt->Connect(tcp, tcp, tcp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    EXPECT_NE(m_dt->GetConnType(), 1u);
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    for (size_t n : {size_t(60), size_t(1200)}) {
        const std::string packet = Rtp(n);
        CCmMessageBlock media(static_cast<uint32_t>(n), packet.data(), 0, static_cast<uint32_t>(n));
        ASSERT_EQ(m_dt->Send(media), CM_OK);
    }
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") >= 2; }));
    EXPECT_EQ(Verdicts(), (std::vector<std::string>{"good", "good"}));
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
}

TEST_F(DataSim, MediaOverTlsOnTheMapped443)
{
    UseTls();
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_SSL);
    const CCmInetAddr ssl(kMcs, 443);
    ASSERT_EQ(m_dt->Connect(ssl, ssl, ssl, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    EXPECT_EQ(m_dt->GetConnType(), 4u);
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    const std::string packet = Rtp(300);
    CCmMessageBlock media(300, packet.data(), 0, 300);
    ASSERT_EQ(m_dt->Send(media), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") > 0; }));
    EXPECT_EQ(Verdicts(), std::vector<std::string>{"good"});
}

TEST_F(DataSim, TypeSixteenBindsWithItsPdu)
{
    m_dt = std::make_unique<CMmDataTransport>(CCmConnectionManager::Instance(), &m_manager, 16, 1, 1);
    m_dt->SetOwner(&m_owner, nullptr);
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.UdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    const std::string pdu = sim::Writer().U8(21).U32(0x40500002).U32(0x20500007).U32(1234).Take();
    CCmMessageBlock bind(static_cast<uint32_t>(pdu.size()), pdu.data(), 0, static_cast<uint32_t>(pdu.size()));
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnMCSBindDataChannel") > 0; }));
    m_dt->OnDataTptBindSucceed(1234);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BOUND);
}

}  // namespace
