#include "dorn/event_queue.h"

#include <exception>
#include <utility>

#include "dorn/asio.h"
#include "dorn/thread.h"
#include "dorn/trace.h"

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

CCmEventQueue::CCmEventQueue(boost::asio::io_context& aIo, const ACmThread* aOwner)
    : m_io(aIo), m_pOwner(aOwner)
{
}

CCmEventQueue::~CCmEventQueue()
{
    StopAccepting();
    DropPending();
}

CmResult CCmEventQueue::PostEvent(ICmEvent* aEvent, int, uint32_t)
{
    if (!aEvent) return CM_ERROR_NULL_POINTER;
    return Enqueue({aEvent, nullptr, false});
}

CmResult CCmEventQueue::PostInternal(CInternalEvent* aEvent)
{
    return Enqueue({aEvent, nullptr, true});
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
    CmResult rv = Enqueue({aEvent, &waiter, false});
    if (rv != CM_OK) return rv;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.cv.wait(lock, [&] { return waiter.done; });
    return waiter.result;
}

uint32_t CCmEventQueue::GetPendingEventsCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t count = 0;
    for (const Item& item : m_pending) count += item.internal ? 0 : 1;
    return count;
}

bool CCmEventQueue::IsStopped()
{
    return m_bStopped.load(std::memory_order_acquire);
}

CmResult CCmEventQueue::Enqueue(Item aItem)
{
    bool queued = false;
    bool postDrain = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopped.load(std::memory_order_relaxed)) {
            m_pending.push_back(aItem);
            queued = true;
            postDrain = !m_bDrainPosted;
            m_bDrainPosted = true;
        }
    }
    if (!queued) {
        // Refused: destroyed here, outside the lock (a destructor may post again); the
        // caller of SendEvent sees the result directly.
        aItem.waiter = nullptr;
        Drop(aItem);
        return CM_ERROR_NOT_INITIALIZED;
    }
    if (postDrain) boost::asio::post(m_io, [this] { Drain(); });
    return CM_OK;
}

void CCmEventQueue::Drain()
{
    // The spare batch saves an allocation per drain; a drain nested in an event (a host
    // pumping inside a callback) takes a batch of its own.
    std::deque<Item> nested;
    std::deque<Item>& batch = m_bDraining ? nested : m_spare;
    bool outer = !m_bDraining;
    m_bDraining = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_pending);
        m_bDrainPosted = false;
    }
    while (!batch.empty()) {
        Item item = batch.front();
        batch.pop_front();
        if (m_bStopped.load(std::memory_order_acquire)) {
            Drop(item);
            continue;
        }
        try {
            item.event->OnEventFire();
        } catch (const std::exception& e) {
            DORN_ERROR_TRACE("CCmEventQueue::Drain, event threw: " << e.what()
                                                                   << " type=" << item.event->GetEventType());
        } catch (...) {
            DORN_ERROR_TRACE("CCmEventQueue::Drain, event threw. type=" << item.event->GetEventType());
        }
        Waiter* waiter = item.waiter;
        if (!item.internal) item.event->OnDestorySelf();
        if (waiter) waiter->Release(CM_OK);
    }
    if (outer) m_bDraining = false;
}

void CCmEventQueue::Drop(Item& aItem)
{
    if (aItem.internal) {
        static_cast<CInternalEvent*>(aItem.event)->OnDropped();
    } else {
        aItem.event->OnDestorySelf();
    }
    if (aItem.waiter) aItem.waiter->Release(CM_ERROR_NOT_INITIALIZED);
}

void CCmEventQueue::StopAccepting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopped.store(true, std::memory_order_release);
}

void CCmEventQueue::DropPending()
{
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_pending);
        if (!m_bStopped.load(std::memory_order_relaxed)) {
            // A queue that goes on keeps its own machinery (a due timer turn) queued.
            for (auto it = dropped.begin(); it != dropped.end();) {
                if (it->internal) {
                    m_pending.push_back(*it);
                    it = dropped.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // Outside the lock: an event's destructor may post again.
    for (Item& item : dropped) Drop(item);
}
