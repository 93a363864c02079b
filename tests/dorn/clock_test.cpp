#include "dorn/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockTest, ManualClockDrivesReadingsAndListeners)
{
    dorn::ScopedManualClock clock(5'000'000);
    int calls = 0;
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
