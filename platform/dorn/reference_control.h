#pragma once

#include <atomic>
#include <cstdint>

#include "dorn/dorn_export.h"
#include "dorn/mutex.h"
#include "dorn/single_thread.h"
#include "dorn/trace.h"

// The interface of shared objects.
class DORN_API ICmReferenceControl {
public:
    virtual uint32_t AddReference() = 0;
    virtual uint32_t ReleaseReference() = 0;
    virtual ~ICmReferenceControl() = default;
};

// Intrusive reference count. A new object counts 0; its creator takes the first
// reference. The release to 0 calls OnReferenceDestory, which deletes the object.
//
// A copy starts its own count at 0, and assignment leaves the target's count alone: the
// count belongs to the holders of one object, never to a copy of its value.
template <class MutexType>
class CCmReferenceControlT;

// Atomic count, for objects that threads share.
template <>
class DORN_API CCmReferenceControlT<CCmMutexThread> {
public:
    CCmReferenceControlT() = default;
    CCmReferenceControlT(const CCmReferenceControlT&) {}
    CCmReferenceControlT& operator=(const CCmReferenceControlT&) { return *this; }
    virtual ~CCmReferenceControlT() = default;

    uint32_t AddReference() { return m_Atomic.fetch_add(1, std::memory_order_relaxed) + 1; }

    // The value returned comes from the same atomic step, so exactly one releasing
    // thread sees 0. Releasing an object that counts 0 is refused (it would wrap the
    // count and delete the object under a holder).
    uint32_t ReleaseReference()
    {
        uint32_t old = m_Atomic.load(std::memory_order_relaxed);
        do {
            if (old == 0) {
                DORN_ASSERT_TRACE("CmReferenceControl", "m_Atomic > 0");
                return 0;
            }
        } while (!m_Atomic.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
        if (old == 1) OnReferenceDestory();
        return old - 1;
    }

    uint32_t GetReference() const { return m_Atomic.load(std::memory_order_acquire); }

protected:
    virtual void OnReferenceDestory() { delete this; }
    // For an object no other thread can reach yet: sets the count without a locked
    // instruction.
    void SetReferenceUnshared(uint32_t count) { m_Atomic.store(count, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_Atomic{0};
};

// Plain count for objects that live on one thread; every call checks the thread.
template <>
class DORN_API CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    CCmReferenceControlT() = default;
    CCmReferenceControlT(const CCmReferenceControlT& other) : m_Est(other.m_Est) {}
    CCmReferenceControlT& operator=(const CCmReferenceControlT& other)
    {
        m_Est.EnsureSingleThread();
        other.m_Est.EnsureSingleThread();
        return *this;
    }
    virtual ~CCmReferenceControlT() = default;

    uint32_t AddReference()
    {
        m_Est.EnsureSingleThread();
        return ++m_dwReference;
    }

    uint32_t ReleaseReference()
    {
        m_Est.EnsureSingleThread();
        if (m_dwReference == 0) {
            DORN_ASSERT_TRACE("CmReferenceControl", "m_dwReference > 0");
            return 0;
        }
        uint32_t count = --m_dwReference;
        if (count == 0) OnReferenceDestory();
        return count;
    }

    uint32_t GetReference() const
    {
        m_Est.EnsureSingleThread();
        return m_dwReference;
    }

protected:
    virtual void OnReferenceDestory() { delete this; }

private:
    CCmEnsureSingleThread m_Est;
    uint32_t m_dwReference = 0;
};

using CCmReferenceControlMutilThread = CCmReferenceControlT<CCmMutexThread>;
using CCmReferenceControlSingleThread = CCmReferenceControlT<CCmMutexNullSingleThread>;
