// The main-thread loop on real descriptors, pumped by the test thread (its owner).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <torvel/dvoutil/async.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "hostutil/async_platform.h"
#include "hostutil/async_win.h"
#include "os/loop_descriptors.h"
#include "support/log_capture.h"
#include "support/pump_until.h"

namespace {

using dvoutil::AsyncWin;
using testsupport::PumpUntil;

// Spins (yielding) until the condition holds or a watchdog fires; for conditions that
// another thread makes true while this one must not pump.
bool WaitUntil(const std::function<bool()>& condition)
{
    // The deadline is on the real steady clock, because a caller may have put dorn's clock under
    // manual control, where time stands still while this loop waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        // Asks once more at the deadline, so a condition that came true in the meantime still
        // counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::yield();
    }
    return true;
}

// Lists the descriptors this process has open, so a test can compare before and after. The one
// used for reading the directory is left out, as it is closed again before the set is returned.
std::set<int> OpenFds()
{
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                fds.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return fds;
}

// What the loop delivered, in order: "tick" or the item id, with the thread it ran on.
struct Recorder {
    std::vector<std::string> events;
    std::vector<uint64_t> items;
    std::set<uint32_t> threads;
    int ticks = 0;

    // The callbacks capture this recorder by address, so it must stay alive and in place for as
    // long as the loop may call them.
    dvoutil::IAsyncPlatform::TickCallback onTick()
    {
        return [this] {
            ++ticks;
            events.push_back("tick");
            threads.insert(GetThreadSelfId());
        };
    }
    dvoutil::IAsyncPlatform::ItemCallback onItem()
    {
        return [this](uint64_t id) {
            items.push_back(id);
            events.push_back(std::to_string(id));
            threads.insert(GetThreadSelfId());
        };
    }
};

// The recorder is declared before the loop and so is destroyed after it. The thread that builds
// the fixture starts the loop and thereby owns it.
class LoopTest : public ::testing::Test {
protected:
    LoopTest() { EXPECT_TRUE(loop->initialize(recorder.onTick(), recorder.onItem())); }
    ~LoopTest() override { loop->destroy(); }

    testsupport::FreshLogCapture log;
    Recorder recorder;
    std::shared_ptr<AsyncWin> loop = std::make_shared<AsyncWin>();
};

TEST(LoopDescriptorsTest, OpensThreeCloseOnExecDescriptorsAndClosesThem)
{
    const std::set<int> before = OpenFds();
    dorn::LoopDescriptors fds;
    ASSERT_TRUE(fds.Open(AsyncWin::kTickMillis));
    std::set<int> added;
    // Whatever was not open before must belong to the loop, which keeps the test independent of
    // descriptors the test program already holds.
    for (int fd : OpenFds())
        if (!before.count(fd)) added.insert(fd);
    ASSERT_EQ(added.size(), 3u);
    for (int fd : added) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_TRUE(added.count(fds.PollFd()));
    EXPECT_FALSE(fds.Open(AsyncWin::kTickMillis)) << "already open";
    // Two signals before a wait merge into one wakeup. A reader therefore has to take all waiting
    // work after waking, not one piece per signal.
    EXPECT_TRUE(fds.Wake());
    EXPECT_TRUE(fds.Wake());
    EXPECT_TRUE(fds.Wait(0).woken);
    EXPECT_FALSE(fds.Wait(0).woken) << "one wait takes every signal";
    fds.Close();
    EXPECT_EQ(fds.PollFd(), -1);
    // fcntl fails on a closed descriptor, which shows that each of the three was closed and not
    // just forgotten.
    for (int fd : added) EXPECT_LT(::fcntl(fd, F_GETFD), 0) << fd;
    EXPECT_FALSE(fds.Wake());
}

TEST_F(LoopTest, TicksArriveOnTheOwnerThread)
{
    ASSERT_TRUE(PumpUntil(loop, [&] { return recorder.ticks >= 3; }));
    EXPECT_EQ(recorder.threads, std::set<uint32_t>{GetThreadSelfId()});
    EXPECT_TRUE(loop->isMainThread());
    // Starts as true so that the other thread's answer has to change it.
    bool elsewhere = true;
    std::thread other([&] { elsewhere = loop->isMainThread(); });
    other.join();
    EXPECT_FALSE(elsewhere);
}

