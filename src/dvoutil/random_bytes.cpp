#include "dvoutil/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace dvoutil::detail {

namespace {

RandomSource& installedSource()
{
    static RandomSource source;
    return source;
}

void fillFromKernel(void* out, size_t length)
{
    auto* at = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t got = getrandom(at, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // No getrandom (old kernel, seccomp): the library's random device instead.
            std::random_device device;
            for (; length > 0; --length) *at++ = static_cast<uint8_t>(device());
            return;
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
}

}  // namespace

void fillRandom(void* out, size_t length)
{
    if (const auto& source = installedSource()) {
        source(out, length);
        return;
    }
    fillFromKernel(out, length);
}

void setRandomSource(RandomSource source) { installedSource() = std::move(source); }

}  // namespace dvoutil::detail
