/*
 * Checks the replaceable time source and the clock that runs at a multiple of real time. A
 * ScopedManualClock takes over the global readings for its scope, and advancing it moves the time
 * and calls the registered listeners before it returns. ScaledClock is used directly and compared
 * with the steady clock, and its conversion from clock time back to real time is checked with
 * fixed numbers.
 */
#include "dorn/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

TEST(ClockTest, ManualClockDrivesReadingsAndListeners)
{
    dorn::ScopedManualClock clock(5'000'000);
    int calls = 0;
    // The listener captures a local by reference, so it has to be removed before the test ends.
    // The later advance by one millisecond shows that removal takes effect.
    uint64_t id = dorn::AddClockListener([&] { ++calls; });
    EXPECT_EQ(dorn::NowMicros(), 5'000'000);
    clock->AdvanceMillis(250);
    EXPECT_EQ(dorn::NowMicros(), 5'250'000);
    EXPECT_EQ(dorn::NowMillis(), 5'250);
    EXPECT_EQ(calls, 1);
    dorn::RemoveClockListener(id);
    clock->AdvanceMillis(1);
    EXPECT_EQ(calls, 1);
}

TEST(ClockTest, SystemClockIsRestoredAndMonotonic)
{
    { dorn::ScopedManualClock clock(42); EXPECT_EQ(dorn::NowMicros(), 42); }
    int64_t a = dorn::NowMicros();
    int64_t b = dorn::NowMicros();
    EXPECT_LE(a, b);
    EXPECT_GT(dorn::WallNowMicros(), 1'600'000'000'000'000);
}

}  // namespace

namespace {

int64_t SteadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(ScaledClockTest, ReadingsMoveAtTheRateOfRealTime)
{
    for (double rate : {0.5, 1.0, 20.0, 1000.0}) {
        SCOPED_TRACE(rate);
        dorn::ScaledClock clock(rate);
        // The order of these readings is what makes the bounds valid. The real time between c0 and
        // c1 is at least r2 - r1 and at most r3 - r0, however long the thread is held up in
        // between.
        const int64_t r0 = SteadyMicros();
        const int64_t c0 = clock.MonotonicMicros();
        const int64_t w0 = clock.WallMicros();
        const int64_t r1 = SteadyMicros();
        while (SteadyMicros() - r1 < 3'000) {
        }
        const int64_t r2 = SteadyMicros();
        const int64_t c1 = clock.MonotonicMicros();
        const int64_t w1 = clock.WallMicros();
        const int64_t r3 = SteadyMicros();
        // Each reading lies between the real readings around it, so its delta is bracketed.
        EXPECT_GE(c1 - c0, static_cast<int64_t>((r2 - r1) * rate) - 1);
        // At rate 20 a real gap of 3,000 microseconds means about 60,000 on the clock. The extra 1
        // on each side allows for rounding to whole microseconds.
        EXPECT_LE(c1 - c0, static_cast<int64_t>((r3 - r0) * rate) + 1);
        EXPECT_GE(w1 - w0, static_cast<int64_t>((r2 - r1) * rate) - 1);
        EXPECT_LE(w1 - w0, static_cast<int64_t>((r3 - r0) * rate) + 1);
    }
}

TEST(ScaledClockTest, RealTimeForAClockSpanIsRoundedUp)
{
    // Rounding up keeps a wait from ending early: 2,001 / 20 = 100.05 gives 101, and 10 / 3 gives
    // 4. Spans of zero or less come back unchanged, rates that are zero, negative or NaN act like
    // 1, and a quotient too large for int64_t is capped at its maximum.
    struct Case {
        double rate;
        int64_t clockMicros;
        int64_t realMicros;
    } cases[] = {
        {20.0, 2'000, 100}, {20.0, 2'001, 101}, {0.5, 1'000, 2'000}, {3.0, 10, 4},
        {20.0, 0, 0},       {20.0, -5, -5},     {0.0, 700, 700},     {-2.0, 700, 700},
        {std::numeric_limits<double>::quiet_NaN(), 700, 700},
        {1e-9, std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        dorn::ScaledClock clock(c.rate);
        EXPECT_EQ(clock.RealMicrosFor(c.clockMicros), c.realMicros) << c.rate << " " << c.clockMicros;
    }
    dorn::ManualClock manual;
    EXPECT_EQ(static_cast<dorn::IClockSource&>(manual).RealMicrosFor(1'234), 1'234);
}

}  // namespace
