#pragma once

#include "dorn/dorn_export.h"
#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "dorn/time_value.h"
#include "dorn/timer_queue.h"
#include "dorn/trace.h"

namespace dorn {

// Schedules the one-shot, zero-interval expiry of a deferred deletion on the calling
// thread's timer queue. Where the caller has no thread object (or its queue refuses),
// the main thread's queue takes it instead. With no main thread either, the result is
// that failure (0x46004006 without a thread object) and the object stays alive: it must
// outlive the call that released it, and no thread is left to delete it later.
DORN_API CmResult LaunchTimerDelete(ICmTimerHandler* aHandler);

}  // namespace dorn

// The deferred-delete part of an object: Launch deletes the owner on a later turn of the
// releasing thread's timers, never inside the releasing call.
template <class T>
class CCmTimerDeleteT : public ICmTimerHandler {
public:
    explicit CCmTimerDeleteT(T* aObject) : m_pDeleteObject(aObject) {}
    // A copy would delete the original's owner: the owner hands its own pointer instead.
    CCmTimerDeleteT(const CCmTimerDeleteT&) = delete;
    CCmTimerDeleteT& operator=(const CCmTimerDeleteT&) = delete;

    CmResult Launch()
    {
        if (m_bHaveLaunched) {
            dorn::AssertionTrace("CmVqMiscTemplate", 171, "!m_bHaveLaunched");
            return CM_ERROR_ALREADY_INITIALIZED;
        }
        m_bHaveLaunched = true;
        return dorn::LaunchTimerDelete(this);
    }

    bool HaveLaunched() const { return m_bHaveLaunched; }

protected:
    void OnTimeout(const CCmTimeValue&, void*) override
    {
        if (m_pDeleteObject) delete m_pDeleteObject;
    }

private:
    T* m_pDeleteObject;
    bool m_bHaveLaunched = false;
};

// A counted object whose last release deletes it later, on the releasing thread.
template <class MutexType>
class CCmReferenceControlTimerDeleteT : public CCmReferenceControlT<MutexType>,
                                        public CCmTimerDeleteT<CCmReferenceControlTimerDeleteT<MutexType>> {
    using DeletePart = CCmTimerDeleteT<CCmReferenceControlTimerDeleteT<MutexType>>;

public:
    CCmReferenceControlTimerDeleteT() : DeletePart(this) {}
    CCmReferenceControlTimerDeleteT(const CCmReferenceControlTimerDeleteT& other)
        : CCmReferenceControlT<MutexType>(other), DeletePart(this)
    {
    }
    CCmReferenceControlTimerDeleteT& operator=(const CCmReferenceControlTimerDeleteT& other)
    {
        CCmReferenceControlT<MutexType>::operator=(other);
        return *this;
    }

protected:
    void OnReferenceDestory() override { DeletePart::Launch(); }
};
