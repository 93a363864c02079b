#include "stun/stun_random.h"

#include <atomic>
#include <random>

#include "foundation/random_pool.h"

namespace torvel::stun {
namespace {

uint32_t CryptoRandomU32()
{
    uint32_t value = 0;
    if (torvel::RandomBytes(&value, sizeof value)) return value;
    // The generator failing is near impossible; the kernel's source is the fallback.
    std::random_device device;
    return static_cast<uint32_t>(device());
}

std::atomic<RandomSource> g_source{&CryptoRandomU32};

}  // namespace

uint32_t RandomU32()
{
    return g_source.load(std::memory_order_acquire)();
}

RandomSource SetRandomSource(RandomSource source)
{
    RandomSource previous = g_source.exchange(source ? source : &CryptoRandomU32, std::memory_order_acq_rel);
    return previous == &CryptoRandomU32 ? nullptr : previous;
}

}  // namespace torvel::stun
