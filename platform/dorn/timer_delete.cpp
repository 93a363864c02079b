/*
 * Puts a handler's single zero-delay expiry on the calling thread's timer queue and falls back to
 * the main thread's queue when that fails.
 */
#include "dorn/timer_delete.h"

#include "dorn/thread.h"

namespace dorn {

namespace {

CmResult ScheduleOn(ACmThread* aThread, ICmTimerHandler* aHandler)
{
    ICmTimerQueue* queue = aThread ? aThread->GetTimerQueue() : nullptr;
    if (!queue) return CM_ERROR_NULL_POINTER;
    CmResult rv = queue->ScheduleTimer(aHandler, nullptr, CCmTimeValue(), 1);
    // A handler that is already scheduled has an expiry coming, so this counts as success.
    return rv == CM_ERROR_FOUND ? CM_OK : rv;
}

}  // namespace

CmResult LaunchTimerDelete(ICmTimerHandler* aHandler)
{
    ACmThread* thread = CurrentThread();
    CmResult rv = ScheduleOn(thread, aHandler);
    if (rv == CM_OK) return CM_OK;
    DORN_ERROR_TRACE("CCmTimerDeleteT::Launch, ScheduleTimer() failde! rv=" << rv << " this=" << aHandler);

    // Left here, the object would stay in memory for good.
    ACmThread* main = MainThread();
    // Skipped when the caller is the main thread, whose queue has just refused; rv keeps the first
    // failure.
    if (main && main != thread && ScheduleOn(main, aHandler) == CM_OK) {
        DORN_WARNING_TRACE("CCmTimerDeleteT::Launch, deleting on the main thread. this=" << aHandler);
        return CM_OK;
    }
    DORN_WARNING_TRACE("CCmTimerDeleteT::Launch, no thread to delete on, the object stays. this=" << aHandler);
    return rv;
}

}  // namespace dorn
