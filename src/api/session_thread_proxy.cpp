#include "api/session_thread_proxy.h"

#include "api/proxy_events.h"
#include "api/session_managers.h"
#include "dorn/event.h"
#include "dorn/thread.h"
#include "foundation/session_log.h"
#include "vq/connection_manager.h"
#include "vq/thread_manager.h"

namespace _NEWCS_ {

torvel::api::ISessionManager* CMmSessionThreadProxy::s_pSessManager = nullptr;

namespace {

constexpr const char* kCtor = "_NEWCS_::CMmSessionThreadProxy::CMmSessionThreadProxy";
constexpr const char* kDtor = "_NEWCS_::CMmSessionThreadProxy::~CMmSessionThreadProxy";
constexpr const char* kStop = "_NEWCS_::CMmSessionThreadProxy::Stop";
constexpr int kPriority = ICmEventQueue::EPRIORITY_NORMAL;

class StartSessEvent final : public ProxyEvent {
public:
    StartSessEvent(CMmSessionThreadProxy* proxy, uint8_t type) : ProxyEvent(10001, proxy), m_cType(type) {}
    CmResult OnEventFire() override
    {
        m_pProxy->SessionLaunch_u(m_cType);
        return 0;
    }

private:
    uint8_t m_cType;
};

class CloseSessEvent final : public ProxyEvent {
public:
    explicit CloseSessEvent(CMmSessionThreadProxy* proxy) : ProxyEvent(10002, proxy) {}
    CmResult OnEventFire() override
    {
        m_pProxy->SessionClose_u();
        return 0;
    }
};

class ClossSessEvtAnother final : public ProxyEvent {
public:
    explicit ClossSessEvtAnother(CMmSessionThreadProxy* proxy) : ProxyEvent(10002, proxy) {}
    CmResult OnEventFire() override
    {
        if (!m_pProxy) {
            TV_CHECK_FAILED("_NEWCS_::ClossSessEvtAnother::OnEventFire", "m_pProxy.Get()");
            return CM_ERROR_FAILURE;
        }
        m_pProxy->m_bForwardStopped = 1;
        return 0;
    }
};

// Runs nothing: once it has fired, every send queued before it has run.
class SendBarrierEvent final : public ICmEvent {
public:
    CmResult OnEventFire() override { return 0; }
};

struct ThreadSlot {
    int type;
    const char* name;
    ACmThread* CMmSessionThreadProxy::*field;
    bool task;  // the session thread has lines of its own
};

}  // namespace

CMmSessionThreadProxy::CMmSessionThreadProxy(uint8_t sessionType, IMmClientSessionSink* sink)
    : m_pSink(sink), m_cSessionType(sessionType)
{
    // The host's reference, before any event can take and drop one of its own.
    AddReference();
    CCmConnectionManager::Instance();
    CCmThreadManager* manager = CCmThreadManager::Instance();

    m_pMainThread = manager->GetThread(CCmThreadManager::TT_NETWORK);
    if (!m_pMainThread) {
        TV_LOG_THIS(3, kCtor, "pMainThread: NULL");
        return;
    }
    if (m_pMainThread != manager->GetThread(CCmThreadManager::TT_MAIN)) {
        TV_CHECK_FAILED(kCtor, "m_pMainThread == CCmThreadManager::Instance()->GetThread(TT_MAIN)");
        return;
    }

    static constexpr ThreadSlot kSlots[] = {
        {kTaskThreadType, kTaskThreadName, &CMmSessionThreadProxy::m_pTaskThread, true},
        {kForwardThreadType, kForwardThreadName, &CMmSessionThreadProxy::m_pForwardThread, false},
        {kSendThreadType, kSendThreadName, &CMmSessionThreadProxy::m_pSendThread, false},
    };
    for (const ThreadSlot& slot : kSlots) {
        ACmThread* thread = manager->GetThread(slot.type);
        // A thread that the host's cleanup stopped refuses events: made again, as the
        // manager allows.
        if (thread && thread->IsStopped()) thread = nullptr;
        if (!thread) {
            CmResult result = manager->CreateUserTaskThread(slot.name, thread, CCmThreadManager::TF_JOINABLE, 1,
                                                            slot.type);
            // Another host thread made it first: that thread is the one to take.
            if (result == CM_ERROR_ALREADY_INITIALIZED && thread) result = 0;
            if (result != 0) {
                TV_LOG_THIS(3, kCtor,
                            (slot.task ? "Create Failed: " : "Create Another Thread Failed: ") << result);
                return;
            }
            TV_LOG_THIS(1, kCtor,
                        (slot.task ? "Create Task Thread: " : "Create Another Thread: ")
                            << torvel::ThisText(thread));
        }
        this->*slot.field = thread;
        if (!thread) {
            TV_LOG_THIS(3, kCtor, (slot.task ? "pTaskThread: NULL" : "Another Thread: Null"));
            return;
        }
    }

    StartSessEvent* event = NewEvent<StartSessEvent>(this, sessionType);
    if (!event) {
        TV_CHECK_FAILED(kCtor, "_pEvt");
        return;
    }
    CmResult result = m_pTaskThread->GetEventQueue()->PostEvent(event, kPriority, 0);
    if (result != 0) {
        TV_LOG_THIS(3, kCtor, "Post Event Failed: " << result);
        return;
    }
    m_bCreated = 1;
    m_dwLastSendResult.store(0, std::memory_order_relaxed);
}

CMmSessionThreadProxy::~CMmSessionThreadProxy()
{
    TV_LOG_THIS(1, kDtor, "");
}

uint32_t CMmSessionThreadProxy::AddReference()
{
    return IMmClientSession::AddReference();
}

uint32_t CMmSessionThreadProxy::ReleaseReference()
{
    return IMmClientSession::ReleaseReference();
}

std::string CMmSessionThreadProxy::CertKey() const
{
    std::lock_guard lock(m_mutexCerKey);
    return m_strCerKey;
}

void CMmSessionThreadProxy::SetCertKey(std::string key)
{
    std::lock_guard lock(m_mutexCerKey);
    m_strCerKey = std::move(key);
}

namespace {

// The posting step shared by the four Do functions; 0 when queued.
int PostTo(const void* self, ACmThread* thread, ICmEvent* event, const std::string& name, const char* method,
           const char* nullText, const char* noThreadText, const char* failedText)
{
    if (!event) {
        torvel::SessionLogThis(3, method, std::string(nullText) + name, self);
        return CM_ERROR_NULL_POINTER;
    }
    if (!thread) {
        DropEvent(event);
        torvel::SessionLogThis(3, method, std::string(noThreadText) + name, self);
        return CM_ERROR_NULL_POINTER;
    }
    CmResult result = thread->GetEventQueue()->PostEvent(event, kPriority, 0);
    if (result != 0) {
        torvel::SessionLogThis(3, method, std::string(failedText) + name + ", res: " + std::to_string(result), self);
        return static_cast<int>(result);
    }
    return 0;
}

}  // namespace

int CMmSessionThreadProxy::DoTask(ICmEvent* event, std::string name)
{
    return PostTo(this, m_pTaskThread, event, name, "_NEWCS_::CMmSessionThreadProxy::DoTask", "DoTask, Null, ",
                  "DoTask, TaskThread: NULL, ", "DoTask, ");
}

int CMmSessionThreadProxy::DoSend(ICmEvent* event, std::string name)
{
    return PostTo(this, m_pSendThread, event, name, "_NEWCS_::CMmSessionThreadProxy::DoSend", "DoSend, Null, ",
                  "DoSend, TaskThread: NULL, ", "DoSend, ");
}

void CMmSessionThreadProxy::DoForward(ICmEvent* event, std::string name)
{
    PostTo(this, m_pForwardThread, event, name, "_NEWCS_::CMmSessionThreadProxy::DoForward", "DoForward, Null, ",
           "DoForward, Null, ", "DoForward, ");
}

void CMmSessionThreadProxy::DoMain(ICmEvent* event, std::string name)
{
    PostTo(this, m_pMainThread, event, name, "_NEWCS_::CMmSessionThreadProxy::DoMain", "Null, ", "DoMain, Null, ",
           "");
}

void CMmSessionThreadProxy::SessionLaunch_u(uint8_t type)
{
    static constexpr const char* kMethod = "_NEWCS_::CMmSessionThreadProxy::SessionLaunch_u";
    if (!s_pSessManager) {
        s_pSessManager = torvel::api::MakeSessionManager();
        if (!s_pSessManager) {
            TV_CHECK_FAILED(kMethod, "s_pSessManager");
            return;
        }
    }
    IMmClientSession* session = nullptr;
    s_pSessManager->AddSess(type, this, &session);
    m_pSess.store(session, std::memory_order_release);
}

void CMmSessionThreadProxy::SessionClose_u()
{
    static constexpr const char* kMethod = "_NEWCS_::CMmSessionThreadProxy::SessionClose_u";
    if (!s_pSessManager) {
        TV_CHECK_FAILED(kMethod, "s_pSessManager");
        return;
    }
    IMmClientSession* session = m_pSess.load(std::memory_order_acquire);
    if (!session) {
        TV_CHECK_FAILED(kMethod, "m_pSess");
        return;
    }
    // The direct calls of the host's thread cannot run now: that thread waits in Stop.
    s_pSessManager->RemoveSess(&session);
    m_pSess.store(nullptr, std::memory_order_release);
    if (s_pSessManager->GetSessionCount() == 0) {
        s_pSessManager->DestroyWhenIdle();
        s_pSessManager = nullptr;
    }
}

int CMmSessionThreadProxy::SendBufferedData()
{
    if (!m_pSess.load(std::memory_order_acquire)) {
        TV_CHECK_FAILED("_NEWCS_::CMmSessionThreadProxy::SendBufferedData", "_p");
        return CM_ERROR_NULL_POINTER;
    }
    m_dwLastSendResult.store(0, std::memory_order_relaxed);
    return 0;
}

void CMmSessionThreadProxy::Stop()
{
    StopSession();
}

CmResult CMmSessionThreadProxy::StopSession()
{
    m_bStopped.store(1, std::memory_order_release);

    ClossSessEvtAnother* another = NewEvent<ClossSessEvtAnother>(this);
    if (!another) {
        TV_CHECK_FAILED(kStop, "_p");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    if (m_pForwardThread) {
        CmResult result = m_pForwardThread->GetEventQueue()->PostEvent(another, kPriority, 0);
        if (result != 0) TV_LOG_THIS(1, kStop, "Post Event Failed: " << result);
    } else {
        DropEvent(another);
        TV_LOG_THIS(3, kStop, "ForwardThread: Null");
    }

    // Sends queued before the flag was set run now or never reach the session: once the
    // barrier has fired, every later send sees the flag. On the send thread itself (a
    // callback there) nothing of that thread is running beside us.
    if (m_pSendThread && !m_pSendThread->IsCurrent()) {
        CmResult result = m_pSendThread->GetEventQueue()->SendEvent(new SendBarrierEvent());
        if (result != 0) TV_LOG_THIS(1, kStop, "Send Barrier Failed: " << result);
    }

    CloseSessEvent* close = NewEvent<CloseSessEvent>(this);
    if (!close) {
        TV_CHECK_FAILED(kStop, "_pEvt");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    if (!m_pTaskThread) {
        DropEvent(close);
        TV_LOG_THIS(1, kStop, "Send Event Failed: " << CM_ERROR_NULL_POINTER);
        return CM_ERROR_NULL_POINTER;
    }
    CmResult result = m_pTaskThread->GetEventQueue()->SendEvent(close);
    if (result == 0) {
        m_pSink.store(nullptr, std::memory_order_release);
        TV_LOG_THIS(1, kStop, "Stoped");
    } else {
        TV_LOG_THIS(1, kStop, "Send Event Failed: " << result);
    }
    return result;
}

}  // namespace _NEWCS_
