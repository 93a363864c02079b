#include <gtest/gtest.h>
#include <torvel/session_codes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "completed_session.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "foundation/redirect_mcc.h"
#include "foundation/session_random.h"
#include "recording_sink.h"
#include "sim/engine.h"
#include "sim/memory_host.h"
#include "sim/pdus.h"
#include "sim/script.h"
#include "session/session_manager.h"
#include "sim/socket_host.h"
#include "transport/mcc_transport.h"
#include "support/peers.h"
#include "vq/cert_store.h"
#include "vq/net_backend.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"
#include "vq/tls_verify.h"

namespace {

using Strings = std::vector<std::string>;
using Manager = _NEWCS_::CMmClientSessionManager;

// Sessions of the test class, made by the manager.
void MakeTestSessions(Manager& manager)
{
    manager.SetSessionFactory([](uint8_t type, IMmClientSessionSink* sink, Manager* m) {
        return new sessiontest::CompletedSession(type, sink, m);
    });
}

uint32_t ZeroDraw()
{
    return 0;
}

// Sessions made by the session manager, their MCC transports and the real command
// transport of the manager's sharing against the in-memory conference, on the manual
// clock.
class RoadSim : public ::testing::Test {
protected:
    RoadSim()
    {
        vq::ResetProxySupport();
        torvel::RedirectMccAddress::Clear();
        m_previousDraw = torvel::SetSessionRandomSource(&ZeroDraw);
        m_conference.script.SetDefaultMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 5), 0});
        MakeTestSessions(m_manager);
    }
    ~RoadSim() override
    {
        for (_NEWCS_::CMmClientSession* s : m_sessions) m_manager.RemoveSession(&s);
        m_sessions.clear();
        Pump();
        m_host.reset();
        Pump();
        torvel::SetSessionRandomSource(m_previousDraw);
        torvel::RedirectMccAddress::Clear();
    }
    sessiontest::CompletedSession& Make(uint8_t type, sessiontest::RecordingSink& sink)
    {
        _NEWCS_::CMmClientSession* s = nullptr;
        m_manager.AddSession(type, &sink, &s);
        EXPECT_NE(s, nullptr);
        uint32_t plainHttp = 1;
        s->SetOpt(10, &plainHttp);
        sink.userInfoResult = 0;
        m_sessions.push_back(s);
        return *static_cast<sessiontest::CompletedSession*>(s);
    }
    int Join(sessiontest::CompletedSession& s, const char* mcc = "127.0.0.2")
    {
        std::string address = mcc;
        std::string ticket = "TICKET";
        return s.JoinSession(address.data(), 80, 0, reinterpret_cast<uint8_t*>(ticket.data()), 6, nullptr, 0, nullptr,
                             0, 0, 0, 1234567);
    }
    // The join call and what the conference answers at once.
    void JoinAndSettle(sessiontest::CompletedSession& s)
    {
        ASSERT_EQ(Join(s), 0);
        Pump();
        Advance(1);
    }
    // The last report is a successful join.
    static ::testing::AssertionResult EndsJoined(const Strings& calls)
    {
        if (!calls.empty() && calls.back().rfind("OnSessionJoin(0, 0, ", 0) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (calls.empty() ? std::string("no report") : calls.back());
    }
    void Pump()
    {
        for (int i = 0; i < 4; ++i) m_thread->HeartBeat();
    }
    void Advance(int64_t millis)
    {
        m_clock->AdvanceMillis(millis);
        Pump();
    }
    Strings Calls(sessiontest::RecordingSink& sink)
    {
        Strings calls = sink.m_calls;
        sink.m_calls.clear();
        return calls;
    }
    size_t CountLines(const std::string& part)
    {
        size_t n = 0;
        for (const std::string& line : m_conference.record.Lines()) n += line.find(part) != std::string::npos;
        return n;
    }

    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("road_sim", 9412)};
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install{m_backend};
    sim::Conference m_conference;
    std::unique_ptr<sim::MemoryHost> m_host{std::make_unique<sim::MemoryHost>(m_conference, m_backend, m_thread.get())};
    Manager m_manager;
    sessiontest::RecordingSink m_sink;
    std::vector<_NEWCS_::CMmClientSession*> m_sessions;
    torvel::SessionRandomSource m_previousDraw = nullptr;
};

