#pragma once

// A session with its manager against the simulated conference behind vq's scripted
// backend, on the manual clock: real data-transport proxies connect to the simulated MCS
// data side; the command transport is a recording stand-in whose sends the test hands to
// the simulated MCS command side, and whose answers the test hands to the manager.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "completed_session.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "manager_fakes.h"
#include "recording_sink.h"
#include "session/client_session.h"
#include "session/session_manager.h"
#include "session/transport_sharing.h"
#include "sim/engine.h"
#include "sim/memory_host.h"
#include "support/log_capture.h"
#include "transport/data_transport_proxy.h"
#include "vq/net_backend.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"

namespace sessiontest {

// Command transports are recording stand-ins; data-transport proxies are the real ones.
class CmdOnlyFakeFactory : public _NEWCS_::CseTptFactory {
public:
    _NEWCS_::CMmCommandTransport* CreateCmdTpt(CCmConnectionManager*, _NEWCS_::CMmClientSessionManager* pMgr,
                                               uint32_t) override
    {
        auto* cmd = new FakeCmdTpt(pMgr, nullptr, "cmd");
        m_last = cmd;
        return cmd;
    }
    void DisconnectCmdTpt(_NEWCS_::CMmCommandTransport* p) override { p->Disconnect(CM_OK); }
    void DeleteCmdTpt(_NEWCS_::CMmCommandTransport* p) override { delete p; }
    FakeCmdTpt* m_last = nullptr;
};

class DataRoadFixture : public ::testing::Test {
protected:
    DataRoadFixture()
        : m_thread(ACmThread::CreatePumpedThread("data_road_test", 9611)),
          m_install(m_backend),
          m_host(std::make_unique<sim::MemoryHost>(m_conference, m_backend, m_thread.get()))
    {
        vq::ResetProxySupport();
        m_mgr->m_TptManager.SetFactory(&m_factory);
        m_mgr->SetSessionFactory([](uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* mgr) {
            return new CompletedSession(type, sink, mgr);
        });
        m_mgr->SetDeliveryProbe([this](const char* op, _NEWCS_::CMmClientSession&) { m_delivered.push_back(op); });
    }
    ~DataRoadFixture() override
    {
        if (m_session) {
            m_session->LeaveTransports();
            CMmClientSessionRemove();
        }
        Pump();
        m_mgr.reset();
        Pump();
        m_host.reset();
        Pump();
    }
    void CMmClientSessionRemove()
    {
        _NEWCS_::CMmClientSession* s = m_session;
        m_mgr->RemoveSession(&s);
        m_session = nullptr;
    }
    void Pump()
    {
        for (int i = 0; i < 6; ++i) m_thread->HeartBeat();
    }
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        Pump();
    }
    // Moves the clock on in steps until aDone holds (the STUN and connect timers run).
    bool AdvanceUntil(const std::function<bool()>& aDone, int aSteps = 200)
    {
        for (int i = 0; i < aSteps && !aDone(); ++i) Advance(50);
        return aDone();
    }
    // A joined session in status 4 with the simulated conference's identity and its
    // command transport from the sharing.
    CompletedSession& Joined(uint8_t aType)
    {
        _NEWCS_::CMmClientSession* s = nullptr;
        m_mgr->AddSession(aType, &m_sink, &s);
        m_session = static_cast<CompletedSession*>(s);
        const sim::McsSettings mcs = m_conference.script.Mcs();
        const char* addr = "127.0.0.4";
        m_session->m_pszMCSAddr = new char[std::strlen(addr) + 1];
        std::strcpy(m_session->m_pszMCSAddr, addr);
        m_session->m_wMCSPort = 443;
        m_session->m_wUdpPort = aType == 16 ? mcs.udpPort : mcs.mediaUdpPort;
        m_session->m_UserID = mcs.user;
        m_session->m_dwSessionId = mcs.session;
        m_session->m_llSessConfId = mcs.conference;
        m_session->m_llConfId = 777;
        m_session->m_dwSessionStatus = _NEWCS_::CMmClientSession::STATUS_JOIN_SENT;
        uint32_t created = 0;
        m_session->m_pCmdTransport =
            m_mgr->m_TptManager.GetCmdTpt(aType, addr, 443, m_mgr.get(), &created, 0);
        m_cmd = m_factory.m_last;
        return *m_session;
    }
    // Hands what the session sent on its command transport to the simulated MCS command
    // side and its answers to the manager, as the command transport would.
    void ExchangeCommands()
    {
        if (!m_command) m_command = m_conference.NewMcsEngine(m_conference.NewConnection());
        std::vector<std::string> sent;
        sent.swap(m_cmdSent);
        for (const std::string& hex : m_cmd->m_sent) sent.push_back(hex);
        m_cmd->m_sent.clear();
        for (const std::string& hex : sent) {
            const auto bytes = testsupport::Hex(hex);
            const std::string pdu(bytes.begin(), bytes.end());
            m_pdusOut.push_back(pdu);
            for (const sim::Output& out : m_command->OnPdu(pdu, 0)) Answer(out.bytes);
        }
        Pump();
    }
    // One command-side PDU to the manager (the transport has taken the type byte).
    void Answer(const std::string& aPdu)
    {
        CCmMessageBlock block(static_cast<uint32_t>(aPdu.size() - 1), aPdu.data() + 1, 0,
                              static_cast<uint32_t>(aPdu.size() - 1));
        const uint8_t type = static_cast<uint8_t>(aPdu[0]);
        if (type == 221) m_mgr->OnMCSDataCRCAnswer(&block, m_cmd);
        if (type == 253) m_mgr->OnMCSMediaSDPAnswer(&block, m_cmd);
    }
    std::vector<std::string> Calls() const { return m_sink.m_calls; }

    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread;
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install;
    sim::Conference m_conference;
    std::unique_ptr<sim::MemoryHost> m_host;
    testsupport::FreshLogCapture m_log;
    CmdOnlyFakeFactory m_factory;
    std::unique_ptr<_NEWCS_::CMmClientSessionManager> m_mgr = std::make_unique<_NEWCS_::CMmClientSessionManager>();
    RecordingSink m_sink;
    CompletedSession* m_session = nullptr;
    FakeCmdTpt* m_cmd = nullptr;
    std::unique_ptr<sim::McsCommandEngine> m_command;
    std::vector<std::string> m_cmdSent;
    std::vector<std::string> m_pdusOut;  // every command PDU the session sent, in order
    std::vector<std::string> m_delivered;  // every session operation the manager called
};

}  // namespace sessiontest
