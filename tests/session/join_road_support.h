/*
 * The fixture plays both ends of a session: a test starts a join and then calls the session's
 * callbacks itself through the helpers, in the order Join, MccConnected, Answer, CmdConnected,
 * JoinAnswer. Reports land in m_sink, command requests in m_road.command and MCC requests in
 * m_backend's count. FakeRoad lends its one command transport to the sessions that ask, so two
 * sessions of a test share it. Make enters a session in two lists, an owning one in the fixture
 * and a raw one in the road, so a test that clears the first must clear the second too.
 */
#pragma once

// What the join-road tests stand on: a session on the manual clock whose MCC transport
// opens scripted channels, a command transport that records what it is asked, and a
// manager's side (transport sharing, other sessions) that the test sets.

#include <gtest/gtest.h>
#include <torvel/session_codes.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "completed_session.h"
#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "foundation/redirect_mcc.h"
#include "foundation/session_random.h"
#include "recording_sink.h"
#include "session/session_road.h"
#include "support/hex.h"
#include "support/pump.h"
#include "transport/command_transport.h"
#include "transport/gateway_param.h"
#include "transport/mcc_test_support.h"
#include "transport/mcc_transport.h"
#include "vq/inet_addr.h"
#include "vq/net_backend.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"

namespace roadtest {

using _NEWCS_::CMmClientSession;
using _NEWCS_::CMmCommandTransport;
using _NEWCS_::CMmSessionTransport;

// A command transport that connects and sends nothing: it records its Connect arguments
// and the bytes of each block, and answers as the test says.
class FakeCommandTransport final : public CMmCommandTransport {
public:
    FakeCommandTransport() : CMmCommandTransport(nullptr, nullptr, 0) {}

    struct ConnectCall {
        std::string host;
        uint16_t port = 0;
        uint8_t encryptType = 0;
        uint32_t connType = 0;
        uint32_t dmz = 0;
        std::string dmzAddr;
        uint8_t gatewayMode = 0;
        std::string gatewayAddr;
        std::string locationId;
        uint16_t option = 0;
    };

    // CM_OK here only means that the attempt began: no callback follows and connected keeps its
    // value, so the test reports the outcome itself.
    CmResult Connect(const CCmInetAddr& aAddr, uint8_t cEncryptType, uint32_t dwConnType, uint32_t dwDmz,
                     const CCmString& strEncAddr, uint8_t cGatewayMode, const GatewayParam* pParam) override
    {
        ConnectCall call;
        // An address without a host name is recorded by its display form.
        call.host = aAddr.GetHostName().empty() ? aAddr.GetIpDisplayName() : aAddr.GetHostName();
        call.port = aAddr.GetPort();
        call.encryptType = cEncryptType;
        call.connType = dwConnType;
        call.dmz = dwDmz;
        call.dmzAddr = strEncAddr;
        call.gatewayMode = cGatewayMode;
        // Without parameters the gateway fields keep their empty defaults, which tells a direct
        // connect from one through a gateway.
        if (pParam) {
            call.gatewayAddr = pParam->strGatewayAddr;
            call.locationId = pParam->strLocationId;
            call.option = pParam->wOption;
        }
        connects.push_back(call);
        return connectResult;
    }
    CmResult Send(CCmMessageBlock& aData) override
    {
        // The chain is joined so that one Send gives one hex string. A request refused through
        // sendResult is recorded all the same.
        std::string bytes = aData.FlattenChained();
        sent.push_back(testsupport::ToHex(bytes.data(), bytes.size()));
        return sendResult;
    }
    uint32_t IsConnected() override { return connected; }

    // The PDU types sent, in order.
    std::vector<int> SentTypes() const
    {
        std::vector<int> types;
        // The first two hex digits are the type byte, so ce gives 206. An empty block would make
        // std::stoi throw.
        for (const std::string& hex : sent) types.push_back(std::stoi(hex.substr(0, 2), nullptr, 16));
        return types;
    }

