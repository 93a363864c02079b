#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dorn/dorn_export.h"
#include "dorn/result.h"
#include "dorn/time_value.h"

// The receiver of a timer queue's expiries. It is scheduled on one queue at a time.
class DORN_API ICmTimerHandler {
public:
    ICmTimerHandler() = default;
    // A copy is not scheduled anywhere: only the handler's own word is copied.
    ICmTimerHandler(const ICmTimerHandler& other) : m_dwTimerReserved(other.m_dwTimerReserved) {}
    ICmTimerHandler& operator=(const ICmTimerHandler& other)
    {
        m_dwTimerReserved = other.m_dwTimerReserved;
        return *this;
    }

    // Runs on the queue's thread; aCurTime is the monotonic reading of the clock source.
    virtual void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) = 0;
    virtual ~ICmTimerHandler();

protected:
    uint32_t m_dwTimerReserved = 0;

private:
    friend class CCmTimerQueue;
    // The queue's bookkeeping: where it is scheduled (other queues only compare it) and
    // its slot there (that queue's, under its lock).
    std::atomic<const void*> m_pScheduledOn{nullptr};
    size_t m_nTimerSlot = 0;
};

// The timers of one thread. Due timers fire on that thread in deadline order (ties in
// scheduling order); a repeating timer fires once per period crossed.
class DORN_API ICmTimerQueue {
public:
    // aCount: the number of expiries, 0 for until cancelled. 0x46004136 (CM_ERROR_FOUND)
    // when the handler is already scheduled (the old schedule stays).
    virtual CmResult ScheduleTimer(ICmTimerHandler* aHandler, void* aArg, const CCmTimeValue& aInterval,
                                   uint32_t aCount) = 0;
    // 0 when it was scheduled, CM_ERROR_NOT_FOUND otherwise. On the queue's thread no
    // expiry follows; from another thread it also waits for a running expiry of this
    // handler to return.
    virtual CmResult CancelTimer(ICmTimerHandler* aHandler) = 0;
    virtual ~ICmTimerQueue();
};

namespace boost::asio {
class io_context;
}
namespace dorn {
class ThreadIdentity;
}
class CCmEventQueue;

// The timer queue of one thread object. Expiries are computed on the clock source of
// dorn/clock.h: with the system clock an Asio timer wakes the thread at the earliest
// deadline; a manual clock wakes it through its listener each time a test moves it.
// Due timers fire in "turns" queued on the thread's event FIFO; a timer scheduled
// during a turn never fires inside that turn, even with a zero interval.
class DORN_API CCmTimerQueue : public ICmTimerQueue {
public:
    CCmTimerQueue(boost::asio::io_context& aIo, CCmEventQueue& aEvents, const dorn::ThreadIdentity* aOwner);
    ~CCmTimerQueue() override;
    CCmTimerQueue(const CCmTimerQueue&) = delete;
    CCmTimerQueue& operator=(const CCmTimerQueue&) = delete;

    CmResult ScheduleTimer(ICmTimerHandler* aHandler, void* aArg, const CCmTimeValue& aInterval,
                           uint32_t aCount) override;
    CmResult CancelTimer(ICmTimerHandler* aHandler) override;

    // Drops every timer and refuses new ones. Only once the thread no longer runs.
    void Stop();
    uint32_t GetTimerCount();

    // The earliest deadline (clock-source micros) among the timers of every queue in the
    // process, INT64_MIN while some queue has a turn queued or running, INT64_MAX when no
    // timer is scheduled: a test moving a manual clock jumps straight to the next one.
    static int64_t NextDeadlineMicros();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
