#pragma once

// A data transport against the simulated MCS data side on loopback sockets: the host,
// the client's offer and CRC keys as the command side learns them, a pumped thread on
// the manual clock, and waits under a watchdog.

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

namespace transporttest {

inline constexpr const char* kMcs = "127.0.0.4";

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

}  // namespace transporttest
