#pragma once

// A connected UDP, TCP or TLS socket as an ICmTransport.
//
// The transport belongs to the thread object whose context runs its socket: reads,
// writes that wait, and every sink callback happen there. SendData may come from any
// thread: on plain sockets it tries a non-blocking send at once and queues a copy of
// what the kernel did not take; on TLS it queues a copy for the owner thread. When the
// queue is over its limit SendData answers CM_ERROR_NETWORK_WOULD_BLOCK and OnSend
// follows on the owner thread once the queue has drained. A local Disconnect (or the last
// release) still writes what was queued before it, then closes; a peer loss does not.

#include <atomic>
#include <cstdint>
#include <memory>

#include "dorn/asio.h"
#include "dorn/reference_control.h"
#include "vq/conn_type.h"
#include "vq/inet_addr.h"
#include "vq/status_relay.h"
#include "vq/transport_interfaces.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

template <class T>
void DeleteOnOwner(std::atomic<bool>& aLaunched, ACmThread* aOwner, T* aObject);

struct TransportCore;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Queue limits of one transport (bytes waiting for the kernel).
constexpr size_t kSendHighWater = 4u << 20;
constexpr size_t kSendLowWater = 1u << 20;
// A local close writes what is queued first, for this long at most (dorn clock).
constexpr int64_t kCloseDrainMillis = 2000;

class VQ_API CCmSocketTransport final : public ICmTransport,
                                        public CCmReferenceControlMutilThread,
                                        public IStatusReporting {
public:
    // Made by the connector on the owner thread with a connected socket.
    static CCmSocketTransport* CreateUdp(ACmThread* aOwner, uint32_t aType, boost::asio::ip::udp::socket aSocket,
                                         const CCmInetAddr& aPeer);
    static CCmSocketTransport* CreateTcp(ACmThread* aOwner, uint32_t aType, boost::asio::ip::tcp::socket aSocket,
                                         const CCmInetAddr& aPeer);
    static CCmSocketTransport* CreateTls(ACmThread* aOwner, uint32_t aType, std::unique_ptr<TlsStream> aStream,
                                         const CCmInetAddr& aPeer);

    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }

    CmResult OpenWithSink(ICmTransportSink* aSink) override;
    ICmTransportSink* GetSink() override;
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    CmResult GetOption(uint32_t aCommand, void* aArg) override;
    CmResult Disconnect(CmResult aReason) override;
    uint32_t GetDetailError() override;

    void SetStatusRelay(std::shared_ptr<CCmStatusRelay> aRelay) override;

private:
    explicit CCmSocketTransport(std::shared_ptr<TransportCore> aCore);
    ~CCmSocketTransport() override;
    template <class T>
    friend void DeleteOnOwner(std::atomic<bool>&, ACmThread*, T*);
    void OnReferenceDestory() override;

    std::shared_ptr<TransportCore> m_pCore;
    std::atomic<bool> m_bDestroyLaunched{false};
};

}  // namespace vq
