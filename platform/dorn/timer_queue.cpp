#include "dorn/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/event_queue.h"
#include "dorn/thread.h"
#include "dorn/trace.h"

ICmTimerHandler::~ICmTimerHandler() = default;

ICmTimerQueue::~ICmTimerQueue() = default;

namespace {

// Guards a queue's timers. Held for a few instructions at a time and almost always by
// the owning thread alone, where one atomic exchange is cheaper than a mutex; a waiter
// that finds it held for long yields its time slice.
class QueueLock {
public:
    void lock()
    {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; m_locked.load(std::memory_order_relaxed); ++spins) {
                if (spins >= kSpins) std::this_thread::yield();
            }
        }
    }
    bool try_lock() { return !m_locked.exchange(true, std::memory_order_acquire); }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 100;
    std::atomic<bool> m_locked{false};
};

struct Timer {
    int64_t deadline;  // micros on the clock source
    uint64_t seq;      // scheduling order, breaks ties
    ICmTimerHandler* handler;
    void* arg;
    int64_t interval;    // micros, >= 0
    uint32_t remaining;  // expiries left; 0: until cancelled

    bool Before(const Timer& aOther) const
    {
        return deadline < aOther.deadline || (deadline == aOther.deadline && seq < aOther.seq);
    }
};

}  // namespace

struct CCmTimerQueue::Impl {
    // Lets a clock listener reach the queue while it lives, and not a moment longer.
    struct Waker {
        std::mutex mutex;
        Impl* target = nullptr;
    };

    // A turn shares the thread's event FIFO, so an event posted after a clock move
    // fires after the timers that move made due.
    class Turn : public CCmEventQueue::CInternalEvent {
    public:
        explicit Turn(Impl& aOwner) : m_owner(aOwner) {}
        CmResult OnEventFire() override
        {
            {
                // Only the queued turn itself may say it left the FIFO: a turn run by the
                // Asio timer meanwhile must not, or the next wake would link it in twice.
                std::lock_guard<QueueLock> lock(m_owner.mutex);
                m_owner.turnQueued = false;
            }
            m_owner.RunTurn();
            return CM_OK;
        }
        void OnDropped() override
        {
            std::lock_guard<QueueLock> lock(m_owner.mutex);
            m_owner.turnQueued = false;
        }

    private:
        Impl& m_owner;
    };

    // A binary min-heap by (deadline, seq). Each handler keeps its slot, so a cancel finds
    // its timer at once; insert and removal are O(log n) and allocate only to grow.
    // Slots with kAsideBit set are in the aside list instead (see FireDue).
    class TimerHeap {
    public:
        static constexpr size_t kAsideBit = size_t{1} << (sizeof(size_t) * 8 - 1);

        bool Empty() const { return m_heap.empty(); }
        size_t Size() const { return m_heap.size(); }
        const Timer& Top() const { return m_heap.front(); }

        void Push(const Timer& aTimer) { Push(aTimer, aTimer.seq); }
        void Push(const Timer& aTimer, uint64_t aSeq)
        {
            const size_t slot = m_heap.size();
            m_heap.push_back(aTimer);
            m_heap.back().seq = aSeq;
            if (slot == 0) {
                aTimer.handler->m_nTimerSlot = 0;
                return;
            }
            SiftUp(slot);
        }

        Timer PopTop() { return Take(0); }

        // Removes the timer in slot aSlot of the heap.
        Timer Take(size_t aSlot)
        {
            if (aSlot + 1 == m_heap.size()) {
                Timer taken = m_heap.back();
                m_heap.pop_back();
                return taken;
            }
            Timer taken = m_heap[aSlot];
            Timer last = m_heap.back();
            m_heap.pop_back();
            m_heap[aSlot] = last;
            if (aSlot > 0 && last.Before(m_heap[(aSlot - 1) / 2])) {
                SiftUp(aSlot);
            } else {
                SiftDown(aSlot);
            }
            return taken;
        }

        template <class Fn>
        void ForEach(Fn&& aFn) const
        {
            for (const Timer& t : m_heap) aFn(t);
        }
        void Clear() { m_heap.clear(); }

    private:
        void Place(size_t aSlot, const Timer& aTimer)
        {
            m_heap[aSlot] = aTimer;
            aTimer.handler->m_nTimerSlot = aSlot;
        }

        void SiftUp(size_t aSlot)
        {
            Timer moving = m_heap[aSlot];
            while (aSlot > 0) {
                size_t parent = (aSlot - 1) / 2;
                if (!moving.Before(m_heap[parent])) break;
                Place(aSlot, m_heap[parent]);
                aSlot = parent;
            }
            Place(aSlot, moving);
        }

