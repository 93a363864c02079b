#pragma once

// What the MCC transport tests stand on: a recording owner in the session's place, HTTP
// channels that the test scripts (handed out by a network backend that otherwise passes
// everything on), and the wake-up message the session sends once connected.

#include <gtest/gtest.h>
#include <torvel/client_session.h>

#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "dorn/reference_control.h"
#include "dorn/thread.h"
#include "foundation/pdu/pdu_records.h"
#include "session/recording_sink.h"
#include "transport/mcc_transport.h"
#include "transport/mcc_transport_owner.h"
#include "vq/channel_manager.h"
#include "vq/net_backend.h"
#include "vq/scripted_backend.h"
#include "vq/transport_interfaces.h"

namespace mcctest {

// The bytes of a text as the transport's byte arguments take them.
inline uint8_t* Bytes(std::string& text) { return reinterpret_cast<uint8_t*>(text.data()); }
inline uint32_t Length(const std::string& text) { return static_cast<uint32_t>(text.size()); }


// Stands for the session: its fields and options are plain members, its reports are
// recorded as lines "Name(arguments)" with the transport as "T" or "null".
class RecordingOwner : public _NEWCS_::IMmMccTransportOwner {
public:
    void OnConnect(uint32_t result, _NEWCS_::CMmMccTransport* transport, uint32_t detail) override
    {
        Record("OnConnect", result, transport, detail);
        if (result == 0 && transport && sendWaker) SendWaker(*transport);
        if (onConnect) onConnect(result, transport);
    }
    void OnDisconnect(uint32_t reason, _NEWCS_::CMmMccTransport* transport, uint32_t detail) override
    {
        Record("OnDisconnect", reason, transport, detail);
    }
    void OnSSLCertification(uint32_t result, _NEWCS_::CMmMccTransport* transport, uint32_t detail) override
    {
        Record("OnSSLCertification", result, transport, detail);
    }
    void OnTPSecurityCertification(int32_t bMCC, const CCmString& certKey) override
    {
        calls.push_back("OnTPSecurityCertification(" + std::to_string(bMCC) + ")");
        certificate = certKey;
    }
    void OnReceiveMCCResponse(CCmMessageBlock& answer, uint32_t statusCode) override
    {
        calls.push_back("OnReceiveMCCResponse(" + std::to_string(statusCode) + ")");
        body = answer.FlattenChained();
        status = statusCode;
    }
    int GetOpt(uint32_t option, void** value) override
    {
        switch (option) {
            case 10: *value = &optMccHttp; return 0;
            case 14: *value = &optHybrid; return 0;
            case 25: *value = &reserveInfo; return 0;
            default: return static_cast<int>(CM_ERROR_FAILURE);
        }
    }
    int32_t ServerType() const override { return serverType; }
    uint8_t SessionType() const override { return sessionType; }
    uint64_t ConfId() const override { return confId; }
    uint32_t RequiredVer() const override { return requiredVer; }
    const CCmString& SPALocationId() const override { return spaLocationId; }
    uint8_t OptRoomFlag() const override { return optRoomFlag; }
    uint32_t OptValue15() const override { return optValue15; }
    uint8_t OptHybrid() const override { return optHybrid; }
    uint32_t SessionId() const override { return sessionId; }
    IMmClientSessionSink* Sink() const override { return withSink ? &sink : nullptr; }

    static void SendWaker(_NEWCS_::CMmMccTransport& transport)
    {
        CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
        transport.Send(block);
    }

    int32_t serverType = 0;
    uint8_t sessionType = 16;
    uint64_t confId = 0;
    uint32_t requiredVer = 0x3040200;
    CCmString spaLocationId;
    uint8_t optRoomFlag = 0;
    uint32_t optValue15 = 0;
    uint8_t optHybrid = 0;
    uint32_t sessionId = 7;
    uint32_t optMccHttp = 0;
    CMmReserveInfo reserveInfo;
    bool withSink = true;
    bool sendWaker = true;  // as the session does once the MCC is connected
    mutable sessiontest::RecordingSink sink;

