#include "hostutil/ipc_ring.h"

#include <torvel/dvoutil/system_util.h>

#include <chrono>

#include "os/shared_object.h"

namespace ipc_v0 {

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

bool spinBriefly(const std::function<bool()>& ready)
{
    // Real time, not the clock source: this bounds burnt processor time, and a manual clock
    // would never end it.
    constexpr auto kBound = std::chrono::microseconds(30);
    const auto until = std::chrono::steady_clock::now() + kBound;
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            pauseSpin();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace detail

size_t sweepStaleObjects()
{
    return dorn::SharedObject::SweepStale({"_shm", "_evt_avl", "_evt_fld"}, detail::ipcPolicy());
}

}  // namespace ipc_v0
