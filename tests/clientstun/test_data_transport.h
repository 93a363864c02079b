#pragma once

// A stand-in for the media data transport that embeds the client STUN object: it takes
// its first connection from a detection connector of its own (or is handed one by the
// test), restarts the receive watch on every packet, passes STUN units to the STUN
// object, forwards the loss of its transport, and takes over a replacement connection
// the way the data transport does. Each report is recorded; a test may hook a report to
// delete this object from inside it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "stun/client_stun.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_detection_connector.h"
#include "stunconn/stunconn_support.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

namespace clientstun {

using stunconn::kLocalPwd;
using stunconn::kLocalUfrag;
using stunconn::kPeerPwd;
using stunconn::kPeerUfrag;
constexpr uint32_t kUserId = 0x1000002A;
constexpr uint64_t kConfId = 0x1122334455667788ull;

class TestDataTransport : public _NEWCS_::IClientStunMessage,
                          public ICmTransportSink,
                          public ICmAcceptorConnectorSink,
                          public IRawTcpDataProcessorSink {
public:
    struct BindFinish {
        ICmStunDetectionConnector* connector;
        ICmTransport* transport;
    };

    TestDataTransport(uint8_t aSessionType = 8, uint32_t aAppType = 8)
        : stun(this, aSessionType, aAppType), sessionType(aSessionType), appType(aAppType)
    {
        raw.SetSink(this);
    }
    ~TestDataTransport() override { Drop(CM_OK); }

    // Keeps the connect arguments in the STUN object, as the data transport's connect does.
    void InitConnParam(const CCmInetAddr& aUdp, const CCmInetAddr& aSsl, const CCmInetAddr& aTcp,
                       uint8_t aFlags = 0, uint32_t aForce = 0)
    {
        stun.InitConnParam(aUdp, aSsl, aTcp, aFlags, aForce, 0, CCmString(), 0, nullptr);
    }
    // The first connection through a connector of our own, with the STUN object as its
    // STUN sink.
    void Connect(uint32_t aType, const CCmInetAddr& aAddr, uint32_t aForce)
    {
        udp = (aType & 0x2) != 0;
        force = aForce;
        auto* c = new CCmStunDetectionConnector(sessionType, kUserId, kConfId, appType, &stun);
        c->AddReference();
        connector = c;
        c->InitStunParameter(kLocalPwd, kLocalUfrag, kPeerPwd, kPeerUfrag);
        c->EnableLocalPortRange(false);
        stun.SetLocalPortRange(false);
        c->AddConnection(aType, aAddr);
        CCmTimeValue timeout(int64_t(15));
        c->StartDetectionConnect(this, &timeout);
    }
    // A connection the test made: taken as the data transport takes a connected one.
    void Attach(ICmTransport* aTrpt, bool aUdp, uint32_t aForce)
    {
        udp = aUdp;
        force = aForce;
        OnConnectIndication(CM_OK, aTrpt, nullptr);
    }

    // ICmAcceptorConnectorSink: the first connection.
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*) override
    {
        connectResult = aReason;
        if (aReason != CM_OK || !aTrpt) return;
        aTrpt->AddReference();
        if (transport) transport->ReleaseReference();
        transport = aTrpt;
        transport->OpenWithSink(this);
        stun.Initialize(kLocalPwd, kLocalUfrag, kPeerPwd, kPeerUfrag, udp ? 1 : 0, force, kUserId, kConfId);
    }
    // ICmTransportSink
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*) override
    {
        stun.RestartRecvTimer();
        if (udp) OnDataReceivedIndication(aData, aTrptId);
        else raw.InputReceivedData(aData, aTrptId);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override { stun.OnDisconnect(aReason, aTrptId); }
    // IRawTcpDataProcessorSink: one unit (with its prefix on streams).
    void OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* aTrptId) override
    {
        const CCmString bytes = aData.FlattenChained();
        const size_t at = udp ? 0 : 2;
        if (bytes.size() > at && uint8_t(bytes[at]) < 2) stun.ProcessMessage(aData, aTrptId);
        else media.push_back(bytes);
    }

    // IClientStunMessage
    void OnStunBindFinish(ICmStunDetectionConnector* aConnector, ICmTransport* aTrpt) override
    {
        finishes.push_back({aConnector, aTrpt});
        if (aTrpt && aConnector && aTrpt != transport) {
            aTrpt->AddReference();
            aConnector->AddReference();
            aTrpt->OpenWithSink(this);
            Drop(0x46064010);
            transport = aTrpt;
            connector = aConnector;
            raw.Reset();
        }
        Report();
    }
    void OnDataTptDisconnect(uint32_t aReason) override
    {
        reasons.push_back(aReason);
        Drop(CM_OK);
        Report();
    }
    void OnStunBindReconnect() override
    {
        ++reconnects;
        Report();
    }

    _NEWCS_::CMmClientStun stun;
    CRawTcpDataProcessor raw;
    ICmTransport* transport = nullptr;
    ICmStunDetectionConnector* connector = nullptr;
    uint8_t sessionType;
    uint32_t appType;
    bool udp = true;
    uint32_t force = 0;
    CmResult connectResult = 0xFFFFFFFF;
    std::vector<BindFinish> finishes;
    std::vector<uint32_t> reasons;
    int reconnects = 0;
    std::vector<std::string> media;
    // Runs at the end of every report; it may delete this object.
    std::function<void()> onReport;

private:
    void Drop(CmResult aReason)
    {
        if (transport) {
            transport->Disconnect(aReason);
            transport->ReleaseReference();
            transport = nullptr;
        }
        if (connector) {
            connector->ReleaseReference();
            connector = nullptr;
        }
    }
    void Report()
    {
        if (!onReport) return;
        std::function<void()> hook = onReport;  // the hook may destroy onReport with us
        hook();
    }
};

}  // namespace clientstun
