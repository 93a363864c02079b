#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "dorn/dorn_export.h"
#include "dorn/result.h"
#include "dorn/string.h"

namespace boost::asio {
class io_context;
}

class ICmEventQueue;
class ICmTimerQueue;

namespace dorn {

// The system thread a thread object runs on. The object's queues hold it: they may
// outlive the object for a moment (an object destroyed on its own thread).
class DORN_API ThreadIdentity {
public:
    uint32_t Id() const { return m_dwId.load(std::memory_order_acquire); }
    void Set(uint32_t aId) { m_dwId.store(aId, std::memory_order_release); }
    // Whether the caller runs on that thread.
    bool IsCurrent() const;

private:
    std::atomic<uint32_t> m_dwId{0};
};

}  // namespace dorn

// A thread object: an io_context with an event queue and a timer queue that run on one
// system thread. A task thread runs its context on a std::thread of its own; a pumped
// thread (the main thread) is bound to a host thread and runs only inside HeartBeat.
//
// Work that calls back (events, timers, transports) belongs to the thread object that
// started it and runs on that thread only.
class DORN_API ACmThread {
public:
    enum class Kind { Task, Pumped };

    // A task thread, started and running when this returns (null when the system refuses
    // a thread). The name is given to the system thread (cut to 15 bytes there).
    static ACmThread* CreateTaskThread(const char* aName, int aType);
    // A pumped thread bound to the calling thread.
    static ACmThread* CreatePumpedThread(const char* aName, int aType);

    // Stops a task thread first. On the thread itself (an event deleting its own
    // thread) the object goes at once and the loop, queues and context follow when the
    // current work has returned to the loop; what is queued then is dropped unfired.
    virtual ~ACmThread();
    ACmThread(const ACmThread&) = delete;
    ACmThread& operator=(const ACmThread&) = delete;

    // The system id of the thread it runs on (the id GetThreadSelfId gives there).
    uint32_t GetThreadId() const;
    int GetThreadType() const { return m_iType; }
    const CCmString& GetName() const { return m_strName; }
    Kind GetKind() const { return m_kind; }

    // Pumped threads: runs what is ready (events, due timers) once and returns. Only on
    // the bound thread; elsewhere it fails with CM_ERROR_FAILURE and a trace.
    virtual CmResult HeartBeat();
    virtual ICmEventQueue* GetEventQueue();
    virtual ICmTimerQueue* GetTimerQueue();

    // Task threads: refuses further events, drops the queued ones unfired (destroying them
    // and releasing SendEvent waiters), drops the timers and joins the system thread (on
    // the thread itself it cannot join: the thread ends when the current work returns).
    // Pumped threads: drops the queued events unfired and stays usable.
    virtual CmResult Stop();
    bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }

    // Moves a pumped thread to the calling thread (tests bind the main thread explicitly).
    CmResult BindToCurrentThread();
    // Whether the caller runs on this thread object.
    bool IsCurrent() const;

    // The context that sockets and timers of this thread use. Handlers run on this thread.
    boost::asio::io_context& GetIoContext();

protected:
    ACmThread(Kind aKind, const char* aName, int aType);

private:
    // The context, the queues and what the loop needs: shared by the object and its
    // running loop, so that whichever ends last frees them.
    struct Core;
    static void Run(const std::shared_ptr<Core>& aCore);
    void Register(uint32_t aId);
    void Unregister();

    const Kind m_kind;
    const int m_iType;
    const CCmString m_strName;
    std::atomic<bool> m_bStopped{false};
    std::shared_ptr<Core> m_pCore;
    std::thread m_thread;
};

// The system id of the calling thread.
DORN_API uint32_t GetThreadSelfId();
// The thread object that runs on the thread with that id, or null.
DORN_API ACmThread* GetThreadById(uint32_t aId);

namespace dorn {

// The thread object the caller runs on, or null.
DORN_API ACmThread* CurrentThread();
// The main thread (the one the host pumps), once the thread manager has bound it. It
// also takes deferred deletions released on threads that have no thread object.
DORN_API ACmThread* MainThread();
DORN_API void SetMainThread(ACmThread* aThread);

}  // namespace dorn
