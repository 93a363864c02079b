#include "dorn/timer_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>
#include <memory_resource>
#include <mutex>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/event_queue.h"
#include "dorn/thread.h"
#include "dorn/trace.h"

ICmTimerHandler::~ICmTimerHandler() = default;

ICmTimerQueue::~ICmTimerQueue() = default;

namespace {

struct Key {
    int64_t deadline;  // micros on the clock source
    uint64_t seq;      // scheduling order, breaks ties
    friend bool operator<(const Key& a, const Key& b)
    {
        return a.deadline < b.deadline || (a.deadline == b.deadline && a.seq < b.seq);
    }
};

struct Entry {
    ICmTimerHandler* handler;
    void* arg;
    int64_t interval;    // micros, >= 0
    uint32_t remaining;  // expiries left; 0: until cancelled
};

// Small blocks recycled through free lists, one per 16-byte size class: a re-armed
// timer takes back the nodes its last expiry gave up, without the general allocator.
// Used under the queue's mutex only.
class NodePool : public std::pmr::memory_resource {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() override
    {
        for (FreeBlock*& head : m_free) {
            while (head) {
                FreeBlock* next = head->next;
                ::operator delete(head);
                head = next;
            }
        }
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static constexpr size_t kGrain = 16;
    static constexpr size_t kClasses = 8;  // blocks up to 128 bytes

    static size_t ClassOf(size_t aBytes, size_t aAlign)
    {
        if (aAlign > alignof(std::max_align_t) || aBytes == 0) return kClasses;
        return (aBytes + kGrain - 1) / kGrain - 1;
    }

    void* do_allocate(size_t aBytes, size_t aAlign) override
    {
        size_t c = ClassOf(aBytes, aAlign);
        if (c >= kClasses) return ::operator new(aBytes, std::align_val_t(aAlign));
        if (FreeBlock* block = m_free[c]) {
            m_free[c] = block->next;
            return block;
        }
        return ::operator new((c + 1) * kGrain);
    }

    void do_deallocate(void* aBlock, size_t aBytes, size_t aAlign) override
    {
        size_t c = ClassOf(aBytes, aAlign);
        if (c >= kClasses) {
            ::operator delete(aBlock, std::align_val_t(aAlign));
            return;
        }
        auto* block = static_cast<FreeBlock*>(aBlock);
        block->next = m_free[c];
        m_free[c] = block;
    }

    bool do_is_equal(const std::pmr::memory_resource& aOther) const noexcept override
    {
        return this == &aOther;
    }

    FreeBlock* m_free[kClasses] = {};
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
            m_owner.RunTurn();
            return CM_OK;
        }
        void OnDropped() override
        {
            std::lock_guard<std::mutex> lock(m_owner.mutex);
            m_owner.turnQueued = false;
        }

    private:
        Impl& m_owner;
    };

