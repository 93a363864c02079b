/*
 * Ties an object to one thread by a stored id; the id is unsynchronised, so Reset must not overlap
 * a check elsewhere.
 */
#include "dorn/single_thread.h"

#include "dorn/trace.h"

CCmEnsureSingleThread::CCmEnsureSingleThread() : m_threadId(std::this_thread::get_id()) {}

CmResult CCmEnsureSingleThread::EnsureSingleThread() const
{
    if (IsOwnerThread()) return CM_OK;
    DORN_ASSERT_TRACE("CmThreadCheck", "m_threadId == std::this_thread::get_id()");
    return CM_ERROR_FAILURE;
}

void CCmEnsureSingleThread::Reset()
{
    m_threadId = std::this_thread::get_id();
}
