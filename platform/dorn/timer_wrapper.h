#pragma once

#include <atomic>
#include <cstdint>

#include "dorn/dorn_export.h"
#include "dorn/result.h"
#include "dorn/time_value.h"
#include "dorn/timer_queue.h"

class CCmTimerWrapperID;

class DORN_API CCmTimerWrapperIDSink {
public:
    virtual void OnTimer(CCmTimerWrapperID* aId) = 0;
    virtual ~CCmTimerWrapperIDSink();
};

// A timer on the thread that schedules it: the sink's OnTimer runs there every interval,
// aCount times (0: until cancelled). Scheduling again replaces the earlier schedule.
// After Cancel (also from inside OnTimer) no OnTimer follows; destroying the timer
// cancels it. Cancel (or destruction) on another thread than the scheduling one also
// waits for a running OnTimer to return.
class DORN_API CCmTimerWrapperID : public ICmTimerHandler {
public:
    CCmTimerWrapperID() = default;
    ~CCmTimerWrapperID() override;
    CCmTimerWrapperID(const CCmTimerWrapperID&) = delete;
    CCmTimerWrapperID& operator=(const CCmTimerWrapperID&) = delete;

    // 0 when scheduled; CM_ERROR_NULL_POINTER without a sink; CM_ERROR_NOT_INITIALIZED
    // (and a trace) on a thread without a thread object, where it would never fire.
    CmResult Schedule(CCmTimerWrapperIDSink* aSink, const CCmTimeValue& aInterval, uint32_t aCount = 0);
    // 0 when it was scheduled; CM_ERROR_NOT_FOUND when not (idempotent). The flag is
    // kept for callers that pass one; it changes nothing.
    CmResult Cancel(bool aFlag = false);
    bool IsScheduled() const { return m_pQueue.load(std::memory_order_acquire) != nullptr; }

protected:
    void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override;

private:
    CCmTimerWrapperIDSink* m_pSink = nullptr;
    std::atomic<ICmTimerQueue*> m_pQueue{nullptr};  // where it is scheduled
    uint32_t m_dwCount = 0;                         // expiries asked for; 0: until cancelled
    uint32_t m_dwFired = 0;
    uint32_t m_dwGeneration = 0;            // one per Schedule (scheduling thread only)
    bool m_bDroppedByQueue = false;         // in its last expiry (scheduling thread only)
    std::atomic<uint32_t> m_dwThreadId{0};  // the scheduling thread
    struct AliveFrame {
        bool alive;
        AliveFrame* outer;
    };
    AliveFrame* m_pAlive = nullptr;  // set while OnTimer runs (scheduling thread only)
};
