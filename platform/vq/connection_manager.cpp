/*
 * Makes connectors and resolves host names through a replaceable network backend. The connection
 * manager checks the type and passes it to the installed backend, or to the socket backend when
 * none is installed. Detection connectors are made directly, but their candidates come back
 * through CreateConnectionClient and so reach the same backend.
 */
#include "vq/connection_manager.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/detection_connector.h"
#include "vq/net_backend.h"
#include "vq/net_result.h"
#include "vq/socket_connector.h"

namespace vq {

INetBackend::~INetBackend() = default;

namespace {

class CSocketBackend final : public INetBackend {
public:
    CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) override
    {
        // On failure aConnector is left as it was; CreateConnectionClient has already set it to
        // null.
        auto* connector = new (std::nothrow) CCmSocketConnector(aType, aAttribute);
        if (!connector) return CM_ERROR_OUT_OF_MEMORY;
        connector->AddReference();
        aConnector = connector;
        return CM_OK;
    }

    // getaddrinfo blocks: it runs on a thread of its own and reports from there.
    void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) override
    {
        try {
            // The thread is detached and owns copies of all it needs, so Resolve returns at once.
            // Nothing here can stop it: aDone must cope with being called late and on a foreign
            // thread.
            std::thread([host = aHost, aFamily, done = std::move(aDone)]() mutable {
                addrinfo hints{};
                hints.ai_family = aFamily;
                // One socket type keeps getaddrinfo from listing every address once per type. No
                // service is passed, so the ports in the results carry no meaning.
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* list = nullptr;
                std::vector<sockaddr_storage> found;
                int rv = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
                for (addrinfo* ai = rv == 0 ? list : nullptr; ai; ai = ai->ai_next) {
                    if (ai->ai_family != aFamily || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
                    sockaddr_storage ss{};
                    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
                    found.push_back(ss);
                }
                if (list) ::freeaddrinfo(list);
                if (rv != 0) DORN_INFO_TRACE("CSocketBackend::Resolve, " << host << ": " << ::gai_strerror(rv));
                // A successful lookup that yields no address of the wanted family is reported as a
                // DNS failure too, so CM_OK comes with at least one address.
                const CmResult result = found.empty() ? CM_ERROR_NETWORK_DNS_FAILURE : CM_OK;
                done(result, std::move(found));
            }).detach();
        } catch (const std::exception&) {
            aDone(CM_ERROR_OUT_OF_MEMORY, {});
        }
    }
};

// Null stands for the socket backend. The pointer is not owned: an installed backend must outlive
// its use.
std::atomic<INetBackend*> g_backend{nullptr};

}  // namespace

INetBackend& SocketBackend()
{
    static CSocketBackend* backend = new CSocketBackend;
    return *backend;
}

INetBackend& NetBackend()
{
    INetBackend* b = g_backend.load(std::memory_order_acquire);
    return b ? *b : SocketBackend();
}

INetBackend* SetNetBackend(INetBackend* aBackend)
{
    // Returns null when the socket backend was in use; passing the returned value back in restores
    // the earlier state.
    INetBackend* previous = g_backend.exchange(aBackend, std::memory_order_acq_rel);
    return previous;
}

}  // namespace vq

CCmConnectionManager* CCmConnectionManager::Instance()
{
    static CCmConnectionManager* manager = new CCmConnectionManager;
    return manager;
}

CmResult CCmConnectionManager::CreateConnectionClient(uint32_t aType, ICmConnector*& aConnector, uint32_t aAttribute)
{
    aConnector = nullptr;
    if (vq::KindOfType(aType) == vq::ConnKind::None) {
        DORN_WARNING_TRACE("CCmConnectionManager::CreateConnectionClient, no kind in type " << aType);
        return CM_ERROR_NETWORK_BAD_TYPE;
    }
    // The fallback bit is only a request to the detection connector, so it is removed here:
    // 0x40008 reaches the backend as 0x8. On its own, 0x40000 names no kind and was refused above.
    return vq::NetBackend().CreateConnector(aType & ~vq::kConnFallback, aAttribute, aConnector);
}

CmResult CCmConnectionManager::CreateDetectionConnectionClient(ICmDetectionConnector*& aConnector)
{
    auto* connector = new (std::nothrow) vq::CCmDetectionConnector;
    if (!connector) {
        aConnector = nullptr;
        return CM_ERROR_OUT_OF_MEMORY;
    }
    connector->AddReference();
    aConnector = connector;
    return CM_OK;
}
