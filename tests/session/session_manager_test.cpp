/*
 * Checks how a client session manager routes incoming PDUs and transport events to its sessions,
 * and how long sessions, transports and the manager itself live. The fixture gives the manager a
 * factory that builds tracked sessions and a probe that notes each delivery as "operation:type"; a
 * test feeds an encoded PDU or fires an event and compares those notes with the expected list.
 * Recording sinks show what a host hears, and captured log lines show why something was dropped.
 * The fake transports and proxies serve mainly as identities by which sessions are matched.
 * Sessions must be given their ids and transports before a feed, and objects whose deletion is
 * deferred go on a later heartbeat of the pumped thread.
 */
#include "session/session_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
#include "sim/data.h"
#include "sim/pdus.h"
#include "support/block_util.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "transport/data_transport_proxy.h"

namespace {

using _NEWCS_::CMmClientSession;
using _NEWCS_::CMmClientSessionManager;
using _NEWCS_::CMmCommandTransport;
using _NEWCS_::CMmDataTransport;
using _NEWCS_::CMmDataTransportProxy;
using _NEWCS_::CMmSessionTransport;
using sessiontest::AsFake;
using sessiontest::AsProxy;
using sessiontest::CompletedSession;
using sessiontest::FakeCmdTpt;
using sessiontest::FakeFactory;
using sessiontest::FakeProxy;
using sessiontest::RecordingSink;
using Manager = CMmClientSessionManager;

// A session that reports its own deletion.
class TrackedSession : public CompletedSession {
public:
    // The set is borrowed, so it must outlive the session; the fixture declares it ahead of the
    // manager for that reason.
    TrackedSession(uint8_t type, IMmClientSessionSink* sink, CMmClientSessionManager* mgr,
                   std::set<void*>* deleted)
        : CompletedSession(type, sink, mgr), m_deleted(deleted)
    {
    }
    // Runs before the base destructor, so m_cSessionType can still be read for the event text. The
    // set stores this object's address as void*, while tests look up CMmClientSession pointers, so
    // a lookup depends on both having the same address.
    ~TrackedSession() override
    {
        m_deleted->insert(this);
        s_events.push_back("deleted " + std::to_string(unsigned(m_cSessionType)));
    }
    // Replaces the real leave with an entry in s_events, so a test can see whether a removal left
    // the session before deleting it. Returning 0 lets the caller carry on as after a leave that
    // worked.
    int LeaveSession(uint32_t, uint32_t) override
    {
        s_events.push_back("LeaveSession " + std::to_string(unsigned(m_cSessionType)));
        return 0;
    }
    // The routing is under test, not the data road: its deliveries end here, since the
    // proxies of these sessions are plain records.
    void OnMCSBindDataChannel(CMmBindDataChannelResponse*, CMmDataTransportProxy*, CMmDataTransport*) override {}
    void OnMCSStunBindDataChannel(uint32_t, CMmDataTransportProxy*, CMmDataTransport*) override {}
    void OnDataConnInfoToMcs(const MmStConnInfo&, uint32_t) override {}
    void RecoverImpl() override {}
    void OnDataTptConnect(uint32_t, CMmSessionTransport*, uint32_t) override {}
    void OnRebuildResult(int32_t, uint8_t) override {}
    void ReConnectDataTpt(CMmDataTransportProxy*) override {}
    int UpdateUdpStunFailCount() override { return 0; }
    void OnMCSDataCRCAnswer(uint32_t, const CCmString&, const CCmString&) override {}
    void OnMCSSDPAnswer(const char*) override {}

    std::set<void*>* m_deleted;
    // Static, so it is shared by all sessions and carries over from one test to the next in the
    // same process. AddFive empties it; a test that reads it must start from there.
    static inline std::vector<std::string> s_events;
};

using Calls = std::vector<std::string>;

// The PDU must hold at least its type byte: with an empty string size() - 1 would wrap round to a
// huge length. The callers here keep the string alive until the feed has returned, either in a row
// or as a temporary of the same full expression.
std::unique_ptr<CCmMessageBlock> Body(const std::string& pdu)
{
    // The transport has taken the type byte.
    return std::make_unique<CCmMessageBlock>(uint32_t(pdu.size() - 1), pdu.data() + 1, 0,
                                             uint32_t(pdu.size() - 1));
}

// Takes the body alone, with no type byte in front, unlike Body. It suits input that is cut short
// on purpose and that no encoder would produce.
std::unique_ptr<CCmMessageBlock> BodyHex(std::string_view hex)
{
    return testsupport::BlockOf(testsupport::Hex(hex));
}

// The echo is the manager's sequence number for the session, by which a join answer finds its
// owner. AddFive adds 4, 8, 16, 32 and 64 in that order to a fresh manager, so their numbers are 1
// to 5: echo 2 means the session of type 8 and echo 99 means nobody.
sim::JoinAnswer JoinAns(uint32_t result, uint32_t session, uint32_t echo, bool textForm = false)
{
    sim::JoinAnswer a;
    a.textForm = textForm;
    a.result = result;
    a.session = session;
    a.echo = echo;
    if (textForm) a.conferenceText = "77";
    return a;
}
sim::LeaveAnswer LeaveAns(uint32_t session)
{
    sim::LeaveAnswer a;
    a.session = session;
    return a;
}
sim::RejectUser Reject(uint32_t session, uint32_t user)
{
    sim::RejectUser r;
    r.session = session;
    r.user = user;
    // Any value but 65013 would do for the later sink test, which expects that a rejection with
    // another result is not passed on to the host.
    r.result = 1;
    return r;
}
sim::ReceiveStatus Status70(uint32_t user)
{
    sim::ReceiveStatus r;
    r.user = user;
    return r;
}
sim::DownLinkReport Report(uint8_t type)
{
    sim::DownLinkReport r;
    r.type = type;
    return r;
}

std::string TypeName(const CMmClientSession& s)
{
    return std::to_string(unsigned(s.m_cSessionType));
}

// One routing case. The feed gets the body without its type byte, and the chosen list is compared
// in order and with repeats, so a session that is called three times must be listed three times.
struct RouteRow {
    const char* what;
    std::function<void(Manager&, CCmMessageBlock*)> feed;
    std::string pdu;  // type byte first
    Calls chosen;
    const char* trace;  // the no-match or failure text, or ""
};

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest()
    {
        // Must come before anything asks the transport table for a transport; without it the table
        // builds real ones, as the ManagerDefaults test shows.
        m_mgr->m_TptManager.SetFactory(&m_factory);
        m_mgr->SetSessionFactory(
            [this](uint8_t type, IMmClientSessionSink* sink, CMmClientSessionManager* mgr) {
                // The bare pointer passes to the manager, which deletes the session when it is
                // removed or its reference count falls to zero.
                return new TrackedSession(type, sink, mgr, &m_deleted);
            });
        // The probe is told of a delivery by operation name and session, so routing can be checked
        // even for operations that TrackedSession stubs out. An entry reads like "OnRTCPData:32".
        m_mgr->SetDeliveryProbe([this](const char* op, CMmClientSession& s) {
            m_calls.push_back(std::string(op) + ":" + TypeName(s));
        });
    }
    ~ManagerTest() override
    {
        // RemoveSession sets the pointer it is given to null, so it gets a local copy. Each round
        // takes the front session out of the list, which is what ends the loop.
        while (!m_mgr->Sessions().empty()) {
            CMmClientSession* s = m_mgr->Sessions().front();
            m_mgr->RemoveSession(&s);
        }
        // The manager goes while the fake transports, proxies and sinks still exist; as members
        // declared after it they would otherwise be destroyed first. The heartbeat that follows
        // lets deferred deletions run while the factory and its journal are still there.
        m_mgr.reset();
        m_thread->HeartBeat();
    }

    // Sessions of all five types: 4, 8 and 16 on command transport A, 32 and 64 on B.
    // Session id 0x100 + type, user id 0x200 + type. Proxy A is held by 4 and 8, B by
    // 16, C by 32 and 64.
    void AddFive()
    {
        // The event list is static and may hold entries from an earlier test.
        TrackedSession::s_events.clear();
        for (uint8_t type : {4, 8, 16, 32, 64}) {
            CMmClientSession* s = nullptr;
            m_mgr->AddSession(type, &m_sinks[type], &s);
            // A fatal assertion returns from AddFive alone, not from the test that called it. The
            // local starts as null so that a refused creation is noticed here.
            ASSERT_NE(s, nullptr);
            m_s[type] = s;
        }
        // AddSession gives a session neither ids nor transports that would suit the tests, so they
        // are set by hand. Clearing m_calls afterwards makes the record start with the test's own
        // first event.
        Reattach();
        m_calls.clear();
    }
    // The five sessions' ids and transports as AddFive gives them: a delivered event may
    // have made a session leave its transports.
    void Reattach()
    {
        for (uint8_t type : {4, 8, 16, 32, 64}) {
            CMmClientSession* s = m_s[type];
            // The ids are derived from the type so that expected values can be worked out: type 16
            // has session id 0x110 and user id 0x210, type 32 has 0x120 (288) and 0x220 (544).
            s->m_dwSessionId = 0x100u + type;
            s->m_UserID = 0x200u + type;
            s->m_pCmdTransport = type <= 16 ? &m_cmdA : &m_cmdB;
            // assign replaces the whole list, so a session ends up with exactly one proxy whatever
            // an earlier event left in it. With types 4 and 8 on one proxy and 32 and 64 on
            // another, a test can tell selection by proxy from selection by session id or type.
            s->m_lstDataTpt.assign(1, type <= 8 ? m_pA : type == 16 ? m_pB : m_pC);
        }
    }

