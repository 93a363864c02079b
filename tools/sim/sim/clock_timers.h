#pragma once

// Delayed work of a socket host, due on the library's clock (dorn/clock.h) rather than on
// real time: a staged delay of 200 ms comes 200 ms of clock time later, at any clock rate
// and on a manual clock, where it waits for the test to move the clock that far. Runs
// everything on the host's io thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace sim {

class ClockTimers {
public:
    explicit ClockTimers(boost::asio::io_context& aIo);
    ~ClockTimers();
    ClockTimers(const ClockTimers&) = delete;
    ClockTimers& operator=(const ClockTimers&) = delete;

    // On the io thread: aWork runs once aDelayMs of clock time have passed; work due at the
    // same time runs in the order it was handed over.
    void After(int64_t aDelayMs, std::function<void()> aWork);
    // Drops what is still to come (once the io thread no longer runs, or on it).
    void Clear();

    // The earliest deadline (clock micros) of every host's delayed work in the process,
    // INT64_MAX when none waits: a test moving a manual clock jumps straight to it.
    static int64_t NextDeadlineMicros();

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

}  // namespace sim