TEST_F(LoopTest, ItemsFromFourThreadsRunOnTheOwnerInOrderOfPosting)
{
    constexpr int kThreads = 4, kEach = 250;
    // Held across both the post and the push, so `posted` has exactly the order in which the loop
    // received the ids.
    std::mutex orderMutex;  // makes the order of posting visible to the test
    std::vector<uint64_t> posted;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                // The thread goes in the upper half and the counter in the lower. Thread 0 with i
                // = 1 gives 2^32 + 1 = 4294967297, so ids are unique across threads and none is 0.
                const uint64_t id = uint64_t(t + 1) << 32 | uint64_t(i);
                std::lock_guard lock(orderMutex);
                EXPECT_TRUE(loop->dispatchMainThread(id));
                posted.push_back(id);
            }
        });
    const bool all = PumpUntil(loop, [&] { return recorder.items.size() == size_t(kThreads * kEach); });
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(all) << recorder.items.size();
    EXPECT_EQ(recorder.items, posted);
    EXPECT_EQ(recorder.threads, std::set<uint32_t>{GetThreadSelfId()});
    EXPECT_FALSE(loop->dispatchMainThread(0)) << "id 0 names no item";
}

TEST_F(LoopTest, ItemsPostedBeforeAWakeupRunBeforeItsTick)
{
    // Starting just after a tick leaves close to a full period for posting the three items before
    // the next one is due.
    ASSERT_TRUE(PumpUntil(loop, [&] { return recorder.ticks >= 1; }));
    recorder.events.clear();
    for (uint64_t id : {11, 12, 13}) ASSERT_TRUE(loop->dispatchMainThread(id));
    // Waits for the tick without handling anything, so one dispatchReady() call finds three items
    // and a tick: 4 events, with the items first.
    ASSERT_TRUE(loop->waitTickDue(10'000));
    EXPECT_EQ(loop->dispatchReady(), 4u);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"11", "12", "13", "tick"}));
    EXPECT_EQ(loop->dispatchReady(), 0u) << "nothing left, and it did not block";
}

TEST_F(LoopTest, HostPollsTheDescriptorItself)
{
    ASSERT_TRUE(loop->dispatchMainThread(5));
    pollfd watched{loop->pollFd(), POLLIN, 0};
    ASSERT_GE(watched.fd, 0);
    ASSERT_EQ(::poll(&watched, 1, 10'000), 1);
    // At least one, since a tick may have come due along with the item.
    EXPECT_GE(loop->dispatchReady(), 1u);
    EXPECT_EQ(recorder.items, std::vector<uint64_t>{5});
}

// A refused start must not swap the callbacks: what arrives afterwards goes to the first recorder.
TEST_F(LoopTest, SecondInitializeKeepsTheFirstCallbacks)
{
    Recorder second;
    EXPECT_FALSE(loop->initialize(second.onTick(), second.onItem()));
    ASSERT_TRUE(loop->dispatchMainThread(9));
    ASSERT_TRUE(PumpUntil(loop, [&] { return recorder.ticks >= 1 && !recorder.items.empty(); }));
    EXPECT_EQ(second.ticks, 0);
    EXPECT_TRUE(second.items.empty());
}

TEST_F(LoopTest, DestroyOnTheOwnerClosesAtOnce)
{
    const std::string self = std::to_string(GetThreadSelfId());
    // Read before destroy(), after which pollFd() gives -1.
    const int fd = loop->pollFd();
    char handle[32];
    // The log shows the descriptor as sixteen upper-case hex digits; descriptor 10 would read
    // 0x000000000000000A.
    std::snprintf(handle, sizeof handle, "0x%016X", fd);
    EXPECT_TRUE(loop->destroy());
    EXPECT_EQ(loop->pollFd(), -1);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "dvoutil::AsyncWin::destroy -- begin:, mWindowHandle=" + std::string(handle) +
                                   ", mMainThreadId=" + self + ", currentThreadId=" + self,
                               "dvoutil::AsyncWin::doDestroy, mWindowHandle=" + std::string(handle),
                               "dvoutil::AsyncWin::destroy -- end!",
                           }));
    log.Clear();
    // A second destroy reports false and logs nothing, so callers may repeat it.
    EXPECT_FALSE(loop->destroy());
    EXPECT_TRUE(log.texts().empty());
    EXPECT_FALSE(loop->dispatchMainThread(1));
    EXPECT_EQ(loop->dispatchReady(), 0u);
    EXPECT_EQ(loop->pumpFor(1), 0u);
    EXPECT_TRUE(log.texts().empty()) << "a closed loop fails at once, without retries or lines";
}

