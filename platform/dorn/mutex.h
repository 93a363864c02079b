#pragma once

#include <pthread.h>

#include <cstdint>

#include "dorn/dorn_export.h"
#include "dorn/result.h"
#include "dorn/single_thread.h"

// The one real lock of the utility library. A copy is a fresh, unlocked mutex of the
// same kind: copying the lock state of another mutex would copy a held lock or its
// owner, which corrupts both.
class DORN_API CCmMutexThreadBase {
public:
    CCmMutexThreadBase(const CCmMutexThreadBase& other) : CCmMutexThreadBase(other.m_bRecursive) {}
    CCmMutexThreadBase& operator=(const CCmMutexThreadBase&) { return *this; }
    ~CCmMutexThreadBase();

    // 0 once held. A non-recursive mutex locked again by its holder fails with
    // CM_ERROR_FAILURE (and a trace) instead of hanging.
    CmResult Lock();
    // 0 when taken, CM_ERROR_FAILURE when another thread holds it.
    CmResult TryLock();
    // Only after a Lock or TryLock that returned 0.
    CmResult UnLock();

    pthread_mutex_t& GetMutexType() { return m_Lock; }

protected:
    explicit CCmMutexThreadBase(bool recursive);

private:
    pthread_mutex_t m_Lock;
    bool m_bRecursive;
};

class DORN_API CCmMutexThread : public CCmMutexThreadBase {
public:
    CCmMutexThread() : CCmMutexThreadBase(false) {}
};

// The holding thread may lock again; each Lock needs its UnLock.
class DORN_API CCmMutexThreadRecursive : public CCmMutexThreadBase {
public:
    CCmMutexThreadRecursive() : CCmMutexThreadBase(true) {}
};

class CCmMutexNull {
public:
    CmResult Lock() { return CM_OK; }
    CmResult TryLock() { return CM_OK; }
    CmResult UnLock() { return CM_OK; }
};

// No lock: only checks that the caller is the thread that made it.
class CCmMutexNullSingleThread {
public:
    CmResult Lock()
    {
        m_Est.EnsureSingleThread();
        return CM_OK;
    }
    CmResult TryLock()
    {
        m_Est.EnsureSingleThread();
        return CM_OK;
    }
    CmResult UnLock()
    {
        m_Est.EnsureSingleThread();
        return CM_OK;
    }

private:
    CCmEnsureSingleThread m_Est;
};

class CCmFakeMutex {
public:
    CCmFakeMutex() = default;
    CCmFakeMutex(const CCmFakeMutex&) = default;
    CCmFakeMutex& operator=(const CCmFakeMutex&) = default;
    uint32_t GetValue() const { return m_dwValue; }

private:
    uint32_t m_dwValue = 0;
};

// Locks for a scope; unlocks only what it locked.
template <class MutexType>
class CCmMutexGuardT {
public:
    explicit CCmMutexGuardT(MutexType& mutex) : m_Mutex(mutex), m_bLocked(mutex.Lock() == CM_OK) {}
    ~CCmMutexGuardT()
    {
        if (m_bLocked) {
            m_bLocked = false;
            m_Mutex.UnLock();
        }
    }
    CCmMutexGuardT(const CCmMutexGuardT&) = delete;
    CCmMutexGuardT& operator=(const CCmMutexGuardT&) = delete;

    bool IsLocked() const { return m_bLocked; }

private:
    MutexType& m_Mutex;
    bool m_bLocked;
};
