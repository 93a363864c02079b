#include "dorn/event_queue.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "dorn/asio.h"
#include "dorn/thread.h"
#include "dorn/trace.h"

namespace {

// The link of an event that a producer has pushed but not yet linked to the one below.
ICmEvent* Unlinked()
{
    return reinterpret_cast<ICmEvent*>(uintptr_t{1});
}

}  // namespace

// Filled in by the drain when the event has fired (or was dropped); SendEvent waits on it.
struct CCmEventQueue::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    CmResult result = CM_ERROR_FAILURE;

    void Release(CmResult aResult)
    {
        // Notified under the lock: the waiter owns this object and may return (and
        // destroy it) as soon as it sees done.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        result = aResult;
        cv.notify_one();
    }
};

CCmEventQueue::CCmEventQueue(boost::asio::io_context& aIo, const dorn::ThreadIdentity* aOwner)
    : m_io(aIo), m_pOwner(aOwner)
{
}

CCmEventQueue::~CCmEventQueue()
{
    StopAccepting();
    DropPending();
    while (ICmEvent* event = PopBatch()) Drop(event);
}

CmResult CCmEventQueue::PostEvent(ICmEvent* aEvent, int, uint32_t)
{
    if (!aEvent) return CM_ERROR_NULL_POINTER;
    return Enqueue(aEvent, nullptr, false);
}

CmResult CCmEventQueue::PostInternal(CInternalEvent* aEvent)
{
    return Enqueue(aEvent, nullptr, true);
}

CmResult CCmEventQueue::SendEvent(ICmEvent* aEvent)
{
    if (!aEvent) return CM_ERROR_NULL_POINTER;
    if (m_pOwner && m_pOwner->IsCurrent()) {
        // Waiting here would wait for ourselves.
        DORN_ERROR_TRACE("CCmEventQueue::SendEvent, called on the queue's own thread. this=" << this);
        aEvent->OnDestorySelf();
        return CM_ERROR_FAILURE;
    }
    Waiter waiter;
    CmResult rv = Enqueue(aEvent, &waiter, false);
    if (rv != CM_OK) return rv;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.cv.wait(lock, [&] { return waiter.done; });
    return waiter.result;
}

uint32_t CCmEventQueue::GetPendingEventsCount()
{
    int32_t count = m_pushed.count.load(std::memory_order_acquire) + m_nBatchEvents.load(std::memory_order_acquire);
    return count > 0 ? uint32_t(count) : 0;
}

bool CCmEventQueue::IsStopped()
{
    return m_bStopped.load(std::memory_order_acquire);
}

CmResult CCmEventQueue::Enqueue(ICmEvent* aEvent, Waiter* aWaiter, bool aInternal)
{
    if (m_bStopped.load(std::memory_order_acquire)) {
        // Refused: the caller of SendEvent sees the result directly.
        aEvent->m_pQueueWaiter = nullptr;
        aEvent->m_bQueueInternal = aInternal;
        Drop(aEvent);
        return CM_ERROR_NOT_INITIALIZED;
    }
    aEvent->m_pQueueWaiter = aWaiter;
    aEvent->m_bQueueInternal = aInternal;
    aEvent->m_pQueueNext.store(Unlinked(), std::memory_order_relaxed);
    if (!aInternal) m_pushed.count.fetch_add(1, std::memory_order_relaxed);
    ICmEvent* below = m_pushed.top.exchange(aEvent, std::memory_order_seq_cst);
    aEvent->m_pQueueNext.store(below, std::memory_order_release);
    if (m_bStopped.load(std::memory_order_seq_cst)) {
        // Stopped meanwhile, perhaps after its last drop: whatever is pushed now would
        // wait for good, so it is dropped here. Whoever takes it drops it unfired.
        DropPending();
        return CM_OK;
    }
    // The one that found the stack empty wakes the thread for this batch.
    if (!below) boost::asio::post(m_io, [this] { Drain(); });
    return CM_OK;
}

ICmEvent* CCmEventQueue::TakePushed(int32_t& aEvents)
{
    ICmEvent* top = m_pushed.top.exchange(nullptr, std::memory_order_seq_cst);
    // Newest first on the stack: reverse it, waiting for links still being written.
    ICmEvent* oldestFirst = nullptr;
    aEvents = 0;
    while (top) {
        ICmEvent* below = top->m_pQueueNext.load(std::memory_order_acquire);
        for (int spins = 0; below == Unlinked(); ++spins) {
            if (spins > 64) std::this_thread::yield();
            below = top->m_pQueueNext.load(std::memory_order_acquire);
        }
        if (!top->m_bQueueInternal) ++aEvents;
        top->m_pQueueNext.store(oldestFirst, std::memory_order_relaxed);
        oldestFirst = top;
        top = below;
    }
    return oldestFirst;
}

