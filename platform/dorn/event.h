#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "dorn/dorn_export.h"
#include "dorn/result.h"

// A unit of work handed to a thread. The queue that takes it owns it from then on:
// after OnEventFire (or instead of it, when the event is refused or dropped unfired) the
// queue calls OnDestorySelf, which deletes the event.
class DORN_API ICmEvent {
public:
    explicit ICmEvent(uint32_t aType = 0) : m_dwEventType(aType) {}
    // A copy is a new event: it is in no queue, whatever the original is in.
    ICmEvent(const ICmEvent& other) : m_dwEventType(other.m_dwEventType), m_dwReserved(other.m_dwReserved) {}
    ICmEvent& operator=(const ICmEvent& other)
    {
        m_dwEventType = other.m_dwEventType;
        m_dwReserved = other.m_dwReserved;
        return *this;
    }

    // The event's work, run on the queue's thread. The result is not used.
    virtual CmResult OnEventFire() = 0;
    virtual void OnDestorySelf();
    virtual ~ICmEvent();

    uint32_t GetEventType() const { return m_dwEventType; }

protected:
    uint32_t m_dwEventType;
    uint32_t m_dwReserved = 0;

private:
    friend class CCmEventQueue;
    // The queue's link while the event waits there, so that posting allocates nothing.
    std::atomic<ICmEvent*> m_pQueueNext{nullptr};
    void* m_pQueueWaiter = nullptr;
    bool m_bQueueInternal = false;
};

class DORN_API ICmEventQueue {
public:
    enum EPriority { EPRIORITY_HIGH = 0, EPRIORITY_NORMAL = 128, EPRIORITY_LOW = 255 };

    // Queues the event; 0 when queued. Takes ownership whatever the result: a refused
    // event is destroyed. Events of one queue fire one at a time in the order posted
    // (the priority does not reorder them).
    virtual CmResult PostEvent(ICmEvent* aEvent, int aPriority = EPRIORITY_NORMAL, uint32_t aFlag = 0) = 0;
    // Queues the event and waits until it has fired on the queue's thread; 0 then. Fails
    // without waiting on the queue's own thread and on a stopped queue, and fails when the
    // queue is cleaned up before the event fired. Takes ownership whatever the result.
    virtual CmResult SendEvent(ICmEvent* aEvent) = 0;
    // Events queued and not yet fired.
    virtual uint32_t GetPendingEventsCount() = 0;
    // Whether the queue still takes events.
    virtual bool IsStopped() = 0;
    virtual ~ICmEventQueue();
};

namespace dorn {

// An event that runs a function: the simple way to hand work to a thread.
class DORN_API FunctionEvent : public ICmEvent {
public:
    explicit FunctionEvent(std::function<void()> aFn, uint32_t aType = 0);
    CmResult OnEventFire() override;

private:
    std::function<void()> m_fn;
};

// Posts aFn to the queue as a FunctionEvent; the result of PostEvent.
DORN_API CmResult PostFunction(ICmEventQueue* aQueue, std::function<void()> aFn);

}  // namespace dorn