    // Feeds each row's PDU behind its type byte; checks the chosen sessions, the row's
    // trace, and that no decode failed.
    template <size_t N>
    void RunRows(const RouteRow (&rows)[N])
    {
        for (const RouteRow& r : rows) {
            // Both records are emptied for each row, so the exact count of one trace line below
            // refers to this row alone.
            m_calls.clear();
            m_log.Clear();
            auto block = Body(r.pdu);
            // An earlier row may have detached a session; without this the result of a row would
            // depend on the rows before it.
            Reattach();
            r.feed(*m_mgr, block.get());
            EXPECT_EQ(m_calls, r.chosen) << r.what;
            // An empty trace means that nothing is claimed about the log, not that the log must be
            // empty.
            if (*r.trace) {
                EXPECT_EQ(m_log.Count(r.trace), 1u) << r.what << ": " << m_log.Find("Manager");
            }
            // A PDU that failed to decode could also reach nobody, and a row that expects an empty
            // list would then pass for the wrong reason. These texts rule that out.
            for (const char* failure :
                 {"Failed: res == CM_OK", "Failed: CM_SUCCEEDED", "decode failed", "Decode"})
                EXPECT_EQ(m_log.Count(failure), 0u) << r.what << ": " << m_log.Find(failure);
        }
    }

    // Declared first and so destroyed last: the manual clock stays in force while the thread, the
    // manager and the sessions are taken down.
    dorn::ScopedManualClock m_clock;
    // The test turns this thread by hand with HeartBeat, so deferred work happens at a known point
    // and not in the background.
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("manager_test", 9522)};
    testsupport::FreshLogCapture m_log;
    // The factory and the set of deleted sessions come before the manager, so both outlive it and
    // can still be written to while it goes.
    FakeFactory m_factory;
    std::set<void*> m_deleted;
    std::unique_ptr<Manager> m_mgr = std::make_unique<Manager>();
    FakeCmdTpt m_cmdA{nullptr, nullptr, "A"};
    FakeCmdTpt m_cmdB{nullptr, nullptr, "B"};
    FakeProxy m_proxyA{"pA"}, m_proxyB{"pB"}, m_proxyC{"pC"};
    CMmDataTransportProxy* m_pA = AsProxy(&m_proxyA);
    CMmDataTransportProxy* m_pB = AsProxy(&m_proxyB);
    CMmDataTransportProxy* m_pC = AsProxy(&m_proxyC);
    // Indexed directly by session type, which is at most 64; the slots between the five types stay
    // unused.
    RecordingSink m_sinks[65];
    CMmClientSession* m_s[65] = {};
    std::vector<std::string> m_calls;
};

// ---- registry ----

TEST_F(ManagerTest, SplitWayRefusesASecondSessionOfAType)
{
    CMmClientSession* first = nullptr;
    m_mgr->AddSess(8, &m_sinks[8], &first);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_dwMgrSequence, 1u);
    // An invented address that is never dereferenced. It tells "left alone" from "set to null": a
    // refused AddSess must not write to its output at all.
    auto* untouched = reinterpret_cast<CMmClientSession*>(uintptr_t{0x1234});
    CMmClientSession* second = untouched;
    m_mgr->AddSess(8, &m_sinks[8], &second);
    EXPECT_EQ(second, untouched);
    EXPECT_EQ(m_mgr->GetSessionCount(), 1u);
    // The refusal uses up no sequence number, so the next session accepted gets 2 and not 3. Join
    // answers are matched by these numbers.
    EXPECT_EQ(m_mgr->m_dwSeqCounter, 1u);
    EXPECT_EQ(m_log.Count("Failed: sess_type != (*_it)->m_cSessionType", 3), 1u);
    CMmClientSession* other = nullptr;
    m_mgr->AddSess(4, &m_sinks[4], &other);
    EXPECT_EQ(other->m_dwMgrSequence, 2u);
    EXPECT_EQ(m_mgr->Sessions(), (std::vector<CMmClientSession*>{first, other}));
}

TEST_F(ManagerTest, PlainWayWarnsPerSessionAndAddsAnyway)
{
    // AddSession permits several sessions of one type, each with its own sequence number. It logs
    // a line for each session of that type already held, which makes 0 + 1 + 2 = 3 lines for three
    // additions.
    CMmClientSession* a = nullptr;
    CMmClientSession* b = nullptr;
    CMmClientSession* c = nullptr;
    m_mgr->AddSession(64, &m_sinks[64], &a);
    m_mgr->AddSession(64, &m_sinks[64], &b);
    m_mgr->AddSession(64, &m_sinks[64], &c);
    EXPECT_EQ(
        m_log.Count("CMmClientSessionManager::AddSession sess_type: 64, it_sess_type: 64, sess_sink: ", 3),
        3u)
        << "one line for the second, two for the third";
    EXPECT_EQ(m_mgr->GetSessionCount(), 3u);
    EXPECT_EQ(a->m_dwMgrSequence, 1u);
    EXPECT_EQ(b->m_dwMgrSequence, 2u);
    EXPECT_EQ(c->m_dwMgrSequence, 3u);
}

TEST_F(ManagerTest, CreationThatYieldsNothingAddsNothing)
{
    // Replaces the fixture's factory for this test with one that fails. Both ways of adding must
    // then leave the count, the list and the sequence counter at zero, so that no null entry is
    // ever routed to.
    m_mgr->SetSessionFactory(
        [](uint8_t, IMmClientSessionSink*, CMmClientSessionManager*) { return nullptr; });
    CMmClientSession* out = nullptr;
    m_mgr->AddSess(4, &m_sinks[4], &out);
    m_mgr->AddSession(4, &m_sinks[4], &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_mgr->GetSessionCount(), 0u);
    EXPECT_EQ(m_mgr->m_dwSeqCounter, 0u);
    EXPECT_TRUE(m_mgr->Sessions().empty());
    EXPECT_EQ(m_log.Count("Failed: _p", 3), 2u);
}

TEST_F(ManagerTest, RemovalsLeaveFirstInSplitWayOnly)
{
    AddFive();
    // A copy is passed because the removal nulls its argument; m_s[8] keeps the old address, which
    // from here on is good for comparison and no longer for access.
    CMmClientSession* s8 = m_s[8];
    m_mgr->RemoveSess(&s8);
    EXPECT_EQ(s8, nullptr);
    EXPECT_EQ(m_deleted.count(m_s[8]), 1u);
    EXPECT_EQ(m_mgr->GetSessionCount(), 4u);
    EXPECT_EQ(m_mgr->Sessions(), (std::vector<CMmClientSession*>{m_s[4], m_s[16], m_s[32], m_s[64]}));

    // The split way leaves the session before deleting it, so the leave still runs on a live
    // object. RemoveSession, checked next, deletes without leaving.
    EXPECT_EQ(TrackedSession::s_events, (std::vector<std::string>{"LeaveSession 8", "deleted 8"}));
    TrackedSession::s_events.clear();
    CMmClientSession* s16 = m_s[16];
    m_mgr->RemoveSession(&s16);
    EXPECT_EQ(TrackedSession::s_events, (std::vector<std::string>{"deleted 16"}));

    // Unknown pointers: RemoveSess logs, RemoveSession is silent; neither changes a thing.
    int other = 0;
    // The pointer leads to an int, not to a session, so both removals have to find their target by
    // comparing addresses and must not look inside it first.
    CMmClientSession* unknown = reinterpret_cast<CMmClientSession*>(&other);
    m_log.Clear();
    m_mgr->RemoveSess(&unknown);
    EXPECT_EQ(m_log.Count("CMmClientSessionManager::RemoveSess Can not Find Sess", 3), 1u);
    m_mgr->RemoveSession(&unknown);
    // The one line is the one RemoveSess wrote above, which shows that RemoveSession added none.
    EXPECT_EQ(m_log.Lines().size(), 1u);
    EXPECT_EQ(unknown, reinterpret_cast<CMmClientSession*>(&other));
    EXPECT_EQ(m_mgr->GetSessionCount(), 3u);
}

// A session released to 0 leaves its manager first: no dangling pointer is kept.
TEST_F(ManagerTest, ReleaseToZeroTakesTheSessionOutFirst)
{
    AddFive();
    CMmClientSession* s = m_s[32];
    // The count is 0 after creation, so one AddReference makes it 1 and the matching release
    // brings it back to 0 and deletes the session. From then on s is used as an address for
    // comparison.
    EXPECT_EQ(s->AddReference(), 1u);
    EXPECT_EQ(s->ReleaseReference(), 0u);
    EXPECT_EQ(m_deleted.count(s), 1u);
    EXPECT_EQ(m_mgr->GetSessionCount(), 4u);
    for (CMmClientSession* left : m_mgr->Sessions()) EXPECT_NE(left, s);
    // Routing after it reaches the others only.
    sim::SdpPdu sdp{32, "v=0"};
    // The answer names type 32 on that session's former transport, so it would have been chosen
    // had it still been listed; 64 shares the transport but is not meant.
    m_mgr->OnMCSMediaSDPAnswer(Body(sim::EncodeSdpAnswer(sdp)).get(), &m_cmdB);
    EXPECT_TRUE(m_calls.empty());
}

