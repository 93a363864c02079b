#pragma once

// What the exports and the thread proxy need of a session manager, and where both get
// their managers and proxies from. Tests replace the makers; an empty maker puts the
// default back.

#include <torvel/client_session.h>

#include <cstdint>
#include <functional>

namespace _NEWCS_ {
class CMmClientSession;
class CMmClientSessionManager;
class CMmSessionThreadProxy;
}

namespace torvel::api {

class ISessionManager {
public:
    virtual ~ISessionManager() = default;
    // Split way: a type already held is refused and *session stays null.
    virtual void AddSess(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) = 0;
    // Plain way: a type already held draws a warning; the session is made all the same.
    virtual void AddSession(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session) = 0;
    // Split way: the session leaves, is removed and deleted; *session becomes null.
    virtual void RemoveSess(IMmClientSession** session) = 0;
    // Plain way: removed and deleted without a leave; *session becomes null. A session the
    // manager does not hold is left alone.
    virtual void RemoveSession(IMmClientSession** session) = 0;
    virtual uint32_t GetSessionCount() const = 0;
    // Deletes the manager, or, when called inside one of its own operations (a host's
    // sink destroying its last session), once that operation has returned.
    virtual void DestroyWhenIdle() { delete this; }
};

// Makes a manager; null when none can be made.
using SessionManagerMaker = std::function<ISessionManager*()>;
void SetSessionManagerMaker(SessionManagerMaker maker);
// Called on the host's thread (plain way) and on the session thread (split way).
ISessionManager* MakeSessionManager();

// How the library's managers (the default) make their sessions; empty: the session
// class's own default.
using ClientSessionFactory = std::function<_NEWCS_::CMmClientSession*(
    uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* manager)>;
void SetClientSessionFactory(ClientSessionFactory factory);

// Makes the split way's proxy for the host; null when it cannot be allocated.
using ThreadProxyMaker = std::function<_NEWCS_::CMmSessionThreadProxy*(uint8_t type, IMmClientSessionSink* sink)>;
void SetThreadProxyMaker(ThreadProxyMaker maker);
_NEWCS_::CMmSessionThreadProxy* MakeThreadProxy(uint8_t type, IMmClientSessionSink* sink);

}  // namespace torvel::api
