/*
 * Puts recording proxies between the code under test and the socket backend. TapBackend wraps each
 * connector it creates, and that wrapper in turn wraps the transport a connect delivers. Both
 * wrappers register themselves as sink of the inner object and pass events on with themselves in
 * its place, so the caller never meets the inner object. Bytes are logged before they travel on,
 * in either direction. All wrappers of a backend share one log under its mutex.
 */
#pragma once

// A network backend for loopback tests: real sockets (the socket backend), with every
// transport it hands out wrapped so that the test sees the bytes that were sent and
// received on it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/reference_control.h"
#include "vq/net_backend.h"
#include "vq/transport_interfaces.h"

namespace stunconn {

// One entry per SendData or OnReceive call, from all transports of the backend together. The two
// lists do not show the order between sent and received messages.
struct TapLog {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<std::string> received;
    // Returns a copy made under the lock, so a test can walk it while transports go on appending.
    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};

class TapTransport final : public ICmTransport, public CCmReferenceControlMutilThread, public ICmTransportSink {
public:
    TapTransport(ICmTransport* aInner, std::shared_ptr<TapLog> aLog) : m_pInner(aInner), m_log(std::move(aLog))
    {
        m_pInner->AddReference();
    }
    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    CmResult OpenWithSink(ICmTransportSink* aSink) override
    {
        // Stored before the inner transport opens, so that an event raised during the open already
        // finds the sink.
        m_pSink = aSink;
        return m_pInner->OpenWithSink(this);
    }
    ICmTransportSink* GetSink() override { return m_pSink; }
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) override
    {
        {
            // The bytes are copied before the inner transport gets the block. The inner scope
            // frees the mutex before the call goes down.
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->sent.push_back(aData.FlattenChained());
        }
        return m_pInner->SendData(aData, aPara);
    }
    CmResult SetOption(uint32_t aCommand, void* aArg) override { return m_pInner->SetOption(aCommand, aArg); }
    CmResult GetOption(uint32_t aCommand, void* aArg) override { return m_pInner->GetOption(aCommand, aArg); }
    CmResult Disconnect(CmResult aReason) override { return m_pInner->Disconnect(aReason); }
    uint32_t GetDetailError() override { return m_pInner->GetDetailError(); }

    void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter* aPara) override
    {
        {
            // The lock must end before the sink is called: a sink that answers at once comes back
            // through SendData, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->received.push_back(aData.FlattenChained());
        }
        // Passing this instead of the inner transport keeps the sink's later calls on the tap.
        // Before OpenWithSink there is no sink, and the data is only logged.
        if (m_pSink) m_pSink->OnReceive(aData, this, aPara);
    }
    void OnSend(ICmTransport*, CCmTransportParameter* aPara) override
    {
        if (m_pSink) m_pSink->OnSend(this, aPara);
    }
    void OnDisconnect(CmResult aReason, ICmTransport*) override
    {
        if (m_pSink) m_pSink->OnDisconnect(aReason, this);
    }

private:
    ~TapTransport() override
    {
        // The inner transport has this object as its sink, so it is disconnected before the
        // reference is given up.
        m_pInner->Disconnect(CM_OK);
        m_pInner->ReleaseReference();
    }
    ICmTransport* m_pInner;
    std::shared_ptr<TapLog> m_log;
    ICmTransportSink* m_pSink = nullptr;
};

class TapConnector final : public ICmConnector, public CCmReferenceControlMutilThread, public ICmAcceptorConnectorSink {
public:
    // Adds no reference although the destructor releases one: the reference that comes with aInner
    // passes to this object.
    TapConnector(ICmConnector* aInner, std::shared_ptr<TapLog> aLog) : m_pInner(aInner), m_log(std::move(aLog)) {}
    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    bool IsConnector() override { return true; }
    uint32_t GetDetailErrorCount() override { return m_pInner->GetDetailErrorCount(); }
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override
    {
        return m_pInner->GetDetailError(aErrors, aCount);
    }
    CmResult SetOption(uint32_t aCommand, void* aArg) override { return m_pInner->SetOption(aCommand, aArg); }
    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout,
                         CCmInetAddr* aAddrLocal) override
    {
        m_pSink = aSink;
        return m_pInner->AsycConnect(this, aAddrPeer, aTimeout, aAddrLocal);
    }
    CmResult CancelConnect(CmResult aReason) override
    {
        // Cleared first, so an indication raised during or after the cancel finds no sink and is
        // dropped.
        m_pSink = nullptr;
        return m_pInner->CancelConnect(aReason);
    }
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*) override
    {
        ICmAcceptorConnectorSink* sink = m_pSink;
        if (!sink) return;
        // The sink may release this connector inside the callback; the extra reference keeps it
        // alive until the end of the function.
        AddReference();
        if (aTrpt) {
            auto* tap = new TapTransport(aTrpt, m_log);
            // Held only for the call. A sink that wants the transport must add its own reference,
            // otherwise the release below ends the wrapper and disconnects the inner transport.
            tap->AddReference();
            sink->OnConnectIndication(aReason, tap, this);
            tap->ReleaseReference();
        } else {
            sink->OnConnectIndication(aReason, nullptr, this);
        }
        ReleaseReference();
    }

private:
    ~TapConnector() override { m_pInner->ReleaseReference(); }
    ICmConnector* m_pInner;
    std::shared_ptr<TapLog> m_log;
    ICmAcceptorConnectorSink* m_pSink = nullptr;
};

class TapBackend final : public vq::INetBackend {
public:
    // On failure aConnector is left untouched. On success the caller receives one reference and
    // has to release it.
    CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) override
    {
        ICmConnector* inner = nullptr;
        const CmResult rv = vq::SocketBackend().CreateConnector(aType, aAttribute, inner);
        if (rv != CM_OK) return rv;
        auto* tap = new TapConnector(inner, log);
        tap->AddReference();
        aConnector = tap;
        return CM_OK;
    }
    void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) override
    {
        vq::SocketBackend().Resolve(aHost, aFamily, std::move(aDone));
    }
    // Shared ownership lets a transport that outlives the backend go on logging.
    std::shared_ptr<TapLog> log = std::make_shared<TapLog>();
};

}  // namespace stunconn