// Another thread cannot close the loop itself. It asks the owner and blocks until the request has
// been handled, so this thread has to pump before it joins.
TEST_F(LoopTest, DestroyFromAnotherThreadWaitsForTheOwner)
{
    std::atomic<bool> returned{false};
    std::atomic<int> fdSeenAfter{0};
    bool result = false;
    std::thread other([&] {
        result = loop->destroy();
        fdSeenAfter = loop->pollFd();
        // Set last, so the pump goes on until both results have been written.
        returned = true;
    });
    const bool done = PumpUntil(loop, [&] { return returned.load(); });
    other.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(result);
    EXPECT_EQ(fdSeenAfter.load(), -1) << "the owner had closed the loop before destroy returned";
    EXPECT_EQ(
        log.Count("dvoutil::AsyncWin::destroy, qmvrt>>messaging>>Destroy from a different thread, owner=",
                  dvoutil::LOG_INFO),
        1u);
    EXPECT_EQ(log.Count("dvoutil::AsyncWin::doDestroy"), 1u);
    EXPECT_EQ(log.Count("did not handle"), 0u);
}

TEST_F(LoopTest, DestroyFromAnotherThreadGivesUpOnAnOwnerThatStoppedPumping)
{
    // On manual time the wait runs out when the test moves the clock and not through a slow
    // machine.
    dorn::ScopedManualClock clock;
    std::atomic<bool> returned{false};
    std::thread other([&] {
        loop->destroy();
        returned = true;
    });
    // The line shows that the other thread is inside destroy() before any time passes. The owner
    // must not pump here, or it would handle the request.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Destroy from a different thread") == 1; }));
    // With the bound of 2000 ms this moves to 1999, and the next step to exactly 2000, at which
    // the wait ends.
    clock->AdvanceMillis(AsyncWin::kDestroyWaitMillis - 1);
    EXPECT_FALSE(returned.load()) << "gave up before the bound";
    clock->AdvanceMillis(1);
    const bool gaveUp = WaitUntil([&] { return returned.load(); });
    other.join();
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(log.Count("dvoutil::AsyncWin::destroy, the owner thread did not handle the destroy request, "
                        "waitMillis=2000",
                        dvoutil::LOG_ERROR),
              1u)
        << log.Find("did not handle");
    EXPECT_NE(loop->pollFd(), -1) << "only the owner closes the loop";
    // When the owner pumps again it handles the request it missed.
    loop->dispatchReady();
    EXPECT_EQ(loop->pollFd(), -1);
}

TEST(LoopStartTest, FailedStartIsLoggedWithErrnoAndLeavesNoLoop)
{
    testsupport::FreshLogCapture log;
    auto loop = std::make_shared<AsyncWin>();
    Recorder recorder;
    // No descriptor left to open: the lowest free one is at the limit.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number. If 0 to 4 are open it returns 5, and a limit of 5 then
    // allows 0 to 4 and nothing new, so the loop's first open fails with EMFILE.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool started = loop->initialize(recorder.onTick(), recorder.onItem());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(started);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"dvoutil::AsyncWin::doInitialize, GetLastError()=" +
                                                    std::to_string(EMFILE)});
    EXPECT_EQ(loop->pollFd(), -1);
    EXPECT_FALSE(loop->dispatchMainThread(1));
    // The same object is started again, so the failed attempt must have left no half-open state in
    // it.
    EXPECT_TRUE(loop->initialize(recorder.onTick(), recorder.onItem())) << "a later start may succeed";
    EXPECT_TRUE(loop->destroy());
}

// ---- the dispatcher on the loop ----------------------------------------------------

