/*
 * Checks a thread's timer queue by two ways in: CCmTimerWrapperID with a sink, and the queue's own
 * ScheduleTimer and CancelTimer with a handler. Most tests run on the fixture's manual clock,
 * where Advance moves the time and then pumps, so expiries come at known steps on the test's own
 * thread. With a task thread they move the clock and then send it an empty function, which returns
 * after the expiry turn queued before it. Two tests use real or scaled time instead and wait at a
 * gate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorn/timer_queue.h"
#include "dorn/timer_wrapper.h"
#include "dorn/trace.h"
#include "threads_support.h"

namespace {

using threadstest::PumpedFixture;
using threadstest::RunOn;

// Records each OnTimer with the clock reading; an optional hook runs inside it.
class RecordingSink : public CCmTimerWrapperIDSink {
public:
    // Without a log the sink just counts; a log can be shared by several sinks to see their common
    // order.
    explicit RecordingSink(std::vector<std::string>* aLog = nullptr, std::string aName = "")
        : m_pLog(aLog), m_name(std::move(aName))
    {
    }
    void OnTimer(CCmTimerWrapperID* aId) override
    {
        // Counted before the hook runs, so a hook that tests fired == 2 acts inside the second
        // expiry.
        ++fired;
        lastMillis = dorn::NowMillis();
        // Logs the offset from the clock's start: a reading of 1'003'500 under the name "a"
        // becomes "a@3500".
        if (m_pLog) m_pLog->push_back(m_name + "@" + std::to_string(lastMillis - kStartMillis));
        if (hook) hook(aId);
    }

    static constexpr int64_t kStartMillis = 1'000'000;  // the fixture's clock start
    int fired = 0;
    int64_t lastMillis = 0;
    std::function<void(CCmTimerWrapperID*)> hook;

private:
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

class TimerTest : public ::testing::Test, public PumpedFixture {};

// One row of the table below. advancesMs and firedAfter are read with the same index, so they must
// have the same length.
struct CountCase {
    const char* name;
    int64_t intervalMs;
    uint32_t count;
    std::vector<int64_t> advancesMs;  // each followed by one HeartBeat
    std::vector<int> firedAfter;      // OnTimer count after each advance
};

TEST_F(TimerTest, ExpiriesFollowIntervalAndCountOnePerPeriodCrossed)
{
    // Deadlines keep to the grid set by Schedule, not to the moment of the pump. In "until
    // cancelled" the first step of 3,500 ms crosses 1,000, 2,000 and 3,000, which gives 3; another
    // 500 reaches 4,000 and gives 4. A counted timer stops at its count however far the clock
    // jumps.
    const std::vector<CountCase> cases = {
        {"one-shot", 1000, 1, {999, 1, 10'000}, {0, 1, 1}},
        {"counted, all periods in one step", 1000, 3, {10'000, 10'000}, {3, 3}},
        {"counted, step by step", 500, 2, {499, 1, 499, 1, 500}, {0, 1, 1, 2, 2}},
        {"until cancelled", 1000, 0, {3'500, 500, 1'000}, {3, 4, 5}},
        {"zero interval one-shot", 0, 1, {0, 0}, {1, 1}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        // Declared after the sink, so it is destroyed first. That cancels the timer of the endless
        // case before its sink is gone.
        CCmTimerWrapperID timer;
        ASSERT_EQ(timer.Schedule(&sink, CCmTimeValue::FromUsec(c.intervalMs * 1000), c.count), CM_OK);
        for (size_t i = 0; i < c.advancesMs.size(); ++i) {
            Advance(c.advancesMs[i]);
            EXPECT_EQ(sink.fired, c.firedAfter[i]) << "after step " << i;
        }
    }
}

TEST_F(TimerTest, DueTimersFireInDeadlineOrderWithTiesInSchedulingOrder)
{
    std::vector<std::string> log;
    RecordingSink a(&log, "a"), b(&log, "b"), c(&log, "c"), d(&log, "d");
    CCmTimerWrapperID ta, tb, tc, td;
    // Ties follow the order of these calls: at 2,000 ms b comes before c and d, and at 3,000 ms a
    // comes before b.
    ta.Schedule(&a, CCmTimeValue(3), 1);
    tb.Schedule(&b, CCmTimeValue(1), 0);
    tc.Schedule(&c, CCmTimeValue(2), 1);
    td.Schedule(&d, CCmTimeValue(2), 1);  // same deadline as c, scheduled after it
    // A single jump crosses six deadlines. The periods of b must mix with the other timers by
    // deadline and not run out one after another.
    Advance(3'500);
    // The times here are the nominal deadlines. Since the log holds 3500 for every entry, just the
    // size and the leading letters are compared.
    const std::vector<std::string> expected = {"b@1000", "b@2000", "c@2000", "d@2000", "a@3000", "b@3000"};
    // Each expiry carries the turn's reading; the order is what counts.
    ASSERT_EQ(log.size(), expected.size());
    std::vector<std::string> names;
    for (auto& entry : log) names.push_back(entry.substr(0, 1));
    EXPECT_EQ(names, (std::vector<std::string>{"b", "b", "c", "d", "a", "b"}));
}

TEST_F(TimerTest, CancelAndRescheduleInsideOnTimer)
{
    RecordingSink cancelling;
    CCmTimerWrapperID t1;
    cancelling.hook = [&](CCmTimerWrapperID* id) {
        if (cancelling.fired == 2) {
            EXPECT_EQ(id->Cancel(), CM_OK);
        }
    };
    t1.Schedule(&cancelling, CCmTimeValue(1), 0);
    // Ten periods are due in this step, and the cancel inside the second must drop the other
    // eight.
    Advance(10'000);
    EXPECT_EQ(cancelling.fired, 2);  // the remaining periods of this step do not fire
    EXPECT_FALSE(t1.IsScheduled());

    RecordingSink rescheduling;
    CCmTimerWrapperID t2;
    rescheduling.hook = [&](CCmTimerWrapperID* id) {
        // The condition keeps the second expiry from scheduling yet another timer.
        if (rescheduling.fired == 1) {
            // Replaces the running one-second series from inside its own callback. Fired at 1,000
            // ms, it is next due at 6,000, so the 4,999 ms step stops one millisecond short.
            EXPECT_EQ(id->Schedule(&rescheduling, CCmTimeValue(5), 1), CM_OK);
        }
    };
    t2.Schedule(&rescheduling, CCmTimeValue(1), 0);
    Advance(1'000);
    EXPECT_EQ(rescheduling.fired, 1);
    Advance(4'999);
    EXPECT_EQ(rescheduling.fired, 1);
    Advance(1);
    EXPECT_EQ(rescheduling.fired, 2);
    Advance(20'000);
    EXPECT_EQ(rescheduling.fired, 2);  // the new schedule replaced the repeating one
}

TEST_F(TimerTest, ScheduleAgainReplacesAndCancelIsIdempotent)
{
    RecordingSink sink;
    CCmTimerWrapperID timer;
    timer.Schedule(&sink, CCmTimeValue(1), 0);
    // A second Schedule on the same wrapper replaces the first, which leaves one timer in the
    // queue.
    timer.Schedule(&sink, CCmTimeValue(10), 1);
    EXPECT_EQ(static_cast<CCmTimerQueue*>(Thread()->GetTimerQueue())->GetTimerCount(), 1u);
    // The replaced one-second timer would have fired nine times by now.
    Advance(9'999);
    EXPECT_EQ(sink.fired, 0);
    Advance(1);
    EXPECT_EQ(sink.fired, 1);

    // A wrapper whose one-shot has fired can be scheduled again.
    timer.Schedule(&sink, CCmTimeValue(1), 0);
    EXPECT_EQ(timer.Cancel(), CM_OK);
    // The second Cancel does no harm; its result just says that nothing was scheduled any more.
    EXPECT_EQ(timer.Cancel(), CM_ERROR_NOT_FOUND);
    Advance(5'000);
    EXPECT_EQ(sink.fired, 1);
    EXPECT_EQ(timer.Schedule(nullptr, CCmTimeValue(1), 0), CM_ERROR_NULL_POINTER);
}

TEST_F(TimerTest, DestroyingTheTimerCancelsIt)
{
    RecordingSink sink;
    {
        // The wrapper is destroyed at the end of this scope while the sink lives on, so a timer
        // left in the queue would show up as a count in the sink.
        CCmTimerWrapperID timer;
        timer.Schedule(&sink, CCmTimeValue(1), 0);
    }
    EXPECT_EQ(static_cast<CCmTimerQueue*>(Thread()->GetTimerQueue())->GetTimerCount(), 0u);
    Advance(5'000);
    EXPECT_EQ(sink.fired, 0);
}

// An owner that holds its timer and deletes itself from OnTimer.
class SelfDeletingOwner : public CCmTimerWrapperIDSink {
public:
    explicit SelfDeletingOwner(int* aDeleted) : m_pDeleted(aDeleted) {}
    ~SelfDeletingOwner() override { ++*m_pDeleted; }
    // Destroys the timer member while its own callback is still running. After OnTimer returns,
    // neither the sink nor the wrapper may be touched by whoever called it.
    void OnTimer(CCmTimerWrapperID*) override { delete this; }
    CCmTimerWrapperID timer;

private:
    int* m_pDeleted;
};

TEST_F(TimerTest, DeletingTheOwnerInsideOnTimerEndsTheTimer)
{
    int deleted = 0;
    auto* owner = new SelfDeletingOwner(&deleted);
    owner->timer.Schedule(owner, CCmTimeValue(1), 0);
    auto* other = new SelfDeletingOwner(&deleted);
    other->timer.Schedule(other, CCmTimeValue(1), 0);  // same deadline, fires after the first
    // Five periods are due, yet each owner gets a single OnTimer, and the deletion of the first
    // must not disturb the second, which is due in the same turn.
    Advance(5'000);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(static_cast<CCmTimerQueue*>(Thread()->GetTimerQueue())->GetTimerCount(), 0u);
}

// Goes to the queue without a wrapper, so there is no cancel on destruction: a test must not let
// it go out of scope while it is still scheduled.
class PlainHandler : public ICmTimerHandler {
public:
    void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override
    {
        ++fired;
        lastArg = aArg;
        lastTime = aCurTime;
    }
    int fired = 0;
    void* lastArg = nullptr;
    CCmTimeValue lastTime;
};

TEST_F(TimerTest, QueueRefusesAHandlerThatIsAlreadyScheduled)
{
    ICmTimerQueue* queue = Thread()->GetTimerQueue();
    PlainHandler handler;
    int arg = 0;
    EXPECT_EQ(queue->ScheduleTimer(&handler, &arg, CCmTimeValue(2), 1), CM_OK);
    // Unlike the wrapper, the queue does not replace. The refused call must leave the delay and
    // the argument of the first one untouched.
    EXPECT_EQ(queue->ScheduleTimer(&handler, nullptr, CCmTimeValue(1), 1), CM_ERROR_FOUND);
    EXPECT_EQ(CM_ERROR_FOUND, 0x46004136u);
    // The refused one-second timer would be due here.
    Advance(1'000);
    EXPECT_EQ(handler.fired, 0);  // the first schedule stays
    Advance(1'000);
    EXPECT_EQ(handler.fired, 1);
    EXPECT_EQ(handler.lastArg, &arg);
    // The handler is given the clock reading of the turn; with the manual clock it still equals
    // NowMicros after Advance.
    EXPECT_EQ(handler.lastTime.GetTotalInUsec(), dorn::NowMicros());
    // A one-shot that has fired is no longer in the queue, so there is nothing to cancel.
    EXPECT_EQ(queue->CancelTimer(&handler), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(queue->ScheduleTimer(nullptr, nullptr, CCmTimeValue(1), 1), CM_ERROR_NULL_POINTER);
}

TEST_F(TimerTest, AZeroDelayTimerScheduledInsideOnTimerFiresAfterItReturns)
{
    std::vector<std::string> steps;
    RecordingSink second;
    CCmTimerWrapperID secondTimer;
    second.hook = [&](CCmTimerWrapperID*) { steps.push_back("second"); };
    RecordingSink first;
    CCmTimerWrapperID firstTimer;
    first.hook = [&](CCmTimerWrapperID*) {
        // Due at once, but it must not run nested inside this callback. The step pushed next would
        // otherwise come after "second".
        secondTimer.Schedule(&second, CCmTimeValue(), 1);
        steps.push_back("first returns");
    };
    firstTimer.Schedule(&first, CCmTimeValue(1), 1);
    // Both fire within this one HeartBeat; the zero-delay timer needs no further pump.
    Advance(1'000);
    EXPECT_EQ(steps, (std::vector<std::string>{"first returns", "second"}));
}

TEST_F(TimerTest, AZeroPeriodRepeatingTimerDoesNotHoldTheHeartBeat)
{
    RecordingSink sink;
    CCmTimerWrapperID timer;
    // With no delay and no count this timer is due again as soon as it has fired, so a HeartBeat
    // that ran until nothing was due would never return.
    timer.Schedule(&sink, CCmTimeValue(), 0);
    Pump();
    int afterOne = sink.fired;
    // How often it fires in one HeartBeat is left open; the test asks for progress in each pump
    // and for the pump to return.
    EXPECT_GT(afterOne, 0);
    Pump();
    EXPECT_GT(sink.fired, afterOne);
    timer.Cancel();
}

TEST_F(TimerTest, ScheduleOnAThreadWithoutThreadObjectFailsWithATrace)
{
    dorn::ScopedTraceCapture capture;
    CmResult rv = CM_OK;
    std::thread plain([&] {
        RecordingSink sink;
        CCmTimerWrapperID timer;
        // Schedule goes to the queue of the calling thread, and a plain std::thread has none.
        rv = timer.Schedule(&sink, CCmTimeValue(1), 1);
    });
    plain.join();
    EXPECT_EQ(rv, CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(capture.Count("CCmTimerWrapperID::Schedule, no thread object"), 1u);
}

TEST_F(TimerTest, TimersOfATaskThreadFireThereWhenTheManualClockMoves)
{
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_task", 9200));
    RecordingSink sink;
    uint32_t firedOn = 0;
    sink.hook = [&](CCmTimerWrapperID*) { firedOn = GetThreadSelfId(); };
    CCmTimerWrapperID timer;
    // Scheduled from inside the task thread so that the timer lands in that thread's queue and not
    // in the fixture's.
    RunOn(task.get(), [&] { ASSERT_EQ(timer.Schedule(&sink, CCmTimeValue(2), 2), CM_OK); });

    // Moves the clock without pumping, because the task thread runs its own turns.
    m_clock->AdvanceMillis(1'999);
    RunOn(task.get(), [] {});  // the turn queued by the clock move runs before this
    EXPECT_EQ(sink.fired, 0);
    // Brings the total to 4,000 ms and so crosses both periods, at 2,000 and 4,000, in one step.
    m_clock->AdvanceMillis(2'001);
    RunOn(task.get(), [] {});
    EXPECT_EQ(sink.fired, 2);
    EXPECT_EQ(firedOn, task->GetThreadId());
    RunOn(task.get(), [&] { timer.Cancel(); });
}

TEST_F(TimerTest, StoppedThreadDropsItsTimersAndRefusesNewOnes)
{
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_stop", 9201));
    PlainHandler handler;
    ICmTimerQueue* queue = task->GetTimerQueue();
    // The queue also takes a handler from another thread when it is called directly.
    EXPECT_EQ(queue->ScheduleTimer(&handler, nullptr, CCmTimeValue(1), 1), CM_OK);
    // Stop empties the timer queue but leaves the queue object in place, so the pointer taken
    // before can still be asked.
    task->Stop();
    EXPECT_EQ(static_cast<CCmTimerQueue*>(queue)->GetTimerCount(), 0u);
    EXPECT_EQ(queue->ScheduleTimer(&handler, nullptr, CCmTimeValue(1), 1), CM_ERROR_NOT_INITIALIZED);
    m_clock->AdvanceMillis(5'000);
    EXPECT_EQ(handler.fired, 0);
}

// What a test that drives the manual clock asks before it jumps: the earliest deadline of
// every queue, "busy" while a turn waits for its thread, "none" when nothing is scheduled.
TEST_F(TimerTest, NextDeadlineIsTheEarliestOfEveryQueueAndBusyWhileATurnWaits)
{
    // The two marks are the ends of the range: in a minimum over the queues, busy wins over any
    // deadline, and none loses to any.
    constexpr int64_t kBusy = std::numeric_limits<int64_t>::min();
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_next", 9202));
    PlainHandler onMain, onTask;
    const int64_t start = dorn::NowMicros();
    ASSERT_EQ(Thread()->GetTimerQueue()->ScheduleTimer(&onMain, nullptr, CCmTimeValue(3), 1), CM_OK);
    RunOn(task.get(), [&] {
        ASSERT_EQ(task->GetTimerQueue()->ScheduleTimer(&onTask, nullptr, CCmTimeValue(1), 1), CM_OK);
    });
    // Each new earliest timer queues a turn that arms its thread's wait: busy until it ran.
    EXPECT_EQ(CCmTimerQueue::NextDeadlineMicros(), kBusy);
    // Runs the arming turn of the fixture's thread; the empty function below does the same for the
    // task thread. Both are needed before the answer is a deadline.
    Pump();
    RunOn(task.get(), [] {});
    // The task's one second is earlier than the three seconds of the pumped thread.
    EXPECT_EQ(CCmTimerQueue::NextDeadlineMicros(), start + 1'000'000);
    // With the earlier timer gone, the deadline of the other queue must show through.
    RunOn(task.get(), [&] { task->GetTimerQueue()->CancelTimer(&onTask); });
    EXPECT_EQ(CCmTimerQueue::NextDeadlineMicros(), start + 3'000'000);
    // Due, but the pumped thread has not run its turn yet.
    m_clock->AdvanceMillis(3'000);
    EXPECT_EQ(CCmTimerQueue::NextDeadlineMicros(), kBusy);
    Pump();
    EXPECT_EQ(onMain.fired, 1);
    EXPECT_EQ(CCmTimerQueue::NextDeadlineMicros(), kNone);
}

TEST(TimerSystemClockTest, ATimerWakesItsThreadByItself)
{
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_real", 9202));
    threadstest::Gate firedGate;
    class Sink : public CCmTimerWrapperIDSink {
    public:
        // A local class cannot use the function's local variables, so the gate is handed in.
        explicit Sink(threadstest::Gate& aGate) : m_gate(aGate) {}
        void OnTimer(CCmTimerWrapperID*) override { m_gate.Open(); }

    private:
        threadstest::Gate& m_gate;
    } sink(firedGate);
    CCmTimerWrapperID timer;
    // Read before scheduling, so the measured time covers the whole delay. The check is a lower
    // bound, since a thread may wake late.
    int64_t start = dorn::NowMicros();
    RunOn(task.get(), [&] { timer.Schedule(&sink, CCmTimeValue::FromUsec(2'000), 1); });
    firedGate.Wait();  // no pump and no clock move: the thread wakes itself
    EXPECT_GE(dorn::NowMicros() - start, 2'000);
}

// A clock that runs a thousand times faster than real time: the timers wait the real
// time in which it reaches their deadlines (a few ms here, not seconds), and fire in
// deadline order, none before its clock time.
TEST(TimerScaledClockTest, TimersKeepUpWithAFastClock)
{
    dorn::ScaledClock fast(1000.0);
    // The queues read the clock through this pointer to a local. The inner block therefore ends
    // the task thread before the source is reset and the clock goes away.
    dorn::SetClockSource(&fast);
    {
        std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_scaled", 9205));
        struct Fired {
            std::mutex mutex;
            std::vector<std::pair<int, int64_t>> order;  // (index, clock micros at OnTimer)
        } fired;
        threadstest::Gate allFired;
        class Sink : public CCmTimerWrapperIDSink {
        public:
            Sink(int aIndex, Fired& aFired, threadstest::Gate& aGate) : m_index(aIndex), m_fired(aFired), m_gate(aGate) {}
            void OnTimer(CCmTimerWrapperID*) override
            {
                // The list is written on the task thread and read on the test's thread.
                std::lock_guard<std::mutex> lock(m_fired.mutex);
                m_fired.order.emplace_back(m_index, dorn::NowMicros());
                // The third expiry opens the gate while it still holds the lock, so the reader
                // gets the list only after this callback has let go.
                if (m_fired.order.size() == 3) m_gate.Open();
            }

        private:
            int m_index;
            Fired& m_fired;
            threadstest::Gate& m_gate;
        };
        // At a thousand times real speed these are about 6, 2 and 4 real milliseconds, so the
        // indexes must arrive as 1, 2, 0.
        const int64_t delays[] = {6'000'000, 2'000'000, 4'000'000};  // clock micros
        Sink sinks[] = {{0, fired, allFired}, {1, fired, allFired}, {2, fired, allFired}};
        CCmTimerWrapperID timers[3];
        int64_t start = 0;
        RunOn(task.get(), [&] {
            // Taken on the task thread just before scheduling, so no deadline lies less than its
            // delay after start.
            start = dorn::NowMicros();
            for (int i = 0; i < 3; ++i) timers[i].Schedule(&sinks[i], CCmTimeValue::FromUsec(delays[i]), 1);
        });
        allFired.Wait();
        std::lock_guard<std::mutex> lock(fired.mutex);
        ASSERT_EQ(fired.order.size(), 3u);
        EXPECT_EQ(fired.order[0].first, 1);
        EXPECT_EQ(fired.order[1].first, 2);
        EXPECT_EQ(fired.order[2].first, 0);
        for (const auto& [index, at] : fired.order) EXPECT_GE(at - start, delays[index]) << index;
        // The lock on fired is still held here. That cannot block the task thread, because all
        // three one-shots have already fired and no OnTimer wants the mutex.
        RunOn(task.get(), [&] {
            for (auto& t : timers) t.Cancel();
        });
    }
    dorn::SetClockSource(nullptr);
}

}  // namespace

namespace {

TEST_F(TimerTest, CancelFromAnotherThreadWaitsForARunningOnTimer)
{
    std::unique_ptr<ACmThread> task(ACmThread::CreateTaskThread("timer_xcancel", 9203));
    class BlockingSink : public CCmTimerWrapperIDSink {
    public:
        std::function<void()> body;
        void OnTimer(CCmTimerWrapperID*) override { body(); }
    };
    // Until cancelled, and the last expiry of a counted series (already dropped by the
    // queue while it runs).
    for (uint32_t count : {0u, 1u}) {
        SCOPED_TRACE(count);
        threadstest::Gate running, release;
        std::atomic<bool> cancelReturned{false};
        // Starts as true so that the test fails if the callback never gets as far as storing its
        // reading.
        std::atomic<bool> returnedDuringFire{true};
        auto sink = std::make_unique<BlockingSink>();
        sink->body = [&] {
            running.Open();
            release.Wait();
            // Taken as the last act of OnTimer: had the cancel returned by now, the owner could
            // have freed the sink under a running callback.
            returnedDuringFire = cancelReturned.load();
        };
        auto timer = std::make_unique<CCmTimerWrapperID>();
        RunOn(task.get(), [&] { timer->Schedule(sink.get(), CCmTimeValue(1), count); });
        m_clock->AdvanceMillis(1'000);
        running.Wait();

        std::atomic<bool> cancelling{false};
        // The cancel blocks until OnTimer ends, so it needs its own thread; done here, it would
        // keep this thread from opening the gate.
        std::thread canceller([&] {
            cancelling = true;
            timer.reset();  // destroying cancels, from a foreign thread
            cancelReturned = true;
        });
        while (!cancelling) std::this_thread::yield();
        // A correct cancel does not return while the gate is shut, so the wait has to be bounded.
        // It gives an early return time to show.
        for (int i = 0; i < 1000 && !cancelReturned; ++i) std::this_thread::yield();
        release.Open();
        canceller.join();
        sink.reset();  // safe now: no OnTimer runs or follows
        EXPECT_FALSE(returnedDuringFire.load());
        // With the sink gone, a timer left behind would call into freed memory here. The empty
        // function below makes sure that turn is over before the next round.
        m_clock->AdvanceMillis(5'000);
        RunOn(task.get(), [] {});
    }
}

}  // namespace

namespace {

TEST_F(TimerTest, AHandlerIsScheduledOnOneQueueAtATimeAndACopyIsNotScheduled)
{
    std::unique_ptr<ACmThread> other(ACmThread::CreatePumpedThread("timer_other", 9204));
    PlainHandler handler;
    ICmTimerQueue* mine = Thread()->GetTimerQueue();
    ASSERT_EQ(mine->ScheduleTimer(&handler, nullptr, CCmTimeValue(1), 1), CM_OK);
    // Being scheduled belongs to the handler and not to a queue, so a second queue refuses it too.
    EXPECT_EQ(other->GetTimerQueue()->ScheduleTimer(&handler, nullptr, CCmTimeValue(1), 1), CM_ERROR_FOUND);
    // Cancelling on the wrong queue finds nothing and leaves the timer where it is.
    EXPECT_EQ(other->GetTimerQueue()->CancelTimer(&handler), CM_ERROR_NOT_FOUND);

    // Copied while the original is scheduled, the copy must start out free. If it took over the
    // link, cancelling it could remove the original's timer.
    PlainHandler copy(handler);
    EXPECT_EQ(mine->CancelTimer(&copy), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(mine->ScheduleTimer(&copy, nullptr, CCmTimeValue(2), 1), CM_OK);
    // Reaches the original's deadline but not the copy's at 2,000 ms.
    Advance(1'000);
    EXPECT_EQ(handler.fired, 1);
    EXPECT_EQ(copy.fired, 0);
    // Fired and done: it may go to the other queue now.
    EXPECT_EQ(other->GetTimerQueue()->ScheduleTimer(&handler, nullptr, CCmTimeValue(), 1), CM_OK);
    // A zero delay is already due, so this HeartBeat fires it without any move of the clock.
    other->HeartBeat();
    EXPECT_EQ(handler.fired, 2);
    // The queue still points at the copy, so it must be taken out before the copy goes out of
    // scope.
    EXPECT_EQ(mine->CancelTimer(&copy), CM_OK);
}

}  // namespace