// The road in its order, with the times of the manual clock: the MCC answers after
// 300 ms, the conference at once.
TEST_F(RoadSim, GoldenOrderOfAType8Join)
{
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 5), 300});
    auto& s = Make(8, m_sink);
    ASSERT_EQ(Join(s), 0);
    Pump();
    EXPECT_EQ(Calls(m_sink), (Strings{"OnSessionStatus(0, 54000)", "OnMCCInfo()", "OnSessionStatus(0, 55000)"}));
    EXPECT_EQ(s.m_dwSessionStatus, 2u);
    Advance(299);
    EXPECT_TRUE(Calls(m_sink).empty());
    Advance(1);
    EXPECT_EQ(Calls(m_sink),
              // The timeline's TCP and TLS steps, the join request with its timeline, the first
              // answer's step, the join answer.
              (Strings{"OnMCSInfo()", "OnSessionStatus(0, 55001)", "OnConnStatus()", "OnConnStatus()",
                       "GetUserInfo()", "OnSessionStatus(0, 55003)", "OnConnStatus()", "OnConnStatus()",
                       "OnSessionJoin(0, 0, 542113799, 1078984706, 0)"}));
    EXPECT_EQ(s.m_dwSessionId, 0x20500007u);
    EXPECT_EQ(s.m_dwSessionStatus, 4u);
    EXPECT_EQ(s.m_wSequence, 5);
    EXPECT_EQ(CountLines("connect mcc"), 1u);
    EXPECT_EQ(CountLines("connect mcs"), 1u);
    EXPECT_EQ(CountLines("close mcc"), 1u);
}

// Two sessions of one conference share the command transport: the second hears 55002
// and sends its own join request on it.
TEST_F(RoadSim, SharedCommandTransport)
{
    sessiontest::RecordingSink second;
    auto& a = Make(4, m_sink);
    auto& b = Make(8, second);
    JoinAndSettle(a);
    ASSERT_EQ(a.m_dwSessionStatus, 4u) << a.m_dwSessionStatus;
    Calls(m_sink);
    JoinAndSettle(b);
    Strings calls = Calls(second);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "OnSessionStatus(0, 55002)"), calls.end());
    EXPECT_TRUE(EndsJoined(calls));
    EXPECT_EQ(a.m_pCmdTransport, b.m_pCmdTransport);
    EXPECT_EQ(CountLines("connect mcs"), 1u);
}

// The command connection drops after the join; the schedule joins again.
TEST_F(RoadSim, DroppedCommandConnectionReconnects)
{
    auto& s = Make(8, m_sink);
    JoinAndSettle(s);
    ASSERT_EQ(s.m_dwSessionId, 0x20500007u);
    Calls(m_sink);

    // The command connection drops: 65002 with the loss reason and a schedule.
    m_host->DropCommandConnections(0x46064003);
    Pump();
    EXPECT_EQ(Calls(m_sink), (Strings{"OnSessionJoin(65002, 1174814723, 0, 0, 1174814723)"}));
    EXPECT_TRUE(s.m_bReconnect);
    // The schedule's first attempt at 2 s joins again.
    Advance(2000);
    Advance(1);
    EXPECT_TRUE(EndsJoined(Calls(m_sink)));
    EXPECT_FALSE(s.m_bReconnect);
}

// The server ends the session: code 3 reconnects (and forgets the redirect), code 7 only
// reports.
TEST_F(RoadSim, ServerLeaveCodes)
{
    auto& s = Make(8, m_sink);
    JoinAndSettle(s);
    ASSERT_EQ(s.m_dwSessionId, 0x20500007u);
    Calls(m_sink);
    torvel::RedirectMccAddress::Save("127.0.0.3");
    sim::LeaveAnswer leave;
    leave.code = 3;
    leave.session = 0x20500007;
    m_host->Push(sim::Encode(leave));
    Pump();
    EXPECT_EQ(Calls(m_sink), (Strings{"OnSessionLeave(65002, 3, 542113799, 0)"}));
    EXPECT_TRUE(torvel::RedirectMccAddress::IsEmpty());
    EXPECT_TRUE(s.m_bReconnect);
    Advance(2000);
    Advance(1);
    ASSERT_EQ(s.m_dwSessionId, 0x20500007u);
    Calls(m_sink);

    leave.code = 7;
    leave.result = 12;
    m_host->Push(sim::Encode(leave));
    Pump();
    EXPECT_EQ(Calls(m_sink), (Strings{"OnSessionLeave(7, 12, 542113799, 0)"}));
    EXPECT_FALSE(s.m_bReconnect);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
}

