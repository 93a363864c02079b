#pragma once

// The events of the thread proxy. Each holds one proxy reference for its whole life, so
// that the proxy outlives every event still queued for it.

#include <cstdint>
#include <new>
#include <utility>

#include "api/session_thread_proxy.h"
#include "dorn/event.h"

namespace _NEWCS_ {

class ProxyEvent : public ICmEvent {
public:
    // The calls are not dispatched through the table: the constructor's own start event
    // may run while a class built on the proxy is still being constructed.
    ProxyEvent(uint32_t type, CMmSessionThreadProxy* proxy) : ICmEvent(type), m_pProxy(proxy)
    {
        if (m_pProxy) m_pProxy->CMmSessionThreadProxy::AddReference();
    }
    ~ProxyEvent() override
    {
        if (m_pProxy) m_pProxy->CMmSessionThreadProxy::ReleaseReference();
    }
    ProxyEvent(const ProxyEvent&) = delete;
    ProxyEvent& operator=(const ProxyEvent&) = delete;

protected:
    CMmSessionThreadProxy* m_pProxy;
};

// An event that may not be allocated: null then, which the posting functions report.
template <class Event, class... Args>
Event* NewEvent(Args&&... args)
{
    return new (std::nothrow) Event(std::forward<Args>(args)...);
}

// Destroys an event that never reached a queue, the way a queue would.
inline void DropEvent(ICmEvent* event)
{
    if (event) event->OnDestorySelf();
}

}  // namespace _NEWCS_