void CCmEventQueue::AppendToBatch(ICmEvent* aOldestFirst, int32_t aEvents)
{
    if (!aOldestFirst) return;
    ICmEvent* last = aOldestFirst;
    while (ICmEvent* next = last->m_pQueueNext.load(std::memory_order_relaxed)) last = next;
    if (m_pBatchTail) {
        m_pBatchTail->m_pQueueNext.store(aOldestFirst, std::memory_order_relaxed);
    } else {
        m_pBatchHead = aOldestFirst;
    }
    m_pBatchTail = last;
    // Counted in the batch before the taker stops counting it as pushed: a reader may see
    // it twice for a moment, never not at all.
    m_nBatchEvents.store(m_nBatchEvents.load(std::memory_order_relaxed) + aEvents, std::memory_order_release);
    if (aEvents) m_pushed.count.fetch_sub(aEvents, std::memory_order_acq_rel);
}

ICmEvent* CCmEventQueue::PopBatch()
{
    ICmEvent* event = m_pBatchHead;
    if (!event) return nullptr;
    m_pBatchHead = event->m_pQueueNext.load(std::memory_order_relaxed);
    if (!m_pBatchHead) m_pBatchTail = nullptr;
    if (!event->m_bQueueInternal)
        m_nBatchEvents.store(m_nBatchEvents.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    return event;
}

void CCmEventQueue::Drain()
{
    // The rest of an outer batch (a drain nested in one of its events) stays ahead of
    // what came since: one queue is one ordered stream, whoever pumps it.
    int32_t events = 0;
    ICmEvent* taken = TakePushed(events);
    AppendToBatch(taken, events);
    while (ICmEvent* event = PopBatch()) {
        if (m_bStopped.load(std::memory_order_acquire)) {
            Drop(event);
            continue;
        }
        // Read before firing: internal work may be queued again while it runs.
        auto* waiter = static_cast<Waiter*>(event->m_pQueueWaiter);
        const bool internal = event->m_bQueueInternal;
        try {
            event->OnEventFire();
        } catch (const std::exception& e) {
            DORN_ERROR_TRACE("CCmEventQueue::Drain, event threw: " << e.what() << " type=" << event->GetEventType());
        } catch (...) {
            DORN_ERROR_TRACE("CCmEventQueue::Drain, event threw. type=" << event->GetEventType());
        }
        if (!internal) event->OnDestorySelf();
        if (waiter) waiter->Release(CM_OK);
    }
}

void CCmEventQueue::Drop(ICmEvent* aEvent)
{
    auto* waiter = static_cast<Waiter*>(aEvent->m_pQueueWaiter);
    if (aEvent->m_bQueueInternal) {
        static_cast<CInternalEvent*>(aEvent)->OnDropped();
    } else {
        aEvent->OnDestorySelf();
    }
    if (waiter) waiter->Release(CM_ERROR_NOT_INITIALIZED);
}

void CCmEventQueue::DropTaken(ICmEvent* aOldestFirst, bool aKeepInternal)
{
    // Internal work that stays is pushed again first, then the rest is destroyed in
    // order (a destructor may post again).
    ICmEvent* dropped = nullptr;
    ICmEvent* droppedTail = nullptr;
    for (ICmEvent* e = aOldestFirst; e;) {
        ICmEvent* next = e->m_pQueueNext.load(std::memory_order_relaxed);
        if (aKeepInternal && e->m_bQueueInternal) {
            Enqueue(e, nullptr, true);
        } else {
            e->m_pQueueNext.store(nullptr, std::memory_order_relaxed);
            if (droppedTail) {
                droppedTail->m_pQueueNext.store(e, std::memory_order_relaxed);
            } else {
                dropped = e;
            }
            droppedTail = e;
        }
        e = next;
    }
    while (dropped) {
        ICmEvent* next = dropped->m_pQueueNext.load(std::memory_order_relaxed);
        Drop(dropped);
        dropped = next;
    }
}

void CCmEventQueue::StopAccepting()
{
    m_bStopped.store(true, std::memory_order_seq_cst);
}

void CCmEventQueue::DropPending()
{
    int32_t events = 0;
    ICmEvent* taken = TakePushed(events);
    if (events) m_pushed.count.fetch_sub(events, std::memory_order_acq_rel);
    // A queue that goes on keeps its own machinery (a due timer turn) queued.
    DropTaken(taken, !m_bStopped.load(std::memory_order_acquire));
}
