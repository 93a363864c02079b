#include "dorn/timer_wrapper.h"

#include "dorn/thread.h"
#include "dorn/trace.h"

CCmTimerWrapperIDSink::~CCmTimerWrapperIDSink() = default;

CCmTimerWrapperID::~CCmTimerWrapperID()
{
    Cancel();  // from another thread this waits for a running OnTimer
    // Destroyed inside our own OnTimer (nested ones too): they must not touch us again.
    for (AliveFrame* frame = m_pAlive; frame; frame = frame->outer) frame->alive = false;
}

CmResult CCmTimerWrapperID::Schedule(CCmTimerWrapperIDSink* aSink, const CCmTimeValue& aInterval,
                                     uint32_t aCount)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    ACmThread* thread = dorn::CurrentThread();
    ICmTimerQueue* queue = thread ? thread->GetTimerQueue() : nullptr;
    if (!queue) {
        DORN_ERROR_TRACE("CCmTimerWrapperID::Schedule, no thread object on thread " << GetThreadSelfId()
                                                                                    << ". this=" << this);
        return CM_ERROR_NOT_INITIALIZED;
    }
    Cancel();
    m_pSink = aSink;
    m_dwCount = aCount;
    m_dwFired = 0;
    ++m_dwGeneration;
    m_bDroppedByQueue = false;
    CmResult rv = queue->ScheduleTimer(this, nullptr, aInterval, aCount);
    if (rv == CM_OK) {
        m_dwThreadId.store(GetThreadSelfId(), std::memory_order_relaxed);
        m_pQueue.store(queue, std::memory_order_release);
    }
    return rv;
}

CmResult CCmTimerWrapperID::Cancel(bool)
{
    if (!m_pQueue.load(std::memory_order_acquire)) return CM_ERROR_NOT_FOUND;
    ICmTimerQueue* queue = m_pQueue.exchange(nullptr, std::memory_order_acq_rel);
    if (!queue) return CM_ERROR_NOT_FOUND;
    // Inside its own last expiry the queue holds nothing more of it; anywhere else the
    // queue drops it (and, from another thread, waits for a running expiry).
    bool onOwnThread = GetThreadSelfId() == m_dwThreadId.load(std::memory_order_relaxed);
    if (!(onOwnThread && m_bDroppedByQueue)) queue->CancelTimer(this);
    return CM_OK;
}

void CCmTimerWrapperID::OnTimeout(const CCmTimeValue&, void*)
{
    bool last = m_dwCount != 0 && ++m_dwFired >= m_dwCount;
    uint32_t generation = m_dwGeneration;
    ICmTimerQueue* queue = m_pQueue.load(std::memory_order_acquire);
    m_bDroppedByQueue = last;
    // The sink may cancel, reschedule or delete us.
    AliveFrame frame{true, m_pAlive};
    m_pAlive = &frame;
    if (m_pSink) m_pSink->OnTimer(this);
    if (!frame.alive) return;
    m_pAlive = frame.outer;
    m_bDroppedByQueue = false;
    // The last of a counted series, which the queue has already dropped, is unscheduled
    // only now: a Cancel from another thread meanwhile still waits for this expiry.
    if (last && generation == m_dwGeneration) m_pQueue.compare_exchange_strong(queue, nullptr);
}
