#pragma once

#include <atomic>
#include <cstdint>

#include "dorn/event.h"

namespace boost::asio {
class io_context;
}

namespace dorn {
class ThreadIdentity;
}

// The event queue of one thread object. Producers push onto a lock-free stack (one
// atomic exchange each); the producer that finds it empty posts the one drain handler of
// that batch to the thread's context. The drain takes the whole stack with one exchange,
// turns it into posting order and fires it; a drain nested in an event (a host pumping
// inside a callback) fires the rest of the outer batch first, then what came since.
class DORN_API CCmEventQueue : public ICmEventQueue {
public:
    // Work of the thread's own machinery (timer turns) that shares the FIFO with events
    // but is never destroyed by the queue.
    class DORN_API CInternalEvent : public ICmEvent {
    public:
        // Called instead of OnEventFire when the queue drops it unfired.
        virtual void OnDropped() = 0;
    };

    // aOwner: the thread whose system thread runs the context.
    CCmEventQueue(boost::asio::io_context& aIo, const dorn::ThreadIdentity* aOwner);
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

    CmResult Enqueue(ICmEvent* aEvent, Waiter* aWaiter, bool aInternal);
    void Drain();
    // Takes what producers pushed, oldest first, and how many of it are events (any
    // thread may take; the taker subtracts them from the pushed count).
    ICmEvent* TakePushed(int32_t& aEvents);
    void AppendToBatch(ICmEvent* aOldestFirst, int32_t aEvents);
    ICmEvent* PopBatch();
    void DropTaken(ICmEvent* aOldestFirst, bool aKeepInternal);
    static void Drop(ICmEvent* aEvent);

    boost::asio::io_context& m_io;
    const dorn::ThreadIdentity* m_pOwner;
    std::atomic<bool> m_bStopped{false};

    // Written by every producer: kept on a line of their own.
    struct alignas(64) Pushed {
        std::atomic<ICmEvent*> top{nullptr};
        std::atomic<int32_t> count{0};  // events (not internal work) pushed and not taken
    } m_pushed;

    // The drain's batch, in posting order (queue thread only).
    alignas(64) ICmEvent* m_pBatchHead = nullptr;
    ICmEvent* m_pBatchTail = nullptr;
    std::atomic<int32_t> m_nBatchEvents{0};  // written by the queue thread only
};
