#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "hostutil/async_platform.h"
#include "os/loop_descriptors.h"

namespace dvoutil {

// The dispatcher's platform. On Linux it is an epoll loop, not a window: an eventfd
// carries posted items (their ids wait in a FIFO) and a 50 ms timerfd the tick, and the
// host pumps the loop on the thread that made the object (pollFd/dispatchReady or pumpFor).
// Each wake-up handles the items posted before it, then at most one tick, however many
// timer expirations it found (window timers coalesce the same way).
class AsyncWin : public IAsyncPlatform {
public:
    static constexpr int kTickMillis = 50;
    static constexpr int kPostAttempts = 11;             // the first post and 10 retries
    static constexpr int kPostRetryMillis = 10;          // slept after each retry
    static constexpr int64_t kDestroyWaitMillis = 2000;  // bound on a destroy from another thread

    AsyncWin();
    ~AsyncWin() override;

    bool initialize(TickCallback onTick, ItemCallback onMessage) override;
    bool destroy() override;
    bool dispatchMainThread(uint64_t itemId) override;
    bool isMainThread() override;

    int pollFd() const override { return mLoop.PollFd(); }
    size_t dispatchReady() override;
    size_t pumpFor(int millis) override;

    // Blocks up to timeoutMillis until a tick is due, without handling it (for hosts that
    // pump by hand, and tests).
    bool waitTickDue(int timeoutMillis) const { return mLoop.WaitTickPending(timeoutMillis); }

private:
    enum class Message { Tick, Item, DestroyRequest };

    // A destroy request's caller waits on this until the owner thread has handled it.
    struct DestroyWait {
        std::mutex mutex;
        std::condition_variable done;
        bool handled = false;
        void signal();
    };

    struct Posted {
        Message message;
        uint64_t itemId;
        std::shared_ptr<DestroyWait> wait;
    };

    bool doInitialize();
    bool doDestroy();
    bool doDispatchMainThread(uint64_t itemId);
    bool post(Posted posted);
    void handleMessage(Message message, uint64_t itemId);
    size_t handleWakeup(dorn::LoopDescriptors::Ready ready);
    void destroyFromOtherThread();

    dorn::LoopDescriptors mLoop;   // stands in for the window
    const uint32_t mMainThreadId;  // the thread that made the object owns the loop
    TickCallback mOnTick;
    ItemCallback mOnMessage;

    std::mutex mPostMutex;  // guards mPosted, mWakeArmed and posting against closing
    std::deque<Posted> mPosted;
    bool mWakeArmed = false;  // a wake-up is signalled and not yet taken by the owner
};

}  // namespace dvoutil