// A plain host's sink removes sessions while the manager calls it: the session is out at
// once, is not called again, and goes when the outermost operation returns.
TEST_F(ManagerTest, RemovalInsideASinkCallbackIsDeferred)
{
    CMmClientSession* a = nullptr;
    CMmClientSession* b = nullptr;
    // Two sessions of type 64, because a report with code 203 goes to that type and so selects
    // both. They get different sinks, since the recorded calls name the type and could not tell
    // them apart.
    m_mgr->AddSession(64, &m_sinks[4], &a);
    m_mgr->AddSession(64, &m_sinks[8], &b);
    // Separate copies for the removals, as these null their argument; a keeps its address for the
    // comparison inside the probe.
    CMmClientSession* removeA = a;
    CMmClientSession* removeB = b;
    bool aliveInCallback = false;
    // The probe runs where the host's sink is called: the host removes both sessions.
    m_mgr->SetDeliveryProbe([&](const char* op, CMmClientSession& s) {
        m_calls.push_back(std::string(op) + ":" + TypeName(s));
        if (&s != a) return;
        // The second session goes first, while the manager still has it ahead in its round, and
        // then the session being called. This covers both a target not yet reached and one in use.
        m_mgr->RemoveSession(&removeB);
        m_mgr->RemoveSession(&removeA);
        // Noted here and checked after the call: the count falls to 0 at once, yet neither
        // destructor has run, as the manager is still working with the first session.
        aliveInCallback = m_deleted.empty();
        EXPECT_EQ(m_mgr->GetSessionCount(), 0u);
        EXPECT_TRUE(m_mgr->IsRouting());
    });
    m_mgr->OnMcsDownLinkReport(Body(sim::Encode(Report(198))).get(), 203, nullptr);
    EXPECT_TRUE(aliveInCallback);
    EXPECT_EQ(m_calls, (Calls{"OnDownlinkStatusRept:64"})) << "the removed second session is not called";
    EXPECT_EQ(m_sinks[4].m_calls.size(), 1u) << "the first one's call still completes";
    EXPECT_TRUE(m_sinks[8].m_calls.empty());
    EXPECT_EQ(m_deleted.size(), 2u);
    EXPECT_FALSE(m_mgr->IsRouting());
    EXPECT_EQ(removeA, nullptr);
    EXPECT_EQ(removeB, nullptr);
}

// The host destroys its last session and the manager while the manager calls its sink.
TEST_F(ManagerTest, ManagerGivenUpInsideACallbackGoesAfterIt)
{
    CMmClientSession* s = nullptr;
    m_mgr->AddSession(4, &m_sinks[4], &s);
    // OnSend picks its sessions by proxy, so without this entry the probe would not run and
    // nothing would be removed.
    s->m_lstDataTpt.push_back(m_pA);
    // The manager will delete itself, so the unique_ptr has to give it up first or it would be
    // deleted twice.
    Manager* mgr = m_mgr.release();
    mgr->SetDeliveryProbe([&](const char*, CMmClientSession&) {
        mgr->RemoveSession(&s);
        // Called from within OnSend, so the manager may not go yet: the log must show no
        // destructor inside the callback and exactly one after OnSend has returned. After that mgr
        // dangles.
        if (mgr->GetSessionCount() == 0) mgr->DestroyWhenIdle();
        EXPECT_EQ(m_log.Count("~CMmClientSessionManager"), 0u);
    });
    mgr->OnSend(m_pA, 200);
    EXPECT_EQ(m_log.Count("~CMmClientSessionManager"), 1u);
    EXPECT_EQ(m_deleted.size(), 1u);
    // The fixture's destructor goes through m_mgr, so it needs a manager again, even one without
    // sessions.
    m_mgr = std::make_unique<Manager>();
}

// ---- selection, command channel ----

TEST_F(ManagerTest, CommandChannelSelection)
{
    AddFive();
    CMmCommandTransport* A = &m_cmdA;
    CMmCommandTransport* B = &m_cmdB;
    // Binds a handler that takes a block and a command transport, so a row can name the member
    // function and the transport it is fed on. The transport matters as much as the PDU: the same
    // rejection reaches 32 on B and nobody on A.
    auto on = [](auto op, CMmCommandTransport* t) {
        return [op, t](Manager& m, CCmMessageBlock* b) { (m.*op)(b, t); };
    };
    // The form tells the two join answers apart: 0 for PDU 12 and 1 for PDU 195, which is
    // delivered under the V2 name.
    auto join = [](uint32_t form, CMmCommandTransport* t) {
        return [form, t](Manager& m, CCmMessageBlock* b) { m.OnMCSSessionJoin(b, form, t); };
    };
    // With no data transport the code picks the session: report 212 reaches type 4 with code 200
    // and nobody with code 202.
    auto down = [](uint32_t code) {
        return [code](Manager& m, CCmMessageBlock* b) { m.OnMcsDownLinkReport(b, code, nullptr); };
    };
    auto report = [](uint8_t type) {
        sim::DownLinkReport r;
        r.type = type;
        return sim::Encode(r);
    };
    // Echoes 2, 4 and 1 are the sequence numbers of types 8, 32 and 4. The second answer is fed on
    // A although type 32 is on B, so it finds its session but not on the right transport; its
    // result 5 then shows up in the error line.
    sim::JoinAnswer j8 = JoinAns(0, 0x108, 2);
    sim::JoinAnswer j32 = JoinAns(5, 0x120, 4);
    sim::JoinAnswer j4v2 = JoinAns(0, 0x104, 1, true);
    sim::CommandPdu cmd51;
    cmd51.type = 51;
    cmd51.data = "x";
    cmd51.session = 0x108;
    sim::EncryptInfo enc;
    enc.session = 0x104;
    // Many rows come in pairs, with the same PDU on the session's own transport and on another
    // one, where it must reach nobody. PDUs 16 and 70 are matched by id on any transport. For PDU
    // 241 the flow decides: 8 goes to type 32, 64 to type 64, and 3 to no one. The rejection trace
    // prints its ids in decimal, so 288 and 544 are 0x120 and 0x220.
    const RouteRow rows[] = {
        {"12 by echoed sequence", join(0, A), sim::Encode(j8), {"OnMCSSessionJoin:8"}, ""},
        {"12 whose session is on B", join(0, A), sim::Encode(j32), {}, "OnMCSSessionJoin Error, 5"},
        {"195", join(1, A), sim::Encode(j4v2), {"OnMCSSessionJoinV2:4"}, ""},
        {"14",
         on(&Manager::OnMCSSessionLeave, A),
         sim::Encode(LeaveAns(0x110)),
         {"OnMCSSessionLeave:16"},
         ""},
        {"14 of a session on B",
         on(&Manager::OnMCSSessionLeave, A),
         sim::Encode(LeaveAns(0x120)),
         {},
         "OnMCSSessionLeave Error"},
        {"16 on any transport",
         on(&Manager::OnMCSChannelJoin, A),
         sim::Encode(sim::ChannelJoinAnswer{0, 0x120, 7, 0x220}),
         {"OnMCSChannelJoin:32"},
         ""},
        {"16 of nobody",
         on(&Manager::OnMCSChannelJoin, A),
         sim::Encode(sim::ChannelJoinAnswer{0, 0, 7, 0x999}),
         {},
         "OnMCSChannelJoin Error"},
        {"21 on the command transport",
         [](Manager& m, CCmMessageBlock* b) { m.OnMCSBindDataChannel(b, nullptr, nullptr); },
         sim::Encode(sim::BindAnswer{0, 0x204, 0x104, 0}),
         {},
         "Failed: pTransport"},
        {"23",
         on(&Manager::OnMCSChannelChange, A),
         sim::Encode(sim::ChannelChange{0x108, 0, 1, {}}),
         {"OnMCSChannelChange:8"},
         ""},
        {"24",
         on(&Manager::OnMCSChannelSubscribe, A),
         sim::Encode(sim::ChannelSubscribe{0x104, 3, 0, 0}),
         {"OnMCSChannelSubscribe:4"},
         ""},
        {"25 on B",
         on(&Manager::OnMCSRosterChange, B),
         sim::Encode(sim::RosterChange{0, 0x140, 0, {}}),
         {"OnMCSRosterChange:64"},
         ""},
        {"26 of a session on B, fed on A",
         on(&Manager::OnMCSSessionStatus, A),
         sim::Encode(sim::SessionStatus{0x140, 0, 1}),
         {},
         "OnMCSSessionStatus Error"},
        {"51", on(&Manager::OnMCSCommandReceive, A), sim::Encode(cmd51), {"OnMCSCommandReceive:8"}, ""},
        {"68 on A",
         on(&Manager::OnMCSPerfRpt, A),
         sim::Encode(sim::PerfReport{1, 2}),
         {"OnMCSPerfRpt:4"},
         ""},
        {"68 on B", on(&Manager::OnMCSPerfRpt, B), sim::Encode(sim::PerfReport{1, 2}), {}, ""},
        {"69 on its own transport",
         on(&Manager::OnMcsRejectUser, B),
         sim::Encode(Reject(0x120, 0x220)),
         {"OnMcsRejectUser:32"},
         ""},
        {"69 from another MCS",
         on(&Manager::OnMcsRejectUser, A),
         sim::Encode(Reject(0x120, 0x220)),
         {},
         "OnMcsRejectUser SessionId = 288, UserId = 544"},
        {"70 on any transport",
         on(&Manager::OnMCSBandWidthAdjust, B),
         sim::Encode(Status70(0x210)),
         {"OnMCSBandWidthAdjust:16"},
         ""},
        {"70 of nobody",
         on(&Manager::OnMCSBandWidthAdjust, B),
         sim::Encode(Status70(0x999)),
         {},
         "OnMCSBandWidthAdjust Doesn't match"},
        {"81", on(&Manager::OnMcsEncryptInfo, A), sim::Encode(enc), {"OnMcsEncryptInfo:4"}, ""},
        {"212 code 200", down(200), report(212), {"OnDownlinkStatusRept:4"}, ""},
        {"255 code 1", down(1), report(255), {"OnDownlinkStatusRept:8"}, ""},
        {"198 code 203", down(203), report(198), {"OnDownlinkStatusRept:64"}, ""},
        {"199 code 204", down(204), report(199), {"OnDownlinkStatusRept:64"}, ""},
        {"another code", down(202), report(212), {}, ""},
        {"221 on its transport",
         on(&Manager::OnMCSDataCRCAnswer, B),
         sim::Encode(sim::CrcAnswer{32, 1, 0, "iv", "key"}),
         {"OnMCSDataCRCAnswer:32"},
         ""},
        {"221 from another MCS",
         on(&Manager::OnMCSDataCRCAnswer, A),
         sim::Encode(sim::CrcAnswer{32, 1, 0, "iv", "key"}),
         {},
         ""},
        {"231",
         on(&Manager::OnClientPubAddrInfo, A),
         sim::Encode(sim::PubAddr{16, "10.0.0.1", 5}),
         {"OnClientPubAddrInfo:16"},
         ""},
        {"241 flow 8", on(&Manager::OnRTCPData, B), sim::Encode(sim::RtcpPdu{8, "r"}), {"OnRTCPData:32"}, ""},
        {"241 flow 64",
         on(&Manager::OnRTCPData, B),
         sim::Encode(sim::RtcpPdu{64, "r"}),
         {"OnRTCPData:64"},
         ""},
        {"241 flow 8 on A", on(&Manager::OnRTCPData, A), sim::Encode(sim::RtcpPdu{8, "r"}), {}, ""},
        {"241 flow 3", on(&Manager::OnRTCPData, B), sim::Encode(sim::RtcpPdu{3, "r"}), {}, ""},
        {"253 on its transport",
         on(&Manager::OnMCSMediaSDPAnswer, B),
         sim::EncodeSdpAnswer(sim::SdpPdu{64, "v=0"}),
         {"OnMCSSDPAnswer:64"},
         ""},
        {"253 from another MCS",
         on(&Manager::OnMCSMediaSDPAnswer, A),
         sim::EncodeSdpAnswer(sim::SdpPdu{64, "v=0"}),
         {},
         ""},
    };
    RunRows(rows);
    // The unmatched join answer in the table carries a refusal, so it must not cause a leave
    // request to be sent.
    EXPECT_TRUE(m_cmdA.m_sent.empty());

    // 18 does nothing at all.
    m_log.Clear();
    // Neither a delivery nor a log line is expected, not even for a body of a single byte.
    m_mgr->OnMCSChannelLeave(BodyHex("00").get(), A);
    EXPECT_TRUE(m_log.Lines().empty());
}

