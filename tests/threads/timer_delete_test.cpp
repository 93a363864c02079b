/*
 * Checks deletion that is put off to a timer: dropping the last reference launches a zero-delay
 * timer, and the object goes on a later turn of a thread's queue, not inside the releasing call.
 * The releasing thread's own queue comes first and the main thread's is the fallback; with
 * neither, the object stays alive and a trace reports the failure. The test classes count their
 * destruction, and Deferred can also note the thread it ran on. Deletions due on the fixture's
 * thread happen when the test calls Pump.
 */
#include "dorn/timer_delete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "dorn/thread.h"
#include "dorn/trace.h"
#include "threads_support.h"
#include "vq/thread_manager.h"

namespace {

using threadstest::PumpedFixture;
using threadstest::RunOn;

// Records on which thread, and whether, it was deleted.
template <class Mutex>
class Deferred : public CCmReferenceControlTimerDeleteT<Mutex> {
public:
    // The destructor writes through both pointers, so their targets must outlive the object.
    // aDeletedOn may be null, aDeleted may not.
    Deferred(std::atomic<int>* aDeleted, std::atomic<uint32_t>* aDeletedOn)
        : m_pDeleted(aDeleted), m_pDeletedOn(aDeletedOn)
    {
    }
    ~Deferred() override
    {
        // Written before the count, so a thread that sees the new count also finds the thread id.
        if (m_pDeletedOn) *m_pDeletedOn = GetThreadSelfId();
        ++*m_pDeleted;
    }

private:
    std::atomic<int>* m_pDeleted;
    std::atomic<uint32_t>* m_pDeletedOn;
};

using SharedDeferred = Deferred<CCmMutexThread>;
using LocalDeferred = Deferred<CCmMutexNullSingleThread>;

// These counters go before the PumpedFixture base, whose destructor pumps once more, so a test has
// to finish its deletions before it ends.
class TimerDeleteTest : public ::testing::Test, public PumpedFixture {
protected:
    std::atomic<int> deleted{0};
    std::atomic<uint32_t> deletedOn{0};
};

TEST_F(TimerDeleteTest, LastReleaseDeletesOnALaterTurnOfTheReleasingThread)
{
    auto* shared = new SharedDeferred(&deleted, &deletedOn);
    auto* local = new LocalDeferred(&deleted, nullptr);
    EXPECT_EQ(shared->AddReference(), 1u);
    EXPECT_EQ(local->AddReference(), 1u);
    EXPECT_EQ(shared->ReleaseReference(), 0u);
    EXPECT_EQ(local->ReleaseReference(), 0u);
    EXPECT_EQ(deleted, 0);  // outlives the releasing call
    Pump();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(deletedOn.load(), GetThreadSelfId());
}

TEST_F(TimerDeleteTest, ReleasedInsideAnEventOfATaskThreadItIsDeletedThereAfterTheEvent)
{
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("tdel_task", 9300));
    auto* object = new SharedDeferred(&deleted, &deletedOn);
    object->AddReference();
    // Starts at -1 so that the 0 expected below can only come from the event having run.
    int deletedInsideEvent = -1;
    RunOn(task.get(), [&] {
        object->ReleaseReference();
        // Read in the same event, right after the release: the object must still exist at this
        // point.
        deletedInsideEvent = deleted;
    });
    EXPECT_EQ(deletedInsideEvent, 0);
    RunOn(task.get(), [] {});  // the zero-delay turn was queued before this event
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(deletedOn.load(), task->GetThreadId());
}

TEST_F(TimerDeleteTest, ReleasedOnAThreadWithoutThreadObjectItIsDeletedOnTheMainThread)
{
    CCmThreadManager::Instance()->BindMainThread();
    ACmThread* main = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_MAIN);
    dorn::ScopedTraceCapture capture;
    auto* object = new SharedDeferred(&deleted, &deletedOn);
    object->AddReference();
    // A plain std::thread has no thread object, so the timer cannot be scheduled on the releasing
    // thread.
    std::thread plain([&] { object->ReleaseReference(); });
    plain.join();
    // The releasing thread had no queue: that failure is still reported ...
    EXPECT_EQ(capture.Count("CCmTimerDeleteT::Launch, ScheduleTimer() failde! rv=1174421510 this="), 1u);
    // Ties the decimal code in the trace text to its hexadecimal form.
    EXPECT_EQ(0x46004006u, 1174421510u);
    // ... and the main thread's queue deletes it instead of leaving it in memory.
    EXPECT_EQ(deleted, 0);
    main->HeartBeat();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(deletedOn.load(), GetThreadSelfId());
}

