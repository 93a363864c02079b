#pragma once

// The transport library's service and sink interfaces, in their slot order, with the
// default bodies that the framework defines. The objects behind them come from the
// connection and channel managers; every callback runs on the thread object that
// started the work, never inside the call that started it.

#include <cstdint>

#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "vq/connection_manager.h"
#include "vq/vq_export.h"

class CCmMessageBlock;
class CCmInetAddr;
class CCmHttpUrl;
class ICmTransport;
class ICmChannel;
class ICmConnector;
class ICmAcceptorConnectorId;
class ICmChannelHttpServer;

// What travels with a send or a receive: two counters and the sending priority.
class VQ_API CCmTransportParameter {
public:
    CCmTransportParameter() : m_Priority(CCmConnectionManager::CPRIORITY_NORMAL) {}
    explicit CCmTransportParameter(CCmConnectionManager::CPriority aPriority) : m_Priority(aPriority) {}
    CCmTransportParameter(const CCmTransportParameter&) = default;
    CCmTransportParameter(CCmTransportParameter&&) = default;
    CCmTransportParameter& operator=(const CCmTransportParameter&) = default;
    CCmTransportParameter& operator=(CCmTransportParameter&&) = default;

    uint32_t m_dwHaveSent = 0;
    uint32_t m_dwEnquireSize = 0;
    CCmConnectionManager::CPriority m_Priority;
};

// One detail record of a failed connect (8 bytes): the error first.
struct CCmConnDetailError {
    uint32_t dwError = 0;
    uint32_t dwConnType = 0;
};

class VQ_API ICmTransportSink {
public:
    // aData is positioned at the received bytes; it stays the caller's.
    virtual void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId,
                           CCmTransportParameter* aPara = nullptr) = 0;
    // The transport takes data again after a send was refused as would-block.
    virtual void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) = 0;
    // The peer or the network ended the connection (never after a local Disconnect).
    virtual void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) = 0;
    virtual ~ICmTransportSink();
};

class VQ_API ICmChannelSink : public ICmTransportSink {
public:
    // aCertErrorId names the certificate of a failed TLS connection (GetCertificate).
    virtual void OnConnect(CmResult aReason, ICmChannel* aChannelId, int32_t aCertErrorId = 0) = 0;
};

class VQ_API ICmAcceptorConnectorSink {
public:
    // aReason 0 hands over a connected transport (the sink takes a reference of its own).
    virtual void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                                     ICmAcceptorConnectorId* aRequestId) = 0;
    virtual ~ICmAcceptorConnectorSink();
};

class VQ_API ICmConnectorStatusSink {
public:
    // One step of a connection's timeline and when it happened.
    virtual void OnStatusChange(uint32_t aStatus, const CCmTimeValue& aTime) = 0;
    virtual ~ICmConnectorStatusSink();
};

class VQ_API ICmConnectorNotifier {
public:
    virtual void SetNotifySink(ICmConnectorStatusSink* aSink);  // default: does nothing
    virtual ~ICmConnectorNotifier();
};

class VQ_API ICmTransport : public ICmReferenceControl {
public:
    ICmTransport();
    // A copy is another transport: it takes its own id byte.
    ICmTransport(const ICmTransport& aOther);
    ICmTransport& operator=(const ICmTransport&) { return *this; }
    ~ICmTransport() override = default;

    // Given when the transport is made, in turn through 1..255: any 255 transports made
    // one after another carry distinct bytes, so that a server reading it from their STUN
    // requests tells a client's connections apart.
    uint8_t GetIdByte() const { return m_byIdByte; }

    // Makes the sink the receiver of this transport's callbacks (again with a new sink).
    virtual CmResult OpenWithSink(ICmTransportSink* aSink) = 0;
    virtual ICmTransportSink* GetSink() = 0;
    // From any thread; never blocks and never calls back. The block stays the caller's.
    virtual CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) = 0;
    virtual CmResult SetOption(uint32_t aCommand, void* aArg) = 0;
    virtual CmResult GetOption(uint32_t aCommand, void* aArg) = 0;
    // A local close: no OnDisconnect follows.
    virtual CmResult Disconnect(CmResult aReason) = 0;
    virtual uint32_t GetDetailError() = 0;

