#pragma once

// What the e2e tests share to run the road in-process: several roads run in one test
// process, while vq reads TORVEL_CA_FILE once (a host runs one conference): each road's
// own CA is handed to vq after its set-up. Driving steps the road on the manual clock
// under a watchdog on the real time the sockets take.

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "dorn/timer_queue.h"
#include "road/road.h"
#include "sim/clock_timers.h"
#include "vq/tls_verify.h"

namespace e2e {

inline int PrepareRoad(demo::Road& aRoad)
{
    const int rc = aRoad.Prepare();
    if (rc == 0) vq::SetTlsCaFile(std::getenv("TORVEL_CA_FILE"));
    return rc;
}

// Whether every thread of this process but the caller sleeps: none is running or waiting
// to run (the kernel's task states).
inline bool OthersAsleep()
{
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t name = stat.rfind(')');
        if (name == std::string::npos || name + 2 >= stat.size()) continue;  // gone meanwhile
        const char state = stat[name + 2];
        if (state == 'R' || state == 'D') return false;
    }
    return !ec;
}

// Whether no socket of this process holds bytes on the way: none unread, none unsent or
// unacknowledged (both ends of every connection are in this process, so an unacknowledged
// byte may still be in the kernel's hands, not yet in its reader's queue).
inline bool NothingOnTheWire()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        const std::string target = std::filesystem::read_symlink(entry.path(), link).string();
        if (link || target.rfind("socket:", 0) != 0) continue;
        const int fd = std::atoi(entry.path().filename().c_str());
        int unread = 0, unsent = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return false;
        if (ioctl(fd, TIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
    }
    return !ec;
}

// Whether the pumped main thread (the library's network thread too) has nothing ready: one
// more turn of its context, as a heartbeat takes, runs nothing. On the bound thread only.
inline bool MainThreadIdle()
{
    ACmThread* main = dorn::MainThread();
    if (!main || !main->IsCurrent()) return true;
    boost::asio::io_context& io = main->GetIoContext();
    io.restart();
    return io.poll_one() == 0;
}

// The next deadline of the library's timers and of the conference's staged delays.
inline int64_t NextDeadlineMicros()
{
    return std::min(CCmTimerQueue::NextDeadlineMicros(), sim::ClockTimers::NextDeadlineMicros());
}

// Calls aStep until it says done, moving the manual clock as a discrete-event run would:
// when for a few rounds the main thread had nothing ready, every other thread slept and no
// socket held a byte on the way, only timers are left, and the clock jumps straight to the
// next deadline (at most aJumpMs; aJumpMs when no timer waits), so that each fires at its
// own clock time. While work goes on the clock follows the real time since the last
// activity at most, so that no timer overtakes an answer still on the way; after 200 ms of
// real quiet without the idle rounds (a thread that never sleeps) it jumps as well. False
// when the watchdog ended it.
template <typename Step, typename Activity>
bool DriveClock(dorn::ScopedManualClock& aClock, int64_t aJumpMs, std::chrono::seconds aWatchdog, Step&& aStep,
                Activity&& aActivity)
{
    using Clock = std::chrono::steady_clock;
    // Idle rounds and real time in a row before a jump: work handed from thread to
    // thread shows in none of the checks for a moment.
    constexpr int kAsleepRounds = 3;
    constexpr auto kAsleepFor = std::chrono::microseconds(1500);
    const auto watchdog = Clock::now() + aWatchdog;
    size_t activity = aActivity();
    auto lastActivity = Clock::now();
    int64_t advancedSince = 0;
    int asleepRounds = 0;
    auto asleepSince = Clock::now();
    // The jump to the next deadline, at most aJumpMs; 0 while a timer is due already.
    auto jumpMicros = [&] {
        const int64_t next = NextDeadlineMicros();
        const int64_t now = dorn::NowMicros();
        if (next == std::numeric_limits<int64_t>::max()) return aJumpMs * 1000;
        if (next <= now) return int64_t{0};
        return std::min(next - now, aJumpMs * 1000);
    };
    while (aStep()) {
        const auto now = Clock::now();
        if (now > watchdog) return false;
        if (const size_t a = aActivity(); a != activity) {
            activity = a;
            lastActivity = now;
            advancedSince = 0;
            asleepRounds = 0;
        }
        if (!MainThreadIdle() || !OthersAsleep() || !NothingOnTheWire()) {
            asleepRounds = 0;
        } else if (asleepRounds++ == 0) {
            asleepSince = now;
        }
        const int64_t quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count();
        const bool asleep = asleepRounds >= kAsleepRounds && now - asleepSince >= kAsleepFor;
        if (asleep || quietMs >= 200) {
            const int64_t jump = jumpMicros();
            if (jump > 0 || quietMs >= 200) {
                aClock->AdvanceMicros(jump > 0 ? jump : aJumpMs * 1000);
                lastActivity = now;
                advancedSince = 0;
                asleepRounds = 0;
            }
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
