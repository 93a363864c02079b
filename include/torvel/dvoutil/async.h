#pragma once

// The utility layer's dispatcher: queued work and one-time and repeating timers, run on
// the layer's main thread (the thread that first acquired it).
//
// Pumping on Linux: there is no window message loop to deliver the dispatcher's ticks and
// items, so the host pumps the main thread's loop itself, on that thread, in one of two ways:
//   - add pollFd() to its own poll or epoll loop and call dispatchReady() whenever it is
//     readable (dispatchReady handles what is ready and never blocks), or
//   - without a loop of its own, call pumpFor(millis) again and again.
// Nothing queued or timed runs while the main thread is not pumped.

#include <torvel/export.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dvoutil {

class IAsyncPlatform;

// Async::DebugInfo: where a timer or item was requested; it serves only the log lines.
// (Declared out of the class so that it can be a default argument of its members.)
struct AsyncDebugInfo {
    std::string functionName;
    int32_t lineNumber = 0;
};

class TORVEL_API Async : public std::enable_shared_from_this<Async> {
public:
    using Function = std::function<void()>;

    using DebugInfo = AsyncDebugInfo;

    // One queued work item. Ids are never 0 and never reused in the process, so a stale id
    // cannot reach a later item.
    struct DispatchMainThreadItem {
        bool cancelled = false;
        Function function;
        uint64_t id = 0;
    };

    // One timer; start is the clock (milliseconds) when it was made, then at each firing.
    struct TimerItem {
        int32_t interval = 0;
        int64_t start = 0;
        bool cancelled = false;
        bool oneTime = false;
        Function function;
        DebugInfo debugInfo;
        uint64_t id = 0;
    };

    static constexpr int64_t kStallMillis = 500;      // a longer gap between ticks is logged
    static constexpr int64_t kSlowTimerMillis = 200;  // a longer timer function is logged

    Async();
    ~Async();
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    // Process-wide: counts users; the first makes and initialises the dispatcher on the
    // calling thread, which becomes the main thread. Always true.
    static bool acquire();
    // Uncounts a user; below 1 the dispatcher is destroyed with all its work unrun.
    static void release();
    static std::shared_ptr<Async> getInstance();

    // The forms the rest of the layer calls: they act on the process-wide dispatcher and,
    // with none, drop the function and return 0 (false).
    static uint64_t dispatchMainThread(Function function);
    static uint64_t dispatchMainThread(Function function, const DebugInfo& debugInfo);
    static bool cancelMainThread(uint64_t itemId);
    static uint64_t runOnMainThread(Function function);
    static uint64_t runOnMainThread(Function function, const DebugInfo& debugInfo);
    static uint64_t setOneTimeTimer(int32_t intervalMillis, Function function);
    static uint64_t setOneTimeTimer(int32_t intervalMillis, Function function, const DebugInfo& debugInfo);
    static uint64_t setRepeatTimer(int32_t intervalMillis, Function function);
    static uint64_t setRepeatTimer(int32_t intervalMillis, Function function, const DebugInfo& debugInfo);
    static bool killTimer(uint64_t timerId);

    // The same operations on this dispatcher (C++ cannot overload a static and an instance
    // member on the same parameters, hence the shorter names).
    // Item id, or 0 when it could not be posted (it is then dropped) or there is no platform.
    uint64_t dispatch(Function function, const DebugInfo& debugInfo = {});
    // True when the item was still queued; it will not run.
    bool cancel(uint64_t itemId);
    // On the main thread runs the function at once and returns 0; elsewhere dispatches it.
    uint64_t run(Function function, const DebugInfo& debugInfo = {});
    // Timer id; interval 0 dispatches the function as an item and returns the item id.
    uint64_t setOneTime(int32_t intervalMillis, Function function, const DebugInfo& debugInfo = {});
    // Timer id; interval 0 fires on every tick.
    uint64_t setRepeat(int32_t intervalMillis, Function function, const DebugInfo& debugInfo = {});
    // True when the timer was found; a function that is running finishes.
    bool kill(uint64_t timerId);

    // True when the platform exists or was made and initialised.
    bool initialize();
    // Destroys the platform and drops every item and timer unrun. Always true.
    bool destroy();

    // Pumping the main thread's loop (see the top of this header); on the main thread only.
    // pollFd is -1 without a platform; the other two return how many ticks and items they
    // handled.
    int pollFd() const;
    size_t dispatchReady();
    size_t pumpFor(int millis);

    // The platform's callbacks, on the main thread.
    void OnThreadService(uint64_t itemId);
    void onTick();

private:
    std::shared_ptr<IAsyncPlatform> platform() const;
    void checkDepth();
    void runTimers();
    bool checkOneTime(const std::shared_ptr<TimerItem>& timerItem);

    std::shared_ptr<IAsyncPlatform> mPlatform;
    mutable std::mutex mPlatformMutex;  // other threads read mPlatform while destroy empties it
    std::recursive_mutex mTimerMutex;
    std::vector<std::shared_ptr<TimerItem>> mTimerList;
    bool mInTimerPass = false;
    std::vector<std::shared_ptr<TimerItem>> mPendingTimerList;
    std::recursive_mutex mItemMutex;
    std::deque<std::shared_ptr<DispatchMainThreadItem>> mMainThreadItems;
    int32_t mTimerListGeneration = 0;
    DebugInfo mCurrentDebugInfo;
    int32_t mCurrentDepth = 0;
    int32_t mLastDepthReported = 1;
    int64_t mLastTickEnd = 0;
    bool mTickEnded = false;  // a manual clock may read 0, so 0 cannot mean "no tick yet"
};

}  // namespace dvoutil
