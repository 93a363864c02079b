#pragma once

// The connector of one connection kind over real sockets: resolves the name when the
// address holds none, connects (a local port from the range of options 161 and 162 when
// set), goes through the HTTP CONNECT proxy for kind 0x4, runs the TLS handshake with
// chain and host-name verification, sends the address's user data first for 0x100, and
// hands over a CCmSocketTransport.
//
// It belongs to the thread that calls AsycConnect. OnConnectIndication follows exactly
// once, on that thread, never inside AsycConnect; none after CancelConnect.

#include <atomic>
#include <cstdint>
#include <memory>

#include "dorn/reference_control.h"
#include "vq/transport_interfaces.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

template <class T>
void DeleteOnOwner(std::atomic<bool>& aLaunched, ACmThread* aOwner, T* aObject);

struct ConnectorCore;

class VQ_API CCmSocketConnector final : public ICmConnector, public CCmReferenceControlMutilThread {
public:
    CCmSocketConnector(uint32_t aType, uint32_t aAttribute);

    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }

    bool IsConnector() override { return true; }
    // The certificate id of a failed TLS verification; otherwise the default.
    uint32_t getExtId() override;
    uint32_t GetDetailErrorCount() override;
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override;
    // 161 and 162: the local port range (uint32_t*).
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    // Receives 6 (TCP connected) and 7 (TLS connected).
    void SetNotifySink(ICmConnectorStatusSink* aSink) override;

    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                         CCmInetAddr* aAddrLocal = nullptr) override;
    CmResult CancelConnect(CmResult aReason = CM_OK) override;

    // A connect without a time-out gives up after this long.
    static constexpr int64_t kDefaultTimeoutMs = 30'000;

private:
    ~CCmSocketConnector() override;
    template <class T>
    friend void DeleteOnOwner(std::atomic<bool>&, ACmThread*, T*);
    void OnReferenceDestory() override;

    std::shared_ptr<ConnectorCore> m_pCore;
    std::atomic<bool> m_bDestroyLaunched{false};
};

}  // namespace vq
