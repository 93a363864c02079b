/*
 * Tests of how client sessions are made, stopped and destroyed through MMCreateClientSession and
 * MMDestroyClientSession, both as plain sessions and as split ones that sit behind a thread proxy.
 * A split session does its work on the task thread, and its callbacks go by way of the forward
 * thread to the main thread, where a heart beat delivers them. A test therefore drains, settles or
 * beats before it checks anything that another thread has to finish. The evidence is the log text,
 * the journals of the fakes, the live session count and the proxy and manager pointers. Several of
 * these are process-wide, so tests restore what they change or compare against a value taken at
 * their start.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/proxy_fixture.h"
#include "dorn/result.h"
#include "vq/proxy_support.h"

namespace proxytest {
namespace {

// A proxy that counts its constructions and deletions.
std::atomic<int> g_proxiesMade{0};
// Neither counter is reset between tests, so a test notes the value at its start and checks the
// difference.
std::atomic<int> g_proxiesDeleted{0};

class CountedProxy : public CMmSessionThreadProxy {
public:
    CountedProxy(uint8_t type, IMmClientSessionSink* sink) : CMmSessionThreadProxy(type, sink) { ++g_proxiesMade; }
    ~CountedProxy() override { ++g_proxiesDeleted; }
};

using Life = ProxyTest;

// Each row makes one creation call under one arranged condition, then puts the makers back.
TEST_F(Life, CreateCasesGiveTheirResultSessionAndCount)
{
    // A marker that is neither null nor a real session and is only compared, never dereferenced.
    // It tells a creation that left the caller's pointer alone from one that wrote null to it.
    IMmClientSession* const kUntouched = reinterpret_cast<IMmClientSession*>(0x10);
    struct Case {
        const char* name;
        int split;
        bool nullArgument;
        std::function<void(Life&)> before;
        int result;
        bool sessionSet;       // *session holds a session afterwards
        bool sessionUntouched; // *session is what it was
        // Log text that must occur exactly once after the call.
        const char* line;
    };
    // The failures differ in what they leave behind. With no manager or no proxy the caller's
    // pointer keeps its old value, while a manager that makes no session leaves it null. A null
    // argument has no pointer to check, so both flags are false there.
    const Case cases[] = {
        {"plain", 0, false, nullptr, 0, true, false, "create_count: 1"},
        {"split", 1, false, nullptr, 0, true, false, "Splited: 1"},
        {"null argument", 0, true, nullptr, int(CM_ERROR_NULL_POINTER), false, false, "Failed: session"},
        {"plain, no manager can be made", 0, false,
         [](Life&) { torvel::api::SetSessionManagerMaker([] { return nullptr; }); }, int(CM_ERROR_NULL_POINTER),
         false, true, "Failed: pManager"},
        {"plain, the manager makes no session", 0, false, [](Life& t) { t.m_shared.makeNone = true; },
         int(CM_ERROR_NULL_POINTER), false, false, "no session made"},
        {"split, no proxy can be made", 1, false,
         [](Life&) { torvel::api::SetThreadProxyMaker([](uint8_t, IMmClientSessionSink*) { return nullptr; }); },
         int(CM_ERROR_NULL_POINTER), false, true, "Failed: _p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        // The change is made after the log is cleared and before the call, so the log holds only
        // this row's lines.
        if (c.before) c.before(*this);
        IMmClientSession* session = kUntouched;
        int result = MMCreateClientSession(16, &m_host, c.nullArgument ? nullptr : &session, c.split);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(m_log.Count(c.line), 1u) << m_log.Find("MMCreate");
        if (c.sessionSet) {
            ASSERT_NE(session, kUntouched);
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->GetSplited(), c.split);
            EXPECT_EQ(g_dwCreateCount.load(), 1u);
            // The destroy brings the count back from 1 to 0 and nulls the handle, so the check of
            // the count below holds for successful and failed rows alike.
            EXPECT_EQ(MMDestroyClientSession(16, &session), 0);
            EXPECT_EQ(session, nullptr);
        } else if (c.sessionUntouched) {
            EXPECT_EQ(session, kUntouched);
        } else if (!c.nullArgument) {
            EXPECT_EQ(session, nullptr);
        }
        // Only creations that gave a session count.
        EXPECT_EQ(g_dwCreateCount.load(), 0u);
        Settle();
        EXPECT_EQ(g_pPlainManager.load() == nullptr, true);
        // Without these resets the failing maker or makeNone of one row would also decide the
        // result of the next.
        torvel::api::SetSessionManagerMaker([this] { return new FakeManager(m_shared); });
        torvel::api::SetThreadProxyMaker(nullptr);
        m_shared.makeNone = false;
    }
    // A plain creation that gave nothing keeps no empty manager.
    EXPECT_EQ(m_shared.managers.load(), 0);
}

TEST_F(Life, DestroyCasesGiveTheirResultAndKeepTheCountOfLiveSessions)
{
    // Null argument, null session, a plain session with no plain manager.
    EXPECT_EQ(MMDestroyClientSession(16, nullptr), int(CM_ERROR_NULL_POINTER));
    // From here on the log is not cleared, so the counts add up over the calls: the prefix checked
    // below is there twice, once for the null argument and once for the null session.
    EXPECT_EQ(m_log.Count("Failed: session"), 1u);

    IMmClientSession* none = nullptr;
    EXPECT_EQ(MMDestroyClientSession(16, &none), int(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(m_log.Count("MMDestroyClientSession MMDestroyClientSession:"), 2u);
    EXPECT_EQ(m_log.Count("Failed: pClientSession"), 1u);

    // This session lives on the stack and was never given to a manager. Both attempts to destroy
    // it must fail and leave the handle as it was: the first because there is no plain manager,
    // the later one because the manager does not hold it.
    FakeSession stray(16, &m_host, m_shared.journal);
    IMmClientSession* strayHandle = &stray;
    EXPECT_EQ(MMDestroyClientSession(16, &strayHandle), int(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(m_log.Count("[QAL-SESSION]MMDestroyClientSession pMan = NULL", 3), 1u);
    EXPECT_EQ(strayHandle, &stray);

    // Two plain sessions of one type: both made; the last destroy deletes the manager and a
    // session the manager does not hold is refused.
    IMmClientSession* first = nullptr;
    IMmClientSession* second = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &m_host, &first, 0), 0);
    ASSERT_EQ(MMCreateClientSession(8, &m_host, &second, 0), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(g_dwCreateCount.load(), 2u);
    // Now a plain manager exists, so this reaches a different refusal from the one above. The
    // count must stay at 2, because a refused destroy ends no session.
    EXPECT_EQ(MMDestroyClientSession(8, &strayHandle), int(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(g_dwCreateCount.load(), 2u);
    EXPECT_EQ(MMDestroyClientSession(8, &first), 0);
    EXPECT_EQ(m_shared.managers.load(), 1);
    EXPECT_EQ(MMDestroyClientSession(8, &second), 0);
    EXPECT_EQ(m_shared.managers.load(), 0);
    EXPECT_EQ(g_pPlainManager.load(), nullptr);
    EXPECT_EQ(g_dwCreateCount.load(), 0u);
    // Only the second destroy brings the count to 0; the first leaves it at 1. The line shows a
    // null session, as the handle is already cleared when it is written.
    EXPECT_EQ(m_log.Count("client_sess: " + torvel::ThisText(nullptr) + ", create_count: 0"), 1u);

    // The next plain creation makes a new manager.
    IMmClientSession* third = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &m_host, &third, 0), 0);
    // managersMade only grows, while managers follows how many are alive: 2 were made here,
    // although the first is already gone.
    EXPECT_EQ(m_shared.managersMade.load(), 2);
    EXPECT_EQ(MMDestroyClientSession(8, &third), 0);
}

// The proxy settings come from the environment and are read by a creation only while the live
// session count is 0. The test changes http_proxy between creations and looks at which value is in
// force.
TEST_F(Life, ProxySupportStartsWhenNoSessionLives)
{
    auto proxyHost = [] { return vq::HttpProxyFor("http", "example.com").host; };
    // The other variables are removed so that http_proxy alone decides the answer.
    for (const char* name : {"HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
    setenv("http_proxy", "proxy-a:3128", 1);
    IMmClientSession* plain = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &m_host, &plain, 0), 0);
    EXPECT_EQ(proxyHost(), "proxy-a");

    // A session lives: the settings are not read again.
    setenv("http_proxy", "proxy-b:3128", 1);
    // The plain session keeps the count at 1, so this creation leaves proxy-a in force although
    // the environment now says proxy-b.
    IMmClientSession* split = CreateSplit(16);
    EXPECT_EQ(proxyHost(), "proxy-a");
    EXPECT_EQ(MMDestroyClientSession(8, &plain), 0);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(split)), 0);

    // A creation that gave nothing does not count: the next one starts proxy support again.
    m_shared.makeNone = true;
    IMmClientSession* failed = nullptr;
    EXPECT_EQ(MMCreateClientSession(8, &m_host, &failed, 0), int(CM_ERROR_NULL_POINTER));
    // The settings were read even though no session came of it, and as the count stayed at 0 the
    // next creation reads them again and finds proxy-c.
    EXPECT_EQ(proxyHost(), "proxy-b");
    setenv("http_proxy", "proxy-c:3128", 1);
    m_shared.makeNone = false;
    ASSERT_EQ(MMCreateClientSession(8, &m_host, &plain, 0), 0);
    EXPECT_EQ(proxyHost(), "proxy-c");
    EXPECT_EQ(MMDestroyClientSession(8, &plain), 0);

    // The environment and the proxy settings belong to the whole process, so both are put back for
    // later tests.
    unsetenv("http_proxy");
    vq::ResetProxySupport();
}

TEST_F(Life, TheThreeThreadsAreMadeOnceAndTheSessionRunsOnTheTaskThread)
{
    // The threads can still be running from an earlier test in the same process. Then no creation
    // lines are due; otherwise there is one for the task thread and two for the others, in spite
    // of two sessions being made.
    const bool fresh = !Thread(CMmSessionThreadProxy::kTaskThreadType) ||
                       Thread(CMmSessionThreadProxy::kTaskThreadType)->IsStopped();
    IMmClientSession* a = CreateSplit(16);
    IMmClientSession* b = CreateSplit(8);
    EXPECT_EQ(m_log.Count("Create Task Thread: "), fresh ? 1u : 0u);
    EXPECT_EQ(m_log.Count("Create Another Thread: "), fresh ? 2u : 0u);
    // These numbers are thread types. The 16 here is not tied to the session type 16 used above.
    const std::pair<int, const char*> threads[] = {{2000, "torvel_task"}, {16, "torvel_command"}, {20, "torvel_send"}};
    for (auto [type, name] : threads) {
        ASSERT_NE(Thread(type), nullptr);
        EXPECT_EQ(Thread(type)->GetName(), name);
    }
    auto* proxy = static_cast<CMmSessionThreadProxy*>(a);
    EXPECT_EQ(proxy->m_pMainThread, Thread(CCmThreadManager::TT_MAIN));
    EXPECT_EQ(proxy->m_pTaskThread, static_cast<CMmSessionThreadProxy*>(b)->m_pTaskThread);
    // One manager for both split sessions, made on the session thread.
    EXPECT_EQ(m_shared.managersMade.load(), 1);
    ASSERT_NE(SessionOf(a), nullptr);
    ASSERT_NE(SessionOf(b), nullptr);
    // The session reports to the proxy and not to the host directly, which lets the proxy carry
    // callbacks to another thread.
    EXPECT_EQ(SessionOf(a)->Sink(), static_cast<IMmClientSessionSink*>(proxy));
    EXPECT_EQ(a->GetSplited(), 1);

    // The last close deletes the split manager; the next split session makes a new one.
    EXPECT_EQ(MMDestroyClientSession(16, Slot(a)), 0);
    // Session b is still open, so the shared manager has to outlive the close of a.
    EXPECT_NE(CMmSessionThreadProxy::s_pSessManager, nullptr);
    EXPECT_EQ(MMDestroyClientSession(8, Slot(b)), 0);
    // The session thread must finish its queued work before the manager pointer is read from this
    // thread.
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    EXPECT_EQ(CMmSessionThreadProxy::s_pSessManager, nullptr);
    EXPECT_EQ(m_shared.managers.load(), 0);
    // The session left when it was closed.
    EXPECT_EQ(m_shared.journal.Count("LeaveSession(0, 0)@task"), 2u);
    CreateSplit(16);
    EXPECT_EQ(m_shared.managersMade.load(), 2);
}

TEST_F(Life, ASecondSplitSessionOfARunningTypeIsRefused)
{
    IMmClientSession* first = CreateSplit(16);
    IMmClientSession* second = reinterpret_cast<IMmClientSession*>(0x10);
    // Refused before anything is handed out: the marker stays in place and the count stays at 1.
    EXPECT_EQ(MMCreateClientSession(16, &m_host, &second, 1), int(CM_ERROR_FAILURE));
    EXPECT_EQ(second, reinterpret_cast<IMmClientSession*>(0x10));
    EXPECT_EQ(g_dwCreateCount.load(), 1u);
    EXPECT_TRUE(torvel::api::IsSplitTypeLive(16));
    // Another type runs beside it; after the destroy the type is free again.
    IMmClientSession* other = CreateSplit(32);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(first)), 0);
    EXPECT_FALSE(torvel::api::IsSplitTypeLive(16));
    EXPECT_NE(CreateSplit(16), nullptr);
}

TEST_F(Life, StopTwiceClosesOnceAndEndsStoppedBothTimes)
{
    // This second session keeps the shared manager from becoming empty when the other one stops.
    // The last check shows that the stop left it alone.
    IMmClientSession* keep = CreateSplit(8);
    IMmClientSession* proxy = CreateSplit(16);
    proxy->Stop();
    EXPECT_EQ(m_log.Count("CMmSessionThreadProxy::Stop Stoped"), 1u);
    proxy->Stop();
    EXPECT_EQ(m_log.Count("CMmSessionThreadProxy::SessionClose_u:"), 1u);
    // The first stop closes the session and the second finds none, which gives one failure line.
    // Both still reach the end and log that they stopped.
    EXPECT_EQ(m_log.Count("Failed: m_pSess"), 1u);
    EXPECT_EQ(m_log.Count("CMmSessionThreadProxy::Stop Stoped"), 2u);
    EXPECT_EQ(static_cast<CMmSessionThreadProxy*>(proxy)->m_pSink.load(), nullptr);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    EXPECT_NE(SessionOf(keep), nullptr);
}

TEST_F(Life, ASessionlessProxyAcceptsCallsAndDropsThemOnTheSessionThread)
{
    // The manager refuses the session, yet the creation still hands out a proxy. Calls that only
    // queue an event return 0, and the missing session shows up later on the session thread. The
    // block send reports the error to its caller.
    m_shared.refuseAll = true;
    IMmClientSession* proxy = CreateSplit(16);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(SessionOf(proxy), nullptr);
    char addr[] = "10.0.0.1";
    EXPECT_EQ(proxy->JoinSession(addr, 443, 1, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(proxy->JoinChannel(1, 2, 3), 0);
    EXPECT_EQ(proxy->SendJoinRequestToMcs(), 0);
    uint8_t bytes[] = {1, 2};
    CCmMessageBlock block(2, reinterpret_cast<const char*>(bytes), CCmMessageBlock::DONT_DELETE, 2);
    EXPECT_EQ(proxy->SendData(block, 1, false), int(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(proxy->GetServerVer(), 0u);
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    EXPECT_EQ(m_log.Count("_NEWCS_::JoinSessEvent::OnEventFire _NEWCS_::JoinSessEvent::OnEventFire:"), 1u);
    EXPECT_EQ(m_log.Count("_NEWCS_::JoinChannEvent::OnEventFire _NEWCS_::JoinChannEvent::OnEventFire:"), 1u);
    // The drain above is needed for this count, since two of the three lines are written when the
    // queued events run.
    EXPECT_EQ(m_log.Count("Failed: _p"), 3u);  // the two events and the block send

    // The close finds no session and the destroy still succeeds.
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    EXPECT_EQ(m_log.Count("Failed: m_pSess"), 1u);
    EXPECT_EQ(m_log.Count("Stoped"), 1u);
    // The empty manager stays until a close empties it: take it down here.
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    // The manager is deleted on the thread that made it. Clearing the pointer makes the next split
    // session build a new one.
    OnSessionThread([] {
        delete CMmSessionThreadProxy::s_pSessManager;
        CMmSessionThreadProxy::s_pSessManager = nullptr;
    });
}

TEST_F(Life, ADestroyFromTheSessionThreadKeepsTheSession)
{
    IMmClientSession* proxy = CreateSplit(16);
    IMmClientSession** slot = Slot(proxy);
    // Starts as 0, the success value, so the check for CM_ERROR_FAILURE cannot pass if the
    // callback never ran.
    int inner = 0;
    m_host.m_onGetUserInfo = [&] {
        inner = MMDestroyClientSession(16, slot);
        return 0;
    };
    // The session asks its sink on the session thread; the host destroys from there.
    OnSessionThread([&] { SessionOf(proxy)->Sink()->GetUserInfo(nullptr, nullptr); });
    EXPECT_EQ(inner, int(CM_ERROR_FAILURE));
    EXPECT_EQ(*slot, proxy);
    EXPECT_EQ(g_dwCreateCount.load(), 1u);
    EXPECT_EQ(m_log.Count("close failed: "), 1u);
    EXPECT_EQ(m_log.Count("CMmSessionThreadProxy::Stop Send Event Failed: "), 1u);
    // From the host's own thread it goes.
    m_host.m_onGetUserInfo = nullptr;
    EXPECT_EQ(MMDestroyClientSession(16, slot), 0);
    EXPECT_EQ(*slot, nullptr);
}

TEST_F(Life, ADestroyFromACallbackOnTheMainThreadGoesAtOnce)
{
    torvel::api::SetThreadProxyMaker(
        [](uint8_t type, IMmClientSessionSink* sink) { return new CountedProxy(type, sink); });
    const int deletedBefore = g_proxiesDeleted.load();
    IMmClientSession* proxy = CreateSplit(16);
    IMmClientSession** slot = Slot(proxy);
    // Starts as -1 because success is expected here, so a callback that never ran would be
    // noticed.
    int inner = -1;
    // This runs for each status that reaches the host. Were the second one delivered too, the
    // destroy would meet an already null handle and overwrite the 0 with CM_ERROR_NULL_POINTER, so
    // the check of inner also proves a single delivery.
    m_host.m_onStatus = [&](uint32_t) { inner = MMDestroyClientSession(16, slot); };
    // Both statuses are queued before the main thread handles either, so the second is still
    // waiting when the first one's callback destroys the proxy.
    OnSessionThread([&] {
        SessionOf(proxy)->Sink()->OnSessionStatus(1, 55000);
        SessionOf(proxy)->Sink()->OnSessionStatus(1, 55001);
    });
    Settle();
    m_host.m_onStatus = nullptr;
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(*slot, nullptr);
    // The second status was dropped by the closed proxy, which went with its last event.
    EXPECT_EQ(m_log.Count("OnSessionStatus_m m_pSink: Null"), 1u);
    EXPECT_EQ(g_proxiesDeleted.load() - deletedBefore, 1);
}

TEST_F(Life, AfterTheHostsCleanupPostsFailCleanlyAndANewSessionGetsNewThreads)
{
    IMmClientSession* proxy = CreateSplit(16);
    FakeSession* session = SessionOf(proxy);
    MmVqCleanup();
    // The threads have stopped, so the post itself fails and the caller gets the error at once,
    // unlike the call on a proxy without a session, which returns 0.
    EXPECT_NE(proxy->JoinChannel(1, 2, 3), 0);
    EXPECT_EQ(m_log.Count("DoTask, JoinChannEvt, res: "), 1u);
    // The destroy succeeds although no thread is left to run the close; the log line marks this
    // path.
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    EXPECT_EQ(m_log.Count("session thread stopped"), 1u);
    EXPECT_EQ(m_shared.journal.Count("JoinChannel"), 0u);
    // The stopped thread took the session with it; its manager is the test's to end.
    EXPECT_FALSE(session->m_bRemoved.load());
    // No session thread is left to do this, so it is done here. The pointer must be null for the
    // next split session to make its own manager.
    delete CMmSessionThreadProxy::s_pSessManager;
    CMmSessionThreadProxy::s_pSessManager = nullptr;

    IMmClientSession* next = CreateSplit(16);
    EXPECT_FALSE(Thread(CMmSessionThreadProxy::kTaskThreadType)->IsStopped());
    EXPECT_EQ(next->JoinChannel(4, 5, 6), 0);
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    EXPECT_EQ(m_shared.journal.Count("JoinChannel(4, 5, 6)@task"), 1u);
}

TEST_F(Life, CallbacksWaitForAHeartBeatOnTheMainThread)
{
    IMmClientSession* proxy = CreateSplit(16);
    OnSessionThread([&] { SessionOf(proxy)->Sink()->OnSessionJoin(0, 0, 1, 2, 0); });
    // The callback passes through the forward thread, so without this drain the heart beat could
    // run before the event has reached the main thread's queue.
    Drain(CMmSessionThreadProxy::kForwardThreadType);
    MmVqHeartBeat();  // looks the main thread up on the right thread
    // Drops the first join, so the journal can hold only the second, which differs in its last
    // argument: 1 in place of 0.
    m_host.m_journal.Clear();
    OnSessionThread([&] { SessionOf(proxy)->Sink()->OnSessionJoin(0, 0, 1, 2, 1); });
    Drain(CMmSessionThreadProxy::kForwardThreadType);
    // A heart beat on another thread must deliver nothing. The join makes sure it has ended before
    // the journal is read.
    std::thread([] { MmVqHeartBeat(); }).join();
    EXPECT_TRUE(m_host.m_journal.Lines().empty());
    MmVqHeartBeat();
    EXPECT_EQ(m_host.m_journal.Lines(), std::vector<std::string>{"OnSessionJoin(0, 0, 1, 2, 1)@main"});
}

TEST_F(Life, AProxyWithEventsQueuedGoesWithTheLastOfThem)
{
    torvel::api::SetThreadProxyMaker(
        [](uint8_t type, IMmClientSessionSink* sink) { return new CountedProxy(type, sink); });
    const int madeBefore = g_proxiesMade.load();
    const int deletedBefore = g_proxiesDeleted.load();
    IMmClientSession* proxy = CreateSplit(16);
    // Callbacks on their way to the main thread, which is not pumped until after the destroy.
    OnSessionThread([&] {
        for (uint32_t i = 0; i < 5; ++i) SessionOf(proxy)->Sink()->OnSessionStatus(1, 55000 + i);
    });
    // After this the five events have left the forward thread and wait for the main thread.
    Drain(CMmSessionThreadProxy::kForwardThreadType);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    // The destroy has returned, but the proxy must still exist, because the five waiting events
    // will use it.
    EXPECT_EQ(g_proxiesDeleted.load(), deletedBefore);
    Settle();
    EXPECT_EQ(g_proxiesMade.load() - madeBefore, 1);
    EXPECT_EQ(g_proxiesDeleted.load() - deletedBefore, 1);
    EXPECT_EQ(m_host.m_journal.Count("OnSessionStatus"), 0u);
    // Each of the five events ran on the proxy, found no sink and dropped its status, so the
    // host's journal has none of them. Only then was the proxy deleted, once.
    EXPECT_EQ(m_log.Count("OnSessionStatus_m m_pSink: Null"), 5u);
}

// Several split types made and destroyed in cycles by the host while events are queued
// on all three threads: each proxy goes exactly once.
TEST_F(Life, StressCyclesOfCreateAndDestroyWithEventsOnEveryThread)
{
    torvel::api::SetThreadProxyMaker(
        [](uint8_t type, IMmClientSessionSink* sink) { return new CountedProxy(type, sink); });
    const int madeBefore = g_proxiesMade.load();
    const int deletedBefore = g_proxiesDeleted.load();
    const uint8_t types[] = {4, 8, 16, 32};
    uint8_t payload[64] = {};
    for (int cycle = 0; cycle < 40; ++cycle) {
        IMmClientSession* sessions[4] = {};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(MMCreateClientSession(types[i], &m_host, &sessions[i], 1), 0);
        for (int i = 0; i < 4; ++i) {
            IMmClientSession* s = sessions[i];
            s->JoinChannel(1, 2, 3);
            s->SendDataNew(1, 0, 1, 0, uint16_t(cycle), sizeof(payload), payload, 0, 0, 0);
            auto* proxy = static_cast<CMmSessionThreadProxy*>(s);
            // The session reports while the host goes on: events for the forward, main and
            // send threads.
            dorn::PostFunction(Thread(CMmSessionThreadProxy::kTaskThreadType)->GetEventQueue(), [proxy] {
                if (!proxy->m_pSess.load()) return;
                proxy->OnSessionStatus(1, 55001);
                proxy->OnSendDataNew(2);
                proxy->OnNotifyDataTransptConnected(3, false);
            });
        }
        // Beats in cycles 0, 3, 6 and so on up to 39. In between, callbacks of destroyed proxies
        // pile up: the beat in cycle 3 meets events from cycles 1, 2 and 3.
        if (cycle % 3 == 0) MmVqHeartBeat();
        // Each type must be free again before the next cycle, as a second split session of a live
        // type is refused.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(MMDestroyClientSession(types[i], &sessions[i]), 0);
    }
    Settle();
    // 40 cycles of 4 types make 160 proxies. An equal number of deletions after settling means
    // that none was left behind by a waiting event.
    EXPECT_EQ(g_proxiesMade.load() - madeBefore, 160);
    EXPECT_EQ(g_proxiesDeleted.load() - deletedBefore, 160);
    EXPECT_EQ(g_dwCreateCount.load(), 0u);
}

}  // namespace
}  // namespace proxytest