// Launches its deletion directly, to see its result and a second launch refused.
class Launcher : public CCmTimerDeleteT<Launcher> {
public:
    // The base receives the object it is to delete; with no reference count involved, the test
    // decides when Launch is called.
    explicit Launcher(std::atomic<int>* aDeleted) : CCmTimerDeleteT<Launcher>(this), m_pDeleted(aDeleted) {}
    ~Launcher() override { ++*m_pDeleted; }

private:
    std::atomic<int>* m_pDeleted;
};

TEST_F(TimerDeleteTest, WithNoThreadObjectAndNoMainThreadItStaysAliveAndTheFailureIsReported)
{
    ACmThread* main = dorn::MainThread();
    // The main thread is shared by the whole process, so the saved pointer is put back as soon as
    // the plain thread has ended.
    dorn::SetMainThread(nullptr);
    dorn::ScopedTraceCapture capture;
    auto* object = new SharedDeferred(&deleted, &deletedOn);
    object->AddReference();
    auto* launcher = new Launcher(&deleted);
    std::atomic<CmResult> launched{CM_OK};
    std::thread plain([&] {
        EXPECT_EQ(object->ReleaseReference(), 0u);
        launched = launcher->Launch();
    });
    plain.join();
    dorn::SetMainThread(main);
    // One report comes from the last release and one from the direct Launch.
    EXPECT_EQ(capture.Count("CCmTimerDeleteT::Launch, ScheduleTimer() failde! rv=1174421510 this="), 2u);
    EXPECT_EQ(launched.load(), CM_ERROR_NULL_POINTER);
    Pump();
    EXPECT_EQ(deleted, 0);  // left alive: nothing deleted them inside or after the release
    // The object counts as launched even though no timer was scheduled. No queue refers to it, so
    // the test deletes it by hand.
    EXPECT_TRUE(object->HaveLaunched());
    delete object;
    delete launcher;
}

TEST_F(TimerDeleteTest, ASecondLaunchIsRefusedWithAnAssertion)
{
    auto* object = new Launcher(&deleted);
    dorn::ScopedTraceCapture capture;
    // The assertion counter runs for the whole process, so the test compares against its value
    // before the refused launch.
    uint64_t reports = dorn::AssertionReportCount();
    EXPECT_EQ(object->Launch(), CM_OK);
    EXPECT_TRUE(object->HaveLaunched());
    EXPECT_EQ(object->Launch(), CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(capture.Count("CmVqMiscTemplate:171 Assert failed: !m_bHaveLaunched"), 1u);
    EXPECT_EQ(dorn::AssertionReportCount(), reports + 1);
    Pump();
    EXPECT_EQ(deleted, 1);  // deleted once
}

TEST_F(TimerDeleteTest, TwoThreadsReleasingTheLastReferencesDeleteOnce)
{
    std::unique_ptr<ACmThread> a(ACmThread::CreateTaskThread("tdel_a", 9301));
    std::unique_ptr<ACmThread> b(ACmThread::CreateTaskThread("tdel_b", 9302));
    // Many rounds give the two releases a chance to meet in different orders; exactly one of them
    // may see the count reach zero.
    for (int round = 0; round < 200; ++round) {
        auto* object = new SharedDeferred(&deleted, nullptr);
        object->AddReference();
        object->AddReference();
        threadstest::Gate go;
        // The gate is captured by reference and lives for one round, so both events must be done
        // before the round ends. The RunOn calls below see to that.
        a->GetEventQueue()->PostEvent(new threadstest::FnEvent([&, object] {
            go.Wait();
            object->ReleaseReference();
        }));
        b->GetEventQueue()->PostEvent(new threadstest::FnEvent([&, object] {
            go.Wait();
            object->ReleaseReference();
        }));
        go.Open();
        // This first pair waits for both releases. If a released last, its deletion turn may stand
        // behind this empty event, so a second pair is needed to get past it.
        RunOn(a.get(), [] {});
        RunOn(b.get(), [] {});
        RunOn(a.get(), [] {});  // whichever released last has run its deletion turn
        RunOn(b.get(), [] {});
    }
    EXPECT_EQ(deleted, 200);
}

TEST_F(TimerDeleteTest, ACopyDeletesItselfAndNotTheOriginal)
{
    auto* original = new SharedDeferred(&deleted, nullptr);
    original->AddReference();
    // Copying must not take over the count or the object to delete; otherwise the copy's last
    // release would delete the original.
    auto* copy = new SharedDeferred(*original);
    EXPECT_EQ(copy->GetReference(), 0u);  // a copy counts its own holders
    copy->AddReference();
    copy->ReleaseReference();
    Pump();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(original->GetReference(), 1u);  // still alive
    original->ReleaseReference();
    Pump();
    EXPECT_EQ(deleted, 2);
}

}  // namespace
