#pragma once

// Where the connection manager and the DNS managers get their objects. The default
// backend opens real sockets; tests of protocol code above the library install a
// scripted one (vq/scripted_backend.h) to run deterministically on the manual clock.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dorn/result.h"
#include "vq/vq_export.h"

class ICmConnector;
class ICmChannelHttpClient;
class CCmHttpUrl;

namespace vq {

class VQ_API INetBackend {
public:
    virtual ~INetBackend();

    // A connector of one connection type (bits of vq/conn_type.h). It belongs to the
    // thread that calls AsycConnect on it.
    virtual CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) = 0;

    // Looks a host name up (aFamily AF_INET or AF_INET6) away from the caller's thread.
    // aDone runs exactly once, on any thread (or inside the call): the result and the
    // addresses found (port 0).
    using ResolveDone = std::function<void(CmResult, std::vector<sockaddr_storage>)>;
    virtual void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) = 0;

    // An HTTP client channel for the channel manager: 0 and one reference for the caller.
    // The default is the library's own channel, which connects through CreateConnector; a
    // test may hand out channels of its own to stage what a channel reports.
    virtual CmResult CreateChannelHttpClient(ICmChannelHttpClient*& aChannel, const CCmHttpUrl& aUrl,
                                             uint32_t aFlag);
};

// The installed backend (the socket backend unless a test installed another).
VQ_API INetBackend& NetBackend();
// Installs a backend (null: the socket backend again); returns the one it replaces. The
// caller keeps ownership and keeps it alive while installed.
VQ_API INetBackend* SetNetBackend(INetBackend* aBackend);
VQ_API INetBackend& SocketBackend();

// Installs a backend for the life of a scope.
class ScopedNetBackend {
public:
    explicit ScopedNetBackend(INetBackend& aBackend) : m_pPrevious(SetNetBackend(&aBackend)) {}
    ~ScopedNetBackend() { SetNetBackend(m_pPrevious); }
    ScopedNetBackend(const ScopedNetBackend&) = delete;
    ScopedNetBackend& operator=(const ScopedNetBackend&) = delete;

private:
    INetBackend* m_pPrevious;
};

}  // namespace vq