// The selection step itself, for the rows the data channel never carries here.
TEST_F(ManagerTest, SelectionStepsAnswerWithoutDecoding)
{
    AddFive();
    // Reduces a selection to its session types in order, so lists of different element kinds can
    // be compared in one way.
    auto types = [](const auto& v) {
        std::vector<unsigned> out;
        for (auto* s : v) out.push_back(s->m_cSessionType);
        return out;
    };
    using U = std::vector<unsigned>;
    // Types 4 and 8 both hold proxy A, yet row 72 is meant for 8 alone. On proxy C, which 8 does
    // not hold, the same row gives nothing.
    EXPECT_EQ(types(m_mgr->SelectDataSessions(72, {}, m_pA)), U{8});
    EXPECT_EQ(types(m_mgr->SelectDataSessions(72, {}, m_pC)), U{});
    EXPECT_EQ(types(m_mgr->SelectDataSessions(22, {}, m_pC)), (U{32, 64}));
    EXPECT_EQ(types(m_mgr->SelectDataSessions(Manager::kVrxPacketRow, {}, m_pC)), U{32});
    // Row 39 goes by session id, so 0x140 finds type 64 although the PDU came in on proxy A, which
    // that session does not hold.
    EXPECT_EQ(types(m_mgr->SelectDataSessions(39, {0x140, 0}, m_pA)), U{64});
    EXPECT_EQ(types(m_mgr->SelectDataSessions(22, {}, nullptr)), U{});
    // Id 0x108 belongs to an existing session, but a null transport still matches nobody.
    EXPECT_EQ(types(m_mgr->SelectCommandSessions(14, {0x108, 0}, nullptr)), U{});
    EXPECT_EQ(types(m_mgr->SelectCommandSessions(18, {}, &m_cmdA)), U{});
    // A session without a sink is passed over for row 212, which leaves type 32 out of the two on
    // proxy C.
    m_s[64]->m_pSink = nullptr;
    EXPECT_EQ(types(m_mgr->SelectDataSessions(212, {}, m_pC)), U{32});
}

// ---- selection, data channel ----

TEST_F(ManagerTest, DataChannelSelection)
{
    AddFive();
    auto on = [](auto op, CMmDataTransportProxy* p) {
        return [op, p](Manager& m, CCmMessageBlock* b) { (m.*op)(b, p); };
    };
    CMmDataTransportProxy* pA = m_pA;
    CMmDataTransportProxy* pB = m_pB;
    CMmDataTransportProxy* pC = m_pC;
    // The one request serves both kinds of bind answer. It names session 0x104, but the proxy
    // decides who hears the answer: on A it goes to types 4 and 8, on B to 16.
    sim::BindRequest bind;
    bind.type = 21;
    bind.user = 0x204;
    bind.session = 0x104;
    bind.conference = "9";
    const std::string key(24, 'k'), iv(16, 'i');
    // Puts the type byte in front because the row's PDU goes through Body, which strips it again.
    // Blanks in the hex text only set off the fields.
    auto hexPdu = [](uint8_t type, const std::string& hex) {
        auto bytes = testsupport::Hex(hex);
        return std::string(1, char(type)) + std::string(bytes.begin(), bytes.end());
    };
    const std::string sid104 = "00000104", sid140 = "00000140", sid120 = "00000120";
    // Some of these PDUs are matched by the proxy, some by the session id, and some need both: 76,
    // 80 and 209 name a session and are dropped if it is not on the receiving proxy. The traces
    // print ids in decimal, so 320 is 0x140, 2457 is 0x999 and 260 is 0x104. PDU 72 is delivered
    // once for each packet, so three packets give three entries.
    const RouteRow rows[] = {
        {"22",
         [pA](Manager& m, CCmMessageBlock* b) { m.OnMCSBindDataChannel(b, pA, nullptr); },
         sim::EncodeBindAnswer(bind, 0, false, 0, "", ""),
         {"OnMCSBindDataChannel:4", "OnMCSBindDataChannel:8"},
         ""},
        {"22 on a proxy of nobody",
         [](Manager& m, CCmMessageBlock* b) {
             // Static, so the proxy is still there when the lambda has returned; no session holds
             // it.
             static FakeProxy lone{"lone"};
             m.OnMCSBindDataChannel(b, AsProxy(&lone), nullptr);
         },
         sim::EncodeBindAnswer(bind, 0, false, 0, "", ""),
         {},
         "OnMCSBindDataChannel Error"},
        {"215",
         [pB](Manager& m, CCmMessageBlock* b) { m.OnMcsBindRespNew(b, pB, nullptr); },
         sim::EncodeBindAnswer(bind, 0, true, 5, key, iv),
         {"OnMCSBindDataChannel:16"},
         ""},
        {"39 on any transport",
         on(&Manager::OnMCSZOV2DataReceive, pC),
         hexPdu(39, "00000108 0002 6162"),
         {"OnMCSZOV2DataReceive:8"},
         ""},
        {"39 of nobody",
         on(&Manager::OnMCSZOV2DataReceive, pC),
         hexPdu(39, "00000999 0000"),
         {},
         "OnMCSZOV2DataReceive Doesn't match"},
        {"72 with three packets",
         [pA](Manager& m, CCmMessageBlock* b) { m.OnMCSVoipDataCombinedReceive(b, pA, nullptr); },
         sim::EncodeVoipCombined(5, 0, {"ab", "cd", "ef"}),
         {"OnMCSVoipDataCombinedReceive:8", "OnMCSVoipDataCombinedReceive:8",
          "OnMCSVoipDataCombinedReceive:8"},
         ""},
        {"72 with no packet",
         [pA](Manager& m, CCmMessageBlock* b) { m.OnMCSVoipDataCombinedReceive(b, pA, nullptr); },
         sim::EncodeVoipCombined(5, 0, {}) + std::string("zz"),
         {},
         "channid=5"},
        {"76",
         on(&Manager::OnMcsSvcCmdRecv, pA),
         hexPdu(76, "01 00000001 00000000 0000 0001 61" + sid104),
         {"OnMCSCommandReceive:4"},
         ""},
        {"76 of a session on another proxy",
         on(&Manager::OnMcsSvcCmdRecv, pA),
         hexPdu(76, "01 00000001 00000000 0000 0001 61" + sid140),
         {},
         "OnMcsSvcCmdRecv Error"},
        {"80",
         on(&Manager::OnMcsSvcEngineDataRecv, pA),
         hexPdu(80, "00 0000 00000999 00000000 00" + sid104 + "0002 6162"),
         {"OnMcsRecvSvcData:4"},
         ""},
        {"80 of another session",
         on(&Manager::OnMcsSvcEngineDataRecv, pA),
         hexPdu(80, "00 0000 00000999 00000000 00" + sid140 + "0002 6162"),
         {},
         "OnMcsSvcEngineDataRecv SessionId: 320, SourceId: 2457"},
        {"201",
         on(&Manager::OnMcsStrelvoDataRecv, pC),
         hexPdu(201, "00" + sid140 + "00000000 00 00 0000 0000 00000000 00000000 0001 61"),
         {"OnMcsStrelvoDataRecv:64"},
         ""},
        {"209",
         on(&Manager::OnMcsMediaStreamingDataRecv, pC),
         hexPdu(209, "00 00 0000" + sid120 + "00000000 00000000 00 0000 00000000 00 0001 61"),
         {"OnMcsRecvMediaStreamingData:32"},
         ""},
        {"209 of a session on another proxy",
         on(&Manager::OnMcsMediaStreamingDataRecv, pC),
         hexPdu(209, "00 00 0000" + sid104 + "00000000 00000000 00 0000 00000000 00 0001 61"),
         {},
         "OnMcsMediaStreamingDataRecv error, sess_id: 260, p_tpt: "},
        {"212 on a data transport",
         [pC](Manager& m, CCmMessageBlock* b) { m.OnMcsDownLinkReport(b, 203, pC); },
         sim::Encode(Report(212)),
         {"OnDownlinkStatusRept:32", "OnDownlinkStatusRept:64"},
         ""},
    };
    RunRows(rows);
    // 215's flag word switched the checks on before any session heard of it.
    EXPECT_EQ(m_factory.journal, (sessiontest::Journal{"crc pB", "newkey pB 44"}));

    m_calls.clear();
    // This entry point takes a plain pointer and a length in place of a message block, so it does
    // not fit the table. It too goes by proxy: B finds type 16, and an unowned proxy leaves one
    // log line.
    m_mgr->OnMcsVRXDataRecv(2, "ab", 1, pB, 1);
    EXPECT_EQ(m_calls, (Calls{"OnMcsVRXDataRecv:16"}));
    FakeProxy lone{"lone"};
    m_mgr->OnMcsVRXDataRecv(2, "ab", 1, AsProxy(&lone), 1);
    EXPECT_EQ(m_log.Count("OnMcsVRXDataRecv p_Tpt="), 1u);
}

