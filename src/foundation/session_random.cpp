/*
 * Supplies random numbers through a replaceable, process-wide source, while the default generator
 * keeps its state per thread.
 */
#include "foundation/session_random.h"

#include <atomic>
#include <random>

#include "dorn/clock.h"

namespace torvel {
namespace {

// One generator per thread, as sessions run on their own threads.
std::minstd_rand& Generator()
{
    // Until it is reseeded, each thread's generator starts from the library's default seed and so
    // yields the same sequence.
    thread_local std::minstd_rand generator;
    return generator;
}

uint32_t DefaultRandom()
{
    return static_cast<uint32_t>(Generator()());
}

std::atomic<SessionRandomSource> g_source{&DefaultRandom};

}  // namespace

uint32_t SessionRandom()
{
    return g_source.load(std::memory_order_acquire)();
}

SessionRandomSource SetSessionRandomSource(SessionRandomSource source)
{
    SessionRandomSource previous =
        g_source.exchange(source ? source : &DefaultRandom, std::memory_order_acq_rel);
    // The default is reported as null, so passing the result back in restores it.
    return previous == &DefaultRandom ? nullptr : previous;
}

void ReseedSessionRandom()
{
    Generator().seed(static_cast<std::minstd_rand::result_type>(dorn::WallNowMicros() / 1'000'000));
}

}  // namespace torvel
