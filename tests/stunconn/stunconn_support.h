#pragma once

// What the connector tests share: the ICE credentials, a STUN server side written
// with the codec directly (not with the binding operator), a stand-in for the media data
// transport that owns a connector, and a fixture with the scripted network on the manual
// clock.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "stun/client_stun_message.h"
#include "stun/stun_codec.h"
#include "stun/stun_detection_connector.h"
#include "vq/dns_manager.h"
#include "vq/net_backend.h"
#include "vq/scripted_backend.h"
#include "vq/transport_interfaces.h"

namespace stunconn {

inline const CCmString kLocalPwd = "client-local-ice-pwd";
inline const CCmString kLocalUfrag = "cliU";
inline const CCmString kPeerPwd = "server-peer-ice-pwd";
inline const CCmString kPeerUfrag = "srvU";

inline std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::string Prefixed(const std::vector<uint8_t>& msg)
{
    std::string out(2, '\0');
    out[0] = char(msg.size() >> 8);
    out[1] = char(msg.size() & 0xFF);
    return out + std::string(msg.begin(), msg.end());
}

inline std::vector<uint8_t> Encode(tagStunMessage& m, const std::string* key)
{
    std::vector<uint8_t> out(1500);
    const uint32_t n = stunlib_encodeMessage(&m, out.data(), 1500, key ? reinterpret_cast<const uint8_t*>(key->data()) : nullptr,
                                             key ? uint32_t(key->size()) : 0, nullptr);
    out.resize(n);
    return out;
}

// A message as the server sees it: the bytes without the stream prefix, decoded, and
// whether its integrity holds under `key`.
struct Seen {
    tagStunMessage msg;
    bool intact = false;
    std::string id() const { return std::string(reinterpret_cast<const char*>(msg.msgHdr.id), 12); }
    bool useCandidate() const { return msg.useCandidate != 0; }
};

inline std::optional<Seen> Parse(const std::string& sent, bool udp, const std::string& key = kPeerPwd)
{
    std::vector<uint8_t> bytes = Bytes(udp ? sent : sent.substr(2));
    if (!udp && (sent.size() < 2 || size_t((uint8_t(sent[0]) << 8) | uint8_t(sent[1])) != bytes.size()))
        return std::nullopt;
    Seen seen;
    std::memset(&seen.msg, 0, sizeof seen.msg);
    if (!stunlib_DecodeMessage(bytes.data(), uint32_t(bytes.size()), &seen.msg, nullptr, nullptr)) return std::nullopt;
    seen.intact = stunlib_checkIntegrity(bytes.data(), uint32_t(bytes.size()), &seen.msg,
                                         reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
    return seen;
}

// The server's success answer to a request, keyed with `key`.
inline std::string Answer(const tagStunMessage& request, bool udp, const std::string& key = kPeerPwd,
                          uint16_t type = STUN_MSG_BindResponseMsg)
{
    tagStunMessage m;
    std::memset(&m, 0, sizeof m);
    m.msgHdr.type = type;
    std::memcpy(m.msgHdr.id, request.msgHdr.id, 12);
    m.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&m.xorMappedAddress, 0xC0000201, 3478);
    auto bytes = Encode(m, &key);
    return udp ? std::string(bytes.begin(), bytes.end()) : Prefixed(bytes);
}

// Stands in for the media data transport: owns the connector, is its connector sink and
// hears the STUN sink's calls (which the client STUN half would pass on through
// IClientStunMessage).
class FakeDataTransport : public ICmAcceptorConnectorSink,
                          public IStunDetectionConnectorSink,
                          public ICmTransportSink,
                          public _NEWCS_::IClientStunMessage {
public:
    FakeDataTransport(uint8_t aSessionType = 8, uint32_t aAppType = 8)
        : connector(new CCmStunDetectionConnector(aSessionType, 0x1000002A, 0x1122334455667788ull, aAppType, this))
    {
        connector->AddReference();
    }
    ~FakeDataTransport() override
    {
        if (transport) transport->ReleaseReference();
        if (connector) connector->ReleaseReference();
    }
    void InitStun() { connector->InitStunParameter(kLocalPwd, kLocalUfrag, kPeerPwd, kPeerUfrag); }
    CmResult Start(int64_t aTimeoutMs = 30'000)
    {
        CCmTimeValue timeout = CCmTimeValue::FromUsec(aTimeoutMs * 1000);
        return connector->StartDetectionConnect(this, &timeout);
    }

    // ICmAcceptorConnectorSink
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override
    {
        ++indications;
        result = aReason;
        requestor = aRequestId;
        if (aTrpt) {
            aTrpt->AddReference();
            aTrpt->OpenWithSink(this);  // the data transport takes the path over
        }
        if (transport) transport->ReleaseReference();
        transport = aTrpt;
        preFinishBeforeIndication = preFinish;
    }
    // IStunDetectionConnectorSink
    void OnStunBindFinish() override
    {
        ++bindFinished;
        OnStunBindFinish(nullptr, nullptr);
    }
    void SetPreClientBindFinish(bool aFinish) override { preFinish = aFinish; }
    // ICmTransportSink
    void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override { ++received; }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult, ICmTransport*) override { ++disconnects; }
    // IClientStunMessage
    void OnStunBindFinish(ICmStunDetectionConnector*, ICmTransport*) override { ++ownerBindFinished; }
    void OnDataTptDisconnect(uint32_t) override {}
    void OnStunBindReconnect() override {}

    CCmStunDetectionConnector* connector;
    int indications = 0;
    CmResult result = 0xFFFFFFFF;
    ICmAcceptorConnectorId* requestor = nullptr;
    ICmTransport* transport = nullptr;
    int bindFinished = 0;
    int ownerBindFinished = 0;
    bool preFinish = false;
    bool preFinishBeforeIndication = false;
    int received = 0;
    int disconnects = 0;
};

// The scripted network on the manual clock, with a pumped thread bound to the test.
class ScriptedFixture : public ::testing::Test {
protected:
    ScriptedFixture() : m_thread(ACmThread::CreatePumpedThread("stunconn", 9201)), m_net(backend)
    {
        CCmDnsManager::Instance()->ClearCache();
        CCmDns6Manager::Instance()->ClearCache();
    }
    ~ScriptedFixture() override
    {
        Pump();
        Pump();
    }
    void Pump()
    {
        for (int i = 0; i < 3; ++i) m_thread->HeartBeat();
    }
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        Pump();
    }
    int64_t Now() const { return dorn::NowMillis() - m_start; }
    std::vector<vq::CCmScriptedTransport*> Transports() { return backend.Transports(); }

    dorn::ScopedManualClock m_clock;
    int64_t m_start = dorn::NowMillis();
    std::unique_ptr<ACmThread> m_thread;
    vq::CCmScriptedBackend backend;
    vq::ScopedNetBackend m_net;
};

}  // namespace stunconn
