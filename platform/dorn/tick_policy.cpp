/*
 * Derives three microsecond clocks from one monotonic reading, two of them by taking it modulo a
 * counter's cycle. When a reading falls below its start tag, the stopwatch adds the distance from
 * the tag to max_time_value().
 */
#include "dorn/tick_policy.h"

#include <limits>

#include "dorn/clock.h"

namespace {
constexpr int64_t kTickCycleMillis = int64_t{1} << 32;
constexpr int64_t kTimerCycleMicros = int64_t{1} << 32;
// One cycle of the 32-bit millisecond tick, in seconds (rounded up).
constexpr int64_t kMaxValidSeconds = (kTickCycleMillis + 999) / 1000;

int64_t monotonic()
{
    // Clamped because % on a negative reading would give a negative tick.
    int64_t reading = dorn::NowMicros();
    return reading < 0 ? 0 : reading;
}
}  // namespace

int64_t low_tick_policy::now()
{
    return (monotonic() / 1000 % kTickCycleMillis) * 1000;
}
int64_t low_tick_policy::max_time_value()
{
    return (kTickCycleMillis - 1) * 1000;
}

int64_t tick_policy::now()
{
    return monotonic();
}
int64_t tick_policy::max_time_value()
{
    return std::numeric_limits<int64_t>::max();
}

int64_t timer_policy::now()
{
    return monotonic() % kTimerCycleMicros;
}
int64_t timer_policy::max_time_value()
{
    return kTimerCycleMicros - 1;
}

bool checkIsTimeValid(int64_t value, int64_t unitsPerSecond)
{
    if (value < 0 || unitsPerSecond <= 0) return false;
    // The division truncates: in milliseconds, 4294968999 still passes and 4294969000 does not.
    return value / unitsPerSecond <= kMaxValidSeconds;
}

void setThreadAffinity() {}
