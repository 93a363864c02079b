// The conference's staged delays come at the clock time they name: on a manual clock
// nothing comes until the clock reaches it and then it comes without any real wait, work
// due together comes in the order it was handed over, and the next deadline is told so
// that a test can jump the clock straight to it.

#include "sim/clock_timers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dorn/asio.h"
#include "dorn/clock.h"

namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

TEST(SimClockTimers, WorkComesWhenTheClockReachesItsTimeInDeadlineOrder)
{
    dorn::ScopedManualClock clock;
    boost::asio::io_context io;
    sim::ClockTimers timers(io);
    std::vector<std::string> done;
    const int64_t start = dorn::NowMicros();
    for (auto [ms, name] : {std::pair<int64_t, const char*>{300, "c"}, {100, "a"}, {300, "d"}, {200, "b"}})
        timers.After(ms, [&done, name = std::string(name)] { done.push_back(name); });

    struct Step {
        int64_t advanceMs;
        std::vector<std::string> done;
        int64_t nextMs;  // from the start; -1: none waits
    };
    const Step steps[] = {
        {0, {}, 100},           {99, {}, 100},         {1, {"a"}, 200},
        {150, {"a", "b"}, 300}, {49, {"a", "b"}, 300}, {1, {"a", "b", "c", "d"}, -1},
    };
    for (const Step& s : steps) {
        clock->AdvanceMillis(s.advanceMs);
        io.restart();
        io.poll();
        EXPECT_EQ(done, s.done) << "at " << (dorn::NowMicros() - start) / 1000 << " ms";
        EXPECT_EQ(sim::ClockTimers::NextDeadlineMicros(), s.nextMs < 0 ? kNone : start + s.nextMs * 1000);
    }
}

TEST(SimClockTimers, ClearedWorkNeverComes)
{
    dorn::ScopedManualClock clock;
    boost::asio::io_context io;
    bool ran = false;
    {
        sim::ClockTimers timers(io);
        timers.After(100, [&] { ran = true; });
        timers.Clear();
        EXPECT_EQ(sim::ClockTimers::NextDeadlineMicros(), kNone);
        clock->AdvanceMillis(1000);
        io.restart();
        io.poll();
    }
    // A clock move after the timers are gone reaches nothing.
    clock->AdvanceMillis(1000);
    io.restart();
    io.poll();
    EXPECT_FALSE(ran);
}

}  // namespace