// PDUs 39 and 70 that do not decode are dropped: their id would be 0, which matches a
// session not yet joined.
TEST_F(ManagerTest, UndecodableDataAndStatusReportsAreDropped)
{
    CMmClientSession* s = nullptr;
    m_mgr->AddSession(16, &m_sinks[16], &s);
    // The session is given transports but no ids, as it would be before joining, so a decode that
    // wrongly yields 0 has something to match.
    s->m_pCmdTransport = &m_cmdA;
    s->m_lstDataTpt.push_back(m_pB);
    // The length field says five bytes but one follows, so the decode fails after the session id
    // of 0 has been seen.
    m_mgr->OnMCSZOV2DataReceive(BodyHex("00000000 0005 61").get(), m_pB);
    m_mgr->OnMCSBandWidthAdjust(BodyHex("00 00000000").get(), &m_cmdA);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(m_log.Count("CMmClientSessionManager::OnMCSZOV2DataReceive Decode Error", 3), 1u);
    EXPECT_EQ(m_log.Count("CMmClientSessionManager::OnMCSBandWidthAdjust Decode Error", 3), 1u);
}

// ---- join answers ----

TEST_F(ManagerTest, JoinAnswerOfAnUnknownSessionIsLeftAtOnce)
{
    AddFive();
    // Result 0 means admitted, but echo 99 lies beyond the sequence numbers 1 to 5. The server now
    // holds a session that nobody here knows, so the manager must give it back on the same
    // transport.
    sim::JoinAnswer admitted = JoinAns(0, 0x20500007, 99);
    m_mgr->OnMCSSessionJoin(Body(sim::Encode(admitted)).get(), 0, &m_cmdA);
    ASSERT_EQ(m_cmdA.m_sent.size(), 1u);
    // The leave request is type byte 0x0d (13), the session id from the answer and two zero words.
    // Passing the expected text through Hex and ToHex removes the blanks, so the two strings have
    // the same form.
    EXPECT_EQ(m_cmdA.m_sent[0], testsupport::ToHex(testsupport::Hex("0d 20500007 00000000 00000000")));
    sim::LeaveRequest leave;
    // The bytes are decoded as well as compared, to show that the receiving side accepts them; the
    // decoder wants the body, hence the step over the type byte.
    auto sent = testsupport::Hex(m_cmdA.m_sent[0]);
    ASSERT_TRUE(sim::Decode(std::string_view(reinterpret_cast<const char*>(sent.data()) + 1, sent.size() - 1),
                            leave));
    EXPECT_EQ(m_log.Count("OnMCSSessionJoin Error, 0", 2), 1u);

    sim::JoinAnswer admittedV2 = JoinAns(0, 0x20500008, 99, true);
    // The text form has to be answered in the same way, and on B, where it arrived, not on A.
    m_mgr->OnMCSSessionJoin(Body(sim::Encode(admittedV2)).get(), 1, &m_cmdB);
    ASSERT_EQ(m_cmdB.m_sent.size(), 1u);
    EXPECT_EQ(m_cmdB.m_sent[0], testsupport::ToHex(testsupport::Hex("0d 20500008 00000000 00000000")));

    sim::JoinAnswer refused = JoinAns(3, 0x20500009, 99);
    m_mgr->OnMCSSessionJoin(Body(sim::Encode(refused)).get(), 0, &m_cmdA);
    EXPECT_EQ(m_cmdA.m_sent.size(), 1u) << "a refusal is not answered";
    EXPECT_EQ(m_log.Count("OnMCSSessionJoin Error, 3", 2), 1u);

    // From here on the fake transport reports failure, though it still records what it was given.
    // The manager logs the failed send and goes on.
    m_cmdA.m_sendResult = CM_ERROR_FAILURE;
    m_mgr->OnMCSSessionJoin(Body(sim::Encode(admitted)).get(), 0, &m_cmdA);
    EXPECT_EQ(m_log.Count("Failed: CM_SUCCEEDED(res)", 3), 1u);
    EXPECT_TRUE(m_calls.empty());

    m_mgr->OnMCSSessionJoin(BodyHex("0000").get(), 0, &m_cmdA);
    EXPECT_EQ(m_log.Count("Failed: res == CM_OK", 3), 1u);
    // One leave for the first answer and one for the send that failed. The refusal and the
    // two-byte body added none, as the latter holds no session id to leave.
    EXPECT_EQ(m_cmdA.m_sent.size(), 2u);
}

// ---- service-engine failures ----

TEST_F(ManagerTest, EveryHundredAndFirstUndecodableServiceDataIsReported)
{
    AddFive();
    // A single byte is too short for PDU 80. With no session id to read, the failure is counted on
    // the type 4 session of the proxy.
    const std::string bad = "01";
    const std::string good = "00 0000 00000999 00000000 00 00000104 0001 61";
    // Good and bad PDUs alternate on purpose: the count of 100 afterwards shows that a good one
    // does not set it back.
    for (int i = 0; i < 100; ++i) {
        m_mgr->OnMcsSvcEngineDataRecv(BodyHex(bad).get(), m_pA);
        m_mgr->OnMcsSvcEngineDataRecv(BodyHex(good).get(), m_pA);
    }
    // The good ones reach the host as video data; the bad ones are only counted.
    EXPECT_EQ(m_sinks[4].m_calls, std::vector<std::string>(100, "OnReceiveVideoData(0, 1, 0)"));
    m_sinks[4].m_calls.clear();
    EXPECT_EQ(m_s[4]->m_dwSvcDataCount, 100u);
    m_mgr->OnMcsSvcEngineDataRecv(BodyHex(bad).get(), m_pA);
    // The 101st failure is the one that is reported, under session id 260 (0x104), and the count
    // starts again from 0. No report was made during the first hundred.
    EXPECT_EQ(m_sinks[4].m_calls, (std::vector<std::string>{"OnSessionStatus(260, 66001)"}));
    EXPECT_EQ(m_s[4]->m_dwSvcDataCount, 0u);
    EXPECT_EQ(m_log.Count("OnMcsSvcEngineDataRecv Decode Error", 3), 101u);

    // Without a sink the session never counts.
    m_s[4]->m_pSink = nullptr;
    // The bad PDU is still dropped, but the counter stays where it was because there is no host to
    // tell.
    m_mgr->OnMcsSvcEngineDataRecv(BodyHex(bad).get(), m_pA);
    EXPECT_EQ(m_s[4]->m_dwSvcDataCount, 0u);
    // Type 8 holds the same proxy, yet neither the data nor the failures reached its host.
    EXPECT_TRUE(m_sinks[8].m_calls.empty());
}

// ---- transport events ----

