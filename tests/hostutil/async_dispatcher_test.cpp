// The dispatcher on a platform double whose ticks and item deliveries the test fires,
// on a manual clock.
#include <gtest/gtest.h>
#include <torvel/dvoutil/async.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "hostutil/async_platform.h"
#include "support/log_capture.h"

namespace {

using dvoutil::Async;

// Stands in for the real platform. initialize() stores the two callbacks, and tick() and deliver()
// later call them on whatever thread the test calls from, so no time passes and no item runs
// unless a test asks for it. The posted ids sit behind a mutex because some tests post from a
// second thread; the other state is plain and belongs to the test thread.
class FakePlatform : public dvoutil::IAsyncPlatform {
public:
    bool initialize(TickCallback onTick, ItemCallback onMessage) override
    {
        // Counted before the check, so a refused start counts too.
        ++initializes;
        // A second start while live is refused before the callbacks are touched, so the first pair
        // stays in force.
        if (live || !initResult) return false;
        m_onTick = std::move(onTick);
        m_onMessage = std::move(onMessage);
        live = true;
        return true;
    }
    bool destroy() override
    {
        ++destroys;
        // Reports whether there was something to stop. The callbacks and the posted ids are kept
        // on purpose of the later steps: after destroy() a test can still call deliver() and
        // tick() to play messages that arrive late.
        bool was = live;
        live = false;
        return was;
    }
    bool dispatchMainThread(uint64_t itemId) override
    {
        std::lock_guard lock(m_mutex);
        // A refused post leaves no id behind, so deliver() will not report an item whose dispatch
        // failed.
        if (!postResult) return false;
        m_posted.push_back(itemId);
        return true;
    }
    // The main thread is the one that constructed the fake, which in these tests is the test
    // thread.
    bool isMainThread() override { return std::this_thread::get_id() == m_owner; }

    // The test's side: what a window's timer and message queue would deliver.
    void tick()
    {
        if (m_onTick) m_onTick();
    }
    // Hands over ids in posting order until the queue is empty and returns how many there were. An
    // id posted by a running item is delivered in the same call, so an item that keeps posting
    // itself would never let it return.
    size_t deliver()
    {
        size_t n = 0;
        for (;;) {
            uint64_t id;
            {
                // The lock covers just the removal. The callback runs unlocked because the item
                // may post again, which takes the same non-recursive mutex.
                std::lock_guard lock(m_mutex);
                if (m_posted.empty()) return n;
                id = m_posted.front();
                m_posted.pop_front();
            }
            if (m_onMessage) m_onMessage(id);
            ++n;
        }
    }
    // Bypasses the queue, to deliver an id that was never posted.
    void deliverId(uint64_t id)
    {
        if (m_onMessage) m_onMessage(id);
    }
    size_t postedCount()
    {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }

    bool initResult = true;
    bool postResult = true;
    bool live = false;
    int initializes = 0;
    int destroys = 0;

private:
    std::thread::id m_owner = std::this_thread::get_id();
    TickCallback m_onTick;
    ItemCallback m_onMessage;
    std::mutex m_mutex;
    std::deque<uint64_t> m_posted;
};

// Gives each test a started dispatcher on a fake platform. This dispatcher is made directly and is
// not the process-wide one, so Async::getInstance() stays empty until a test calls
// Async::acquire().
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
    {
        // Each dispatcher gets a platform of its own; `platform` is the latest one.
        dvoutil::detail::setAsyncPlatformFactory([this] {
            platform = std::make_shared<FakePlatform>();
            return platform;
        });
        // Starting runs the factory, which fills in `platform`. The log is cleared afterwards so
        // that tests count lines from zero, without the one the start wrote.
        async->initialize();
        log.Clear();
    }
    ~DispatcherTest() override
    {
        // Tests may leave users of the process-wide dispatcher behind, so it is released until it
        // is gone. The factory is reset last: it captures this fixture and must not outlive it.
        async->destroy();
        while (Async::getInstance()) Async::release();
        dvoutil::detail::setAsyncPlatformFactory({});
    }

