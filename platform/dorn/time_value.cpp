/*
 * Turns doubles and clock microseconds into time values through Set, which carries whole seconds
 * and then aligns the signs.
 */
#include "dorn/time_value.h"

#include <cmath>

#include "dorn/clock.h"

namespace {
constexpr int64_t kUsecPerSec = 1'000'000;
}

CCmTimeValue::CCmTimeValue(double sec)
{
    double whole = std::trunc(sec);
    // Rounding may yield a full 1000000 us, as for 1.9999999; Set carries it, giving 2 s.
    Set(static_cast<int64_t>(whole), static_cast<int64_t>(std::llround((sec - whole) * kUsecPerSec)));
}

void CCmTimeValue::Set(int64_t sec, int64_t usec)
{
    sec += usec / kUsecPerSec;
    usec %= kUsecPerSec;
    // Borrows a second when signs differ: (1, -300000) becomes (0, 700000).
    if (sec > 0 && usec < 0) {
        --sec;
        usec += kUsecPerSec;
    } else if (sec < 0 && usec > 0) {
        ++sec;
        usec -= kUsecPerSec;
    }
    m_lSec = sec;
    m_lUsec = usec;
}

CCmTimeValue CCmTimeValue::GetTimeOfDay()
{
    return FromUsec(dorn::WallNowMicros());
}

CCmTimeValue CCmTimeValue::GetMonotonic()
{
    return FromUsec(dorn::NowMicros());
}

const CCmTimeValue& CCmTimeValue::get_tvZero()
{
    static const CCmTimeValue zero;
    return zero;
}