TEST_F(ManagerTest, LossThatAsksForTlsMovesEverySessionAndLaterConnections)
{
    AddFive();
    // Without a command transport the session is not taken along when the others are told to move,
    // so 64 is missing from the list below.
    m_s[64]->m_pCmdTransport = nullptr;
    // Proxy B belongs to type 16 alone, but the TLS reason concerns the server and so goes to the
    // other sessions as well. The cast hands the proxy over purely as an identity to match; the
    // second argument 0 marks a data transport and 1 a command transport.
    m_mgr->OnDisconnect(Manager::kTlsRequired, 0, reinterpret_cast<CMmSessionTransport*>(m_pB), 7);
    EXPECT_EQ(m_calls, (Calls{"OnDisconnect:4", "OnDisconnect:8", "OnDisconnect:16", "OnDisconnect:32"}));
    EXPECT_EQ(m_mgr->m_dwForceDataConnType, 3u);
    EXPECT_EQ(m_log.Count("GotoSSL, pTpt: "), 1u);
    // Once the manager has been forced to kind 3, a later save of another kind has no effect.
    m_mgr->SaveConnType(2);
    EXPECT_EQ(m_mgr->GetDataConnType(), 3u) << "kept until the manager goes";

    m_calls.clear();
    // The losses above may have detached sessions, so the expected owners are put back before each
    // further event. An ordinary reason reaches only the sessions on the transport that was lost:
    // A has 4, 8 and 16, proxy C has 32 and 64.
    Reattach();
    m_mgr->OnDisconnect(0x46064001, 1, &m_cmdA, 0);
    EXPECT_EQ(m_calls, (Calls{"OnDisconnect:4", "OnDisconnect:8", "OnDisconnect:16"}));
    m_calls.clear();
    Reattach();
    // The sinks have already heard of the earlier losses, and the check below wants this one
    // report alone.
    for (uint8_t type : {4, 8, 16, 32, 64}) m_sinks[type].m_calls.clear();
    m_mgr->OnDisconnect(0x46064001, 0, reinterpret_cast<CMmSessionTransport*>(m_pC), 0);
    EXPECT_EQ(m_calls, (Calls{"OnDisconnect:32", "OnDisconnect:64"}));
    // Each owner of the proxy runs its own loss road: its host hears the report.
    for (uint8_t type : {32, 64})
        EXPECT_EQ(m_sinks[type].m_calls, (Calls{"OnSessionLeave(65002, " + std::to_string(0x46064001) + ", " +
                                                std::to_string(0x100 + type) + ", 0)"}))
            << unsigned(type);
    EXPECT_TRUE(m_sinks[16].m_calls.empty());
    m_mgr->OnDisconnect(0x46064001, 0, nullptr, 0);
    EXPECT_EQ(m_log.Count("OnDisconnect IsCmdTpt: 0", 3), 1u);

    // A fresh manager starts free again.
    Manager fresh;
    EXPECT_EQ(fresh.GetDataConnType(), 0u);
    fresh.SaveConnType(2);
    EXPECT_EQ(fresh.GetDataConnType(), 2u);
}

TEST_F(ManagerTest, FirstConnectOfADisagreeingKindIsReconnected)
{
    AddFive();
    CMmCommandTransport* cmd = m_mgr->m_TptManager.GetCmdTpt(32, "mcs", 443, m_mgr.get(), nullptr, 0);
    // Asking for the same server and port for another type gives back the same command transport,
    // so both sessions can share one pair in the table.
    ASSERT_EQ(m_mgr->m_TptManager.GetCmdTpt(64, "mcs", 443, m_mgr.get(), nullptr, 0), cmd);
    _NEWCS_::CseDataTptList list;
    ASSERT_EQ(m_mgr->m_TptManager.GetDataTpt(32, cmd, 1, 0x18, m_mgr.get(), list, nullptr, 0), CM_OK);
    CMmDataTransportProxy* udp = list.front().pDataTpt;
    CMmDataTransportProxy* tcp = list.back().pDataTpt;
    // The fakes are told which kind of connection they report. The check on connecting asks the
    // proxy for this, so changing the flags later changes the outcome.
    AsFake(udp)->udp = true;
    AsFake(tcp)->tcp = true;
    for (uint8_t type : {32, 64}) {
        m_s[type]->m_pCmdTransport = cmd;
        m_s[type]->m_lstDataTpt = {udp, tcp};
    }
    auto* tcpTpt = reinterpret_cast<CMmSessionTransport*>(tcp);
    // A successful connect of the TCP proxy does not agree with what the manager wants first, so
    // it starts a reconnect through type 32 alone and delivers no OnConnect. TrackedSession stubs
    // ReConnectDataTpt, which leaves the proxies in place for the next steps.
    m_mgr->OnConnect(CM_OK, 0, tcpTpt, 0);
    EXPECT_EQ(m_calls, (Calls{"ReConnectDataTpt:32"}));
    EXPECT_EQ(m_log.Count("OnConnect ReConnDataTpt", 2), 1u);

    m_calls.clear();
    m_mgr->OnConnect(0x46064001, 0, tcpTpt, 0);
    EXPECT_EQ(m_calls, (Calls{"OnConnect:32", "OnConnect:64"})) << "a failure is not checked";

    m_calls.clear();
    // The same proxy now claims to be UDP, and the same event passes the check and reaches both
    // holders.
    AsFake(tcp)->tcp = false;
    AsFake(tcp)->udp = true;
    m_mgr->OnConnect(CM_OK, 0, tcpTpt, 0);
    EXPECT_EQ(m_calls, (Calls{"OnConnect:32", "OnConnect:64"}));

    m_calls.clear();
    // The kind check applies to data transports; a command transport's connect goes straight to
    // its sessions.
    m_mgr->OnConnect(CM_OK, 1, &m_cmdA, 0);
    EXPECT_EQ(m_calls, (Calls{"OnConnect:4", "OnConnect:8", "OnConnect:16"}));
    for (uint8_t type : {32, 64}) m_s[type]->m_lstDataTpt.clear();
}

TEST_F(ManagerTest, EventsReachTheSessionsOfTheirTransport)
{
    AddFive();
    struct Row {
        const char* what;
        std::function<void(Manager&)> fire;
        Calls chosen;
    };
    CMmDataTransportProxy* pA = m_pA;
    CMmDataTransportProxy* pC = m_pC;
    CMmCommandTransport* B = &m_cmdB;
    m_s[64]->m_dwSessionStatus = CMmClientSession::STATUS_DATA_BOUND;
    // Each row fires an event directly, without a PDU. A certificate with text is delivered in two
    // full rounds, first to both sessions as TP certification and then to both as SSL; without
    // text the first round is left out. A STUN time-out names a type and a transport, and both
    // must fit. Uplink feedback on proxy A goes to 8 and not to 4.
    const Row rows[] = {
        {"certificate",
         [B](Manager& m) { m.OnMCSConnectCertification(12045, "PEM", B, 0); },
         {"OnTPSecurityCertification:32", "OnTPSecurityCertification:64", "OnSSLCertification:32",
          "OnSSLCertification:64"}},
        {"certificate without text",
         [B](Manager& m) { m.OnMCSConnectCertification(12045, "", B, 0); },
         {"OnSSLCertification:32", "OnSSLCertification:64"}},
        {"status",
         [B](Manager& m) { m.OnStatusChange(5, CCmTimeValue(), B); },
         {"OnStatusChange:32", "OnStatusChange:64"}},
        {"rebuild result", [pC](Manager& m) { m.OnRebuildResult(1, 0, 2, pC); }, {"OnRebuildResult:64"}},
        {"send again", [pC](Manager& m) { m.OnSend(pC, 203); }, {"OnSendDataNew:32", "OnSendDataNew:64"}},
        {"connection info",
         [pA](Manager& m) { m.OnDataConnInfo(MmStConnInfo{}, 1, pA); },
         {"OnDataConnInfoToMcs:4", "OnDataConnInfoToMcs:8"}},
        {"bind finished",
         [pA](Manager& m) { m.OnStunBindFinish(pA, 1, true); },
         {"OnStunBindFinish:4", "OnStunBindFinish:8"}},
        {"bind again",
         [pC](Manager& m) { m.OnStunBindReconnect(pC); },
         {"OnStunBindReconnect:32", "OnStunBindReconnect:64"}},
        {"new bind answer",
         [pC](Manager& m) { m.OnMcsStunBindRespNew(0, pC, nullptr); },
         {"OnMCSStunBindDataChannel:32", "OnMCSStunBindDataChannel:64"}},
        {"downlink status",
         [pC](Manager& m) { m.OnMcsDownLinkStatus(1, 2, 3, pC); },
         {"OnMcsDownLinkStatus:32", "OnMcsDownLinkStatus:64"}},
        {"uplink feedback",
         [pA](Manager& m) { m.OnMcsUplinkNetFeedBack(UpLinkNetFeedBackInfo{}, pA); },
         {"OnUplinkNetFeedBack:8"}},
        {"STUN time-out", [B](Manager& m) { m.OnUdpStunTimout(64, B); }, {"UpdateUdpStunFailCount:64"}},
        {"STUN time-out of another transport", [](Manager& m) { m.OnUdpStunTimout(4, nullptr); }, {}},
        {"rebuild all",
         [](Manager& m) { m.AllRebuildImp(); },
         {"RecoverImpl:4", "RecoverImpl:8", "RecoverImpl:16", "RecoverImpl:32", "RecoverImpl:64"}},
    };
    for (const Row& r : rows) {
        m_calls.clear();
        Reattach();
        // Restored for each row, since an event may change the status. Of the two holders of proxy
        // C, only 64 is put into this state, and the rebuild result is expected there alone.
        m_s[64]->m_dwSessionStatus = CMmClientSession::STATUS_DATA_BOUND;
        r.fire(*m_mgr);
        EXPECT_EQ(m_calls, r.chosen) << r.what;
    }
    m_log.Clear();
    FakeProxy lone{"lone"};
    m_mgr->OnStunBindFinish(nullptr, 1, true);
    // A null proxy and one that nobody holds are handled apart, each with its own log line and
    // without a delivery.
    m_mgr->OnStunBindReconnect(AsProxy(&lone));
    EXPECT_EQ(m_log.Count("OnStunBindFinish null", 3), 1u);
    EXPECT_EQ(m_log.Count("OnStunBindReconnect not found", 3), 1u);
}