// The conference rejects the join with 65018: the next MCC request has no location, and
// the schedule's attempt joins.
TEST_F(RoadSim, RejectedJoinRetriesWithoutTheLocation)
{
    sim::McsSettings mcs;
    mcs.rejectCount = 1;
    mcs.rejectCode = 65018;
    m_conference.script.SetMcs(mcs);
    auto& s = Make(8, m_sink);
    const char* location = "loc1:20";
    s.SetOpt(16, const_cast<char*>(location));
    JoinAndSettle(s);
    Strings calls = Calls(m_sink);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "OnSessionJoin(65002, 65018, 0, 0, 0)");
    EXPECT_EQ(s.m_pMccTransport->m_bOmitLocation, 1u);
    Advance(2000);
    Advance(1);
    EXPECT_TRUE(EndsJoined(Calls(m_sink)));
}

// The MCC redirects with 600: MCC B is asked at once and answers.
TEST_F(RoadSim, RedirectGoesToMccBAtOnce)
{
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 600, sim::RedirectBody("127.0.0.3", 80), 0});
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 5), 0});
    auto& s = Make(8, m_sink);
    JoinAndSettle(s);
    Advance(1);
    EXPECT_EQ(CountLines("connect mccB"), 1u);
    EXPECT_EQ(std::string(torvel::RedirectMccAddress::Get()), "127.0.0.3");
    EXPECT_TRUE(EndsJoined(Calls(m_sink)));
}