private:
    uint8_t m_byIdByte;
};

class VQ_API ICmAcceptorConnectorId : public ICmReferenceControl {
public:
    virtual bool IsConnector() = 0;
    // Default: the low 32 bits of the object's own address.
    virtual uint32_t getExtId();
    virtual void setExtId(uint32_t aId);  // default: does nothing
    virtual uint32_t GetDetailErrorCount() = 0;
    // Copies up to aCount detail records; the number copied, or -1.
    virtual int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) = 0;
    virtual CmResult SetOption(uint32_t aCommand, void* aArg) = 0;
};

class VQ_API ICmConnector : public ICmAcceptorConnectorId, public ICmConnectorNotifier {
public:
    // Exactly one OnConnectIndication follows on the calling thread's object, later;
    // none after CancelConnect. aTimeout none: the library's default.
    virtual CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                 CCmTimeValue* aTimeout = nullptr, CCmInetAddr* aAddrLocal = nullptr) = 0;
    virtual CmResult CancelConnect(CmResult aReason = CM_OK) = 0;
};

// Tries several candidate connections; the first that connects wins.
class VQ_API ICmDetectionConnector : public ICmConnector {
public:
    // aDelay: how long after the start this candidate begins (none: at once); aAttribute:
    // the thread number of the caller's connection.
    virtual CmResult AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer,
                                   CCmTimeValue* aDelay = nullptr, uint32_t aAttribute = 0) = 0;
    virtual CmResult StartDetectionConnect(ICmAcceptorConnectorSink* aSink,
                                           CCmTimeValue* aTimeout = nullptr) = 0;
};

class VQ_API ICmAcceptor : public ICmAcceptorConnectorId {
public:
    uint32_t GetDetailErrorCount() override;  // default: 0
    // Default: traces "ICmAcceptor::GetDetailError, Not Implement." and returns -1.
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override;
    virtual CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen) = 0;
    virtual CmResult StopListen(CmResult aReason) = 0;
    virtual CmResult GetListenAddress(CCmInetAddr& aAddr);  // default: CM_ERROR_NOT_IMPLEMENTED
    virtual bool IsListening();                             // default: false
    // Default: CM_ERROR_NOT_IMPLEMENTED.
    virtual CmResult CreateConnector(ICmConnector*& aConnector);
};

class VQ_API ICmChannel : public ICmTransport {
public:
    uint32_t GetDetailError() override;  // default: 0
    // Opens the channel; OnConnect follows on the calling thread's object.
    virtual CmResult OpenChannel(ICmChannelSink* aSink) = 0;
    virtual CmResult GetUrl(CCmHttpUrl*& aUrl) = 0;
};

class VQ_API ICmChannelHttpClient : public ICmChannel {
public:
    virtual CmResult SetMethod(const CCmString& aMethod) = 0;
    virtual CmResult SetHeader(const CCmString& aName, const CCmString& aValue) = 0;
    virtual CmResult GetStatusCode(uint32_t& aStatus) = 0;
    virtual CmResult GetResponseHeader(const CCmString& aName, CCmString& aValue) = 0;
};

class VQ_API ICmChannelHttpServer : public ICmTransport {
public:
    uint32_t GetDetailError() override;  // default: 0
    virtual CmResult GetRequestMethod(CCmString& aMethod) = 0;
    virtual CmResult GetRequestPath(CCmString& aPath) = 0;
    virtual CmResult GetRequestHeader(const CCmString& aName, CCmString& aValue) = 0;
    virtual CmResult SetStatusCode(uint32_t aStatus) = 0;
    virtual CmResult SetHeader(const CCmString& aName, const CCmString& aValue) = 0;
};

class VQ_API ICmChannelServerSink {
public:
    virtual void OnServerCreation(ICmChannelHttpServer* aServer) = 0;
    virtual ~ICmChannelServerSink();
};

class VQ_API ICmChannelServerAcceptor : public ICmReferenceControl {
public:
    virtual CmResult StartListen(ICmChannelServerSink* aSink, const CCmInetAddr& aAddrListen) = 0;
    virtual CmResult StopListen(CmResult aReason) = 0;
};
