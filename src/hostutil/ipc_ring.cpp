/*
 * Holds the parts of the ring channel that do not depend on its package type. It fixes the shared
 * memory layout at compile time, and gives the channel template its logger, its object policy and
 * the short real-time polls it makes before sleeping on an event.
 */
#include "hostutil/ipc_ring.h"

#include <torvel/dvoutil/system_util.h>

#include <chrono>

#include "os/shared_object.h"

namespace ipc_v0 {

// Both processes map these bytes, so a changed offset would make them misread each other. Links
// start at 24 and take 100 * 12 bytes, which puts the slots at 1224; 100 packages of 1042 bytes
// end at 105,424.
static_assert(sizeof(dvoutil::IpcChannel::mempool) == 105'424);
static_assert(offsetof(dvoutil::IpcChannel::mempool, filledHead) == 12);
static_assert(offsetof(dvoutil::IpcChannel::mempool, links) == 24);
static_assert(offsetof(dvoutil::IpcChannel::mempool, slots) == 1224);

namespace detail {

const dvoutil::LoggerUtil& logger()
{
    return dvoutil::LoggerUtil::getLogger("DVOUtility");
}

dorn::SharedObject::Policy ipcPolicy()
{
    const dvoutil::SecurityAttributes* attributes = dvoutil::SystemUtil::createSecurityAttributes();
    if (!attributes) return dorn::SharedObject::Policy::ThisUser();
    return dorn::SharedObject::Policy{attributes->mode, attributes->ownerUid, attributes->namePrefix};
}

void pauseSpin()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Real time, not the clock source: these bound burnt processor time, and a manual clock
// would never end them.
bool spinUntil(int64_t deadlineNanos, const std::function<bool()>& ready)
{
    // The clock is read once per 32 polls, and a deadline already past still gets one full round.
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            pauseSpin();
        }
    } while (steadyNanos() < deadlineNanos);
    return false;
}

bool spinBriefly(const std::function<bool()>& ready)
{
    constexpr int64_t kBoundNanos = 30'000;
    return spinUntil(steadyNanos() + kBoundNanos, ready);
}

}  // namespace detail

size_t sweepStaleObjects()
{
    // These suffixes must match the names that channel::open and createEvents build, or leftovers
    // stay behind.
    return dorn::SharedObject::SweepStale({"_shm", "_evt_avl", "_evt_fld"}, detail::ipcPolicy());
}

}  // namespace ipc_v0
