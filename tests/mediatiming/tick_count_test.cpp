/*
 * Checks that GetTickCount and timeGetTime both read the manual clock in whole milliseconds and
 * keep only its low 32 bits.
 */
#include <gtest/gtest.h>

#include "os/tick_count.h"
#include "test_clock.h"

namespace {

TEST(TickCount, BothClocksFollowTheClockSourceAndWrapAt32Bits)
{
    dorn::ScopedManualClock clock(7'000'000);
    EXPECT_EQ(GetTickCount(), 7'000u);
    EXPECT_EQ(timeGetTime(), 7'000u);
    clock->AdvanceMillis(25);
    EXPECT_EQ(GetTickCount(), 7'025u);
    EXPECT_EQ(timeGetTime(), 7'025u);

    mediatiming_test::SetTickMillis(clock, (int64_t{1} << 32) - 1);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    // 4'294'967'295 + 2 is 2^32 + 1, which reads as 1.
    clock->AdvanceMillis(2);
    EXPECT_EQ(GetTickCount(), 1u);
    EXPECT_EQ(timeGetTime(), 1u);
}

}  // namespace
