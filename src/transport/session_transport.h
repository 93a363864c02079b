#pragma once

// CMmSessionTransport: the base of every transport under a session. It owns one
// connector and the one transport the connector produced, keeps the transport when a
// connect succeeds, sends on it and disconnects it. It also knows which candidate
// connections a data connection offers its connector, in which order and after which
// delays, and writes the preamble of a connection through an SSL gateway.
//
// Everything runs on the session's thread; nothing here locks.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "transport/gateway_param.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

namespace _NEWCS_ {

class CMmSessionTransport : public ICmAcceptorConnectorSink, public ICmTransportSink {
public:
    // Connection types of the candidates (the transport library reads their bits).
    static constexpr uint32_t kTypeCmdTcp = 0x74000001;
    static constexpr uint32_t kTypeCmdSsl = 0x74040008;
    static constexpr uint32_t kTypeGatewayFirst = 0x74040108;
    static constexpr uint32_t kTypeGatewaySecond = 0x74000104;
    static constexpr uint32_t kTypeUdp16 = 0x74020002;
    static constexpr uint32_t kTypeTcp16 = 0x74020001;
    static constexpr uint32_t kTypeSsl16 = 0x74060008;
    static constexpr uint32_t kTypeUdpMedia = 0x20002;
    static constexpr uint32_t kTypeTcpMedia = 0x20001;
    static constexpr uint32_t kTypeTcpPortMedia = 0x68000;
    static constexpr uint32_t kTypeSslMedia = 0x60008;

    static constexpr uint16_t kSslPort = 443;
    static constexpr int64_t kDetectionTimeoutSec = 15;
    // The thread number of session type 8's media connections.
    static constexpr uint32_t kVoipThreadId = 6;

    // Forced connection types of a data connection.
    enum : uint32_t {
        FORCE_CONNTYPE_NONE = 0,
        FORCE_CONNTYPE_UDP = 1,
        FORCE_CONNTYPE_TCP = 2,
        FORCE_CONNTYPE_SSL = 3
    };

    CMmSessionTransport();
    CMmSessionTransport(const CMmSessionTransport&) = delete;
    CMmSessionTransport& operator=(const CMmSessionTransport&) = delete;

    // The connector's verdict: keeps the transport on success.
    void OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                             ICmAcceptorConnectorId* aRequestId) override;
    // Drops transport and connector.
    ~CMmSessionTransport() override;
    virtual CmResult Disconnect(CmResult aReason);
    // CM_ERROR_NULL_POINTER without a transport; else the transport's SendData result.
    virtual CmResult Send(CCmMessageBlock& aData);
    virtual uint32_t IsConnected() { return m_bConnected; }

    // ICmTransportSink
    void OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport,
                   CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport* pTransport, CCmTransportParameter* aPara = nullptr) override;
    void OnDisconnect(CmResult aReason, ICmTransport* pTransport) override;

    // The kept transport without a reference of the caller's; CM_ERROR_NULL_POINTER when
    // there is none.
    CmResult GetTransport(ICmTransport*& pTransport);

    // Chooses and adds the candidates of a data connection, then starts one detection
    // run on the connector the caller made. bNoPlainTcp is bit 1 of the encrypt type;
    // a gateway kind of 1 or 2 goes through the SSL gateway.
    void InConnDataTpt(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                       uint32_t bNoPlainTcp, uint32_t bSessionType16, uint32_t dwForceConnType,
                       uint8_t cGatewayMode, const GatewayParam* pParam, uint32_t dwDmz,
                       const CCmString& strEncAddr);
    void InConnDataTptByUdp(const CCmInetAddr& aAddr, CCmTimeValue& aDelay);
    void InConnDataTptByTcp(const CCmInetAddr& aAddr, CCmTimeValue& aDelay, uint32_t bNoPlainTcp);
    void InConnDataTptBySSL(const CCmInetAddr& aAddr, CCmTimeValue& aDelay);
    void SpaConnDataTptBySSL(const CCmInetAddr& aAddr, const GatewayParam* pParam, CCmTimeValue& aDelay,
                             uint32_t dwDmz, const CCmString& strEncAddr);

    // The certificate failures of a TLS connect.
    static bool IsSSLCertError(CmResult aCode);
    static bool IsGatewayMode(uint8_t cGatewayMode) { return cGatewayMode == 1 || cGatewayMode == 2; }

    // Fields, in the order of their description; the derived transports and their
    // owners read them directly.
    ICmDetectionConnector* m_pConnector = nullptr;           // one reference held
    ICmTransport* m_pTransport = nullptr;                    // one reference held
    ICmDetectionConnector* m_pDetectionConnector = nullptr;  // no reference
    uint32_t m_bCmdTransport = 0;
    uint32_t m_bConnected = 0;
    uint32_t m_dwMediaDataType = 0;
    uint32_t m_dwServerType = 0;
    uint8_t m_cSessionType = 0;
    CCmString m_strLocalIcePwd;
    CCmString m_strLocalIceUfrag;
    CCmString m_strRemoteIcePwd;
    CCmString m_strRemoteIceUfrag;
    uint32_t m_dwThreadId = 1;

protected:
    // The base's part of a verdict: the effective result, which is the open's failure
    // when the transport refused this object as its sink (nothing is kept then).
    CmResult KeepConnectedTransport(CmResult aResult, ICmTransport* pTransport);
    // Gives a copy of aAddr the preamble and adds the two gateway candidates.
    void AddGatewayCandidates(const CCmInetAddr& aAddr, const CCmString& strPreamble, CCmTimeValue& aDelay);
    // The preamble of this transport, or the refusal logged under aMethod (without the
    // refused value).
    CmResult MakePreamble(const char* aMethod, const GatewayParam& aParam, uint32_t dwDmz,
                          const CCmString& strEncAddr, CCmString& aOut);

private:
    bool HasConnector(const char* aMethod, int aLine);
    void StartDetection();
};

}  // namespace _NEWCS_
