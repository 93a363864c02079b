/*
 * Fills buffers with random bytes: fillRandom hands the whole request to an installed source if
 * one is set, otherwise to fillFromSystem, whose false it turns into an exception.
 */
#include "dvoutil/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

namespace dvoutil::detail {

namespace {

RandomSource& installedSource()
{
    static RandomSource source;
    return source;
}

}  // namespace

bool fillFromSystem(void* out, size_t length) noexcept
{
    auto* at = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t got = getrandom(at, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // No getrandom (old kernel, seccomp): the library's random device instead.
            try {
                std::random_device device;
                for (; length > 0; --length) *at++ = static_cast<uint8_t>(device());
                return true;
            } catch (...) {
                // Each stored byte moves at and length together, so the sum is always the full
                // request: 16 asked, 6 written gives 6 + 10.
                std::memset(out, 0, static_cast<size_t>(at - static_cast<uint8_t*>(out)) + length);
                return false;
            }
        }
        // getrandom may return fewer bytes than asked, so the loop requests the remainder.
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

void fillRandom(void* out, size_t length)
{
    if (const auto& source = installedSource()) {
        source(out, length);
        return;
    }
    if (!fillFromSystem(out, length)) throw std::runtime_error("no random source");
}

// Unlocked swap: a concurrent fillRandom would race with it.
void setRandomSource(RandomSource source) { installedSource() = std::move(source); }

}  // namespace dvoutil::detail
