#pragma once

#include <cstdint>

#include "dorn/dorn_export.h"

// The two Windows millisecond clocks, read from the dorn clock source so that a test's
// manual clock drives them. Both are milliseconds in 32 bits and wrap after ~49.7 days;
// callers take differences in unsigned arithmetic.
DORN_API uint32_t GetTickCount();
DORN_API uint32_t timeGetTime();
