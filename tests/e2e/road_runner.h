#pragma once

// What the e2e tests share to run the road in-process: several roads run in one test
// process, while vq reads TORVEL_CA_FILE once (a host runs one conference): each road's
// own CA is handed to vq after its set-up. Driving steps the road on the manual clock
// under a watchdog on the real time the sockets take.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "road/road.h"
#include "vq/tls_verify.h"

namespace e2e {

inline int PrepareRoad(demo::Road& aRoad)
{
    const int rc = aRoad.Prepare();
    if (rc == 0) vq::SetTlsCaFile(std::getenv("TORVEL_CA_FILE"));
    return rc;
}

// Calls aStep until it says done. While something happens (aActivity changes) the manual
// clock follows the real time since the last activity at most, so that no timer overtakes
// an answer still on the way; after 200 ms of real quiet (waiting for a timer) the clock
// jumps aJumpMs. False when the watchdog ended it.
template <typename Step, typename Activity>
bool DriveClock(dorn::ScopedManualClock& aClock, int64_t aJumpMs, std::chrono::seconds aWatchdog, Step&& aStep,
                Activity&& aActivity)
{
    using Clock = std::chrono::steady_clock;
    const auto watchdog = Clock::now() + aWatchdog;
    size_t activity = aActivity();
    auto lastActivity = Clock::now();
    int64_t advancedSince = 0;
    while (aStep()) {
        const auto now = Clock::now();
        if (now > watchdog) return false;
        if (const size_t a = aActivity(); a != activity) {
            activity = a;
            lastActivity = now;
            advancedSince = 0;
        }
        const int64_t quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count();
        if (quietMs >= 200) {
            aClock->AdvanceMillis(aJumpMs);
            lastActivity = now;
            advancedSince = 0;
        } else if (advancedSince < quietMs) {
            aClock->AdvanceMillis(1);
            ++advancedSince;
        }
        std::this_thread::yield();
    }
    return true;
}

// Steps the road until it is done or its clock budget is spent.
inline bool Drive(demo::Road& aRoad, dorn::ScopedManualClock& aClock, int64_t aJumpMs = 1000,
                  std::chrono::seconds aWatchdog = std::chrono::seconds(30))
{
    return DriveClock(
        aClock, aJumpMs, aWatchdog, [&] { return aRoad.Step() && aRoad.Lines().ElapsedMs() < aRoad.BudgetMs(); },
        [&] { return aRoad.Activity(); });
}

// The road's printed lines that say something went other than expected: a miss ("NOT"),
// a listed problem, and with aOpenToo a connection still open at the end.
inline std::vector<std::string> ProblemLines(demo::Road& aRoad, bool aOpenToo = true)
{
    std::vector<std::string> problems;
    for (const std::string& line : aRoad.Lines().Lines())
        if (line.find("NOT") != std::string::npos || line.rfind("  - ", 0) == 0 ||
            (aOpenToo && line.find("still open") != std::string::npos))
            problems.push_back(line);
    return problems;
}

}  // namespace e2e