// ---- questions about other sessions ----

TEST_F(ManagerTest, OtherSessionsAnswerWithCopies)
{
    CMmClientSession* a = nullptr;
    m_mgr->AddSession(4, &m_sinks[4], &a);
    // Starts as a made-up non-null value to show that the output is set to null even when the
    // answer is false.
    char* out = reinterpret_cast<char*>(uintptr_t{1});
    EXPECT_FALSE(m_mgr->HasOtherSessionMcsAddr(a, &out));
    EXPECT_EQ(out, nullptr);

    CMmClientSession* b = nullptr;
    CMmClientSession* c = nullptr;
    m_mgr->AddSession(4, &m_sinks[4], &b);
    m_mgr->AddSession(8, &m_sinks[8], &c);
    // Both other sessions get an address, but b shares its type with a, so the answer has to come
    // from c.
    b->m_pszMCSAddr = new char[8];
    std::strcpy(b->m_pszMCSAddr, "mcs.b");
    c->m_pszMCSAddr = new char[8];
    std::strcpy(c->m_pszMCSAddr, "mcs.c");
    ASSERT_TRUE(m_mgr->HasOtherSessionMcsAddr(a, &out));
    EXPECT_STREQ(out, "mcs.c") << "a session of the same type does not answer";
    // The caller gets its own copy and has to free it with delete[]. Handing out the session's own
    // buffer would leave a dangling pointer once that session goes.
    EXPECT_NE(out, c->m_pszMCSAddr);
    delete[] out;

    // Feature toggles come from the first session of the type.
    a->m_dwFeatureToggle = 0x11;
    b->m_dwFeatureToggle = 0x22;
    EXPECT_EQ(m_mgr->GetFeatureToggle(4), 0x11u);
    EXPECT_EQ(m_mgr->GetFeatureToggle(64), 0u);

    // MCC lists: another type, the same pool text, and for URLs the same location order.
    c->m_strLocationPool = "pool";
    c->m_mpLocationIdMCCDNS["loc1"] = {"dns1"};
    // Ordered by value this is loc2 (10) before loc1 (30). The query with loc1 5 and loc2 9 gives
    // the opposite order and is refused; the one with loc1 9 and loc2 5 gives the same order and
    // is accepted, although its figures differ.
    c->m_mpLocationIdRTT = {{"loc1", 30}, {"loc2", 10}};
    c->m_MCCURLList = {{"u1"}, {"u2"}};
    // The stale entry shows that a successful query replaces the map and does not add to it. The
    // refused queries are an asker of the same type as c and a pool text that differs in case.
    std::map<CCmString, std::list<CCmString>> dns{{"stale", {}}};
    EXPECT_FALSE(m_mgr->GetMccDnsListFromOtherSession(8, "pool", dns));
    EXPECT_FALSE(m_mgr->GetMccDnsListFromOtherSession(4, "Pool", dns));
    ASSERT_TRUE(m_mgr->GetMccDnsListFromOtherSession(4, "pool", dns));
    EXPECT_EQ(dns, c->m_mpLocationIdMCCDNS);
    std::vector<std::list<CCmString>> urls;
    EXPECT_FALSE(m_mgr->GetMccUrlListFromOtherSession(4, "pool", {{"loc1", 5}, {"loc2", 9}}, urls));
    ASSERT_TRUE(m_mgr->GetMccUrlListFromOtherSession(4, "pool", {{"loc1", 9}, {"loc2", 5}}, urls));
    EXPECT_EQ(urls, c->m_MCCURLList);

    EXPECT_EQ(m_mgr->find_corresponding_cmd_tpt(nullptr), nullptr);
    EXPECT_EQ(m_log.Count("datatpt=null", 3), 1u);
    // Transport A was made by the test and is not in the manager's table, so the search ends in
    // null and a log line.
    EXPECT_EQ(m_mgr->find_its_data_tpt(&m_cmdA, 0), nullptr);
    EXPECT_EQ(m_log.Count("find_its_data_tpt cmd_tpt: ", 3), 1u);
}

}  // namespace

namespace {

// The last session gives its command transport back inside that transport's own loss
// report: the transport is out of the table and disconnected at once, and lives until
// a later turn of the thread.
TEST_F(ManagerTest, TransportReleasedInsideItsOwnReportOutlivesTheReport)
{
    CMmClientSession* s = nullptr;
    m_mgr->AddSession(4, &m_sinks[4], &s);
    // Taken from the table and not from the fixture's own fakes, because the table can only
    // release a pair that it made.
    CMmCommandTransport* cmd = m_mgr->m_TptManager.GetCmdTpt(4, "mcs", 443, m_mgr.get(), nullptr, 0);
    ASSERT_NE(cmd, nullptr);
    s->m_pCmdTransport = cmd;
    m_mgr->SetDeliveryProbe([&](const char*, CMmClientSession& session) {
        // Runs while OnDisconnect is still on the stack below, so deleting the transport here
        // would pull it away from under its own report. The session's pointer is cleared at once
        // because the table no longer knows the transport.
        m_mgr->m_TptManager.ReleaseTptPair(4, session.m_pCmdTransport, session.m_lstDataTpt);
        session.m_pCmdTransport = nullptr;
    });
    auto* fake = static_cast<FakeCmdTpt*>(cmd);
    // What the transport itself does after reporting its loss: it must still be there.
    auto report = [&] {
        m_mgr->OnDisconnect(0x46064001, 1, cmd, 0);
        // Reads a member after OnDisconnect has returned, as a real transport might on its way
        // out. This needs the object to be alive, which is the point of the test.
        return fake->m_name;
    };
    EXPECT_EQ(report(), "cmd1");
    EXPECT_TRUE(m_mgr->m_TptManager.Pairs().empty());
    EXPECT_EQ(m_factory.journal, (sessiontest::Journal{"create cmd1", "disconnect cmd1"}));
    // The deferred deletion takes place on this turn of the thread; until then the journal shows
    // the disconnect without a delete.
    m_thread->HeartBeat();
    EXPECT_EQ(m_factory.journal, (sessiontest::Journal{"create cmd1", "disconnect cmd1", "delete cmd1"}));
}

// Without a factory of its own the table makes real command transports and proxies
// that report to the manager.
TEST(ManagerDefaults, RealTransportsReportToTheirManager)
{
    testsupport::FreshLogCapture log;
    // Made before the manager and kept beyond it, since the real transports need a thread on which
    // their deferred deletion can run.
    std::unique_ptr<ACmThread> thread{ACmThread::CreatePumpedThread("manager_defaults", 9523)};
    {
        // The inner scope ends the manager's life before the heartbeat, so the two destructor
        // lines counted at the end include what its going away has set off.
        CMmClientSessionManager mgr;
        uint32_t created = 0;
        CMmCommandTransport* cmd = mgr.m_TptManager.GetCmdTpt(8, "mcs", 443, &mgr, &created, 1);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(created, 1u);
        // The transport keeps the interface part of the manager. The cast gives that base's
        // address, which need not be the address of the whole object.
        EXPECT_EQ(cmd->m_pClientSessionManager, static_cast<_NEWCS_::IMmTransportManager*>(&mgr));
        EXPECT_EQ(cmd->m_dwServerType, 1u);
        _NEWCS_::CseDataTptList list;
        ASSERT_EQ(mgr.m_TptManager.GetDataTpt(8, cmd, 1, 2, &mgr, list, nullptr, 0), CM_OK);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().bNew, 1u);
        // This is the value 2 passed to GetDataTpt above, which the table hands on to the new
        // proxy.
        EXPECT_EQ(list.front().pDataTpt->GetAppDataType(), 2u);
        EXPECT_EQ(mgr.find_corresponding_cmd_tpt(list.front().pDataTpt), cmd);
        // Without a factory the manager makes the library's own session.
        CMmClientSession* s = nullptr;
        mgr.AddSess(8, nullptr, &s);
        ASSERT_NE(s, nullptr);
        // The cast yields null for an object that is not a test session, which tells the manager's
        // default creation from the fixture's. The session was added with a null sink, which
        // creation and removal both have to accept.
        EXPECT_EQ(dynamic_cast<sessiontest::CompletedSession*>(s), nullptr);
        EXPECT_EQ(mgr.GetSessionCount(), 1u);
        mgr.RemoveSess(&s);
        EXPECT_EQ(s, nullptr);
    }
    thread->HeartBeat();
    EXPECT_EQ(log.Count("CMmCommandTransport::~CMmCommandTransport"), 1u);
    EXPECT_EQ(log.Count("CMmDataTransportProxy::~CMmDataTransportProxy"), 1u);
}