    std::vector<std::string> calls;
    std::string body;
    uint32_t status = 0;
    CCmString certificate;
    std::function<void(uint32_t, _NEWCS_::CMmMccTransport*)> onConnect;

private:
    void Record(const char* name, uint32_t value, _NEWCS_::CMmMccTransport* transport, uint32_t detail)
    {
        std::ostringstream line;
        line << name << '(' << value << ", " << (transport ? "T" : "null") << ", " << detail << ')';
        calls.push_back(line.str());
    }
};

// The session's values and the arguments of one Connect, as the request tables give them.
struct RequestValues {
    int32_t serverType = 0;
    uint8_t sessionType = 16;
    uint64_t confId = 0;
    uint32_t requiredVer = 0x3040200;
    const char* spa = "";
    uint8_t roomFlag = 0;
    uint8_t hybrid = 0;
    uint32_t optMccHttp = 0;
    uint32_t confidver = 0;  // the second word of option 25
    uint32_t optValue15 = 0;
    uint32_t omitLocation = 0;
    uint32_t reconnect = 0;
    bool breakout = false;
    uint32_t boHost = 0;
    uint16_t boSequence = 0;
    uint32_t isNew = 0;
    const char* address = "mcc.example";
    uint16_t port = 8080;
    std::string location{};  // empty: none
    const char* mcs = nullptr;
    const char* token = nullptr;
    uint8_t viewOnly = 0;

    void Apply(RecordingOwner& owner) const
    {
        owner.serverType = serverType;
        owner.sessionType = sessionType;
        owner.confId = confId;
        owner.requiredVer = requiredVer;
        owner.spaLocationId = spa;
        owner.optRoomFlag = roomFlag;
        owner.optHybrid = hybrid;
        owner.optMccHttp = optMccHttp;
        owner.reserveInfo.m_dwSecondValue = confidver;
        owner.optValue15 = optValue15;
    }
    // The request with ticket "TICKET", through the form it names.
    CmResult Connect(_NEWCS_::CMmMccTransport& transport) const
    {
        transport.m_bOmitLocation = omitLocation;
        transport.IsReconnect(reconnect);
        std::string addressText = address;
        std::string ticket = "TICKET";
        std::string locationText = location;
        std::string tokenText = token ? token : "";
        CCmString mcsText = mcs ? mcs : "";
        uint8_t* loc = location.empty() ? nullptr : Bytes(locationText);
        uint8_t* tok = token ? Bytes(tokenText) : nullptr;
        CCmString* mcsArg = mcs ? &mcsText : nullptr;
        if (breakout)
            return transport.Connect(boHost, boSequence, addressText.data(), port, sessionType, Bytes(ticket),
                                     Length(ticket), loc, Length(locationText), mcsArg, tok, Length(tokenText),
                                     isNew, viewOnly);
        return transport.Connect(addressText.data(), port, sessionType, Bytes(ticket), Length(ticket), loc,
                                 Length(locationText), mcsArg, tok, Length(tokenText), viewOnly);
    }
};

// An HTTP client channel whose answers the test sets; it records what it is asked.
class FakeChannel final : public ICmChannelHttpClient, public CCmReferenceControlMutilThread {
public:
    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    CmResult OpenWithSink(ICmTransportSink*) override { return CM_OK; }
    ICmTransportSink* GetSink() override { return sink; }
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter*) override
    {
        sent.push_back(aData.FlattenChained());
        return sendResult;
    }
    CmResult SetOption(uint32_t aCommand, void* aArg) override
    {
        if (aCommand == 132 && aArg) cap = *static_cast<uint32_t*>(aArg);
        return optionResult;
    }
    CmResult GetOption(uint32_t, void*) override { return CM_ERROR_FAILURE; }
    CmResult Disconnect(CmResult aReason) override
    {
        ++disconnects;
        disconnectReason = aReason;
        return CM_OK;
    }
    uint32_t GetDetailError() override { return detailError; }
    CmResult OpenChannel(ICmChannelSink* aSink) override
    {
        ++opens;
        if (openResult == CM_OK) sink = aSink;
        return openResult;
    }
    CmResult GetUrl(CCmHttpUrl*&) override { return CM_ERROR_FAILURE; }
    CmResult SetMethod(const CCmString& aMethod) override
    {
        methods.push_back(aMethod);
        return CM_OK;
    }
    CmResult SetHeader(const CCmString& aName, const CCmString& aValue) override
    {
        headers.emplace_back(aName, aValue);
        return CM_OK;
    }
    CmResult GetStatusCode(uint32_t& aStatus) override
    {
        aStatus = statusCode;
        return statusCode ? CM_OK : CM_ERROR_FAILURE;
    }
    CmResult GetResponseHeader(const CCmString&, CCmString&) override { return CM_ERROR_FAILURE; }
    uint32_t References() const { return GetReference(); }

