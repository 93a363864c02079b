/*
 * Draws random values: key text taken fresh from fillRandom on each call, and numbers from one
 * generator, seeded on first use and shared by all threads under a mutex.
 */
#include "hostutil/ipc_random.h"

#include <mutex>
#include <random>

#include "dvoutil/random_bytes.h"
#include "dvoutil/string_util.h"

namespace dvoutil::ipc_detail {

std::string generateEncryptionKey()
{
    uint16_t numbers[2];
    detail::fillRandom(numbers, sizeof numbers);
    // Nothing is zero-padded, so the length varies from two to eight digits: 0x1A and 0x7FFF give
    // "1a7fff".
    return StringUtil::format("%x%x", unsigned(numbers[0] & 0x7FFF), unsigned(numbers[1] & 0x7FFF));
}

uint32_t drawFirstNumber()
{
    static std::mutex mutex;
    static std::mt19937 generator = [] {
        uint32_t seed[8];
        detail::fillRandom(seed, sizeof seed);
        std::seed_seq sequence(std::begin(seed), std::end(seed));
        return std::mt19937(sequence);
    }();
    std::lock_guard lock(mutex);
    return generator() & 0x7FFF;
}

}  // namespace dvoutil::ipc_detail
