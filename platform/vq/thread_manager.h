#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/thread.h"
#include "vq/vq_export.h"

// The process's thread objects by type. The main thread TT_MAIN is bound to the thread
// that first uses the manager (tests may bind it explicitly) and runs only when the
// host pumps it; user task threads run on threads of their own. A thread object, once
// made, stays returned for its type until a cleanup has stopped it and the type is
// created again, and stays allocated for the life of the process.
class VQ_API CCmThreadManager {
public:
    enum TType {
        TT_MAIN = 0,
        // The network thread. Sockets run on the context of the thread that owns them,
        // so the host's network work is the main thread's: the same object.
        TT_NETWORK = 4,
        // Types given to user task threads created without one.
        TT_USER_DEFINE_BASE = 0x10000,
    };
    enum TFlag { TF_NONE = 0, TF_JOINABLE = 1, TF_DETACHED = 2 };

    // A listening endpoint, the key of the link summary.
    class VQ_API CListenElement {
    public:
        CListenElement() = default;
        CListenElement(CCmString aAddress, uint16_t aPort, uint32_t aType)
            : m_strAddress(std::move(aAddress)), m_wPort(aPort), m_dwType(aType)
        {
        }
        const CCmString& GetAddress() const { return m_strAddress; }
        uint16_t GetPort() const { return m_wPort; }
        uint32_t GetType() const { return m_dwType; }

        // By the address text byte-wise (a prefix first), then the port, then the type.
        friend bool operator<(const CListenElement& a, const CListenElement& b)
        {
            int c = a.m_strAddress.compare(b.m_strAddress);
            if (c != 0) return c < 0;
            if (a.m_wPort != b.m_wPort) return a.m_wPort < b.m_wPort;
            return a.m_dwType < b.m_dwType;
        }

    private:
        CCmString m_strAddress;
        uint16_t m_wPort = 0;
        uint32_t m_dwType = 0;
    };

    class VQ_API CLinkSummary {
    public:
        explicit CLinkSummary(uint32_t aLinks = 0) : m_dwLinkNum(aLinks) {}
        uint32_t LinkNum() const { return m_dwLinkNum; }
        void SetLinkNum(uint32_t aLinks) { m_dwLinkNum = aLinks; }

    private:
        uint32_t m_dwLinkNum;
    };
    using LinkSummaryMap = std::map<CListenElement, CLinkSummary>;

    // The process's manager; the first call binds TT_MAIN to the calling thread.
    static CCmThreadManager* Instance();

    // The thread of that type, or null. Type TT_NETWORK gives the TT_MAIN object.
    ACmThread* GetThread(int aType);

    // Starts a named user task thread of the given type (a negative type picks a fresh
    // one) and stores it in aThread: 0. A type whose thread runs gives that thread and
    // CM_ERROR_ALREADY_INITIALIZED; a type whose thread a cleanup stopped gets a new one. aFlag and aReserved are accepted and not needed: every
    // thread is joinable and has a timer queue.
    CmResult CreateUserTaskThread(const char* aName, ACmThread*& aThread, TFlag aFlag = TF_JOINABLE,
                                  int aReserved = 1, int aType = -1);

    // Stops and joins the user task threads, destroys every queued event unfired and
    // releases the SendEvent waiters. Thread objects stay allocated (plain pointers stay
    // valid) and stay returned by GetThread until their type is created again; stopped
    // ones refuse events. The main thread stays usable.
    static void CleanupOnlyOne();

    // Binds TT_MAIN to the calling thread (tests, and hosts that pump another thread).
    void BindMainThread();

    static uint32_t GetThreadSelfId();
    static bool IsEqualCurrentThread(uint32_t aId);
    static bool IsThreadEqual(uint32_t aA, uint32_t aB);

    CmResult GetReferenceControlMutex(CCmMutexThread*& aMutex);
    CmResult GetSingletonMutex(CCmMutexThreadRecursive*& aMutex);

    // Replaces the caller's map with a copy of the manager's, under the manager's mutex.
    void GetLinkSummaryInfo(LinkSummaryMap& aMap);
    // Listeners count their links here (one more or one fewer for an endpoint).
    void AddLink(const CListenElement& aElement);
    void RemoveLink(const CListenElement& aElement);

private:
    CCmThreadManager();
    ~CCmThreadManager() = default;  // never called: lives for the process
    void StopUserThreads();

    std::mutex m_threadsMutex;
    std::map<int, ACmThread*> m_threads;
    std::vector<ACmThread*> m_retired;  // stopped objects replaced by a new thread of their type
    ACmThread* m_pMain = nullptr;
    int m_iNextUserType = TT_USER_DEFINE_BASE;

    CCmMutexThread m_referenceControlMutex;
    CCmMutexThreadRecursive m_singletonMutex;
    LinkSummaryMap m_linkSummary;
};