    // Moves the clock, then delivers one tick.
    void tickAfter(int64_t millis)
    {
        // The clock has to move first, since the pass judges what is due by the time it reads
        // during the tick.
        clock->AdvanceMillis(millis);
        platform->tick();
    }
    int64_t elapsed() const { return dorn::NowMillis() - m_start; }

    // Declared first so that everything after it, including m_start, is built on manual time, and
    // so that it is destroyed after the dispatcher.
    dorn::ScopedManualClock clock;
    testsupport::FreshLogCapture log;
    std::shared_ptr<FakePlatform> platform;
    std::shared_ptr<Async> async = std::make_shared<Async>();

private:
    // Initialised after `clock`, so elapsed() counts manual milliseconds from the start of the
    // test.
    int64_t m_start = dorn::NowMillis();
};

// ---- timers -------------------------------------------------------------------------

struct TimerCase {
    const char* name;
    bool repeat;
    // Milliseconds. Zero means every tick for a repeat timer; a one-time timer of zero is not a
    // timer at all and has its own test.
    int32_t interval;
    std::vector<int64_t> tickGaps;  // clock moves, each followed by a tick
    std::vector<int64_t> firedAt;   // milliseconds after setting, one per firing
};

class TimerTable : public DispatcherTest, public ::testing::WithParamInterface<TimerCase> {};

// Sets one timer, plays the gaps and compares the moments of firing. Comparing the whole list
// catches a missing, an early and a surplus firing alike.
TEST_P(TimerTable, FiresOnTheFirstTickAtOrAfterItsInterval)
{
    const TimerCase& c = GetParam();
    std::vector<int64_t> fired;
    // Runs inside the tick, so it notes the time of the tick that fired the timer and not the time
    // it was due.
    auto record = [&] { fired.push_back(elapsed()); };
    uint64_t id = c.repeat ? async->setRepeat(c.interval, record) : async->setOneTime(c.interval, record);
    ASSERT_NE(id, 0u);
    for (int64_t gap : c.tickGaps) tickAfter(gap);
    EXPECT_EQ(fired, c.firedAt);
    EXPECT_EQ(platform->postedCount(), 0u) << "a timer is not an item";
}

// Worked through: OneTime120 sees ticks at 50, 100 and 150; 100 is short of 120, so it fires at
// 150 and the ticks at 200 and 250 find nothing. OneTimeExactlyDue fires at 30 + 20 = 50, so being
// due includes equality. Repeat120Drifts fires at 150, is next due at 270 and fires at 300, then
// is due at 420, after the last tick at 400.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, TimerTable,
    ::testing::Values(TimerCase{"OneTime120", false, 120, {50, 50, 50, 50, 50}, {150}},
                      TimerCase{"OneTimeExactlyDue", false, 50, {30, 20, 50}, {50}},
                      TimerCase{"Repeat0EveryTick", true, 0, {50, 50, 50}, {50, 100, 150}},
                      TimerCase{"Repeat0EvenWithoutTime", true, 0, {0, 0}, {0, 0}},
                      TimerCase{"Repeat100", true, 100, {50, 50, 50, 50, 50, 50}, {100, 200, 300}},
                      // The next start is the firing, so the period is rounded up to the tick.
                      TimerCase{"Repeat120Drifts", true, 120, {50, 50, 50, 50, 50, 50, 50, 50}, {150, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

// A one-time timer with interval 0 takes the item path: it is posted to the platform, runs on
// delivery and cannot be killed as a timer. Callers who want to withdraw it need cancel().
TEST_F(DispatcherTest, ZeroIntervalOneTimeTimerIsAnItem)
{
    int runs = 0;
    uint64_t id = async->setOneTime(0, [&] { ++runs; });
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(async->kill(id)) << "not a timer";
    tickAfter(50);
    EXPECT_EQ(runs, 0) << "ticks do not run items";
    EXPECT_EQ(platform->deliver(), 1u);
    EXPECT_EQ(runs, 1);
    // A further tick shows that no timer was set alongside the item.
    tickAfter(50);
    EXPECT_EQ(runs, 1);
}

// Timers live in the dispatcher's own list, while items need a platform to carry their id. Without
// one, setting a timer still yields an id but posting returns 0.
TEST_F(DispatcherTest, TimersWithoutAPlatformAreKeptButNeverFire)
{
    async->destroy();
    uint64_t timer = async->setRepeat(0, [] {});
    EXPECT_NE(timer, 0u);
    EXPECT_EQ(async->setOneTime(0, [] {}), 0u) << "an item needs a platform";
    EXPECT_EQ(async->run([] {}), 0u);
    EXPECT_TRUE(async->kill(timer)) << "kept in the list";
}

// A timer added during a pass is left out of that pass, even with interval 0. Otherwise a function
// that sets such timers could keep one pass going without end.
TEST_F(DispatcherTest, TimerSetInsideATimerJoinsFromTheNextTick)
{
    std::vector<std::string> order;
    async->setRepeat(0, [&] {
        order.push_back("outer");
        // After the push the size is 1 on the first run alone, so a single inner timer is set.
        if (order.size() == 1) async->setRepeat(0, [&] { order.push_back("inner"); });
    });
    tickAfter(50);
    EXPECT_EQ(order, (std::vector<std::string>{"outer"}));
    tickAfter(50);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "outer", "inner"}));
}