TEST(AsyncOnLoopTest, DispatcherRunsWorkFromOtherThreadsWhenPumped)
{
    // No factory is set here, so acquire() puts the dispatcher on the real loop and this thread
    // becomes its main thread.
    testsupport::FreshLogCapture log;
    ASSERT_TRUE(dvoutil::Async::acquire());
    auto async = dvoutil::Async::getInstance();
    ASSERT_TRUE(async);
    ASSERT_GE(async->pollFd(), 0);
    std::vector<int> order;
    std::set<uint32_t> threads;
    int fired = 0;
    std::thread other([&] {
        // Called off the main thread, so these are posted and return ids. The functions touch
        // `order` and `threads` without a lock, which holds because they run later on the pumping
        // thread.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(dvoutil::Async::runOnMainThread([&, i] {
                          order.push_back(i);
                          threads.insert(GetThreadSelfId());
                      }),
                      0u);
        EXPECT_NE(dvoutil::Async::setOneTimeTimer(1, [&] { ++fired; }), 0u);
    });
    other.join();
    ASSERT_TRUE(PumpUntil(async, [&] { return order.size() == 3 && fired == 1; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(threads, std::set<uint32_t>{GetThreadSelfId()});
    // Kept from before the release, to check afterwards that the number itself is no longer open.
    const int fd = async->pollFd();
    dvoutil::Async::release();
    EXPECT_FALSE(dvoutil::Async::getInstance());
    EXPECT_EQ(async->pollFd(), -1);
    EXPECT_LT(::fcntl(fd, F_GETFD), 0) << "the descriptors are closed";
    EXPECT_EQ(log.Count("dvoutil::Async::initialize", dvoutil::LOG_INFO), 1u);
    EXPECT_EQ(log.Count("dvoutil::AsyncWin::doDestroy", dvoutil::LOG_INFO), 1u);
}

TEST(AsyncOnLoopTest, TimerFunctionThatPumpsRunsNestedTicksAndItems)
{
    testsupport::FreshLogCapture log;
    ASSERT_TRUE(dvoutil::Async::acquire());
    auto async = dvoutil::Async::getInstance();
    int outer = 0, inner = 0, items = 0;
    uint64_t pumping = 0;
    pumping = async->setRepeat(0,
                               [&] {
                                   // The nested ticks call this same timer again. Those calls
                                   // return here, so there is just one nested loop.
                                   if (++outer > 1) return;
                                   async->dispatch([&] { ++items; });
                                   async->setRepeat(0, [&] { ++inner; });
                                   // A nested loop, as a modal dialog would run one.
                                   EXPECT_TRUE(PumpUntil(async, [&] { return items == 1 && inner >= 1; }));
                                   // `pumping` was assigned before the first tick could run this
                                   // function, so it names the timer that is now running.
                                   EXPECT_TRUE(async->kill(pumping));
                               },
                               {"modalTimer", 9});
    // The nested loop ends after the first inner run. Waiting for a second one brings a later tick
    // at depth 1, which is when the return to that depth is logged.
    ASSERT_TRUE(PumpUntil(async, [&] { return outer >= 1 && inner >= 2; }));
    EXPECT_EQ(items, 1);
    EXPECT_NE(log.Find("dvoutil::Async::checkDepth, mCurrentDepth=2, mLastDepthReported=1, "
                       "mCurrentDebugInfo.functionName=modalTimer, mCurrentDebugInfo.lineNumber=9"),
              "");
    EXPECT_NE(log.Find("dvoutil::Async::checkDepth, mCurrentDepth=1, mLastDepthReported=2"), "");
    dvoutil::Async::release();
}

TEST(AsyncOnLoopTest, LastReleaseFromInsideAnItemEndsThePumpSafely)
{
    testsupport::FreshLogCapture log;
    ASSERT_TRUE(dvoutil::Async::acquire());
    int after = 0;
    bool released = false;
    dvoutil::Async::dispatchMainThread([&] {
        // Releases the dispatcher whose item is running. The next line still uses the captures, so
        // the running function must outlive the queue it came from.
        dvoutil::Async::release();
        released = true;
    });
    // Queued behind the releasing item, so it is still waiting when the dispatcher stops.
    dvoutil::Async::dispatchMainThread([&] { ++after; });
    // Pumped through a pointer of its own, as a host would hold it.
    auto async = dvoutil::Async::getInstance();
    ASSERT_TRUE(PumpUntil(async, [&] { return released; }));
    EXPECT_FALSE(dvoutil::Async::getInstance());
    EXPECT_EQ(async->pollFd(), -1);
    // Pumping a stopped dispatcher handles nothing and returns 0, so a host loop may call it once
    // more after the release.
    EXPECT_EQ(async->pumpFor(1), 0u);
    EXPECT_EQ(after, 0) << "dropped with the dispatcher";
}

}  // namespace
