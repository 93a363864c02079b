/*
 * Holds a signed time as two parts, for durations, deadlines and wall-clock times. Set restores
 * the normal form, and the two-part constructor, FromUsec, += and -= go through it. Comparisons
 * read the parts directly, which works because each time has just one normal form.
 */
#pragma once

#include <concepts>
#include <cstdint>

#include "dorn/dorn_export.h"

// A time or duration in seconds and microseconds. Kept normalised: |usec| < 1000000
// and both parts carry the same sign.
class DORN_API CCmTimeValue {
public:
    CCmTimeValue() = default;
    CCmTimeValue(int64_t sec, int64_t usec) { Set(sec, usec); }
    // Taking integral types as a template keeps CCmTimeValue(5) from being ambiguous between
    // int64_t and double. Set is not needed, as usec stays 0.
    template <std::integral T>
    explicit CCmTimeValue(T sec) : m_lSec(static_cast<int64_t>(sec))
    {
    }
    explicit CCmTimeValue(double sec);

    void Set(int64_t sec, int64_t usec);
    int64_t GetSec() const { return m_lSec; }
    int64_t GetUsec() const { return m_lUsec; }
    // Drops the part below a millisecond toward zero: (-1, -1500) gives -1001.
    int64_t GetTotalInMsec() const { return m_lSec * 1000 + m_lUsec / 1000; }
    int64_t GetTotalInUsec() const { return m_lSec * 1000000 + m_lUsec; }

    // Wall-clock time of the installed clock source (dorn/clock.h).
    static CCmTimeValue GetTimeOfDay();
    // Reading of the source's monotonic clock (for durations and deadlines).
    static CCmTimeValue GetMonotonic();
    static const CCmTimeValue& get_tvZero();
    static CCmTimeValue FromUsec(int64_t usec) { return CCmTimeValue(0, usec); }

    CCmTimeValue& operator+=(const CCmTimeValue& other)
    {
        Set(m_lSec + other.m_lSec, m_lUsec + other.m_lUsec);
        return *this;
    }
    CCmTimeValue& operator-=(const CCmTimeValue& other)
    {
        // The raw difference may have mixed signs: 2 s minus 300000 us passes (2, -300000), which
        // Set stores as (1, 700000).
        Set(m_lSec - other.m_lSec, m_lUsec - other.m_lUsec);
        return *this;
    }
    friend CCmTimeValue operator+(CCmTimeValue a, const CCmTimeValue& b) { return a += b; }
    friend CCmTimeValue operator-(CCmTimeValue a, const CCmTimeValue& b) { return a -= b; }

    friend bool operator==(const CCmTimeValue& a, const CCmTimeValue& b)
    {
        return a.m_lSec == b.m_lSec && a.m_lUsec == b.m_lUsec;
    }
    friend bool operator!=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(a == b); }
    friend bool operator<(const CCmTimeValue& a, const CCmTimeValue& b)
    {
        // Holds below zero too, since usec carries the sign: (-1, -500000) is less than (-1, 0).
        return a.m_lSec < b.m_lSec || (a.m_lSec == b.m_lSec && a.m_lUsec < b.m_lUsec);
    }
    friend bool operator>(const CCmTimeValue& a, const CCmTimeValue& b) { return b < a; }
    friend bool operator<=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(b < a); }
    friend bool operator>=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(a < b); }

private:
    int64_t m_lSec = 0;
    int64_t m_lUsec = 0;
};