        void SiftDown(size_t aSlot)
        {
            Timer moving = m_heap[aSlot];
            const size_t n = m_heap.size();
            for (;;) {
                size_t child = 2 * aSlot + 1;
                if (child >= n) break;
                if (child + 1 < n && m_heap[child + 1].Before(m_heap[child])) ++child;
                if (!m_heap[child].Before(moving)) break;
                Place(aSlot, m_heap[child]);
                aSlot = child;
            }
            Place(aSlot, moving);
        }

        std::vector<Timer> m_heap;
    };

    Impl(boost::asio::io_context& aIo, CCmEventQueue& aEvents, const dorn::ThreadIdentity* aOwner)
        : events(aEvents), owner(aOwner), timer(aIo), turn(*this), waker(std::make_shared<Waker>())
    {
        waker->target = this;
        {
            Registry& r = Queues();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.queues.insert(this);
        }
        std::weak_ptr<Waker> weak = waker;
        listenerId = dorn::AddClockListener([weak] {
            if (auto w = weak.lock()) {
                std::lock_guard<std::mutex> lock(w->mutex);
                if (w->target) w->target->Wake();
            }
        });
    }

    ~Impl()
    {
        {
            Registry& r = Queues();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.queues.erase(this);
        }
        {
            std::lock_guard<std::mutex> lock(waker->mutex);
            waker->target = nullptr;
        }
        dorn::RemoveClockListener(listenerId);
    }

    // Every live queue of the process, for NextDeadlineMicros (taken before a queue's lock).
    struct Registry {
        std::mutex mutex;
        std::unordered_set<Impl*> queues;
    };
    static Registry& Queues()
    {
        static Registry* r = new Registry;  // outlives static destruction order
        return *r;
    }

    // Under the lock: this queue's part of NextDeadlineMicros.
    int64_t NextDeadline() const
    {
        if (turnQueued || firing) return std::numeric_limits<int64_t>::min();
        int64_t next = timers.Empty() ? kNever : timers.Top().deadline;
        for (const Timer& t : aside) next = std::min(next, t.deadline);
        return next;
    }

    // Queues a turn unless one is queued already (or there is nothing to fire).
    void Wake()
    {
        {
            std::lock_guard<QueueLock> lock(mutex);
            if (turnQueued || stopped || (timers.Empty() && aside.empty())) return;
            turnQueued = true;
        }
        if (events.PostInternal(&turn) != CM_OK) {
            std::lock_guard<QueueLock> lock(mutex);
            turnQueued = false;
        }
    }

    // On the owning thread: runs turns while timers are due (a bounded number, so that
    // events queued meanwhile are not held up), then waits for the next deadline.
    void RunTurn()
    {
        std::unique_lock<QueueLock> lock(mutex);
        int64_t now = dorn::NowMicros();
        for (int turns = 0; turns < kTurnsPerWake; ++turns) {
            if (stopped) return;
            turnNow = now;
            if (!FireDue(lock, now)) return;
            int64_t earliest = timers.Empty() ? kNever : timers.Top().deadline;
            if (earliest <= now) continue;  // scheduled during the turn, due already
            now = dorn::NowMicros();        // what the turn's work took counts
            if (earliest <= now) continue;
            lock.unlock();
            Arm(earliest, now);
            return;
        }
        lock.unlock();
        Wake();  // still due: the next turn comes after what is queued now
    }

    // One turn: fires, in deadline order, what was due at its start and scheduled
    // before it. False when the queue stopped meanwhile.
    bool FireDue(std::unique_lock<QueueLock>& aLock, int64_t aNow)
    {
        TakePending();  // parked by an expiry that pumps the thread (nested turns)
        const uint64_t turnStart = nextSeq;
        bool running = true;
        while (!timers.Empty()) {
            const Timer& top = timers.Top();
            if (top.deadline > aNow) break;
            if (top.seq >= turnStart) {
                // Scheduled during this turn. Anything still to fire would sort before
                // it with an earlier deadline; otherwise it waits aside for the next turn.
                if (top.deadline == aNow) break;
                SetAside(timers.PopTop());
                continue;
            }
            Timer timer = timers.PopTop();
            if (timer.remaining == 1) {
                timer.handler->m_pScheduledOn.store(nullptr, std::memory_order_release);
            } else {
                if (timer.remaining > 1) --timer.remaining;
                // A positive period keeps its place among ties and may come due again in
                // this turn (one expiry per period crossed); a zero period waits a turn.
                Timer next = timer;
                next.deadline += timer.interval;
                if (timer.interval > 0) {
                    timers.Push(next);
                } else {
                    next.seq = nextSeq++;
                    SetAside(next);
                }
            }
            firing = timer.handler;
            aLock.unlock();
            Fire(timer, aNow);
            aLock.lock();
            firing = nullptr;
            TakePending();
            if (cancelWaiters > 0) firingDone.notify_all();
            if (stopped) {
                running = false;
                break;
            }
        }
        for (const Timer& t : aside) timers.Push(t);
        aside.clear();
        return running;
    }

