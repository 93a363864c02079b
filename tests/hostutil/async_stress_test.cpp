// Eight threads dispatch, cancel, set and kill timers while the owner pumps (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>
#include <torvel/dvoutil/async.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "dorn/thread.h"
#include "support/pump_until.h"

namespace {

using dvoutil::Async;
using testsupport::PumpUntil;

// One record per scheduled callback. The counter is atomic because the owner polls it while work
// is still going on. The two plain fields rely on ordering instead: withdrawn is read once the
// workers have published their finish, ranOn after the join.
struct Slot {
    std::atomic<int> runs{0};
    bool withdrawn = false;  // cancelMainThread or killTimer said yes (written by its thread)
    uint32_t ranOn = 0;
};

TEST(AsyncStressTest, EightThreadsDispatchCancelAndSetTimersWhileTheOwnerPumps)
{
    constexpr int kThreads = 8, kRounds = 150;
    ASSERT_TRUE(Async::acquire());
    auto async = Async::getInstance();
    ASSERT_TRUE(async);

    std::deque<Slot> items(kThreads * kRounds), timers(kThreads * kRounds), repeats(kThreads * kRounds);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Thread t owns the range that starts at t * kRounds, so no two threads share a
                // slot; round 5 of thread 2 uses index 305.
                Slot& item = items[t * kRounds + r];
                Slot& timer = timers[t * kRounds + r];
                Slot& repeat = repeats[t * kRounds + r];
                auto count = [](Slot& slot) {
                    return [&slot] {
                        ++slot.runs;
                        slot.ranOn = GetThreadSelfId();
                    };
                };
                uint64_t id =
                    r % 2 ? Async::dispatchMainThread(count(item)) : Async::runOnMainThread(count(item));
                EXPECT_NE(id, 0u);
                if (r % 3 == 0) item.withdrawn = Async::cancelMainThread(id);
                uint64_t timerId = Async::setOneTimeTimer(1 + r % 5, count(timer));
                EXPECT_NE(timerId, 0u);
                if (r % 4 == 0) timer.withdrawn = Async::killTimer(timerId);
                // Odd rounds ask for interval 0 and kill the timer at once; even rounds leave a
                // timer of 20 running, which nothing here kills.
                uint64_t repeatId = Async::setRepeatTimer(r % 2 ? 0 : 20, count(repeat));
                if (r % 2) repeat.withdrawn = Async::killTimer(repeatId);
            }
            finished.fetch_add(1, std::memory_order_release);
        });

    auto settled = [&] {
        // This acquire load pairs with the release increment at the end of each worker, so the
        // plain withdrawn flags below can be read without a race.
        if (finished.load(std::memory_order_acquire) < kThreads) return false;
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].withdrawn && items[i].runs == 0) return false;
            if (!timers[i].withdrawn && timers[i].runs == 0) return false;
            // One run would not show that the timer repeats, so two are needed.
            if (!repeats[i].withdrawn && repeats[i].runs < 2) return false;
        }
        return true;
    };
    const bool done = PumpUntil(async, settled);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(done);

    const uint32_t owner = GetThreadSelfId();
    int cancelled = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        // A successful cancel must mean that the item never runs; without one it runs exactly
        // once.
        EXPECT_EQ(items[i].runs, items[i].withdrawn ? 0 : 1) << i;
        EXPECT_LE(timers[i].runs, 1) << "a one-time timer fired twice: " << i;
        for (const Slot* slot : {&items[i], &timers[i], &repeats[i]}) {
            if (slot->runs) {
                EXPECT_EQ(slot->ranOn, owner) << i;
            }
        }
        cancelled += items[i].withdrawn;
    }
    EXPECT_GT(cancelled, 0) << "some cancels came before the owner handled the item";
    Async::release();
    // The single acquire has been given back, so no instance remains.
    EXPECT_FALSE(Async::getInstance());
}

}  // namespace
