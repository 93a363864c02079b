#include "api/session_managers.h"

#include <mutex>
#include <new>
#include <utility>

#include "api/session_thread_proxy.h"
#include "session/client_session.h"
#include "session/session_manager.h"

namespace torvel::api {

namespace {

// Set by tests on one thread and read on the host's and the session thread.
std::mutex g_makersMutex;
SessionManagerMaker g_managerMaker;
ThreadProxyMaker g_proxyMaker;
ClientSessionFactory g_sessionFactory;

// The library's manager behind the exports' interface.
class ClientSessionManager final : public ISessionManager {
public:
    explicit ClientSessionManager(_NEWCS_::CMmClientSessionManager* manager) : m_pManager(manager) {}
    ~ClientSessionManager() override
    {
        if (m_pManager) m_pManager->DestroyWhenIdle();
    }

    void AddSess(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) override
    {
        _NEWCS_::CMmClientSession* made = nullptr;
        m_pManager->AddSess(type, sink, &made);
        *session = made;
    }
    void AddSession(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) override
    {
        _NEWCS_::CMmClientSession* made = nullptr;
        m_pManager->AddSession(type, sink, &made);
        *session = made;
    }
    void RemoveSess(IMmClientSession** session) override { Remove(session, true); }
    void RemoveSession(IMmClientSession** session) override { Remove(session, false); }
    uint32_t GetSessionCount() const override { return m_pManager->GetSessionCount(); }

private:
    void Remove(IMmClientSession** session, bool split)
    {
        // Only the library's own sessions can be held; any other is left alone.
        auto* held = dynamic_cast<_NEWCS_::CMmClientSession*>(*session);
        if (!held) return;
        if (split)
            m_pManager->RemoveSess(&held);
        else
            m_pManager->RemoveSession(&held);
        if (!held) *session = nullptr;
    }

    _NEWCS_::CMmClientSessionManager* m_pManager;
};

ISessionManager* MakeClientSessionManager()
{
    auto* manager = new (std::nothrow) _NEWCS_::CMmClientSessionManager();
    if (!manager) return nullptr;
    ClientSessionFactory factory;
    {
        std::lock_guard lock(g_makersMutex);
        factory = g_sessionFactory;
    }
    if (factory) manager->SetSessionFactory(std::move(factory));
    auto* wrapped = new (std::nothrow) ClientSessionManager(manager);
    if (!wrapped) manager->DestroyWhenIdle();
    return wrapped;
}

}  // namespace

void SetSessionManagerMaker(SessionManagerMaker maker)
{
    std::lock_guard lock(g_makersMutex);
    g_managerMaker = std::move(maker);
}

ISessionManager* MakeSessionManager()
{
    SessionManagerMaker maker;
    {
        std::lock_guard lock(g_makersMutex);
        maker = g_managerMaker;
    }
    if (maker) return maker();
    return MakeClientSessionManager();
}

void SetClientSessionFactory(ClientSessionFactory factory)
{
    std::lock_guard lock(g_makersMutex);
    g_sessionFactory = std::move(factory);
}

void SetThreadProxyMaker(ThreadProxyMaker maker)
{
    std::lock_guard lock(g_makersMutex);
    g_proxyMaker = std::move(maker);
}

_NEWCS_::CMmSessionThreadProxy* MakeThreadProxy(uint8_t type, IMmClientSessionSink* sink)
{
    ThreadProxyMaker maker;
    {
        std::lock_guard lock(g_makersMutex);
        maker = g_proxyMaker;
    }
    if (maker) return maker(type, sink);
    return new (std::nothrow) _NEWCS_::CMmSessionThreadProxy(type, sink);
}

}  // namespace torvel::api
