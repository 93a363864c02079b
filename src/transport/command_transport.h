#pragma once

// CMmCommandTransport: the command channel to one MCS, shared by the sessions of several
// types that go there. It connects directly (TLS on port 443, plain TCP 5 s later unless
// the host wants none) or through an SSL gateway, records the timeline of its direct
// attempts for the connection report, and hands each received PDU, by its type byte,
// to the handler of its owner. Connect results, losses and timeline steps go to the
// owner too. It runs on the session's thread.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "foundation/pdu/session_pdu.h"
#include "transport/gateway_param.h"
#include "transport/session_transport.h"
#include "transport/transport_manager.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

namespace _NEWCS_ {

class CMmCommandTransport : public CMmSessionTransport, private ICmConnectorStatusSink {
public:
    static constexpr int32_t CONN_STATUS_SIZE = 3;
    static constexpr int64_t kPlainTcpDelaySec = 5;
    // Bit 1 of the encrypt type: no plain TCP candidate.
    static constexpr uint8_t kNoPlainTcpBit = 0x2;
    // Connection type 3: TLS only.
    static constexpr uint32_t kConnTypeSslOnly = 3;

    // The times of one direct attempt's steps.
    struct ConnStatus {
        CCmTimeValue tmDirectConn;    // 2: the attempt starts
        CCmTimeValue tmTCPConnected;  // 6
        CCmTimeValue tmTLSConnected;  // 7
        CCmTimeValue tmSentConnReq;   // 9: the first PDU left
        CCmTimeValue tmResponse;      // 10: the first PDU arrived
    };
    // Milliseconds between them; -1 until measured.
    struct ConnDuration {
        int32_t TCPConn = -1;
        int32_t TLSConn = -1;
        int32_t Response = -1;
    };
    struct ConnInfo {
        int32_t index = -1;  // the current attempt
        ConnStatus status[CONN_STATUS_SIZE];
        ConnDuration duration[CONN_STATUS_SIZE];
        uint32_t reconnect = 0;  // status-5 reports during direct connection
    };

    CMmCommandTransport(CCmConnectionManager* pConnManager, IMmTransportManager* pClientSessionManager,
                        uint32_t dwServerType);
    ~CMmCommandTransport() override;

    // Primary slots after the base's.
    void OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                             ICmAcceptorConnectorId* aRequestId) override;
    CmResult Disconnect(CmResult aReason) override;
    // Starts connecting: 0, or CM_ERROR_FAILURE (no connector, no gateway description, a
    // gateway value that would break the preamble), or the connector's start failure.
    virtual CmResult Connect(const CCmInetAddr& aAddr, uint8_t cEncryptType, uint32_t dwConnType,
                             uint32_t dwDmz, const CCmString& strEncAddr, uint8_t cGatewayMode,
                             const GatewayParam* pParam);

    // ICmTransportSink
    void OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport,
                   CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}
    void OnDisconnect(CmResult aReason, ICmTransport* pTransport) override;

    // The timeline as one JSON object without white space.
    CCmString GetConnTimeJson() const;
    const ConnInfo& GetConnInfo() const { return m_connInfo; }

    void OnRecvQosControlPdu(CCmMessageBlock& aData);
    // Hooks the session calls after a join answer and when it takes this transport.
    void OnSessionJoined() {}
    void SetSessionType(uint8_t) {}

    CCmConnectionManager* m_pConnManager;
    IMmTransportManager* m_pClientSessionManager;  // not owned
    CMmSessionPDUBase m_pduHead;
    ConnInfo m_connInfo;
    uint8_t directConnect = 0;

private:
    // ICmConnectorStatusSink
    void OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv) override;
    // Sets the duration from aFrom to aTo; false (logged naming aCheck) when time went back.
    bool Measure(const CCmTimeValue& aFrom, const CCmTimeValue& aTo, int32_t& aDuration, const char* aCheck,
                 int aLine);
    static uint32_t DetailError(ICmAcceptorConnectorId* aRequestId, uint32_t& aCount);
    void Dispatch(uint8_t aType, CCmMessageBlock& aData);
};

}  // namespace _NEWCS_