    Impl(boost::asio::io_context& aIo, CCmEventQueue& aEvents, const ACmThread* aOwner)
        : events(aEvents), owner(aOwner), timer(aIo), turn(*this), waker(std::make_shared<Waker>())
    {
        waker->target = this;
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
            std::lock_guard<std::mutex> lock(waker->mutex);
            waker->target = nullptr;
        }
        dorn::RemoveClockListener(listenerId);
    }

    // Queues a turn unless one is queued already (or there is nothing to fire).
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (turnQueued || stopped || byDeadline.empty()) return;
            turnQueued = true;
        }
        if (events.PostInternal(&turn) != CM_OK) {
            std::lock_guard<std::mutex> lock(mutex);
            turnQueued = false;
        }
    }

    // On the owning thread: runs turns while timers are due (a few at most, so that
    // events queued meanwhile are not held up), then waits for the next deadline.
    void RunTurn()
    {
        std::unique_lock<std::mutex> lock(mutex);
        turnQueued = false;
        int64_t now = dorn::NowMicros();
        for (int turns = 0; turns < kTurnsPerWake; ++turns) {
            if (stopped) return;
            turnNow = now;
            if (!FireDue(lock, now)) return;
            int64_t earliest = byDeadline.empty() ? kNever : byDeadline.begin()->first.deadline;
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
    bool FireDue(std::unique_lock<std::mutex>& aLock, int64_t aNow)
    {
        const uint64_t turnStart = nextSeq;
        for (;;) {
            auto it = byDeadline.begin();
            while (it != byDeadline.end() && it->first.deadline <= aNow && it->first.seq >= turnStart) ++it;
            if (it == byDeadline.end() || it->first.deadline > aNow) return true;

            Key key = it->first;
            Entry entry = it->second;
            byDeadline.erase(it);
            if (entry.remaining == 1) {
                entry.handler->m_pScheduledOn.store(nullptr, std::memory_order_release);
            } else {
                if (entry.remaining > 1) --entry.remaining;
                // A positive period keeps its place among ties and may come due again in
                // this turn (one expiry per period crossed); a zero period waits a turn.
                Key next{key.deadline + entry.interval, entry.interval > 0 ? key.seq : nextSeq++};
                byDeadline.emplace(next, entry);
                entry.handler->m_llTimerDeadline = next.deadline;
                entry.handler->m_qwTimerSeq = next.seq;
            }
            firing = entry.handler;
            aLock.unlock();
            Fire(entry, aNow);
            aLock.lock();
            firing = nullptr;
            if (cancelWaiters > 0) firingDone.notify_all();
            if (stopped) return false;
        }
    }

    static void Fire(const Entry& aEntry, int64_t aNow)
    {
        try {
            aEntry.handler->OnTimeout(CCmTimeValue::FromUsec(aNow), aEntry.arg);
        } catch (const std::exception& e) {
            DORN_ERROR_TRACE("CCmTimerQueue, OnTimeout threw: " << e.what() << " handler=" << aEntry.handler);
        } catch (...) {
            DORN_ERROR_TRACE("CCmTimerQueue, OnTimeout threw. handler=" << aEntry.handler);
        }
    }

    // On the owning thread. The Asio timer runs on real time; with a manual clock it
    // only re-checks, and the clock's listener brings the real wake-up.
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
        timer.expires_after(std::chrono::microseconds(aDeadline - aNow));
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed or stopped
            armed = kNever;
            RunTurn();
        });
    }

    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    static constexpr int kTurnsPerWake = 64;

    CCmEventQueue& events;
    const ACmThread* owner;
    boost::asio::steady_timer timer;  // owning thread only
    int64_t armed = kNever;           // owning thread only
    Turn turn;
    std::shared_ptr<Waker> waker;
    uint64_t listenerId = 0;

    std::mutex mutex;
    // Nodes come from a pool: a re-armed timer reuses the node its last expiry freed.
    NodePool pool;
    std::pmr::map<Key, Entry> byDeadline{&pool};
    uint64_t nextSeq = 0;
    bool turnQueued = false;
    bool stopped = false;
    ICmTimerHandler* firing = nullptr;  // whose expiry runs now (owning thread)
    int64_t turnNow = 0;                // the clock reading of the running turn
    int cancelWaiters = 0;
    std::condition_variable firingDone;
};

CCmTimerQueue::CCmTimerQueue(boost::asio::io_context& aIo, CCmEventQueue& aEvents, const ACmThread* aOwner)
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
    bool wake;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.stopped) return CM_ERROR_NOT_INITIALIZED;
        if (aHandler->m_pScheduledOn.load(std::memory_order_acquire) != nullptr) return CM_ERROR_FOUND;
        // Inside an expiry on the owning thread the turn's reading stands for now, as an
        // event loop's cached time does, and the running turn looks again when it ends;
        // elsewhere the clock is read and a new earliest deadline queues a turn.
        bool inTurn = q.firing && q.owner && q.owner->IsCurrent();
        int64_t now = inTurn ? q.turnNow : dorn::NowMicros();
        Key key{now + interval, q.nextSeq++};
        auto it = q.byDeadline.emplace(key, Entry{aHandler, aArg, interval, aCount}).first;
        aHandler->m_llTimerDeadline = key.deadline;
        aHandler->m_qwTimerSeq = key.seq;
        aHandler->m_pScheduledOn.store(&q, std::memory_order_release);
        wake = !inTurn && it == q.byDeadline.begin();
    }
    if (wake) q.Wake();
    return CM_OK;
}

CmResult CCmTimerQueue::CancelTimer(ICmTimerHandler* aHandler)
{
    Impl& q = *m_pImpl;
    std::unique_lock<std::mutex> lock(q.mutex);
    bool found = aHandler && aHandler->m_pScheduledOn.load(std::memory_order_acquire) == &q;
    if (found) {
        q.byDeadline.erase(Key{aHandler->m_llTimerDeadline, aHandler->m_qwTimerSeq});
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
        std::lock_guard<std::mutex> lock(q.mutex);
        q.stopped = true;
        for (auto& [key, entry] : q.byDeadline)
            entry.handler->m_pScheduledOn.store(nullptr, std::memory_order_release);
        q.byDeadline.clear();
    }
    q.timer.cancel();
    q.armed = Impl::kNever;
}

uint32_t CCmTimerQueue::GetTimerCount()
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return static_cast<uint32_t>(m_pImpl->byDeadline.size());
}
