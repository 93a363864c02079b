#pragma once

#include <cstdint>

#include "dorn/clock.h"
#include "mediatiming/av_sync_trace.h"

namespace mediatiming_test {

// Sets the manual clock so that the 32-bit tick count reads `ms` modulo 2^32 (values
// past 2^32 give wrapped ticks).
inline void SetTickMillis(dorn::ScopedManualClock& clock, int64_t ms) { clock->SetMonotonicMicros(ms * 1000); }

// Sets g_avsynctracelevel for a scope.
class ScopedTraceLevel {
public:
    explicit ScopedTraceLevel(int32_t level) : m_Saved(g_avsynctracelevel.exchange(level)) {}
    ~ScopedTraceLevel() { g_avsynctracelevel.store(m_Saved); }
    ScopedTraceLevel(const ScopedTraceLevel&) = delete;
    ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;

private:
    int32_t m_Saved;
};

}  // namespace mediatiming_test