    CmResult connectResult = CM_OK;
    CmResult sendResult = CM_OK;
    uint32_t connected = 0;
    std::vector<ConnectCall> connects;
    std::vector<std::string> sent;
};

// The manager's side: one command transport shared by the sessions the test registers.
class FakeRoad final : public _NEWCS_::IMmSessionRoad {
public:
    // With otherMcs empty, *address is left untouched. Otherwise the caller receives its own char
    // array, terminator included, to free with delete[].
    bool HasOtherSessionMcsAddr(CMmClientSession*, char** address) override
    {
        if (otherMcs.empty()) return false;
        *address = new char[otherMcs.size() + 1];
        std::memcpy(*address, otherMcs.c_str(), otherMcs.size() + 1);
        return true;
    }
    // The request is recorded before a refusal is decided, and a refusal leaves created unset. A
    // value of 1 marks the transport as new to the session, 0 as one already in use.
    CMmCommandTransport* GetCmdTpt(uint8_t, const CCmString& mcsAddr, uint16_t mcsPort, uint32_t& created,
                                   int32_t) override
    {
        askedMcs.push_back(std::string(mcsAddr) + ":" + std::to_string(mcsPort));
        if (refuseCommand) return nullptr;
        created = shared ? 0 : 1;
        return &command;
    }
    // The command transport is a member of this object, so a release is counted and nothing is
    // freed.
    void ReleaseTptPair(uint8_t, CMmCommandTransport* cmd, std::list<_NEWCS_::CMmDataTransportProxy*>&) override
    {
        if (cmd) ++releases;
    }
    void OnUdpStunTimout(uint8_t, uint32_t, CMmCommandTransport*) override { ++stunTimeouts; }
    void OnDisconnect(CmResult reason, uint32_t, CMmCommandTransport* cmd, uint32_t detail) override
    {
        // Every session on the transport, as the manager does (a snapshot first).
        std::vector<CMmClientSession*> on;
        for (CMmClientSession* s : sessions)
            if (cmd && s->m_pCmdTransport == cmd) on.push_back(s);
        // The list is complete before the first session is told, because a session drops its
        // m_pCmdTransport on a loss. The cast picks the overload for session transports.
        for (CMmClientSession* s : on) s->OnDisconnect(reason, static_cast<CMmSessionTransport*>(cmd), detail);
    }
    uint32_t ManagerDataConnType() override { return dataConnType; }