// The join request is never answered: 65100 at 120 s after it.
TEST_F(RoadSim, IgnoredJoinEndsAt120Seconds)
{
    sim::PduRule ignore;
    ignore.action = sim::PduRule::kIgnore;
    m_conference.script.SetRule(sim::pdu::kJoin206, ignore);
    auto& s = Make(8, m_sink);
    JoinAndSettle(s);
    ASSERT_EQ(s.m_dwSessionStatus, 4u);
    Calls(m_sink);
    Advance(119'000);
    EXPECT_TRUE(Calls(m_sink).empty());
    Advance(1'000);
    EXPECT_EQ(Calls(m_sink), (Strings{"OnSessionJoin(65002, 65100, 0, 0, 0)"}));
    EXPECT_TRUE(s.m_bReconnect);
}

// The MCC's certificate is refused: the key to show, then 65028, and nothing retries.
TEST_F(RoadSim, RefusedMccCertificate)
{
    const std::string pem = "-----BEGIN CERTIFICATE-----\nSIM\n-----END CERTIFICATE-----\n";
    m_host->FailCertificate(sim::Role::kMcc, 12045, pem);
    auto& s = Make(8, m_sink);
    uint32_t https = 0;
    s.SetOpt(10, &https);
    std::string address = "127.0.0.2";
    std::string ticket = "TICKET";
    ASSERT_EQ(s.JoinSession(address.data(), 443, 0, reinterpret_cast<uint8_t*>(ticket.data()), 6, nullptr, 0, nullptr,
                            0, 0, 0, 1),
              0);
    Pump();
    Strings calls = Calls(m_sink);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "OnSecurityCertification(1)");
    EXPECT_EQ(calls.back(), "OnSessionJoin(65028, 12045, 0, 0, 12045)");
    EXPECT_EQ(std::string(s.m_strCertKey), pem);
    EXPECT_FALSE(s.m_bReconnect);
    vq::CCmCertificateStore::Instance().Clear();
}

// The same road through the session manager and its table of shared transports: two
// sessions share one command transport, their join answers find each by its sequence;
// after both leave, unanswered joins end both with 65100.
TEST_F(RoadSim, ThroughTheSessionManager)
{
    sessiontest::RecordingSink sink4;
    sessiontest::RecordingSink sink8;
    sessiontest::CompletedSession* a = &Make(4, sink4);
    sessiontest::CompletedSession* b = &Make(8, sink8);
    for (sessiontest::CompletedSession* s : {a, b}) JoinAndSettle(*s);
    EXPECT_TRUE(EndsJoined(Calls(sink4)));
    EXPECT_TRUE(EndsJoined(Calls(sink8)));
    EXPECT_EQ(a->m_pCmdTransport, b->m_pCmdTransport);
    EXPECT_EQ(CountLines("connect mcs"), 1u);

    // Both ask again; the join requests go unanswered: 65100 for both, 120 s later.
    sim::PduRule ignore;
    ignore.action = sim::PduRule::kIgnore;
    m_conference.script.SetRule(sim::pdu::kJoin206, ignore);
    a->LeaveSession(0, 0);
    b->LeaveSession(0, 0);
    for (sessiontest::CompletedSession* s : {a, b}) {
        JoinAndSettle(*s);
        ASSERT_EQ(s->m_dwSessionStatus, 4u);
    }
    ASSERT_EQ(a->m_pCmdTransport, b->m_pCmdTransport);
    Calls(sink4);
    Calls(sink8);
    Advance(120'000);
    Strings four = Calls(sink4);
    Strings eight = Calls(sink8);
    EXPECT_NE(std::find(four.begin(), four.end(), "OnSessionJoin(65002, 65100, 0, 0, 0)"), four.end());
    EXPECT_NE(std::find(eight.begin(), eight.end(), "OnSessionJoin(65002, 65100, 0, 0, 0)"), eight.end());
    EXPECT_TRUE(a->m_bReconnect);
    EXPECT_TRUE(b->m_bReconnect);
}

// One run on real sockets: MCC over HTTPS and the command transport over TLS, both on
// the simulator's port mapped to 443, to the join answer.
TEST(RoadSocket, JoinOverRealTls)
{
    vq::ResetProxySupport();
    torvel::RedirectMccAddress::Clear();
    sim::Conference conference;
    sim::SocketHost host{conference};
    ASSERT_EQ(host.Start(), CM_OK);
    std::string dir = testsupport::MakeTempDir("roadsock");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(host.WriteCaFile(dir + "/ca.pem"));
    ASSERT_EQ(vq::SetTlsCaFile(dir + "/ca.pem"), CM_OK);
    vq::CCmPortMap::Instance().Set(443, host.Port());
    conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 5), 0});

    dorn::ScopedManualClock clock;
    std::unique_ptr<ACmThread> thread(ACmThread::CreatePumpedThread("road_socket", 9413));
    {
        sessiontest::RecordingSink sink;
        sink.userInfoResult = 0;
        Manager manager;
        MakeTestSessions(manager);
        _NEWCS_::CMmClientSession* session = nullptr;
        manager.AddSession(8, &sink, &session);
        ASSERT_NE(session, nullptr);
        _NEWCS_::CMmClientSession& s = *session;
        std::string address = "127.0.0.2";
        std::string ticket = "TICKET";
        ASSERT_EQ(s.JoinSession(address.data(), 443, 0, reinterpret_cast<uint8_t*>(ticket.data()), 6, nullptr, 0,
                                nullptr, 0, 0, 0, 1234567),
                  0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto joined = [&] {
            return !sink.m_calls.empty() && sink.m_calls.back().rfind("OnSessionJoin(", 0) == 0;
        };
        while (!joined() && std::chrono::steady_clock::now() < until) {
            thread->HeartBeat();
            std::this_thread::yield();
        }
        ASSERT_TRUE(joined());
        EXPECT_EQ(sink.m_calls.back(), "OnSessionJoin(0, 0, 542113799, 1078984706, 0)");
        size_t tlsMcc = 0;
        for (const std::string& line : conference.record.Lines()) tlsMcc += line.find("connect mcc tls=1") == 0;
        EXPECT_EQ(tlsMcc, 1u);
        s.LeaveSession(0, 0);
        manager.RemoveSession(&session);
        thread->HeartBeat();
    }
    host.Stop();
    vq::CCmPortMap::Instance().Remove(443);
    vq::SetTlsCaFile("");
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
