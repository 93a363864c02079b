#include "hostutil/async_win.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "dvoutil/function_tracer.h"
#include "dvoutil/logger.h"
#include "dvoutil/to_string.h"

namespace dvoutil {
namespace {

constexpr const char* kTag = "DVOUtility";

const LoggerUtil& logger()
{
    return LoggerUtil::getLogger(kTag);
}

// The loop's descriptor stands where the window handle stood in the log lines.
std::string handleText(int fd)
{
    return toString(reinterpret_cast<const void*>(static_cast<intptr_t>(fd)));
}

}  // namespace

void AsyncWin::DestroyWait::signal()
{
    {
        std::lock_guard lock(mutex);
        handled = true;
    }
    done.notify_all();
}

AsyncWin::AsyncWin() : mMainThreadId(GetThreadSelfId()) {}

AsyncWin::~AsyncWin()
{
    // Nobody can still wait here (a waiter holds the object), but never strand one.
    for (auto& posted : mPosted)
        if (posted.wait) posted.wait->signal();
}

bool AsyncWin::initialize(TickCallback onTick, ItemCallback onMessage)
{
    if (mLoop.IsOpen()) return false;
    if (!doInitialize()) {
        destroy();
        return false;
    }
    mOnTick = std::move(onTick);
    mOnMessage = std::move(onMessage);
    return true;
}

bool AsyncWin::doInitialize()
{
    if (mLoop.IsOpen()) return false;
    if (mLoop.Open(kTickMillis)) return true;
    const int code = errno;
    logger().error(LogItem("dvoutil::AsyncWin::doInitialize"), LogItem(toString(code), "GetLastError()"));
    return false;
}

bool AsyncWin::isMainThread()
{
    return GetThreadSelfId() == mMainThreadId;
}

bool AsyncWin::dispatchMainThread(uint64_t itemId)
{
    return doDispatchMainThread(itemId);
}

bool AsyncWin::post(Posted posted)
{
    std::lock_guard lock(mPostMutex);
    if (!mLoop.IsOpen()) {
        errno = EBADF;
        return false;
    }
    // One signal per wake-up: posts that find one pending ride on it.
    if (!mWakeArmed) {
        if (!mLoop.Wake()) return false;
        mWakeArmed = true;
    }
    mPosted.push_back(std::move(posted));
    return true;
}

bool AsyncWin::doDispatchMainThread(uint64_t itemId)
{
    if (!mLoop.IsOpen() || itemId == 0) return false;
    int code = 0;  // errno of the last failed post (the sleeps may change errno)
    auto attempt = [&] {
        const bool ok = post({Message::Item, itemId, nullptr});
        if (!ok) code = errno;
        return ok;
    };
    bool posted = attempt();
    for (int retry = 1; !posted && retry < kPostAttempts; ++retry) {
        posted = attempt();
        std::this_thread::sleep_for(std::chrono::milliseconds(kPostRetryMillis));
    }
    if (!posted) {
        logger().error(LogItem("dvoutil::AsyncWin::doDispatchMainThread"),
                       LogItem(handleText(mLoop.PollFd()), "mWindowHandle"),
                       LogItem(toString(code), "GetLastError()"));
    }
    return posted;
}

size_t AsyncWin::dispatchReady()
{
    if (!mLoop.IsOpen()) return 0;
    return handleWakeup(mLoop.Wait(0));
}

size_t AsyncWin::pumpFor(int millis)
{
    // A bound on waiting for the kernel's descriptors, so real time, not the clock source.
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(millis > 0 ? millis : 0);
    size_t handled = 0;
    while (mLoop.IsOpen()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
        handled += handleWakeup(mLoop.Wait(left > 0 ? static_cast<int>(left) : 0));
        if (Steady::now() >= deadline) break;
    }
    return handled;
}

size_t AsyncWin::handleWakeup(dorn::LoopDescriptors::Ready ready)
{
    size_t handled = 0;
    if (ready.woken) {
        size_t count;
        {
            std::lock_guard lock(mPostMutex);
            mWakeArmed = false;
            count = mPosted.size();
        }
        // Only what was posted before this wake-up: later posts signal a wake-up of their
        // own, so a steady stream of items never starves the tick. A nested pump inside an
        // item takes from the same FIFO, which keeps the order of posting.
        for (size_t i = 0; i < count && mLoop.IsOpen(); ++i) {
            Posted next;
            {
                std::lock_guard lock(mPostMutex);
                if (mPosted.empty()) break;
                next = std::move(mPosted.front());
                mPosted.pop_front();
            }
            handleMessage(next.message, next.itemId);
            if (next.wait) next.wait->signal();
            ++handled;
        }
    }
    if (ready.ticked && mLoop.IsOpen()) {
        handleMessage(Message::Tick, 0);
        ++handled;
    }
    return handled;
}

void AsyncWin::handleMessage(Message message, uint64_t itemId)
{
    switch (message) {
        case Message::Tick:
            if (mOnTick) mOnTick();
            break;
        case Message::Item:
            if (mOnMessage && itemId != 0) mOnMessage(itemId);
            break;
        case Message::DestroyRequest:
            doDestroy();
            break;
    }
}

bool AsyncWin::destroy()
{
    if (!mLoop.IsOpen()) return false;
    const uint32_t self = GetThreadSelfId();
    FunctionTracer trace(
        "dvoutil::AsyncWin::destroy", kTag, LogItem(handleText(mLoop.PollFd()), "mWindowHandle"),
        LogItem(toString(mMainThreadId), "mMainThreadId"), LogItem(toString(self), "currentThreadId"));
    if (mMainThreadId == 0 || mMainThreadId == self)
        doDestroy();
    else
        destroyFromOtherThread();
    return true;
}

void AsyncWin::destroyFromOtherThread()
{
    // Read before the line below, so that a clock moved on seeing the line counts.
    const int64_t start = dorn::NowMillis();
    logger().info(LogItem("dvoutil::AsyncWin::destroy"),
                  LogItem("qmvrt>>messaging>>Destroy from a different thread, owner="));
    auto wait = std::make_shared<DestroyWait>();
    if (!post({Message::DestroyRequest, 0, wait})) return;  // closed meanwhile: done
    // The bound is on the clock source; a moved manual clock wakes the wait to look again.
    const uint64_t listener = dorn::AddClockListener([wait] {
        {
            std::lock_guard lock(wait->mutex);
        }
        wait->done.notify_all();
    });
    bool handled;
    {
        std::unique_lock lock(wait->mutex);
        for (;;) {
            if (wait->handled) break;
            const int64_t left = start + kDestroyWaitMillis - dorn::NowMillis();
            if (left <= 0) break;
            wait->done.wait_for(lock, std::chrono::milliseconds(left));
        }
        handled = wait->handled;
    }
    dorn::RemoveClockListener(listener);
    if (!handled)
        logger().error(LogItem("dvoutil::AsyncWin::destroy"),
                       LogItem("the owner thread did not handle the destroy request"),
                       LogItem(toString(kDestroyWaitMillis), "waitMillis"),
                       LogItem(toString(mMainThreadId), "mMainThreadId"));
}

bool AsyncWin::doDestroy()
{
    if (mLoop.IsOpen()) {
        logger().info(LogItem("dvoutil::AsyncWin::doDestroy"),
                      LogItem(handleText(mLoop.PollFd()), "mWindowHandle"));
        std::deque<Posted> dropped;
        {
            std::lock_guard lock(mPostMutex);
            mLoop.Close();
            dropped.swap(mPosted);
            mWakeArmed = false;
        }
        for (auto& posted : dropped)
            if (posted.wait) posted.wait->signal();
    }
    return true;
}

}  // namespace dvoutil