// Killing a running timer stops later firings but must leave its captures intact until the call
// returns.
TEST_F(DispatcherTest, TimerKilledInsideItsOwnFunctionFinishesThatCall)
{
    uint64_t self = 0;
    int runs = 0;
    bool killed = false;
    std::string after;
    // The captured text outlives the kill only because the pass runs a copy.
    self = async->setRepeat(0, [&, text = std::string(64, 'x')] {
        ++runs;
        killed = async->kill(self);
        after = text;
    });
    // The first tick runs and kills the timer; the other two show that it does not come back.
    for (int i = 0; i < 3; ++i) tickAfter(50);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(killed);
    EXPECT_EQ(after, std::string(64, 'x'));
    EXPECT_FALSE(async->kill(self)) << "removed by the next pass";
}

// Both timers are due at the first tick, and the killer was set first, so it runs first. The pass
// must check for a kill just before each call and not rely on what was alive when it began.
TEST_F(DispatcherTest, TimerKilledByAnEarlierOneInTheSamePassNeverFires)
{
    uint64_t victim = 0;
    int victimRuns = 0;
    async->setOneTime(10, [&] { EXPECT_TRUE(async->kill(victim)); });
    victim = async->setRepeat(0, [&] { ++victimRuns; });
    tickAfter(50);
    // Another tick shows that the victim was not merely postponed.
    tickAfter(50);
    EXPECT_EQ(victimRuns, 0);
}

TEST_F(DispatcherTest, NestedTickInsideATimerRunsNewTimersOnlyOnce)
{
    // A timer function that pumps long enough for a tick: the inner pass looks at the
    // timers again, takes in the one added meanwhile, and the outer pass stops there.
    std::vector<std::string> order;
    bool nested = false;
    async->setRepeat(0, [&] {
        order.push_back("pump");
        // Ends the nested call at once; without it each tick inside the function would start
        // another.
        if (nested) return;
        nested = true;
        async->setRepeat(0, [&] { order.push_back("late"); });
        platform->tick();
    });
    tickAfter(50);
    // The first entry comes from the outer pass and the second from the nested one. The new timer
    // is not run by either and waits for the next tick.
    EXPECT_EQ(order, (std::vector<std::string>{"pump", "pump"}));
    tickAfter(50);
    EXPECT_EQ(order, (std::vector<std::string>{"pump", "pump", "pump", "late"}));
}

// ---- the 64-bit monotonic clock ---------------------------------------------------------

