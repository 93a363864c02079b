#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn {

// The one source of time for every timer, tick policy, time-out and CCmTimeValue
// reading. The default reads the system monotonic clock; tests install a ManualClock
// and advance it, so that nothing in a test waits for real time to pass.
class DORN_API IClockSource {
public:
    virtual ~IClockSource() = default;
    // Monotonic reading in microseconds from an arbitrary origin.
    virtual int64_t MonotonicMicros() = 0;
    // Wall-clock reading in microseconds since the Unix epoch.
    virtual int64_t WallMicros() = 0;
    // The real time in which this source moves by clockMicros: timer queues arm their
    // real-time waits for it, so that a source running faster than real time does not
    // fire its timers late.
    virtual int64_t RealMicrosFor(int64_t clockMicros) const { return clockMicros; }
};

// The installed source (never null).
DORN_API IClockSource& Clock();
DORN_API int64_t NowMicros();      // Clock().MonotonicMicros()
DORN_API int64_t NowMillis();      // NowMicros() / 1000
DORN_API int64_t WallNowMicros();  // Clock().WallMicros()

// Installs a source (null restores the system clock). The caller keeps ownership and
// must keep it alive while installed.
DORN_API void SetClockSource(IClockSource* source);

// Called after every change of a manual clock's reading, so that timer queues can fire
// what has fallen due. Returns an id for RemoveClockListener.
using ClockListener = std::function<void()>;
DORN_API uint64_t AddClockListener(ClockListener listener);
DORN_API void RemoveClockListener(uint64_t id);

// A clock that moves only when a test moves it. Readings start at the given values.
class DORN_API ManualClock : public IClockSource {
public:
    explicit ManualClock(int64_t monotonicMicros = 1'000'000'000, int64_t wallMicros = 1'700'000'000'000'000);
    int64_t MonotonicMicros() override;
    int64_t WallMicros() override;

    // Moves both readings forward (or back, for wrap tests) and notifies the listeners.
    void AdvanceMicros(int64_t delta);
    void AdvanceMillis(int64_t delta) { AdvanceMicros(delta * 1000); }
    void SetMonotonicMicros(int64_t value);

private:
    std::mutex m_mutex;
    int64_t m_monotonic;
    int64_t m_wall;
};

// A clock that runs at a fixed rate of real time (20: twenty seconds per real second),
// from the readings of the system clock at its construction; a rate that is not a
// positive finite number counts as 1. Lets a host watch long schedules in short runs.
class DORN_API ScaledClock : public IClockSource {
public:
    explicit ScaledClock(double rate);
    int64_t MonotonicMicros() override;
    int64_t WallMicros() override;
    int64_t RealMicrosFor(int64_t clockMicros) const override;
    double Rate() const { return m_rate; }

private:
    int64_t Scaled(int64_t realSinceStart) const;

    double m_rate;
    int64_t m_realStart;       // system monotonic reading at construction
    int64_t m_wallStart;       // system wall reading at construction
};

// Installs a ManualClock for the life of a scope (a test fixture member).
class DORN_API ScopedManualClock {
public:
    explicit ScopedManualClock(int64_t monotonicMicros = 1'000'000'000);
    // With a wall start too: tests whose readings another process compares with its own
    // clock pass the system's wall time.
    ScopedManualClock(int64_t monotonicMicros, int64_t wallMicros);
    ~ScopedManualClock();
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
    ManualClock& operator*() { return m_clock; }
    ManualClock* operator->() { return &m_clock; }

private:
    ManualClock m_clock;
};

}  // namespace dorn
