/*
 * Runs host functions on the main thread, as queued items or as timers, through one
 * reference-counted dispatcher for the process. The static forms fetch that dispatcher and call
 * its member twin; with none in place they return 0 or false. For an item only the id travels
 * through the platform, and OnThreadService looks it up, removes it and runs it. Timers wait in a
 * list that a platform tick walks by way of onTick, runTimers and checkOneTime. Items and timers
 * have separate locks, and the pump calls go straight to the platform.
 */
#include <torvel/dvoutil/async.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "dorn/clock.h"
#include "dvoutil/logger.h"
#include "dvoutil/to_string.h"
#include "hostutil/async_platform.h"
#include "hostutil/async_win.h"

namespace dvoutil {
namespace {

constexpr const char* kTag = "DVOUtility";

const LoggerUtil& logger()
{
    return LoggerUtil::getLogger(kTag);
}

// Ids of items and timers alike: never 0, never reused, so a stale id finds nothing.
uint64_t nextId()
{
    static std::atomic<uint64_t> next{1};
    // Relaxed order is enough: the ids need only differ, and the lists that hold them have their
    // own locks.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The process-wide dispatcher and its user count. The holder is copied under a lock,
// since the layer's other threads reach it through the static forms.
struct Holder {
    std::mutex mutex;
    std::shared_ptr<Async> async;  // sAsync
    int32_t acquireCount = 0;      // sAcquireCount
};

Holder& holder()
{
    static Holder* h = new Holder;  // outlives the statics of other units that may still post
    return *h;
}

std::mutex& factoryMutex()
{
    static std::mutex m;
    return m;
}

detail::AsyncPlatformFactory& factory()
{
    static detail::AsyncPlatformFactory f;
    return f;
}

std::shared_ptr<IAsyncPlatform> makePlatform()
{
    std::lock_guard lock(factoryMutex());
    // The factory runs with factoryMutex held, so it must not call setAsyncPlatformFactory, which
    // takes the same mutex. It may return null; initialize then fails.
    if (factory()) return factory()();
    return std::make_shared<AsyncWin>();
}

// Raised on every change of the list; wraps instead of overflowing.
void nextGeneration(int32_t& generation)
{
    // 2147483647 is followed by -2147483648. The value is only compared for equality, so its sign
    // does not matter.
    generation = static_cast<int32_t>(static_cast<uint32_t>(generation) + 1u);
}

// Host functions run inside the host's pump; what they throw must not leave it.
void runGuarded(const Async::Function& function, const char* where)
{
    // An exception passing through here would also skip the end of onTick and runTimers, leaving
    // mCurrentDepth raised and mInTimerPass set.
    try {
        function();
    } catch (const std::exception& e) {
        logger().error(LogItem(where), LogItem("a function threw"), LogItem(e.what(), "what"));
    } catch (...) {
        logger().error(LogItem(where), LogItem("a function threw"));
    }
}

}  // namespace

namespace detail {
void setAsyncPlatformFactory(AsyncPlatformFactory f)
{
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}
}  // namespace detail

Async::Async() = default;
Async::~Async() = default;

// ---- process-wide -------------------------------------------------------------------

bool Async::acquire()
{
    // Filled only by the call that creates the dispatcher, which then initializes it outside the
    // holder's lock. AsyncWin takes the thread that constructs it for the main thread, so that
    // first acquire belongs on the thread the host pumps.
    std::shared_ptr<Async> made;
    {
        std::lock_guard lock(holder().mutex);
        ++holder().acquireCount;
        if (!holder().async) made = holder().async = std::make_shared<Async>();
    }
    // A dispatcher whose platform failed stays in place without one.
    if (made) made->initialize();
    return true;
}

void Async::release()
{
    std::shared_ptr<Async> gone;
    {
        std::lock_guard lock(holder().mutex);
        // The count stops at 0: an unmatched release must not swallow a later acquire.
        if (holder().acquireCount <= 0) return;
        // After three acquires, two releases leave the count at 1 and the third empties the
        // holder. destroy runs after the unlock because AsyncWin may wait there for the owner
        // thread, and a function running on that thread may need this lock in getInstance.
        if (--holder().acquireCount < 1) gone = std::move(holder().async);
    }
    if (gone) gone->destroy();
}

std::shared_ptr<Async> Async::getInstance()
{
    std::lock_guard lock(holder().mutex);
    return holder().async;
}

uint64_t Async::dispatchMainThread(Function function)
{
    return dispatchMainThread(std::move(function), {});
}

uint64_t Async::dispatchMainThread(Function function, const DebugInfo& debugInfo)
{
    // The local pointer keeps the dispatcher alive through the call, even if another thread makes
    // the last release meanwhile. The other static forms rely on the same thing.
    auto async = getInstance();
    return async ? async->dispatch(std::move(function), debugInfo) : 0;
}

bool Async::cancelMainThread(uint64_t itemId)
{
    auto async = getInstance();
    return async && async->cancel(itemId);
}

uint64_t Async::runOnMainThread(Function function)
{
    return runOnMainThread(std::move(function), {});
}

uint64_t Async::runOnMainThread(Function function, const DebugInfo& debugInfo)
{
    auto async = getInstance();
    return async ? async->run(std::move(function), debugInfo) : 0;
}

uint64_t Async::setOneTimeTimer(int32_t intervalMillis, Function function)
{
    return setOneTimeTimer(intervalMillis, std::move(function), {});
}

uint64_t Async::setOneTimeTimer(int32_t intervalMillis, Function function, const DebugInfo& debugInfo)
{
    auto async = getInstance();
    return async ? async->setOneTime(intervalMillis, std::move(function), debugInfo) : 0;
}

uint64_t Async::setRepeatTimer(int32_t intervalMillis, Function function)
{
    return setRepeatTimer(intervalMillis, std::move(function), {});
}

uint64_t Async::setRepeatTimer(int32_t intervalMillis, Function function, const DebugInfo& debugInfo)
{
    auto async = getInstance();
    return async ? async->setRepeat(intervalMillis, std::move(function), debugInfo) : 0;
}

bool Async::killTimer(uint64_t timerId)
{
    auto async = getInstance();
    return async && async->kill(timerId);
}

// ---- start and stop -----------------------------------------------------------------

std::shared_ptr<IAsyncPlatform> Async::platform() const
{
    std::lock_guard lock(mPlatformMutex);
    return mPlatform;
}

bool Async::initialize()
{
    if (platform()) return true;
    logger().info(LogItem("dvoutil::Async::initialize"));
    auto made = makePlatform();
    {
        std::lock_guard lock(mPlatformMutex);
        mPlatform = made;
    }
    // The dispatcher owns the platform and the platform keeps these callbacks, so a strong pointer
    // in them would form a cycle. weak_from_this needs a shared_ptr owner, which acquire provides
    // through make_shared.
    std::weak_ptr<Async> weak = weak_from_this();
    bool ok = made && made->initialize(
                          [weak] {
                              if (auto self = weak.lock()) self->onTick();
                          },
                          [weak](uint64_t itemId) {
                              if (auto self = weak.lock()) self->OnThreadService(itemId);
                          });
    if (!ok) {
        // Takes the failed platform out again, so that dispatch returns 0 and a later initialize
        // can try with a new one.
        destroy();
        return false;
    }
    return true;
}

bool Async::destroy()
{
    logger().info(LogItem("dvoutil::Async::destroy"));
    std::shared_ptr<IAsyncPlatform> gone;
    {
        std::lock_guard lock(mPlatformMutex);
        // Moved out under the lock, destroyed outside it: the platform may wait for its owner
        // thread, where a running function may be calling platform(). From here on dispatch finds
        // no platform.
        gone = std::move(mPlatform);
    }
    if (gone) gone->destroy();
    // Dropped unrun; their functions are destroyed outside the locks.
    std::deque<std::shared_ptr<DispatchMainThreadItem>> items;
    {
        std::lock_guard lock(mItemMutex);
        items.swap(mMainThreadItems);
    }
    std::vector<std::shared_ptr<TimerItem>> timers, pending;
    {
        std::lock_guard lock(mTimerMutex);
        timers.swap(mTimerList);
        pending.swap(mPendingTimerList);
    }
    return true;
}

// ---- items --------------------------------------------------------------------------

uint64_t Async::dispatch(Function function, const DebugInfo& /*debugInfo: items keep none*/)
{
    auto target = platform();
    if (!target) return 0;
    auto item = std::make_shared<DispatchMainThreadItem>();
    item->function = std::move(function);
    item->id = nextId();
    {
        // Queued before it is posted, since the main thread may handle the id before
        // dispatchMainThread returns.
        std::lock_guard lock(mItemMutex);
        mMainThreadItems.push_back(item);
    }
    if (target->dispatchMainThread(item->id)) return item->id;
    // Never posted, so it could never run: it leaves the queue at once.
    std::lock_guard lock(mItemMutex);
    auto found = std::find(mMainThreadItems.begin(), mMainThreadItems.end(), item);
    // The local pointer still holds the item, and it was declared before the lock, so the function
    // is destroyed after the unlock.
    if (found != mMainThreadItems.end()) mMainThreadItems.erase(found);
    return 0;
}

void Async::OnThreadService(uint64_t itemId)
{
    if (itemId == 0) return;
    std::shared_ptr<DispatchMainThreadItem> item;
    {
        // The item is taken out under the lock and run without it, so its function may dispatch or
        // cancel other items. Once it is out, cancel no longer finds it.
        std::lock_guard lock(mItemMutex);
        auto found = std::find_if(mMainThreadItems.begin(), mMainThreadItems.end(),
                                  [itemId](const auto& queued) { return queued->id == itemId; });
        if (found != mMainThreadItems.end()) {
            item = std::move(*found);
            mMainThreadItems.erase(found);
        }
    }
    if (!item) {
        logger().error(LogItem("qmvrt>>messaging>>OnThreadService failed to find message item"));
        return;
    }
    if (!item->cancelled && item->function) runGuarded(item->function, "dvoutil::Async::OnThreadService");
}

bool Async::cancel(uint64_t itemId)
{
    // Declared before the lock and therefore destroyed after it is released: destroying what the
    // function captured may call back into the dispatcher.
    Function dropped;
    std::lock_guard lock(mItemMutex);
    auto found = std::find_if(mMainThreadItems.begin(), mMainThreadItems.end(),
                              [itemId](const auto& queued) { return queued->id == itemId; });
    if (itemId == 0 || found == mMainThreadItems.end()) return false;
    (*found)->cancelled = true;
    dropped = std::move((*found)->function);
    (*found)->function = nullptr;
    // The emptied item stays queued because its id is already posted. OnThreadService finds it,
    // skips it and has no missing item to log.
    return true;
}

uint64_t Async::run(Function function, const DebugInfo& debugInfo)
{
    auto target = platform();
    if (!target) return 0;
    // Off the main thread the function is queued and its item id returned. On the main thread it
    // has finished when run returns, and the 0 says there is nothing to cancel; a missing platform
    // gives 0 as well.
    if (!target->isMainThread()) return dispatch(std::move(function), debugInfo);
    // Called on the main thread with nothing to call: skipped like an empty item.
    if (function) runGuarded(function, "dvoutil::Async::runOnMainThread");
    return 0;
}

// ---- timers -------------------------------------------------------------------------

uint64_t Async::setOneTime(int32_t intervalMillis, Function function, const DebugInfo& debugInfo)
{
    // With no delay the function becomes an item, so the id returned is one for cancel, not for
    // kill. A negative interval stays a timer and is due at the next pass.
    if (intervalMillis == 0) return dispatch(std::move(function), debugInfo);
    auto timer = std::make_shared<TimerItem>();
    timer->interval = intervalMillis;
    timer->start = dorn::NowMillis();
    timer->oneTime = true;
    timer->function = std::move(function);
    timer->debugInfo = debugInfo;
    timer->id = nextId();
    // A timer set from inside a timer function goes to the pending list, so the list being walked
    // does not grow under the pass.
    std::lock_guard lock(mTimerMutex);
    (mInTimerPass ? mPendingTimerList : mTimerList).push_back(timer);
    return timer->id;
}

uint64_t Async::setRepeat(int32_t intervalMillis, Function function, const DebugInfo& debugInfo)
{
    // Unlike a one-time timer, an interval of 0 stays a timer here and is due at each pass.
    auto timer = std::make_shared<TimerItem>();
    timer->interval = intervalMillis;
    timer->start = dorn::NowMillis();
    timer->function = std::move(function);
    timer->debugInfo = debugInfo;
    timer->id = nextId();
    std::lock_guard lock(mTimerMutex);
    (mInTimerPass ? mPendingTimerList : mTimerList).push_back(timer);
    return timer->id;
}

bool Async::kill(uint64_t timerId)
{
    if (timerId == 0) return false;
    Function dropped;
    std::lock_guard lock(mTimerMutex);
    // Both lists are searched, because a timer set during the running pass can be killed before it
    // reaches the main list. A killed timer keeps its place, so the indexes of a running pass stay
    // valid; a later pass removes it.
    for (auto* list : {&mTimerList, &mPendingTimerList}) {
        auto found = std::find_if(list->begin(), list->end(),
                                  [timerId](const auto& timer) { return timer->id == timerId; });
        if (found == list->end()) continue;
        (*found)->cancelled = true;
        dropped = std::move((*found)->function);
        (*found)->function = nullptr;
        return true;
    }
    return false;
}

void Async::onTick()
{
    // The depth is 1 in a plain tick and 2 when a timer function pumps the loop and a tick arrives
    // inside it.
    ++mCurrentDepth;
    checkDepth();
    const int64_t now = dorn::NowMillis();
    // Measures from the end of the last tick to the start of this one, so time spent in the timer
    // functions themselves is left out. The first tick has no earlier end to compare with.
    if (mTickEnded && now - mLastTickEnd > kStallMillis)
        logger().warning(LogItem("timerUtil, too long , main-thread busy?"),
                         LogItem(toString(now - mLastTickEnd)));
    runTimers();
    mLastTickEnd = dorn::NowMillis();
    mTickEnded = true;
    --mCurrentDepth;
}

void Async::checkDepth()
{
    // Logs only when the depth differs from the one last reported: ticks staying at depth 1 are
    // quiet, while going to 2 and coming back give a line each. The debug info names the timer
    // whose function is running.
    if (mCurrentDepth == mLastDepthReported) return;
    logger().error(LogItem("dvoutil::Async::checkDepth"), LogItem(toString(mCurrentDepth), "mCurrentDepth"),
                   LogItem(toString(mLastDepthReported), "mLastDepthReported"),
                   LogItem(mCurrentDebugInfo.functionName, "mCurrentDebugInfo.functionName"),
                   LogItem(toString(mCurrentDebugInfo.lineNumber), "mCurrentDebugInfo.lineNumber"));
    mLastDepthReported = mCurrentDepth;
}

void Async::runTimers()
{
    // Held for the whole pass, timer functions included, so another thread that sets or kills a
    // timer waits until the pass ends.
    std::lock_guard lock(mTimerMutex);
    const bool outermost = !mInTimerPass;
    mInTimerPass = true;
    const int32_t generation = mTimerListGeneration;
    bool finishedSeen = false;
    // By index: a pass run inside a timer function may change the list, and then this
    // one stops (the generation tells).
    for (size_t i = 0; i < mTimerList.size() && mTimerListGeneration == generation; ++i) {
        // The copied pointer keeps the timer alive if its function causes the list to be changed
        // or emptied.
        std::shared_ptr<TimerItem> timer = mTimerList[i];
        if (!checkOneTime(timer)) finishedSeen = true;
    }
    // A one-time timer that ran in this pass still counts as live, so it is usually removed by the
    // next one, which finds it cancelled.
    if (finishedSeen) {
        std::erase_if(mTimerList, [](const auto& timer) { return timer->cancelled; });
        nextGeneration(mTimerListGeneration);
    }
    // Timers set during the pass join now and are first checked at a later pass. The new
    // generation stops an outer pass whose list has just changed.
    if (!mPendingTimerList.empty()) {
        mTimerList.insert(mTimerList.end(), mPendingTimerList.begin(), mPendingTimerList.end());
        mPendingTimerList.clear();
        nextGeneration(mTimerListGeneration);
    }
    // A nested pass leaves the flag set, since the outer one is still walking the list.
    if (outermost) mInTimerPass = false;
}

bool Async::checkOneTime(const std::shared_ptr<TimerItem>& timerItem)
{
    if (!timerItem->function || timerItem->cancelled) return false;
    const int64_t now = dorn::NowMillis();
    // With start 1000 and interval 120, a tick at 1100 returns here and one at 1150 runs the
    // function. The next run is then due from 1270, so lateness adds up and missed periods are not
    // made up.
    if (now - timerItem->start < timerItem->interval) return true;
    // A copy runs, so that killing the timer inside never destroys the running function.
    Function function = timerItem->function;
    // Set before the call, so a nested pass sees the interval begun anew and the cost below counts
    // from here.
    timerItem->start = now;
    // Marked finished before the call, or a nested pass could run it a second time.
    if (timerItem->oneTime) {
        timerItem->function = nullptr;
        timerItem->cancelled = true;
    }
    mCurrentDebugInfo = timerItem->debugInfo;
    runGuarded(function, "dvoutil::Async::checkOneTime");
    mCurrentDebugInfo = {};
    const int64_t cost = dorn::NowMillis() - timerItem->start;
    if (cost > kSlowTimerMillis)
        logger().warning(
            LogItem("dvoutil::Async::checkOneTime"), LogItem(toString(cost), "cost"),
            LogItem(toString(static_cast<const void*>(timerItem.get())), "timerItem.get()"),
            LogItem(toString(mTimerListGeneration), "mTimerListGeneration"),
            LogItem(timerItem->debugInfo.functionName, "timerItem->debugInfo.functionName"),
            LogItem(toString(timerItem->debugInfo.lineNumber), "timerItem->debugInfo.lineNumber"));
    return true;
}

// ---- pumping ------------------------------------------------------------------------

int Async::pollFd() const
{
    auto target = platform();
    return target ? target->pollFd() : -1;
}

size_t Async::dispatchReady()
{
    auto target = platform();
    return target ? target->dispatchReady() : 0;
}

size_t Async::pumpFor(int millis)
{
    // The copy keeps the platform alive if a function run by the pump releases the dispatcher, and
    // no lock is held while it pumps.
    auto target = platform();
    return target ? target->pumpFor(millis) : 0;
}

}  // namespace dvoutil
