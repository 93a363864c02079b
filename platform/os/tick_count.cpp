#include "os/tick_count.h"

#include "dorn/clock.h"

namespace {

// Keeps the low 32 bits: the conversion to unsigned is modular, so readings wrap the way
// the Windows counters do (also for a manual clock set below zero).
uint32_t lowMillis() { return static_cast<uint32_t>(dorn::NowMillis()); }

}  // namespace

uint32_t GetTickCount() { return lowMillis(); }

uint32_t timeGetTime() { return lowMillis(); }
