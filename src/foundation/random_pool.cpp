#include "foundation/random_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "dvoutil/random_bytes.h"

namespace torvel {
namespace {

constexpr size_t kBlock = 4096;

// Bumped in every forked child; a thread whose block was drawn in another generation
// drops it. (A child made by a raw clone() without the fork handlers is not covered.)
std::atomic<uint64_t> g_generation{1};

void OnForkChild()
{
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

bool RegisterForkHandler()
{
    return pthread_atfork(nullptr, nullptr, &OnForkChild) == 0;
}

// The block lives on the heap from a thread's first draw on: threads that draw nothing
// carry no block in their thread-local storage.
struct Pool {
    std::unique_ptr<uint8_t[]> bytes;
    size_t next = kBlock;  // nothing left
    uint64_t generation = 0;

    ~Pool()
    {
        if (bytes) explicit_bzero(bytes.get(), kBlock);
    }

    bool Take(uint8_t* out, size_t length)
    {
        const uint64_t now = g_generation.load(std::memory_order_relaxed);
        if (generation != now) {
            if (bytes) explicit_bzero(bytes.get(), kBlock);
            next = kBlock;
            generation = now;
        }
        while (length > 0) {
            if (next == kBlock) {
                // Registered before the first block exists, so no block predates it.
                static const bool registered = RegisterForkHandler();
                if (!registered) return false;
                if (!bytes) bytes.reset(new (std::nothrow) uint8_t[kBlock]);
                if (!bytes || !dvoutil::detail::fillFromSystem(bytes.get(), kBlock)) return false;
                next = 0;
            }
            const size_t n = length < kBlock - next ? length : kBlock - next;
            std::memcpy(out, bytes.get() + next, n);
            // Bytes handed out are not kept.
            std::memset(bytes.get() + next, 0, n);
            next += n;
            out += n;
            length -= n;
        }
        return true;
    }
};

thread_local Pool t_pool;

}  // namespace

bool RandomBytes(void* out, size_t length)
{
    if (length == 0) return true;
    if (out == nullptr) return false;
    auto* bytes = static_cast<uint8_t*>(out);
    if (t_pool.Take(bytes, length)) return true;
    std::memset(bytes, 0, length);
    return false;
}

}  // namespace torvel
