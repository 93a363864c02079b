#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace dvoutil {

// What the dispatcher needs of its main thread: a periodic tick, and a way to hand one
// item (by id) to that thread. AsyncWin is the implementation; tests put in doubles.
class IAsyncPlatform : public std::enable_shared_from_this<IAsyncPlatform> {
public:
    using TickCallback = std::function<void()>;
    using ItemCallback = std::function<void(uint64_t itemId)>;

    virtual ~IAsyncPlatform() = default;

    // False when already initialised; the callbacks are consumed either way.
    virtual bool initialize(TickCallback onTick, ItemCallback onMessage) = 0;
    virtual bool destroy() = 0;
    // True when the item was handed to the main thread.
    virtual bool dispatchMainThread(uint64_t itemId) = 0;
    virtual bool isMainThread() = 0;

    // How the host pumps the main thread (include/torvel/dvoutil/async.h); a platform
    // that is pumped some other way has nothing to offer here.
    virtual int pollFd() const { return -1; }
    virtual size_t dispatchReady() { return 0; }
    virtual size_t pumpFor(int /*millis*/) { return 0; }
};

namespace detail {
// Makes the platform of every dispatcher initialised from now on; empty restores AsyncWin.
using AsyncPlatformFactory = std::function<std::shared_ptr<IAsyncPlatform>()>;
void setAsyncPlatformFactory(AsyncPlatformFactory factory);
}  // namespace detail

}  // namespace dvoutil
