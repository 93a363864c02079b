#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "dorn/event.h"

namespace boost::asio {
class io_context;
}

// The event queue of one thread object. Posted events wait in one FIFO; the thread's
// context gets a single drain handler per batch, which fires them in order.
class DORN_API CCmEventQueue : public ICmEventQueue {
public:
    // Work of the thread's own machinery (timer turns) that shares the FIFO with events
    // but is never destroyed by the queue.
    class DORN_API CInternalEvent : public ICmEvent {
    public:
        // Called instead of OnEventFire when the queue drops it unfired.
        virtual void OnDropped() = 0;
    };

    // aOwner: the thread object whose thread runs the context.
    CCmEventQueue(boost::asio::io_context& aIo, const class ACmThread* aOwner);
    ~CCmEventQueue() override;

    CmResult PostEvent(ICmEvent* aEvent, int aPriority = EPRIORITY_NORMAL, uint32_t aFlag = 0) override;
    CmResult SendEvent(ICmEvent* aEvent) override;
    uint32_t GetPendingEventsCount() override;
    bool IsStopped() override;

    CmResult PostInternal(CInternalEvent* aEvent);

    // Refuses events from now on (every later post destroys its event).
    void StopAccepting();
    // Destroys the queued events unfired and releases their SendEvent waiters.
    void DropPending();

private:
    struct Waiter;
    struct Item {
        ICmEvent* event;
        Waiter* waiter;
        bool internal;
    };

    CmResult Enqueue(Item aItem);
    void Drain();
    static void Drop(Item& aItem);

    boost::asio::io_context& m_io;
    const class ACmThread* m_pOwner;
    std::mutex m_mutex;
    std::deque<Item> m_pending;
    std::deque<Item> m_spare;  // the running drain's batch (queue thread only)
    bool m_bDraining = false;  // queue thread only
    bool m_bDrainPosted = false;
    std::atomic<bool> m_bStopped{false};
};
