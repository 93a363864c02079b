/*
 * Wraps a pthread mutex whose kind is chosen once in the constructor, and turns locking errors
 * into CM_ERROR_FAILURE. Lock and UnLock also trace the error code; TryLock fails quietly, without
 * telling a busy mutex from another error.
 */
#include "dorn/mutex.h"

#include <cerrno>

#include "dorn/trace.h"

CCmMutexThreadBase::CCmMutexThreadBase(bool recursive) : m_bRecursive(recursive)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The error-checking kind also makes UnLock fail for a thread that does not hold the mutex.
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m_Lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

CCmMutexThreadBase::~CCmMutexThreadBase()
{
    pthread_mutex_destroy(&m_Lock);
}

CmResult CCmMutexThreadBase::Lock()
{
    int rv = pthread_mutex_lock(&m_Lock);
    if (rv == 0) return CM_OK;
    DORN_ERROR_TRACE("CCmMutexThreadBase::Lock, failed. err=" << rv << " this=" << this);
    return CM_ERROR_FAILURE;
}

CmResult CCmMutexThreadBase::TryLock()
{
    int rv = pthread_mutex_trylock(&m_Lock);
    return rv == 0 ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CCmMutexThreadBase::UnLock()
{
    int rv = pthread_mutex_unlock(&m_Lock);
    if (rv == 0) return CM_OK;
    DORN_ERROR_TRACE("CCmMutexThreadBase::UnLock, failed. err=" << rv << " this=" << this);
    return CM_ERROR_FAILURE;
}
