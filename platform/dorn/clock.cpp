/*
 * Readings go through one atomic pointer, g_source, so swapping the source redirects every later
 * reading. SetClockSource and each ManualClock move end in notifyListeners, which lets waiting
 * code look at the time again. ScaledClock reads the system clock directly rather than the
 * installed source, so it does not read itself once installed.
 */
#include "dorn/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace dorn {
namespace {

class SystemClock : public IClockSource {
public:
    int64_t MonotonicMicros() override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int64_t WallMicros() override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

SystemClock g_systemClock;
std::atomic<IClockSource*> g_source{&g_systemClock};

struct Listeners {
    std::mutex mutex;
    // Ids only grow, so a stale id can't remove a later listener.
    uint64_t nextId = 1;
    std::map<uint64_t, ClockListener> byId;
};

// Built on first use, so a static initialiser elsewhere can already register.
Listeners& listeners()
{
    static Listeners* l = new Listeners;  // outlives static destruction order
    return *l;
}

void notifyListeners()
{
    std::vector<ClockListener> copy;
    {
        std::lock_guard<std::mutex> lock(listeners().mutex);
        for (auto& [id, fn] : listeners().byId) copy.push_back(fn);
    }
    // Called without the lock: a listener may add or remove listeners.
    for (auto& fn : copy) fn();
}

}  // namespace

IClockSource& Clock() { return *g_source.load(std::memory_order_acquire); }
int64_t NowMicros() { return Clock().MonotonicMicros(); }
int64_t NowMillis() { return NowMicros() / 1000; }
int64_t WallNowMicros() { return Clock().WallMicros(); }

void SetClockSource(IClockSource* source)
{
    // The release pairs with the acquire in Clock(): a thread that sees the new pointer also sees
    // the finished object behind it. The store comes before the notification so that listeners
    // read the new source.
    g_source.store(source ? source : &g_systemClock, std::memory_order_release);
    notifyListeners();
}

uint64_t AddClockListener(ClockListener listener)
{
    std::lock_guard<std::mutex> lock(listeners().mutex);
    uint64_t id = listeners().nextId++;
    listeners().byId.emplace(id, std::move(listener));
    return id;
}

void RemoveClockListener(uint64_t id)
{
    std::lock_guard<std::mutex> lock(listeners().mutex);
    listeners().byId.erase(id);
}

// The rate must end up positive and finite because RealMicrosFor divides by it.
ScaledClock::ScaledClock(double rate)
    : m_rate(std::isfinite(rate) && rate > 0 ? rate : 1.0),
      m_realStart(g_systemClock.MonotonicMicros()),
      m_wallStart(g_systemClock.WallMicros())
{
}

int64_t ScaledClock::Scaled(int64_t realSinceStart) const
{
    return static_cast<int64_t>(static_cast<double>(realSinceStart) * m_rate);
}

// Both readings start at the system clock's and then move at the rate, so a fast
// clock stays monotonic and its wall time stays plausible for certificates and logs.
int64_t ScaledClock::MonotonicMicros() { return m_realStart + Scaled(g_systemClock.MonotonicMicros() - m_realStart); }

// Wall time also advances by the monotonic difference, so a system time adjustment after
// construction does not make it jump.
int64_t ScaledClock::WallMicros() { return m_wallStart + Scaled(g_systemClock.MonotonicMicros() - m_realStart); }

// At rate 20, a wait of 1,000,001 clock microseconds is 50,000.05 real ones and gives 50,001.
int64_t ScaledClock::RealMicrosFor(int64_t clockMicros) const
{
    if (clockMicros <= 0) return clockMicros;
    // Rounded up: a wait that ends early only re-arms, one that ends late fires late.
    const double real = std::ceil(static_cast<double>(clockMicros) / m_rate);
    // A very small rate can push the quotient past int64_t, where the cast would be undefined.
    if (real >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(real);
}

ManualClock::ManualClock(int64_t monotonicMicros, int64_t wallMicros)
    : m_monotonic(monotonicMicros), m_wall(wallMicros)
{
}

int64_t ManualClock::MonotonicMicros()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monotonic;
}

int64_t ManualClock::WallMicros()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wall;
}

void ManualClock::AdvanceMicros(int64_t delta)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monotonic += delta;
        m_wall += delta;
    }
    // Notified after the lock is released: a listener that reads this clock takes the same
    // non-recursive mutex.
    notifyListeners();
}

// Only the monotonic reading moves; wall time stays where it was.
void ManualClock::SetMonotonicMicros(int64_t value)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monotonic = value;
    }
    notifyListeners();
}

ScopedManualClock::ScopedManualClock(int64_t monotonicMicros) : m_clock(monotonicMicros)
{
    SetClockSource(&m_clock);
}

ScopedManualClock::ScopedManualClock(int64_t monotonicMicros, int64_t wallMicros) : m_clock(monotonicMicros, wallMicros)
{
    SetClockSource(&m_clock);
}

// Restores the system clock, not the source installed before, so nested scopes don't stack. The
// body runs before m_clock is destroyed.
ScopedManualClock::~ScopedManualClock() { SetClockSource(nullptr); }

}  // namespace dorn