    // Set by the test.
    CmResult openResult = CM_OK;
    CmResult optionResult = CM_OK;
    CmResult sendResult = CM_OK;
    uint32_t detailError = 0;
    uint32_t statusCode = 0;
    // Recorded.
    ICmChannelSink* sink = nullptr;
    int opens = 0;
    int disconnects = 0;
    CmResult disconnectReason = 0;
    uint32_t cap = 0;
    std::vector<std::string> methods;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> sent;

private:
    ~FakeChannel() override = default;
};

// Passes connectors and lookups on to another backend. Its channels are the library's
// own, or, with `fake` set, FakeChannels that it keeps (one reference each) for the test;
// the creations counted in `refuseCreation` (1 = the next one, 2 = the one after, ...)
// are refused.
class ChannelBackend final : public vq::INetBackend {
public:
    explicit ChannelBackend(vq::INetBackend& aInner) : m_inner(aInner) {}
    ~ChannelBackend() override { Forget(); }
    CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) override
    {
        return m_inner.CreateConnector(aType, aAttribute, aConnector);
    }
    void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) override
    {
        m_inner.Resolve(aHost, aFamily, std::move(aDone));
    }
    CmResult CreateChannelHttpClient(ICmChannelHttpClient*& aChannel, const CCmHttpUrl& aUrl,
                                     uint32_t aFlag) override
    {
        aChannel = nullptr;
        ++creations;
        flags.push_back(aFlag);
        for (int refused : refuseCreation)
            if (refused == creations) return CM_ERROR_OUT_OF_MEMORY;
        if (!fake) return m_inner.CreateChannelHttpClient(aChannel, aUrl, aFlag);
        auto* channel = new FakeChannel;
        if (!nextOpenResults.empty()) {
            channel->openResult = nextOpenResults.front();
            nextOpenResults.pop_front();
        }
        channel->AddReference();  // the backend's
        channel->AddReference();  // the caller's
        channels.push_back(channel);
        aChannel = channel;
        return CM_OK;
    }
    // The channel made by the n-th creation that was not refused (from 0).
    FakeChannel* Channel(size_t n) const { return n < channels.size() ? channels[n] : nullptr; }
    // Lets go of the channels made so far (once nobody else uses them).
    void Forget()
    {
        for (FakeChannel* channel : channels) channel->ReleaseReference();
        channels.clear();
        creations = 0;
        flags.clear();
    }

    bool fake = true;
    std::vector<int> refuseCreation;
    std::deque<CmResult> nextOpenResults;  // the open results of the next fake channels
    int creations = 0;
    std::vector<uint32_t> flags;
    std::vector<FakeChannel*> channels;

private:
    vq::INetBackend& m_inner;
};


// A transport over channels the test scripts: the test plays the library's part and
// calls the transport's sink operations with the fake channels.
class FakeChannelTest : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void Make()
    {
        m_transport.reset();
        m_transport = std::make_unique<_NEWCS_::CMmMccTransport>(CCmChannelManager::Instance(), &m_owner);
    }
    // A normal request of session type 16 to "mcc.example" with ticket "TICKET".
    CmResult Connect(uint8_t aViewOnly = 0, const char* aAddress = "mcc.example", uint8_t aSessionType = 16)
    {
        std::string address = aAddress;
        std::string ticket = "TICKET";
        return m_transport->Connect(address.data(), 8080, aSessionType, Bytes(ticket), Length(ticket), nullptr, 0,
                                    nullptr, nullptr, 0, aViewOnly);
    }
    CmResult ConnectBreakout(uint8_t aViewOnly = 0)
    {
        std::string address = "mcc.example";
        std::string ticket = "TICKET";
        return m_transport->Connect(0, 3, address.data(), 8080, 16, Bytes(ticket), Length(ticket), nullptr, 0,
                                    nullptr, nullptr, 0, 0, aViewOnly);
    }
    FakeChannel* Channel(size_t n) const { return m_backend.Channel(n); }

    dorn::ScopedManualClock m_clock;
    vq::CCmScriptedBackend m_scripted;
    ChannelBackend m_backend{m_scripted};
    vq::ScopedNetBackend m_scope{m_backend};
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("mcc_fake_test", 9303)};
    RecordingOwner m_owner;
    std::unique_ptr<_NEWCS_::CMmMccTransport> m_transport;
};

}  // namespace mcctest
