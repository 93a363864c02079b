/*
 * Checks time values, tick policies and stopwatches against a manual clock, so the expected
 * numbers are exact and nothing sleeps. The policies turn the clock into microsecond readings, two
 * of them wrapping after 2^32 ticks, and a stopwatch subtracts its stored tag from a later
 * reading. The manual clock has to be installed before a stopwatch is built without a tag, because
 * that tag comes from the current reading.
 */
#include <gtest/gtest.h>

#include "dorn/clock.h"
#include "dorn/stopwatch.h"
#include "dorn/tick_policy.h"
#include "dorn/time_value.h"

namespace {

TEST(TimeValueTest, NormalisesAndCompares)
{
    struct Case {
        CCmTimeValue value;
        int64_t sec, usec;
    };
    // Seconds and microseconds end up with the same sign, and the microseconds stay below one
    // million in size. So (2, -300'000) is 1'700'000 in all and gives 1 and 700'000, while (-1,
    // 300'000) is -700'000 and gives 0 and -700'000.
    const Case cases[] = {
        {CCmTimeValue(1, 2'500'000), 3, 500'000},
        {CCmTimeValue(2, -300'000), 1, 700'000},
        {CCmTimeValue(-1, 300'000), 0, -700'000},
        {CCmTimeValue(0.25), 0, 250'000},
        {CCmTimeValue(-1.5), -1, -500'000},
        {CCmTimeValue(7), 7, 0},
        {CCmTimeValue(), 0, 0},
        {CCmTimeValue(1, 0) - CCmTimeValue(0, 1), 0, 999'999},
        {CCmTimeValue(0, 600'000) + CCmTimeValue(0, 700'000), 1, 300'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.GetSec(), c.sec);
        EXPECT_EQ(c.value.GetUsec(), c.usec);
    }
    EXPECT_EQ(CCmTimeValue(2, 500'000).GetTotalInMsec(), 2500);
    EXPECT_LT(CCmTimeValue(1, 5), CCmTimeValue(1, 6));
    EXPECT_GT(CCmTimeValue(2), CCmTimeValue(1, 999'999));
    EXPECT_GE(CCmTimeValue(2), CCmTimeValue(2, 0));
    EXPECT_EQ(CCmTimeValue::get_tvZero(), CCmTimeValue(0, 0));
}

TEST(TimeValueTest, ReadsTheInstalledClock)
{
    dorn::ScopedManualClock clock(3'000'000);
    CCmTimeValue before = CCmTimeValue::GetTimeOfDay();
    EXPECT_EQ(before.GetTotalInUsec(), dorn::WallNowMicros());
    clock->AdvanceMillis(1500);
    EXPECT_EQ((CCmTimeValue::GetTimeOfDay() - before).GetTotalInMsec(), 1500);
    // The monotonic clock moved along with the wall clock: 3'000'000 + 1'500'000 is 4 s and
    // 500'000 us.
    EXPECT_EQ(CCmTimeValue::GetMonotonic(), CCmTimeValue(4, 500'000));
}

TEST(TickPolicyTest, PoliciesFollowTheMonotonicClockAndWrap)
{
    dorn::ScopedManualClock clock(7'654'321);
    EXPECT_EQ(tick_policy::now(), 7'654'321);
    EXPECT_EQ(low_tick_policy::now(), 7'654'000);  // millisecond tick
    EXPECT_EQ(timer_policy::now(), 7'654'321);

    // The low tick counts milliseconds in 32 bits. Two milliseconds past 2^32 of them it stands at
    // 2, which reads as 2'000 us.
    clock->SetMonotonicMicros((int64_t{1} << 32) * 1000 + 2'000);
    EXPECT_EQ(low_tick_policy::now(), 2'000);
    // The timer policy wraps sooner, after 2^32 microseconds, so 5 us past that point reads 5.
    clock->SetMonotonicMicros((int64_t{1} << 32) + 5);
    EXPECT_EQ(timer_policy::now(), 5);
    EXPECT_EQ(low_tick_policy::max_time_value(), ((int64_t{1} << 32) - 1) * 1000);
    EXPECT_EQ(timer_policy::max_time_value(), (int64_t{1} << 32) - 1);
}

TEST(TickPolicyTest, CheckIsTimeValid)
{
    EXPECT_TRUE(checkIsTimeValid(0, 1'000'000));
    // The largest low tick must pass, or a stopwatch could not measure a span close to a full
    // cycle.
    EXPECT_TRUE(checkIsTimeValid(((int64_t{1} << 32) - 1) * 1000, 1'000'000));
    EXPECT_FALSE(checkIsTimeValid(-1, 1000));
    EXPECT_FALSE(checkIsTimeValid(INT64_MAX, 1'000'000));
    EXPECT_FALSE(checkIsTimeValid(5, 0));
}

TEST(StopwatchTest, ElapsedInEachUnit)
{
    dorn::ScopedManualClock clock(7'500'000);
    timer_fact<tick_policy> watch(5'000'000);
    EXPECT_EQ(watch.latest_tag(), 5'000'000);
    EXPECT_EQ(watch.elapsed(), 2'500'000);
    EXPECT_EQ(watch.elapsed_mills(), 2'500);
    EXPECT_EQ(watch.elapsed_sec(), 2);

    // Reading and tag are truncated each on its own: 7.5 s to 9.499 s reads as 2 s.
    timer_fact<tick_policy> truncating;
    clock->AdvanceMillis(1999);
    EXPECT_EQ(truncating.elapsed_sec(), 2);
    // In milliseconds both ends are whole numbers, 9499 - 7500, so nothing is lost to truncation.
    EXPECT_EQ(truncating.elapsed_mills(), 1999);

    // Starting on a whole second keeps truncation out of the limits below: 9.999 s still counts as
    // 1 s elapsed.
    clock->SetMonotonicMicros(8'000'000);
    timer_fact<tick_policy> fresh;
    EXPECT_EQ(fresh.latest_tag(), 8'000'000);
    clock->AdvanceMillis(1999);
    EXPECT_FALSE(fresh.overtime_sec(2));
    EXPECT_FALSE(fresh.overtime_mills(2000));
    clock->AdvanceMillis(1);
    // Reaching the limit exactly already counts as overtime.
    EXPECT_TRUE(fresh.overtime_sec(2));
    EXPECT_TRUE(fresh.overtime_mills(2000));
    EXPECT_TRUE(fresh.overtime(2'000'000));
    fresh.reset();
    EXPECT_EQ(fresh.elapsed(), 0);
    // A given tag is stored as it is, without reading the clock.
    fresh.reset(42);
    EXPECT_EQ(fresh.latest_tag(), 42);

    timer_fact<tick_policy> copy;
    copy = watch;
    EXPECT_EQ(copy.latest_tag(), 5'000'000);
}

TEST(StopwatchTest, SurvivesAWrapOfTheTick)
{
    const int64_t cycle = (int64_t{1} << 32) * 1000;  // the low tick wraps here
    dorn::ScopedManualClock clock(cycle - 1'500'000);
    timer_fact<low_tick_policy> watch;
    const int64_t start = watch.latest_tag();
    // The largest tick value is cycle - 1'000 and the start is cycle - 1'500'000, hence the
    // difference of 1'499'000.
    EXPECT_EQ(start, low_tick_policy::max_time_value() - 1'499'000);
    clock->AdvanceMillis(2'000);  // 0.5 s past the wrap
    ASSERT_EQ(low_tick_policy::now(), 500'000);
    // reading + (max - start)
    EXPECT_EQ(watch.elapsed(), 500'000 + (low_tick_policy::max_time_value() - start));
    // The step from the largest value to zero is not counted, so 2'000'000 us on the clock come
    // out one low tick shorter.
    EXPECT_EQ(watch.elapsed(), 1'999'000);
    EXPECT_EQ(watch.elapsed_mills(), 1'999);
    EXPECT_EQ(watch.elapsed_sec(), 1);  // 0 + 1499000 / 1000000

    timer_fact<timer_policy> micro;
    clock->SetMonotonicMicros((int64_t{1} << 32) - 100);
    // The tag taken at construction belongs to the earlier clock setting, so it is taken anew 100
    // us before the wrap.
    micro.reset();
    clock->AdvanceMicros(300);
    // The reading after the wrap is 200, and the start lay 99 below the largest value.
    EXPECT_EQ(micro.elapsed(), 200 + 99);
}

TEST(StopwatchTest, ImplausibleWrapReadsZero)
{
    // The 64-bit clock going backwards is no wrap: the span fails the check.
    dorn::ScopedManualClock clock(10'000'000);
    timer_fact<tick_policy> watch;
    clock->SetMonotonicMicros(9'000'000);
    // All units must give 0 here, not a negative span such as -1'000'000.
    EXPECT_EQ(watch.elapsed(), 0);
    EXPECT_EQ(watch.elapsed_mills(), 0);
    EXPECT_EQ(watch.elapsed_sec(), 0);
}

}  // namespace