TEST(DispatcherClockTest, TimersFireAcrossTheThirtyTwoBitMillisecondBoundary)
{
    // 2^31 ms is 24.8 days: a signed 32-bit millisecond clock turns negative here.
    dorn::ScopedManualClock clock((int64_t{1} << 31) * 1000 - 60'000);
    // The clock starts 60 ms short of the boundary, so the first tick falls 10 ms before it and
    // the second 40 ms after it. Both timers are therefore set on one side and fire on the other.
    auto platform = std::make_shared<FakePlatform>();
    dvoutil::detail::setAsyncPlatformFactory([platform] { return platform; });
    auto async = std::make_shared<Async>();
    ASSERT_TRUE(async->initialize());
    int oneTime = 0, repeat = 0;
    async->setOneTime(120, [&] { ++oneTime; });
    async->setRepeat(100, [&] { ++repeat; });
    // Six ticks cover 300 ms. The one-time timer of 120 fires once, at 150, and the repeat timer
    // of 100 fires at 100, 200 and 300.
    for (int i = 0; i < 6; ++i) {
        clock->AdvanceMillis(50);
        platform->tick();
    }
    EXPECT_GT(dorn::NowMillis(), int64_t{1} << 31);
    EXPECT_EQ(oneTime, 1);
    EXPECT_EQ(repeat, 3);
    // This test does not use the fixture, so it has to stop the dispatcher and reset the
    // process-wide factory itself.
    async->destroy();
    dvoutil::detail::setAsyncPlatformFactory({});
}

// ---- items --------------------------------------------------------------------------

TEST_F(DispatcherTest, ItemsRunInOrderOfDispatch)
{
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) ASSERT_NE(async->dispatch([&order, i] { order.push_back(i); }), 0u);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(platform->deliver(), 5u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Cancelling marks the item but keeps its entry, because its id is already on the way. When the id
// arrives the entry is found and dropped without a run, so no missing-item line is logged.
TEST_F(DispatcherTest, CancelBeforeAndAfterHandling)
{
    int runs = 0;
    uint64_t queued = async->dispatch([&] { ++runs; });
    EXPECT_TRUE(async->cancel(queued));
    EXPECT_TRUE(async->cancel(queued)) << "a cancelled item stays queued until its message comes";
    platform->deliver();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(log.Count("failed to find message item"), 0u) << "the cancelled item was still queued";

    uint64_t handled = async->dispatch([&] { ++runs; });
    platform->deliver();
    EXPECT_EQ(runs, 1);
    // Handling removed the entry, so a late cancel finds nothing. Id 0, the result of a failed
    // dispatch, can be passed without harm.
    EXPECT_FALSE(async->cancel(handled));
    EXPECT_FALSE(async->cancel(0));
}

TEST_F(DispatcherTest, StaleIdsReachNothingLater)
{
    // With addresses for ids, the next item or timer may sit where the old one was.
    int runs = 0;
    uint64_t oldItem = async->dispatch([] {});
    platform->deliver();
    uint64_t oldTimer = async->setOneTime(10, [] {});
    // The first tick fires the timer; its entry is still listed until the next pass.
    tickAfter(50);
    tickAfter(50);  // removes the fired one-time timer

    uint64_t newItem = async->dispatch([&] { ++runs; });
    uint64_t newTimer = async->setOneTime(10, [&] { ++runs; });
    // The old ids are used while a new item and a new timer wait, so an id that had been given out
    // twice would cancel or kill the wrong one and `runs` would fall short of 2.
    EXPECT_FALSE(async->cancel(oldItem));
    EXPECT_FALSE(async->kill(oldTimer));
    platform->deliver();
    tickAfter(50);
    EXPECT_EQ(runs, 2);
    EXPECT_NE(newItem, oldItem);
    EXPECT_NE(newTimer, oldTimer);
    // Compares an item's id with an earlier timer's id, so the order holds across the two kinds.
    EXPECT_GT(newItem, oldTimer) << "ids count up";
}

// Each id is first tried with the call for the other kind, then with its own. The second pair
// succeeds only if the mismatched calls left both entries alone.
TEST_F(DispatcherTest, ItemIdsAndTimerIdsNeverMeet)
{
    uint64_t item = async->dispatch([] {});
    uint64_t timer = async->setRepeat(100, [] {});
    EXPECT_FALSE(async->kill(item));
    EXPECT_FALSE(async->cancel(timer));
    EXPECT_TRUE(async->kill(timer));
    EXPECT_TRUE(async->cancel(item));
}

// The item must be taken back out when the post is refused, since no message would ever come to
// remove it.
TEST_F(DispatcherTest, ItemWhosePostFailedLeavesTheQueue)
{
    platform->postResult = false;
    // The function holds a copy of the token, so a count of 1 means that no copy of the function
    // is left in the dispatcher.
    auto token = std::make_shared<int>(0);
    EXPECT_EQ(async->dispatch([token] {}), 0u);
    EXPECT_EQ(token.use_count(), 1) << "the queue still holds the function";
    // Called from another thread because run() on the main thread would call the function directly
    // and never post.
    std::thread other([&] { EXPECT_EQ(async->run([token] {}), 0u); });
    other.join();
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(DispatcherTest, UnknownItemIsLoggedAndZeroIgnored)
{
    platform->deliverId(0);
    EXPECT_EQ(log.Count("OnThreadService"), 0u);
    // An id far beyond those this dispatcher has given out, so no entry can match it.
    platform->deliverId(~uint64_t{0} - 1);
    EXPECT_EQ(log.Find("OnThreadService"), "qmvrt>>messaging>>OnThreadService failed to find message item");
    EXPECT_EQ(log.Count("qmvrt>>messaging>>OnThreadService failed to find message item", dvoutil::LOG_ERROR),
              1u);
}

// An exception must not leave the platform's callback, nor keep the items behind it from running.
// A std::exception is logged with its text; the thrown int has none, so its line has no such part.
TEST_F(DispatcherTest, ThrowingFunctionsStayInsideThePump)
{
    int after = 0;
    async->dispatch([] { throw std::runtime_error("boom"); });
    async->dispatch([&] { ++after; });
    async->setRepeat(0, [] { throw 7; });
    EXPECT_NO_THROW(platform->deliver());
    EXPECT_NO_THROW(tickAfter(50));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(log.Count("dvoutil::Async::OnThreadService, a function threw, what=boom", dvoutil::LOG_ERROR),
              1u);
    EXPECT_EQ(log.Count("dvoutil::Async::checkOneTime, a function threw", dvoutil::LOG_ERROR), 1u);
}

// ---- runOnMainThread ----------------------------------------------------------------

struct RunCase {
    const char* name;
    bool onMainThread;
    bool emptyFunction;
    bool expectId;      // a non-zero result
    int runsAtOnce;     // before anything is delivered
    int runsDelivered;  // after delivery on the main thread
};

class RunTable : public DispatcherTest, public ::testing::WithParamInterface<RunCase> {};

// On the main thread run() calls the function before returning and gives 0; elsewhere it posts an
// item and gives its id. So 0 does not mean failure here, and a caller cannot use it to tell a
// finished run from a refused post.
TEST_P(RunTable, RunsAtOnceOnlyOnTheMainThread)
{
    const RunCase& c = GetParam();
    int runs = 0;
    std::thread::id ranOn;
    Async::Function function;
    if (!c.emptyFunction)
        function = [&] {
            ++runs;
            ranOn = std::this_thread::get_id();
        };
    // Starts non-zero so that the rows expecting 0 depend on run() returning it.
    uint64_t id = 1;
    if (c.onMainThread) {
        EXPECT_NO_THROW(id = async->run(function));
    } else {
        // Joined before `id` and `runs` are read, so the test thread sees the other thread's
        // writes.
        std::thread other([&] { id = async->run(function); });
        other.join();
    }
    EXPECT_EQ(id != 0, c.expectId);
    EXPECT_EQ(runs, c.runsAtOnce);
    // Delivery happens in every row; for OnMain the count staying at 1 shows that the function was
    // not posted as well.
    platform->deliver();
    EXPECT_EQ(runs, c.runsDelivered);
    if (runs) {
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

// An empty function is accepted on both paths. On the main thread nothing is called and 0 comes
// back; elsewhere it still takes a place in the queue and gets an id, and its delivery calls
// nothing.
INSTANTIATE_TEST_SUITE_P(Dispatcher, RunTable,
                         ::testing::Values(RunCase{"OnMain", true, false, false, 1, 1},
                                           RunCase{"OnMainEmpty", true, true, false, 0, 0},
                                           RunCase{"Elsewhere", false, false, true, 0, 1},
                                           RunCase{"ElsewhereEmpty", false, true, true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- log lines of the tick ----------------------------------------------------------

struct StallCase {
    // Milliseconds between the first and the second tick. The limit is exclusive: 500 is silent
    // and 501 is logged.
    int64_t gap;
    bool logged;
};

class StallTable : public DispatcherTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTable, LateTickIsLoggedWithItsGap)
{
    tickAfter(50);
    EXPECT_EQ(log.Count("too long"), 0u) << "the first tick has nothing to compare with";
    tickAfter(GetParam().gap);
    const std::string line = "timerUtil, too long , main-thread busy?, " + std::to_string(GetParam().gap);
    EXPECT_EQ(log.Count(line, dvoutil::LOG_WARNING), GetParam().logged ? 1u : 0u) << log.Find("too long");
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, StallTable,
                         ::testing::Values(StallCase{50, false}, StallCase{500, false}, StallCase{501, true},
                                           StallCase{600, true}));

// The check needs an earlier pass to measure from, so ten seconds before the first tick count for
// nothing.
TEST_F(DispatcherTest, FirstTickNeverStallsEvenLongAfterStart)
{
    tickAfter(10'000);
    EXPECT_EQ(log.Count("too long"), 0u);
}

TEST_F(DispatcherTest, StallIsMeasuredFromTheEndOfTheLastPass)
{
    // The function itself moves the clock, so the time passes inside the pass. As a one-time timer
    // it does this once and leaves the later gaps exact.
    async->setOneTime(10, [&] { clock->AdvanceMillis(300); }, {"slowOnce", 3});
    tickAfter(50);  // the pass ends 300 ms after the tick began
    // The pass began at 50 and ended at 350, and this tick comes at 800. That is 750 ms after the
    // start but 450 ms after the end, so nothing is logged.
    tickAfter(450);
    EXPECT_EQ(log.Count("too long"), 0u);
    tickAfter(501);
    EXPECT_EQ(log.Count("timerUtil, too long , main-thread busy?, 501"), 1u);
}

// The depth is logged when a pass finds it different from the last one reported. Going down is
// noticed by the next tick and not on leaving the nested one, which is why the first tick gives a
// single line.
TEST_F(DispatcherTest, NestedTickLogsBothDepthChanges)
{
    bool nested = false;
    async->setRepeat(0,
                     [&] {
                         if (nested) return;
                         nested = true;
                         platform->tick();
                     },
                     {"pumpingTimer", 42});
    tickAfter(50);
    ASSERT_EQ(log.Count("dvoutil::Async::checkDepth", dvoutil::LOG_ERROR), 1u);
    EXPECT_EQ(log.Find("checkDepth"),
              "dvoutil::Async::checkDepth, mCurrentDepth=2, mLastDepthReported=1, "
              "mCurrentDebugInfo.functionName=pumpingTimer, mCurrentDebugInfo.lineNumber=42");
    log.Clear();
    tickAfter(50);
    EXPECT_EQ(log.Find("checkDepth"),
              "dvoutil::Async::checkDepth, mCurrentDepth=1, mLastDepthReported=2, "
              "mCurrentDebugInfo.functionName=, mCurrentDebugInfo.lineNumber=0");
    log.Clear();
    tickAfter(50);
    EXPECT_EQ(log.Count("checkDepth"), 0u);
}

struct SlowCase {
    // Milliseconds the function takes on the manual clock. More than 200 is logged; exactly 200 is
    // not.
    int64_t cost;
    bool logged;
};

class SlowTable : public DispatcherTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowTable, SlowTimerFunctionIsLogged)
{
    async->setRepeat(0, [&] { clock->AdvanceMillis(GetParam().cost); }, {"slowTimer", 7});
    tickAfter(50);
    const std::string line = log.Find("dvoutil::Async::checkOneTime");
    if (!GetParam().logged) {
        EXPECT_EQ(line, "");
        return;
    }
    EXPECT_EQ(log.Count("dvoutil::Async::checkOneTime", dvoutil::LOG_WARNING), 1u);
    // rfind with position 0 matches only at the start of the line. The address differs from run to
    // run, so the text is checked up to its 0x and again from the field after it.
    EXPECT_EQ(line.rfind("dvoutil::Async::checkOneTime, cost=" + std::to_string(GetParam().cost) +
                             ", timerItem.get()=0x",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(", mTimerListGeneration=0, timerItem->debugInfo.functionName=slowTimer, "
                        "timerItem->debugInfo.lineNumber=7"),
              std::string::npos)
        << line;
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, SlowTable,
                         ::testing::Values(SlowCase{200, false}, SlowCase{201, true}, SlowCase{900, true}));

// ---- start and stop -----------------------------------------------------------------

TEST_F(DispatcherTest, InitializeKeepsAnExistingPlatform)
{
    // A repeated start succeeds without asking the platform again, so the count stays at the one
    // start from the fixture.
    EXPECT_TRUE(async->initialize());
    EXPECT_EQ(platform->initializes, 1);
    EXPECT_EQ(log.Count("dvoutil::Async::initialize"), 0u);
}

TEST_F(DispatcherTest, FailedPlatformLeavesTheDispatcherWithout)
{
    auto refusing = std::make_shared<FakePlatform>();
    refusing->initResult = false;
    dvoutil::detail::setAsyncPlatformFactory([refusing] { return refusing; });
    auto other = std::make_shared<Async>();
    EXPECT_FALSE(other->initialize());
    // The dispatcher calls destroy() even on a platform that refused to start, so a platform must
    // accept that call when it is not live.
    EXPECT_EQ(refusing->destroys, 1);
    EXPECT_EQ(other->dispatch([] {}), 0u);
    EXPECT_EQ(other->pollFd(), -1);
    EXPECT_EQ(log.Count("dvoutil::Async::initialize", dvoutil::LOG_INFO), 1u);
    EXPECT_EQ(log.Count("dvoutil::Async::destroy", dvoutil::LOG_INFO), 1u);
}

// The queued item and the timer each hold the token. A count of 1 straight after destroy() shows
// that both functions were released there and not when the dispatcher itself goes away.
TEST_F(DispatcherTest, DestroyDropsWorkUnrun)
{
    auto token = std::make_shared<int>(0);
    int runs = 0;
    async->dispatch([&, token] { ++runs; });
    async->setRepeat(0, [&, token] { ++runs; });
    EXPECT_TRUE(async->destroy());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(platform->destroys, 1);
    platform->deliver();
    platform->tick();
    EXPECT_EQ(runs, 0);
    // The dispatcher still exists here, so the late id reaches it, finds no entry and is logged.
    EXPECT_EQ(log.Count("failed to find message item"), 1u) << "the posted id outlived its item";
}

// ---- the process-wide dispatcher ------------------------------------------------------

// Every static form with a function, as a call that reports whether it returned non-zero.
struct StaticForm {
    const char* name;
    std::function<bool(Async::Function)> call;
    // Tells the two runOnMainThread forms apart: called on the main thread they return 0 although
    // the function ran.
    bool idWhenLive = true;  // false: runs at once on the main thread instead
};

const std::vector<StaticForm>& staticForms()
{
    static const std::vector<StaticForm> forms = {
        {"dispatchMainThread", [](Async::Function f) { return Async::dispatchMainThread(f) != 0; }},
        {"dispatchMainThread+info",
         [](Async::Function f) {
             return Async::dispatchMainThread(f, {"x", 1}) != 0;
         }},
        {"runOnMainThread", [](Async::Function f) { return Async::runOnMainThread(f) != 0; }, false},
        {"runOnMainThread+info",
         [](Async::Function f) {
             return Async::runOnMainThread(f, {"x", 1}) != 0;
         },
         false},
        {"setOneTimeTimer", [](Async::Function f) { return Async::setOneTimeTimer(10, f) != 0; }},
        {"setOneTimeTimer0", [](Async::Function f) { return Async::setOneTimeTimer(0, f) != 0; }},
        {"setOneTimeTimer+info",
         [](Async::Function f) {
             return Async::setOneTimeTimer(10, f, {"x", 1}) != 0;
         }},
        {"setRepeatTimer", [](Async::Function f) { return Async::setRepeatTimer(10, f) != 0; }},
        {"setRepeatTimer+info",
         [](Async::Function f) {
             return Async::setRepeatTimer(10, f, {"x", 1}) != 0;
         }},
    };
    return forms;
}

// Without a process-wide dispatcher each static call must return 0 or false and drop its function,
// both before the first acquire and after the last release.
TEST_F(DispatcherTest, StaticFormsBeforeAcquireAndAfterReleaseRunNothing)
{
    int runs = 0;
    auto check = [&](const char* when) {
        EXPECT_FALSE(Async::getInstance()) << when;
        for (const auto& form : staticForms())
            EXPECT_FALSE(form.call([&] { ++runs; })) << form.name << " " << when;
        EXPECT_FALSE(Async::killTimer(1)) << when;
        EXPECT_FALSE(Async::cancelMainThread(1)) << when;
    };
    check("before acquire");
    ASSERT_TRUE(Async::acquire());
    Async::release();
    check("after release");
    // acquire() made a new fake through the factory, and `platform` keeps it alive past the
    // release, so its late callbacks can still be fired.
    platform->deliver();
    platform->tick();
    EXPECT_EQ(runs, 0);
}

// The nine forms split into two that run at once, three items and four timers, so `runs` goes 2,
// then 5 on delivery, then 9 on the tick. The cancelled item and the killed timer add nothing,
// though the item's id is still delivered.
TEST_F(DispatcherTest, StaticFormsReachTheAcquiredDispatcher)
{
    ASSERT_TRUE(Async::acquire());
    auto instance = Async::getInstance();
    ASSERT_TRUE(instance);
    int runs = 0;
    for (const auto& form : staticForms())
        EXPECT_EQ(form.call([&] { ++runs; }), form.idWhenLive) << form.name;
    EXPECT_EQ(runs, 2) << "both runOnMainThread forms ran at once";
    uint64_t item = Async::dispatchMainThread([&] { ++runs; });
    EXPECT_TRUE(Async::cancelMainThread(item));
    uint64_t timer = Async::setRepeatTimer(0, [&] { ++runs; });
    EXPECT_TRUE(Async::killTimer(timer));
    platform->deliver();
    EXPECT_EQ(runs, 5) << "three items (one a zero-interval timer)";
    tickAfter(50);
    EXPECT_EQ(runs, 9) << "four timers of 10 ms";
    Async::release();
}

// Users are counted, and the last release stops the dispatcher even while someone still holds a
// pointer to it: the token is free before `first` is reset.
TEST_F(DispatcherTest, LastReleaseDropsQueuedWorkAndLaterCallbacksDoNothing)
{
    ASSERT_TRUE(Async::acquire());
    ASSERT_TRUE(Async::acquire());
    auto first = Async::getInstance();
    int runs = 0;
    auto token = std::make_shared<int>(0);
    Async::dispatchMainThread([&, token] { ++runs; });
    Async::setRepeatTimer(0, [&, token] { ++runs; });
    Async::release();
    EXPECT_EQ(Async::getInstance(), first) << "one user is left";
    Async::release();
    EXPECT_FALSE(Async::getInstance());
    EXPECT_EQ(token.use_count(), 1);
    // Gives up the last pointer the test holds. The fake still has its callbacks, which must now
    // do nothing; in DestroyDropsWorkUnrun the dispatcher was alive and logged the late id.
    first.reset();
    platform->deliver();
    platform->tick();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(log.Count("failed to find message item"), 0u) << "a gone dispatcher hears nothing";
}

TEST_F(DispatcherTest, AnUnmatchedReleaseLeavesTheCountAtZero)
{
    // A release too many changes nothing: the next acquire makes a dispatcher and the
    // pairs after it count as pairs.
    Async::release();
    EXPECT_FALSE(Async::getInstance());
    ASSERT_TRUE(Async::acquire());
    auto made = Async::getInstance();
    ASSERT_TRUE(made);
    // The process-wide dispatcher is a different object from the fixture's own.
    EXPECT_NE(made, async);
    ASSERT_TRUE(Async::acquire());
    EXPECT_EQ(Async::getInstance(), made);
    Async::release();
    EXPECT_EQ(Async::getInstance(), made) << "one user is left";
    Async::release();
    EXPECT_FALSE(Async::getInstance());
    // Repeats the surplus release after real use. Were the count to go below zero, the next
    // acquire would only bring it back to zero.
    Async::release();
    ASSERT_TRUE(Async::acquire());
    EXPECT_TRUE(Async::getInstance());
    Async::release();
    EXPECT_FALSE(Async::getInstance());
}

}  // namespace
