#pragma once

// Pumps a loop that offers pumpFor(millis) (the dispatcher, its platform) on the calling
// thread until a condition holds. A watchdog ends a wait that would never end, so a
// broken test fails instead of hanging; the condition alone decides how long a test pumps.

#include <chrono>
#include <functional>

namespace testsupport {

constexpr int kPumpWatchdogMillis = 10'000;
constexpr int kPumpSliceMillis = 2;

// True when the condition held before the watchdog fired. The loop may be an object or
// a pointer to one.
template <class Loop>
bool PumpUntil(Loop&& loop, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPumpWatchdogMillis);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        if constexpr (requires { loop->pumpFor(kPumpSliceMillis); })
            loop->pumpFor(kPumpSliceMillis);
        else
            loop.pumpFor(kPumpSliceMillis);
    }
    return true;
}

}  // namespace testsupport
