#include "api/session_managers.h"

#include <mutex>
#include <new>
#include <utility>

#include "api/session_thread_proxy.h"

namespace torvel::api {

namespace {

// Set by tests on one thread and read on the host's and the session thread.
std::mutex g_makersMutex;
SessionManagerMaker g_managerMaker;
ThreadProxyMaker g_proxyMaker;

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
    // No session manager of the library's own is wired in yet.
    return nullptr;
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
