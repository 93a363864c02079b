/*
 * Keeps a process-wide map from type number to thread object, and a count of links per listening
 * endpoint. Lookup, creation and the snapshot taken for stopping share m_threadsMutex; the link
 * counts use m_singletonMutex, the same mutex GetSingletonMutex hands out. A stopped task thread
 * stays in the map until CreateUserTaskThread is asked for its type again, then moves to m_retired
 * while a new object takes its slot.
 */
#include "vq/thread_manager.h"

#include <cstdlib>
#include <vector>

#include "dorn/event_queue.h"
#include "dorn/trace.h"

CCmThreadManager* CCmThreadManager::Instance()
{
    // Never destroyed: thread objects and the pointers to them outlive every static that
    // might still use them at exit. The user task threads are stopped at exit instead.
    static CCmThreadManager* instance = [] {
        auto* manager = new CCmThreadManager;
        std::atexit([] { Instance()->StopUserThreads(); });
        return manager;
    }();
    return instance;
}

CCmThreadManager::CCmThreadManager()
{
    m_pMain = ACmThread::CreatePumpedThread("torvel_main", TT_MAIN);
    m_threads.emplace(TT_MAIN, m_pMain);
    dorn::SetMainThread(m_pMain);
}

ACmThread* CCmThreadManager::GetThread(int aType)
{
    // The alias is resolved before the lookup here and in CreateUserTaskThread, so the map holds
    // no entry under 4.
    if (aType == TT_NETWORK) aType = TT_MAIN;
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    auto it = m_threads.find(aType);
    return it == m_threads.end() ? nullptr : it->second;
}

CmResult CCmThreadManager::CreateUserTaskThread(const char* aName, ACmThread*& aThread, TFlag, int, int aType)
{
    // Held from the lookup to the insertion, so two callers asking for the same new type cannot
    // both start a thread.
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    if (aType == TT_NETWORK) aType = TT_MAIN;
    // The first negative request takes 0x10000, the next 0x10001; a number is used up even when
    // the thread cannot be made.
    if (aType < 0) aType = m_iNextUserType++;
    auto it = m_threads.find(aType);
    // A type stopped by a cleanup is made afresh: its old object would refuse all work.
    if (it != m_threads.end() && !(it->second->GetKind() == ACmThread::Kind::Task && it->second->IsStopped())) {
        aThread = it->second;
        return CM_ERROR_ALREADY_INITIALIZED;
    }
    ACmThread* thread = ACmThread::CreateTaskThread(aName ? aName : "", aType);
    if (!thread) return CM_ERROR_FAILURE;
    if (it != m_threads.end()) {
        // Plain pointers to the stopped object stay valid.
        m_retired.push_back(it->second);
        it->second = thread;
    } else {
        m_threads.emplace(aType, thread);
    }
    aThread = thread;
    return CM_OK;
}

void CCmThreadManager::StopUserThreads()
{
    std::vector<ACmThread*> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        // The copied pointers outlast the lock because a replaced object is kept in m_retired, not
        // deleted.
        for (auto& [type, thread] : m_threads) threads.push_back(thread);
    }
    // Outside the lock: a thread's last work may still ask for threads.
    for (ACmThread* thread : threads) thread->Stop();
}

void CCmThreadManager::CleanupOnlyOne()
{
    DORN_INFO_TRACE("CCmThreadManager::CleanupOnlyOne");
    Instance()->StopUserThreads();
}

void CCmThreadManager::BindMainThread()
{
    m_pMain->BindToCurrentThread();
    dorn::SetMainThread(m_pMain);
}

uint32_t CCmThreadManager::GetThreadSelfId()
{
    return ::GetThreadSelfId();
}

bool CCmThreadManager::IsEqualCurrentThread(uint32_t aId)
{
    return aId == ::GetThreadSelfId();
}

bool CCmThreadManager::IsThreadEqual(uint32_t aA, uint32_t aB)
{
    return aA == aB;
}

CmResult CCmThreadManager::GetReferenceControlMutex(CCmMutexThread*& aMutex)
{
    aMutex = &m_referenceControlMutex;
    return CM_OK;
}

CmResult CCmThreadManager::GetSingletonMutex(CCmMutexThreadRecursive*& aMutex)
{
    aMutex = &m_singletonMutex;
    return CM_OK;
}

void CCmThreadManager::GetLinkSummaryInfo(LinkSummaryMap& aMap)
{
    // The mutex is recursive, so a caller already holding it through GetSingletonMutex can still
    // call this.
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_singletonMutex);
    if (&aMap == &m_linkSummary) return;
    aMap = m_linkSummary;
}

void CCmThreadManager::AddLink(const CListenElement& aElement)
{
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_singletonMutex);
    // A new endpoint is inserted with a count of 0, so its first link makes it 1.
    CLinkSummary& summary = m_linkSummary[aElement];
    summary.SetLinkNum(summary.LinkNum() + 1);
}

void CCmThreadManager::RemoveLink(const CListenElement& aElement)
{
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_singletonMutex);
    auto it = m_linkSummary.find(aElement);
    if (it == m_linkSummary.end()) return;
    // The entry goes with its last link, so no endpoint stays listed with 0: a count of 2 becomes
    // 1, then the entry is erased.
    if (it->second.LinkNum() <= 1) {
        m_linkSummary.erase(it);
    } else {
        it->second.SetLinkNum(it->second.LinkNum() - 1);
    }
}
