#include "foundation/session_random.h"

#include <atomic>
#include <mutex>
#include <random>

#include "dorn/clock.h"

namespace torvel {
namespace {

std::mutex g_mutex;
std::minstd_rand g_generator;  // guarded by g_mutex

uint32_t DefaultRandom()
{
    std::lock_guard lock(g_mutex);
    return static_cast<uint32_t>(g_generator());
}

std::atomic<SessionRandomSource> g_source{&DefaultRandom};

}  // namespace

uint32_t SessionRandom()
{
    return g_source.load(std::memory_order_acquire)();
}

SessionRandomSource SetSessionRandomSource(SessionRandomSource source)
{
    SessionRandomSource previous = g_source.exchange(source ? source : &DefaultRandom, std::memory_order_acq_rel);
    return previous == &DefaultRandom ? nullptr : previous;
}

void SeedSessionRandom(uint32_t seed)
{
    std::lock_guard lock(g_mutex);
    g_generator.seed(seed);
}

void SeedSessionRandomFromClock()
{
    SeedSessionRandom(static_cast<uint32_t>(dorn::WallNowMicros() / 1'000'000));
}

}  // namespace torvel