// ---- what the chosen sessions tell their hosts ----

TEST_F(ManagerTest, DeliveredNoticesAndDataReachTheSinks)
{
    // The earlier tests check who is chosen; here the sinks are read, to see what arguments a host
    // gets once the chosen session has handled the PDU.
    AddFive();
    CMmCommandTransport* A = &m_cmdA;
    CMmCommandTransport* B = &m_cmdB;
    auto cmd = [](auto op, CMmCommandTransport* t) {
        return [op, t](Manager& m, CCmMessageBlock* b) { (m.*op)(b, t); };
    };
    auto data = [](auto op, CMmDataTransportProxy* p) {
        return [op, p](Manager& m, CCmMessageBlock* b) { (m.*op)(b, p); };
    };
    auto hexPdu = [](uint8_t type, const std::string& hex) {
        auto bytes = testsupport::Hex(hex);
        return std::string(1, char(type)) + std::string(bytes.begin(), bytes.end());
    };
    sim::CommandPdu cmd51;
    cmd51.type = 51;
    cmd51.peer = 0x33;
    cmd51.data = "xy";
    cmd51.session = 0x108;
    sim::EncryptInfo enc;
    enc.session = 0x104;
    sim::RosterChange roster{2, 0x140, 0, {}};
    // Only the number of entries matters, as the recorded calls show a count: two roster entries
    // here, and three channels in the change below.
    roster.roster.resize(2);
    sim::ChannelChange channels{0x108, 0, 1, {}};
    channels.channels.resize(3);
    struct Row {
        const char* what;
        std::function<void(Manager&, CCmMessageBlock*)> feed;
        std::string pdu;
        Calls heard;  // "<session type>:<sink call>"
    };
    // The expected numbers come from the PDUs: 264 is session 0x108, and for received data the
    // last number is usually the length. The packets "ab" and "cde" of PDU 72 thus become two
    // calls for channel 5, with lengths 2 and 3. A rejection with result 1 and an empty PDU 241
    // are to be heard by nobody.
    const Row rows[] = {
        {"16", cmd(&Manager::OnMCSChannelJoin, A), sim::Encode(sim::ChannelJoinAnswer{5, 0x120, 7, 0x220}),
         {"32:OnChannelJoinConfirm(5, 7)"}},
        {"23", cmd(&Manager::OnMCSChannelChange, A), sim::Encode(channels), {"8:OnChannelChanged(1, 264, 3)"}},
        {"24", cmd(&Manager::OnMCSChannelSubscribe, A), sim::Encode(sim::ChannelSubscribe{0x104, 3, 0, 9}),
         {"4:OnChannelSubscribe(3, 9)"}},
        {"25", cmd(&Manager::OnMCSRosterChange, B), sim::Encode(roster), {"64:OnRosterChanged(2, 2)"}},
        {"26", cmd(&Manager::OnMCSSessionStatus, A), sim::Encode(sim::SessionStatus{0x108, 0, 4}),
         {"8:OnSessionStatus(264, 4)"}},
        {"51", cmd(&Manager::OnMCSCommandReceive, A), sim::Encode(cmd51), {"8:OnReceiveCommand(51, 2)"}},
        {"68", cmd(&Manager::OnMCSPerfRpt, A), sim::Encode(sim::PerfReport{1, 2}), {"4:OnPerfRept()"}},
        {"69 other than 65013", cmd(&Manager::OnMcsRejectUser, B), sim::Encode(Reject(0x120, 0x220)), {}},
        {"70", cmd(&Manager::OnMCSBandWidthAdjust, B), sim::Encode(Status70(0x210)), {"16:OnBandwidthAdjust()"}},
        {"81", cmd(&Manager::OnMcsEncryptInfo, A), sim::Encode(enc), {"4:OnMcsEncryptInfo()"}},
        {"241", cmd(&Manager::OnRTCPData, B), sim::Encode(sim::RtcpPdu{8, "rr"}), {"32:OnReceiveRTCPData(2, 201)"}},
        {"241 empty", cmd(&Manager::OnRTCPData, B), sim::Encode(sim::RtcpPdu{8, ""}), {}},
        {"39", data(&Manager::OnMCSZOV2DataReceive, m_pC), hexPdu(39, "00000108 0002 6162"),
         {"8:OnReceiveData(264, 2)"}},
        {"72", [this](Manager& m, CCmMessageBlock* b) { m.OnMCSVoipDataCombinedReceive(b, m_pA, nullptr); },
         sim::EncodeVoipCombined(5, 0, {"ab", "cde"}), {"8:OnReceiveData(5, 2)", "8:OnReceiveData(5, 3)"}},
        {"76", data(&Manager::OnMcsSvcCmdRecv, m_pA), hexPdu(76, "01 00000001 00000000 0000 0001 61 00000104"),
         {"4:OnReceiveCommand(1, 1)"}},
        {"80", data(&Manager::OnMcsSvcEngineDataRecv, m_pA), hexPdu(80, "00 0000 00000999 00000005 00 00000104 0002 6162"),
         {"4:OnReceiveVideoData(5, 2, 0)"}},
        {"201", data(&Manager::OnMcsStrelvoDataRecv, m_pC),
         hexPdu(201, "00 00000140 00000006 00 00 0000 0000 00000000 00000000 0001 61"), {"64:OnReceiveData(6, 1)"}},
        {"209", data(&Manager::OnMcsMediaStreamingDataRecv, m_pC),
         hexPdu(209, "00 00 0000 00000120 00000007 00000000 00 0000 00000000 00 0001 61"), {"32:OnReceiveData(7, 1)"}},
    };
    for (const Row& r : rows) {
        // The sinks are emptied for each row, but the sessions are not attached afresh as in
        // RunRows, so a row added here must not make a session leave its transports.
        for (uint8_t type : {4, 8, 16, 32, 64}) m_sinks[type].m_calls.clear();
        auto block = Body(r.pdu);
        r.feed(*m_mgr, block.get());
        // Collected from all five sinks, so a call that reached the wrong host shows up too. The
        // order is by session type first and by time within a type.
        Calls heard;
        for (uint8_t type : {4, 8, 16, 32, 64})
            for (const std::string& c : m_sinks[type].m_calls) heard.push_back(std::to_string(type) + ":" + c);
        EXPECT_EQ(heard, r.heard) << r.what;
    }
    // The log is not cleared between rows, so these counts cover the whole table. They show that
    // the silent rows were handled and turned down, not simply lost.
    EXPECT_EQ(m_log.Count("OnMcsRejectUser") > 0 && m_log.Count("Failed: FALSE", 3) == 1, true);
    EXPECT_EQ(m_log.Count("Failed: data.size()", 3), 1u);
    // Timeline steps and data-transport reports of the session's transports.
    for (uint8_t type : {4, 8, 16, 32, 64}) m_sinks[type].m_calls.clear();
    // Proxy B is held by type 16 alone, so its sink should have these three calls in this order
    // and nothing else.
    m_mgr->OnStunBindFinish(m_pB, 202, true);
    m_mgr->OnStunBindReconnect(m_pB);
    m_mgr->OnMcsDownLinkStatus(1, 2, 3, m_pB);
    EXPECT_EQ(m_sinks[16].m_calls, (Calls{"OnNotifyDataTransptConnected(202, 1)", "OnNotifyDataTransptReconnect()",
                                          "OnDownLinkStatusEx(1, 2, 3)"}));
}

// The sink of PDU 209 sees the data of a PDU received in one block where it was
// received, and that of a chained one from a copy; the bytes are the same either way.
TEST_F(ManagerTest, StreamingDataReachesTheSinkWhereReceived)
{
    AddFive();
    RecordingSink& sink = m_sinks[32];
    const std::vector<uint8_t> pdu =
        testsupport::Hex("00 07 0000 00000120 00000007 00000000 00 0000 00000000 00 0003 616263");
    auto lone = testsupport::ChainOf(pdu);
    // The fixed fields ahead of the data take 26 bytes: 1 + 1 + 2 + 4 + 4 + 4 + 1 + 2 + 4 + 1 + 2.
    // The address is taken before the feed, so it does not depend on whether decoding moves the
    // block's read position.
    const auto* data =
        reinterpret_cast<const uint8_t*>(static_cast<const CCmMessageBlock&>(*lone).GetTopLevelReadPtr()) +
        26;
    m_mgr->OnMcsMediaStreamingDataRecv(lone.get(), m_pC);
    // The cut at 27 falls after the first data byte and splits "abc" over two blocks; the cut at
    // 10 in the next line falls inside the fixed fields.
    m_mgr->OnMcsMediaStreamingDataRecv(testsupport::ChainOf(pdu, {27}).get(), m_pC);
    m_mgr->OnMcsMediaStreamingDataRecv(testsupport::ChainOf(pdu, {10}).get(), m_pC);
    EXPECT_EQ(sink.m_data, (std::vector<std::string>{"abc", "abc", "abc"}));
    ASSERT_EQ(sink.m_dataAt.size(), 3u);
    // Compared for the single block alone, which is still held by lone at this point. The chained
    // PDUs are delivered from a copy, so there is no address in the input to compare with.
    EXPECT_EQ(sink.m_dataAt[0], data);
    EXPECT_EQ(m_calls, (Calls{"OnMcsRecvMediaStreamingData:32", "OnMcsRecvMediaStreamingData:32",
                              "OnMcsRecvMediaStreamingData:32"}));
}

}  // namespace
