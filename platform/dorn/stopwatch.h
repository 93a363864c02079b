#pragma once

#include <cstdint>

#include "dorn/tick_policy.h"

// A stopwatch over one of the tick policies. elapsed() copes with one wrap of the
// policy's clock; an implausible span (see checkIsTimeValid) reads as 0.
template <class Policy>
class timer_fact {
public:
    explicit timer_fact(int64_t tag = -1)
    {
        setThreadAffinity();
        reset(tag);
    }
    timer_fact(const timer_fact&) = default;
    timer_fact& operator=(const timer_fact&) = default;

    void reset(int64_t tag = -1) { m_llStartTag = tag == -1 ? Policy::now() : tag; }
    int64_t latest_tag() const { return m_llStartTag; }
    static int64_t now() { return Policy::now(); }

    int64_t elapsed() const { return elapsed_in(1, 1000000); }
    int64_t elapsed_mills() const { return elapsed_in(1000, 1000); }
    int64_t elapsed_sec() const { return elapsed_in(1000000, 1); }

    bool overtime(int64_t limit) const { return elapsed() >= limit; }
    bool overtime_mills(int64_t limit) const { return elapsed_mills() >= limit; }
    bool overtime_sec(int64_t limit) const { return elapsed_sec() >= limit; }

private:
    // Reading and tag are both divided (toward zero) before they are compared.
    int64_t elapsed_in(int64_t divisor, int64_t unitsPerSecond) const
    {
        int64_t reading = Policy::now() / divisor;
        int64_t start = m_llStartTag / divisor;
        bool wrapped = reading < start;
        int64_t wrap = wrapped ? (Policy::max_time_value() - m_llStartTag) / divisor : 0;
        if (!checkIsTimeValid(wrap, unitsPerSecond)) return 0;
        return wrapped ? reading + wrap : reading - start;
    }

    int64_t m_llStartTag = 0;
};