    FakeCommandTransport command;
    std::vector<CMmClientSession*> sessions;
    std::string otherMcs;
    bool refuseCommand = false;
    bool shared = false;
    uint32_t dataConnType = 0;
    int releases = 0;
    int stunTimeouts = 0;
    std::vector<std::string> askedMcs;
};

// Fixed draws for the reconnect schedule.
inline uint32_t ZeroDraw()
{
    return 0;
}
// 19 mod 20, 34 mod 35 and 9 mod 10 at once: every draw is the largest.
inline uint32_t MaxDraw()
{
    return 1399;  // 20 * 35 * 2 - 1
}

// Its parts return in the expectations: mcs.example and 8443 in the command connect, 77 as
// m_wSequence and as 004d in the join request.
inline const char* kAnswer = "http://mcs.example:8443/x?sequenceid=77";

class RoadTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The redirect address and the random source outlive a single test, so both are set to a
        // known state here and put back in TearDown.
        torvel::RedirectMccAddress::Clear();
        m_previousDraw = torvel::SetSessionRandomSource(&ZeroDraw);
    }
    void TearDown() override
    {
        // Sessions go first, while the road, sink and thread they use still exist. The pump then
        // runs whatever they left queued.
        m_sessions.clear();
        testsupport::PumpUntilSettled(*m_thread);
        torvel::SetSessionRandomSource(m_previousDraw);
        torvel::RedirectMccAddress::Clear();
        vq::ResetProxySupport();
    }

    // The manager sequence 5 returns as 00000005 in the expected join requests. The reference
    // survives further calls, since the vector holds pointers, but not a clearing of m_sessions.
    sessiontest::CompletedSession& Make(uint8_t type = 8, sessiontest::RecordingSink* sink = nullptr)
    {
        auto s = std::make_unique<sessiontest::CompletedSession>(type, sink ? sink : &m_sink, nullptr);
        s->m_pRoad = &m_road;
        s->m_dwMgrSequence = 5;
        m_road.sessions.push_back(s.get());
        m_sessions.push_back(std::move(s));
        return *m_sessions.back();
    }
    sessiontest::CompletedSession& S() { return *m_sessions.front(); }

    int Join(sessiontest::CompletedSession& s, const std::string& ticket = "TICKET", uint8_t encrypt = 0)
    {
        std::string address = "mcc.example";
        std::string t = ticket;
        return s.JoinSession(address.data(), 443, encrypt, reinterpret_cast<uint8_t*>(t.data()),
                             static_cast<uint32_t>(t.size()), nullptr, 0, nullptr, 0, 0, 0, 1234567);
    }
    void MccConnected(CMmClientSession& s) { s.OnConnect(0, s.m_pMccTransport, 0); }
    // The body goes straight to the session and not through the scripted channel, so no pumping is
    // needed before the result can be checked.
    void Answer(CMmClientSession& s, uint32_t status, const std::string& body = kAnswer)
    {
        CCmMessageBlock block(static_cast<uint32_t>(body.size()), body.data(), 0,
                              static_cast<uint32_t>(body.size()));
        s.OnReceiveMCCResponse(block, status);
    }
    void CmdConnected(CMmClientSession& s)
    {
        s.OnConnect(0, static_cast<CMmSessionTransport*>(&m_road.command), 0);
    }
    void CmdLost(CMmClientSession& s, uint32_t reason)
    {
        s.OnDisconnect(reason, static_cast<CMmSessionTransport*>(&m_road.command), 0);
    }
    // The ids are filled in even for a rejection, which lets a test see that a rejected join still
    // reports both as 0.
    void JoinAnswer(CMmClientSession& s, uint32_t result, uint32_t sessionId = 0x10000009, uint32_t userId = 0x20000003)
    {
        CMmSessionJoinPDUResponse rsp;
        rsp.m_dwResult = result;
        rsp.m_SessionId = CMmSID(sessionId);
        rsp.m_UserId = CMmSID(userId);
        rsp.m_wUdpPort = 9000;
        rsp.m_dwServerVersion = 0x3080200;
        s.OnMCSSessionJoin(&rsp);
    }
    void ServerLeave(CMmClientSession& s, uint32_t code, uint32_t reason = 0)
    {
        CMmSessionLeavePDUResponse rsp;
        rsp.m_dwResult = code;
        // The id is read from the session at the time of the call, so the leave names the session
        // as it is now.
        rsp.m_SessionId = CMmSID(s.m_dwSessionId);
        rsp.m_dwReason = reason;
        s.OnMCSSessionLeave(&rsp);
    }
    // Joined: MCC answered, command transport connected, join answered.
    void Joined(sessiontest::CompletedSession& s)
    {
        // A failing result would keep the join request from being built, so this is set before the
        // command transport connects.
        m_sink.userInfoResult = 0;
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        CmdConnected(s);
        JoinAnswer(s, 0);
    }
    // Moves the clock one second at a time, pumping the timers.
    void Seconds(int n)
    {
        for (int i = 0; i < n; ++i) {
            // Small steps let each timer fire in its own second, which the tests that record the
            // second of an attempt depend on.
            m_clock->AdvanceMillis(1000);
            m_thread->HeartBeat();
            ++m_now;
        }
    }
    // The sink's calls since the last look.
    std::vector<std::string> Calls(sessiontest::RecordingSink& sink)
    {
        // Reading empties the record, so a bare Calls() drops the setup's reports before the step
        // under test.
        std::vector<std::string> calls = sink.m_calls;
        sink.m_calls.clear();
        return calls;
    }
    std::vector<std::string> Calls() { return Calls(m_sink); }
    // The MCC requests made so far (one scripted channel each).
    int MccRequests() const { return m_backend.creations; }

    // Members are destroyed in reverse order, so the sessions go before the road, sink, thread and
    // backend they use. m_backend is built on m_scripted and m_scope on m_backend, so these three
    // must keep their order.
    dorn::ScopedManualClock m_clock;
    vq::CCmScriptedBackend m_scripted;
    mcctest::ChannelBackend m_backend{m_scripted};
    vq::ScopedNetBackend m_scope{m_backend};
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("road_test", 9411)};
    sessiontest::RecordingSink m_sink;
    FakeRoad m_road;
    std::vector<std::unique_ptr<sessiontest::CompletedSession>> m_sessions;
    torvel::SessionRandomSource m_previousDraw = nullptr;
    int m_now = 0;
};

}  // namespace roadtest