    // Under the lock, on the owning thread: the timer that an expiry scheduled without
    // the lock joins the others, in its place in the scheduling order.
    void TakePending()
    {
        if (pendingHandler.load(std::memory_order_relaxed) == nullptr) return;
        timers.Push(pending, nextSeq++);
        pendingHandler.store(nullptr, std::memory_order_relaxed);
    }

    void SetAside(const Timer& aTimer)
    {
        aTimer.handler->m_nTimerSlot = aside.size() | TimerHeap::kAsideBit;
        aside.push_back(aTimer);
    }

    // Under the lock: drops the timer of a scheduled handler.
    void Remove(ICmTimerHandler* aHandler)
    {
        if (pendingHandler.load(std::memory_order_relaxed) == aHandler) {
            pendingHandler.store(nullptr, std::memory_order_relaxed);
            return;
        }
        size_t slot = aHandler->m_nTimerSlot;
        if (slot & TimerHeap::kAsideBit) {
            slot &= ~TimerHeap::kAsideBit;
            if (slot + 1 < aside.size()) {
                aside[slot] = aside.back();
                aside[slot].handler->m_nTimerSlot = slot | TimerHeap::kAsideBit;
            }
            aside.pop_back();
        } else {
            timers.Take(slot);
        }
    }

    static void Fire(const Timer& aTimer, int64_t aNow)
    {
        try {
            aTimer.handler->OnTimeout(CCmTimeValue::FromUsec(aNow), aTimer.arg);
        } catch (const std::exception& e) {
            DORN_ERROR_TRACE("CCmTimerQueue, OnTimeout threw: " << e.what() << " handler=" << aTimer.handler);
        } catch (...) {
            DORN_ERROR_TRACE("CCmTimerQueue, OnTimeout threw. handler=" << aTimer.handler);
        }
    }

    // On the owning thread. The Asio timer runs on real time, for the real time in which
    // the clock source reaches the deadline; with a manual clock it only re-checks, and
    // the clock's listener brings the real wake-up.
    void Arm(int64_t aDeadline, int64_t aNow)
    {
        if (aDeadline == kNever) {
            if (armed != kNever) {
                timer.cancel();
                armed = kNever;
            }
            return;
        }
        if (aDeadline == armed) return;
        armed = aDeadline;
        timer.expires_after(std::chrono::microseconds(dorn::Clock().RealMicrosFor(aDeadline - aNow)));
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed or stopped
            armed = kNever;
            RunTurn();
        });
    }

    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    // Each wake passes through the event FIFO and Asio's reactor poll (a system call),
    // so a storm of zero-delay re-arms pays it once per this many turns.
    static constexpr int kTurnsPerWake = 256;

    CCmEventQueue& events;
    const dorn::ThreadIdentity* owner;
    boost::asio::steady_timer timer;  // owning thread only
    int64_t armed = kNever;           // owning thread only
    Turn turn;
    std::shared_ptr<Waker> waker;
    uint64_t listenerId = 0;

    QueueLock mutex;
    TimerHeap timers;
    // Due timers scheduled during the running turn that sort before some still to fire:
    // kept out of the heap until the turn ends (empty between turns).
    std::vector<Timer> aside;
    uint64_t nextSeq = 0;
    bool turnQueued = false;
    std::atomic<bool> stopped{false};  // written under the lock
    ICmTimerHandler* firing = nullptr;  // whose expiry runs now (owning thread)
    int64_t turnNow = 0;                // the clock reading of the running turn
    int cancelWaiters = 0;
    // A timer scheduled inside an expiry on the owning thread skips the lock: it waits
    // here until that expiry returns (one at a time). The handler is set (under the
    // lock or by the owning thread before it publishes the schedule) while it waits;
    // the timer itself is the owning thread's only.
    std::atomic<ICmTimerHandler*> pendingHandler{nullptr};
    Timer pending{};
    std::condition_variable_any firingDone;
};

CCmTimerQueue::CCmTimerQueue(boost::asio::io_context& aIo, CCmEventQueue& aEvents, const dorn::ThreadIdentity* aOwner)
    : m_pImpl(std::make_unique<Impl>(aIo, aEvents, aOwner))
{
}

CCmTimerQueue::~CCmTimerQueue() = default;

