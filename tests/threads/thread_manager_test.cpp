/*
 * Exercises the thread manager: finding threads by type, creating named task threads, thread ids,
 * its mutexes, the link summary and the cleanup. Tests that need the instance get it through
 * Manager(), which binds the calling thread as the main thread; events posted to that thread wait
 * until HeartBeat is called. The manager is one object for the whole process, so threads and links
 * left by one test are still there in the next. The cleanup tests come last because they stop the
 * task threads, and the first of them uses gates to fix the order of events.
 */
#include "vq/thread_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "dorn/event_queue.h"
#include "dorn/timer_queue.h"
#include "threads_support.h"

namespace {

using threadstest::FnEvent;
using threadstest::Gate;
using threadstest::RunOn;

// Binding on each call keeps a test from depending on an earlier one having done it, so any of
// them can run alone.
CCmThreadManager* Manager()
{
    CCmThreadManager* manager = CCmThreadManager::Instance();
    manager->BindMainThread();
    return manager;
}

TEST(ThreadManagerTest, MainThreadIsTypeZeroAndTypeFourAndRunsOnHeartBeat)
{
    CCmThreadManager* manager = Manager();
    ACmThread* main = manager->GetThread(CCmThreadManager::TT_MAIN);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(manager->GetThread(4), main);
    EXPECT_EQ(main->GetThreadId(), GetThreadSelfId());
    // Looking up a type nobody registered gives null; the lookup does not create a thread.
    EXPECT_EQ(manager->GetThread(123456), nullptr);
    EXPECT_EQ(CCmThreadManager::Instance(), manager);

    std::atomic<int> fired{0};
    // The event captures fired by reference, so it has to run before the test ends. Joining the
    // poster first shows that posting alone runs nothing: the count is still 0 until HeartBeat.
    std::thread other([&] { main->GetEventQueue()->PostEvent(new FnEvent([&] { ++fired; })); });
    other.join();
    EXPECT_EQ(fired, 0);
    main->HeartBeat();
    EXPECT_EQ(fired, 1);
}

TEST(ThreadManagerTest, UserTaskThreadsAreNamedAndStayReturnedForTheirType)
{
    CCmThreadManager* manager = Manager();
    ACmThread* thread = nullptr;
    ASSERT_EQ(manager->CreateUserTaskThread("torvel_unit", thread, CCmThreadManager::TF_JOINABLE, 1), CM_OK);
    ASSERT_NE(thread, nullptr);
    const int type = thread->GetThreadType();
    EXPECT_EQ(manager->GetThread(type), thread);
    EXPECT_EQ(thread->GetName(), "torvel_unit");

    ACmThread* again = nullptr;
    // The error still fills the out parameter with the thread that holds the type, so a caller can
    // go on with it.
    EXPECT_EQ(manager->CreateUserTaskThread("other", again, CCmThreadManager::TF_JOINABLE, 1, type),
              CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(again, thread);

    ACmThread* untyped1 = nullptr;
    ACmThread* untyped2 = nullptr;
    // A name is no key: the same name twice gives two threads, each with a type of its own.
    ASSERT_EQ(manager->CreateUserTaskThread("untyped", untyped1), CM_OK);
    ASSERT_EQ(manager->CreateUserTaskThread("untyped", untyped2), CM_OK);
    EXPECT_NE(untyped1, untyped2);
    EXPECT_NE(untyped1->GetThreadType(), untyped2->GetThreadType());

    uint32_t inside = 0;
    // RunOn returns after the function has run, so inside needs no lock and can be read right
    // away.
    RunOn(thread, [&] { inside = CCmThreadManager::GetThreadSelfId(); });
    EXPECT_EQ(inside, thread->GetThreadId());
    EXPECT_EQ(GetThreadById(inside), thread);
}

TEST(ThreadManagerTest, ThreadIdHelpers)
{
    uint32_t self = CCmThreadManager::GetThreadSelfId();
    // The id is the kernel's thread id, not the pthread handle, and so is unique among the threads
    // alive at one time.
    EXPECT_EQ(self, static_cast<uint32_t>(::syscall(SYS_gettid)));
    EXPECT_TRUE(CCmThreadManager::IsEqualCurrentThread(self));
    EXPECT_FALSE(CCmThreadManager::IsEqualCurrentThread(self + 1));
    EXPECT_TRUE(CCmThreadManager::IsThreadEqual(7, 7));
    EXPECT_FALSE(CCmThreadManager::IsThreadEqual(7, 8));
    uint32_t other = 0;
    // The join makes the write to other visible here. The ids must differ even though that thread
    // has ended, because the thread behind self is still alive.
    std::thread t([&] { other = CCmThreadManager::GetThreadSelfId(); });
    t.join();
    EXPECT_NE(other, self);
}

TEST(ThreadManagerTest, MutexesAreTheManagersOwn)
{
    CCmThreadManager* manager = Manager();
    CCmMutexThread* a = nullptr;
    CCmMutexThread* b = nullptr;
    CCmMutexThreadRecursive* r = nullptr;
    // Both calls must hand out the same mutex; two different ones would not exclude each other's
    // holders.
    EXPECT_EQ(manager->GetReferenceControlMutex(a), CM_OK);
    EXPECT_EQ(manager->GetReferenceControlMutex(b), CM_OK);
    EXPECT_EQ(manager->GetSingletonMutex(r), CM_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Lock(), CM_OK);
    // A plain mutex would block its own thread here. The mutex belongs to the manager and outlives
    // the test, so both locks must be undone.
    EXPECT_EQ(r->Lock(), CM_OK);  // recursive
    r->UnLock();
    r->UnLock();
}

TEST(ThreadManagerTest, ListenElementsOrderByTextThenPortThenNumber)
{
    using E = CCmThreadManager::CListenElement;
    struct Case {
        E a, b;
        bool aBeforeB;
    };
    const Case cases[] = {
        {E("10.0.0.1", 80, 1), E("10.0.0.10", 80, 1), true},  // a prefix first
        {E("10.0.0.10", 80, 1), E("10.0.0.1", 80, 1), false},
        {E("10.0.0.2", 80, 1), E("10.0.0.10", 80, 1), false},  // byte-wise, not numeric
        {E("a", 80, 1), E("a", 443, 0), true},
        {E("a", 443, 0), E("a", 443, 1), true},
        {E("a", 443, 1), E("a", 443, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.GetAddress() + ":" + std::to_string(c.a.GetPort()) + " vs " + c.b.GetAddress());
        EXPECT_EQ(c.a < c.b, c.aBeforeB);
    }
    E shorter("10.0.0.1", 80, 1), longer("10.0.0.10", 80, 1);
    // If neither were less, an ordered map would take the two addresses for one key and merge
    // their links.
    EXPECT_TRUE(shorter < longer || longer < shorter);  // neither is equivalent to the other
}

TEST(ThreadManagerTest, LinkSummaryIsCopiedIntoTheCallersMap)
{
    CCmThreadManager* manager = Manager();
    CCmThreadManager::CListenElement e("127.0.0.1", 9000, 2);
    manager->AddLink(e);
    // Adding an equal element again raises the count under the one key, hence LinkNum 2 below.
    manager->AddLink(e);
    CCmThreadManager::LinkSummaryMap map;
    // The stale entry shows that GetLinkSummaryInfo replaces the content of the map instead of
    // merging into it.
    map.emplace(CCmThreadManager::CListenElement("stale", 1, 1), CCmThreadManager::CLinkSummary(5));
    manager->GetLinkSummaryInfo(map);
    ASSERT_EQ(map.count(e), 1u);
    EXPECT_EQ(map.at(e).LinkNum(), 2u);
    EXPECT_EQ(map.count(CCmThreadManager::CListenElement("stale", 1, 1)), 0u);
    // Each AddLink needs its own RemoveLink; when the count reaches zero the element leaves the
    // summary.
    manager->RemoveLink(e);
    manager->RemoveLink(e);
    manager->GetLinkSummaryInfo(map);
    EXPECT_EQ(map.count(e), 0u);
}

// Last in this file: cleanup stops every user task thread of the process.
TEST(ThreadManagerCleanupTest, CleanupStopsTaskThreadsDropsQueuedEventsAndKeepsObjects)
{
    CCmThreadManager* manager = Manager();
    ACmThread* task = nullptr;
    ASSERT_EQ(manager->CreateUserTaskThread("torvel_cleanup", task), CM_OK);
    ACmThread* main = manager->GetThread(CCmThreadManager::TT_MAIN);

    Gate running, release;
    // This event keeps the task thread busy until release opens, so what is posted next stays in
    // the queue. It has no destruction counter and is not part of the totals below.
    task->GetEventQueue()->PostEvent(new FnEvent([&] {
        running.Open();
        release.Wait();
    }));
    running.Wait();
    // Each posted lambda holds a copy of the token, so a use count back at 1 proves that their
    // captures were freed too.
    auto token = std::make_shared<int>(1);
    std::atomic<int> destroyed{0};
    std::atomic<int> fired{0};
    for (int i = 0; i < 5; ++i)
        task->GetEventQueue()->PostEvent(new FnEvent([token, &fired] { ++fired; }, &destroyed));
    main->GetEventQueue()->PostEvent(new FnEvent([token, &fired] { ++fired; }, &destroyed));
    std::atomic<CmResult> sent{CM_OK};
    // SendEvent blocks until its event is dealt with, so it needs a thread of its own. The wait
    // for 6 pending events is the 5 posted ones plus this one.
    std::thread sender(
        [&] { sent = task->GetEventQueue()->SendEvent(new FnEvent([&] { ++fired; }, &destroyed)); });
    while (task->GetEventQueue()->GetPendingEventsCount() < 6) std::this_thread::yield();

    // A timer of the main thread that is due but not yet pumped survives the cleanup.
    struct DueTimer : ICmTimerHandler {
        int fired = 0;
        void OnTimeout(const CCmTimeValue&, void*) override { ++fired; }
    } due;
    ASSERT_EQ(main->GetTimerQueue()->ScheduleTimer(&due, nullptr, CCmTimeValue(), 1), CM_OK);

    // Cleanup has to wait for the event that is still running, so calling it here would keep this
    // thread from opening the gate.
    std::thread cleaner([] { CCmThreadManager::CleanupOnlyOne(); });
    while (!task->IsStopped()) std::this_thread::yield();
    // Opened only once the task reports stopped; earlier, the thread could go on to the queued
    // events and fired would not stay 0.
    release.Open();
    cleaner.join();
    sender.join();

    EXPECT_EQ(fired, 0);
    // Five events posted to the task, one to main and one sent make 7.
    EXPECT_EQ(destroyed, 7);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_NE(sent.load(), CM_OK);

    // The objects stay and stay returned; the stopped one refuses work, main goes on.
    EXPECT_EQ(manager->GetThread(task->GetThreadType()), task);
    EXPECT_TRUE(task->GetEventQueue()->IsStopped());
    // A refused event is destroyed as well: the queue owns it from the call on, and the caller
    // must not delete it.
    EXPECT_NE(task->GetEventQueue()->PostEvent(new FnEvent([&] { ++fired; }, &destroyed)), CM_OK);
    EXPECT_EQ(destroyed, 8);
    EXPECT_EQ(main->GetEventQueue()->PostEvent(new FnEvent([&] { ++fired; })), CM_OK);
    // One HeartBeat runs both the new event and the timer that was due before the cleanup.
    main->HeartBeat();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(due.fired, 1);
}

TEST(ThreadManagerCleanupTest, AfterCleanupAStoppedTypeIsMadeAfreshAndARunningOneIsKept)
{
    CCmThreadManager* manager = Manager();
    ACmThread* old = nullptr;
    ASSERT_EQ(manager->CreateUserTaskThread("torvel_before", old), CM_OK);
    const int type = old->GetThreadType();
    // No event holds the thread here, so the cleanup can be called directly and has stopped it on
    // return.
    CCmThreadManager::CleanupOnlyOne();
    ASSERT_TRUE(old->IsStopped());

    ACmThread* fresh = nullptr;
    // Passing the type of a stopped thread makes a new one in its place, where a running one would
    // give CM_ERROR_ALREADY_INITIALIZED.
    ASSERT_EQ(manager->CreateUserTaskThread("torvel_after", fresh, CCmThreadManager::TF_JOINABLE, 1, type), CM_OK);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(fresh->IsStopped());
    EXPECT_EQ(fresh->GetThreadType(), type);
    EXPECT_EQ(fresh->GetName(), "torvel_after");
    EXPECT_EQ(manager->GetThread(type), fresh);
    std::atomic<uint32_t> ranOn{0};
    EXPECT_EQ(RunOn(fresh, [&] { ranOn = GetThreadSelfId(); }), CM_OK);
    EXPECT_EQ(ranOn.load(), fresh->GetThreadId());
    EXPECT_TRUE(old->GetEventQueue()->IsStopped());  // the old object is still there to ask

    ACmThread* again = nullptr;
    EXPECT_EQ(manager->CreateUserTaskThread("torvel_again", again, CCmThreadManager::TF_JOINABLE, 1, type),
              CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(again, fresh);
    ACmThread* main = nullptr;
    EXPECT_EQ(manager->CreateUserTaskThread("main", main, CCmThreadManager::TF_JOINABLE, 1, CCmThreadManager::TT_MAIN),
              CM_ERROR_ALREADY_INITIALIZED);  // the pumped main thread is never replaced
    EXPECT_EQ(main, manager->GetThread(CCmThreadManager::TT_MAIN));
    // Stops the fresh thread as well, so the test leaves none of its threads running.
    CCmThreadManager::CleanupOnlyOne();
}

}  // namespace
