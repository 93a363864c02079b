#pragma once

#include <cstdint>

#include "dorn/dorn_export.h"

// Three clocks, in microseconds, all read from the installed clock source
// (dorn/clock.h, monotonic reading) and each wrapping like the counter it stands for:
//   low_tick_policy  a 32-bit millisecond tick: wraps after 2^32 ms (about 49.7 days);
//   tick_policy      the full 64-bit monotonic reading (never wraps in practice);
//   timer_policy     a 32-bit microsecond counter: wraps after 2^32 us (about 71.6 min).
// max_time_value() is the largest reading before the wrap.
struct DORN_API low_tick_policy {
    static int64_t now();
    static int64_t max_time_value();
};

struct DORN_API tick_policy {
    static int64_t now();
    static int64_t max_time_value();
};

struct DORN_API timer_policy {
    static int64_t now();
    static int64_t max_time_value();
};

// Whether `value` (in units of 1/unitsPerSecond s) is a plausible clock span: not
// negative and at most one cycle of the 32-bit millisecond tick. A span larger than
// that means a clock that went backwards rather than one that wrapped.
DORN_API bool checkIsTimeValid(int64_t value, int64_t unitsPerSecond);

// The monotonic clock reads the same on every CPU here, so a stopwatch need not pin
// its thread: this does nothing.
DORN_API void setThreadAffinity();
