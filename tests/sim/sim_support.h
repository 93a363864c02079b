/*
 * Drives one client connection through the library and keeps what its callbacks report, so that a
 * test can read the outcome from plain fields. Open and Connect only start the work; the result
 * arrives later through the sink methods, which raise counters and store reasons, bodies and
 * received data. Both structs pass themselves to the library as the sink, so they must stay alive
 * and in place until Close, which the destructors also call. Each object holds one connection at a
 * time.
 */
#pragma once

// The client's side of the simulator tests: the library's own HTTP channel and detection
// connector, the same over the scripted backend and over real sockets.

#include <functional>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "vq/channel_manager.h"
#include "vq/connection_manager.h"
#include "vq/detection_connector.h"
#include "vq/http_client_channel.h"
#include "vq/http_url.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

namespace simtest {

// One MCC request through the library's HTTP channel.
struct MccClient : ICmChannelSink {
    ~MccClient() override { Close(); }
    CmResult Open(const std::string& aUrl, uint16_t aPort, const char* aMethod = "GET")
    {
        CCmHttpUrl* url = nullptr;
        CmResult rv = CCmChannelManager::Instance()->CreateUrl(url, aUrl.c_str());
        if (rv != CM_OK) return rv;
        url->SetPortA(aPort);
        rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel, url, 4);
        // Dropped before the result is looked at, so the URL's reference is given back whether or
        // not the channel was created.
        url->ReleaseReference();
        if (rv != CM_OK) return rv;
        channel->SetMethod(aMethod);
        // CM_OK here says only that opening began; connectResult has the outcome.
        return channel->OpenChannel(this);
    }
    // Disconnects before giving up the reference, then clears the pointer, so a second call or one
    // after a failed Open does nothing.
    void Close()
    {
        if (!channel) return;
        channel->Disconnect(CM_OK);
        channel->ReleaseReference();
        channel = nullptr;
    }
    void OnConnect(CmResult aReason, ICmChannel*, int32_t aCertErrorId) override
    {
        ++connects;
        connectResult = aReason;
        certId = aCertErrorId;
        if (aReason == CM_OK) {
            // The block points into send without owning it, so send must be set before Open and
            // left alone while the request is under way.
            CCmMessageBlock block(static_cast<uint32_t>(send.size()), send.data(), CCmMessageBlock::DONT_DELETE,
                                  static_cast<uint32_t>(send.size()));
            channel->SendData(block);
        }
    }
    void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override
    {
        ++receives;
        // Replaces the body of an earlier call; receives tells whether there was more than one.
        body = aData.FlattenChained();
        channel->GetStatusCode(status);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult aReason, ICmTransport*) override
    {
        ++disconnects;
        disconnectReason = aReason;
    }

    ICmChannelHttpClient* channel = nullptr;
    std::string send = "Waker";
    int connects = 0;
    // Not CM_OK, so a callback that never came can't pass for success.
    CmResult connectResult = 0xFFFFFFFF;
    int32_t certId = 0;
    int receives = 0;
    std::string body;
    uint32_t status = 0;
    int disconnects = 0;
    CmResult disconnectReason = 0;
};

// One command connection through the library's detection connector.
struct CommandClient : ICmAcceptorConnectorSink, ICmTransportSink {
    ~CommandClient() override { Close(); }
    CmResult Connect(uint32_t aType, const std::string& aHost, uint16_t aPort, const std::string& aPreamble = "")
    {
        CmResult rv = CCmConnectionManager::Instance()->CreateDetectionConnectionClient(connector);
        if (rv != CM_OK) return rv;
        CCmInetAddr address(aHost.c_str(), aPort);
        // The preamble travels as user data of the address, so it has to be set before the address
        // is handed to AddConnection.
        if (!aPreamble.empty()) {
            address.SetUserData(aPreamble);
            address.Lock();
        }
        CCmTimeValue delay;
        // The only candidate, so the detection stands or falls with it.
        connector->AddConnection(aType, address, &delay, 1);
        CCmTimeValue timeout(15);
        return connector->StartDetectionConnect(this, &timeout);
    }
    void Close()
    {
        if (transport) {
            transport->Disconnect(CM_OK);
            transport->ReleaseReference();
            transport = nullptr;
        }
        if (connector) {
            connector->CancelConnect(CM_OK);
            connector->ReleaseReference();
            connector = nullptr;
        }
    }
    CmResult Send(const std::string& aPdu)
    {
        // There is no transport before a successful connect or after Close.
        if (!transport) return CM_ERROR_FAILURE;
        CCmMessageBlock block(static_cast<uint32_t>(aPdu.size()), aPdu.data(), CCmMessageBlock::DONT_DELETE,
                              static_cast<uint32_t>(aPdu.size()));
        return transport->SendData(block);
    }
    void OnConnectIndication(CmResult aReason, ICmTransport* aTransport, ICmAcceptorConnectorId*) override
    {
        ++connects;
        connectResult = aReason;
        if (aReason != CM_OK || !aTransport) return;
        transport = aTransport;
        // This reference is the struct's own and is paired with the release in Close.
        transport->AddReference();
        transport->OpenWithSink(this);
    }
    void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override
    {
        // One entry for each callback, in order of arrival.
        received.push_back(aData.FlattenChained());
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult aReason, ICmTransport*) override
    {
        ++disconnects;
        disconnectReason = aReason;
    }

    ICmDetectionConnector* connector = nullptr;
    ICmTransport* transport = nullptr;
    int connects = 0;
    CmResult connectResult = 0xFFFFFFFF;
    std::vector<std::string> received;
    int disconnects = 0;
    CmResult disconnectReason = 0;
};

}  // namespace simtest