CmResult CCmTimerQueue::ScheduleTimer(ICmTimerHandler* aHandler, void* aArg, const CCmTimeValue& aInterval,
                                      uint32_t aCount)
{
    if (!aHandler) return CM_ERROR_NULL_POINTER;
    int64_t interval = aInterval.GetTotalInUsec();
    if (interval < 0) interval = 0;
    Impl& q = *m_pImpl;
    // Inside an expiry on the owning thread the turn's reading stands for now, as an
    // event loop's cached time does, and the running turn looks again when it ends;
    // elsewhere the clock is read and a new earliest deadline queues a turn. (Only the
    // owning thread writes firing and turnNow.)
    const bool onOwner = q.owner && q.owner->IsCurrent();
    const bool inTurn = onOwner && q.firing;
    if (inTurn && q.pendingHandler.load(std::memory_order_relaxed) == nullptr) {
        // The common re-arm from inside an expiry: parked until the expiry returns.
        if (q.stopped.load(std::memory_order_relaxed)) return CM_ERROR_NOT_INITIALIZED;
        if (aHandler->m_pScheduledOn.load(std::memory_order_acquire) != nullptr) return CM_ERROR_FOUND;
        q.pending = Timer{q.turnNow + interval, 0, aHandler, aArg, interval, aCount};
        q.pendingHandler.store(aHandler, std::memory_order_release);
        aHandler->m_pScheduledOn.store(&q, std::memory_order_release);
        return CM_OK;
    }
    bool wake;
    {
        std::lock_guard<QueueLock> lock(q.mutex);
        if (q.stopped.load(std::memory_order_relaxed)) return CM_ERROR_NOT_INITIALIZED;
        if (aHandler->m_pScheduledOn.load(std::memory_order_acquire) != nullptr) return CM_ERROR_FOUND;
        if (onOwner) q.TakePending();  // it was scheduled first
        int64_t now = inTurn ? q.turnNow : dorn::NowMicros();
        q.timers.Push(Timer{now + interval, q.nextSeq++, aHandler, aArg, interval, aCount});
        aHandler->m_pScheduledOn.store(&q, std::memory_order_release);
        wake = !inTurn && aHandler->m_nTimerSlot == 0;
    }
    if (wake) q.Wake();
    return CM_OK;
}

CmResult CCmTimerQueue::CancelTimer(ICmTimerHandler* aHandler)
{
    Impl& q = *m_pImpl;
    std::unique_lock<QueueLock> lock(q.mutex);
    bool found = aHandler && aHandler->m_pScheduledOn.load(std::memory_order_acquire) == &q;
    if (found) {
        q.Remove(aHandler);
        aHandler->m_pScheduledOn.store(nullptr, std::memory_order_release);
    }
    if (q.owner && !q.owner->IsCurrent()) {
        // From another thread: an expiry of this handler that is running now returns
        // before we do, so the caller may destroy the handler afterwards.
        ++q.cancelWaiters;
        q.firingDone.wait(lock, [&] { return q.firing != aHandler; });
        --q.cancelWaiters;
    }
    return found ? CM_OK : CM_ERROR_NOT_FOUND;
}

void CCmTimerQueue::Stop()
{
    Impl& q = *m_pImpl;
    {
        std::lock_guard<QueueLock> lock(q.mutex);
        q.stopped.store(true, std::memory_order_relaxed);
        if (ICmTimerHandler* parked = q.pendingHandler.exchange(nullptr, std::memory_order_relaxed))
            parked->m_pScheduledOn.store(nullptr, std::memory_order_release);
        q.timers.ForEach([](const Timer& t) { t.handler->m_pScheduledOn.store(nullptr, std::memory_order_release); });
        for (const Timer& t : q.aside) t.handler->m_pScheduledOn.store(nullptr, std::memory_order_release);
        q.timers.Clear();
        q.aside.clear();
    }
    q.timer.cancel();
    q.armed = Impl::kNever;
}

int64_t CCmTimerQueue::NextDeadlineMicros()
{
    Impl::Registry& r = Impl::Queues();
    std::lock_guard<std::mutex> registry(r.mutex);
    int64_t next = Impl::kNever;
    for (Impl* q : r.queues) {
        std::lock_guard<QueueLock> lock(q->mutex);
        if (q->stopped.load(std::memory_order_relaxed)) continue;
        next = std::min(next, q->NextDeadline());
        // A timer parked by a running expiry: that expiry keeps the queue busy.
        if (q->pendingHandler.load(std::memory_order_relaxed) != nullptr)
            next = std::numeric_limits<int64_t>::min();
    }
    return next;
}

uint32_t CCmTimerQueue::GetTimerCount()
{
    Impl& q = *m_pImpl;
    std::lock_guard<QueueLock> lock(q.mutex);
    size_t parked = q.pendingHandler.load(std::memory_order_relaxed) ? 1 : 0;
    return static_cast<uint32_t>(q.timers.Size() + q.aside.size() + parked);
}
