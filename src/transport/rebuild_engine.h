#pragma once

// CMmRebuildEngine: a short-lived connection of a data transport to the same server.
// It connects on its own, binds with a PDU it builds itself, resends that on UDP, and
// hands the bound connection to its owner, which swaps it in for the old one; the old
// connection stays in use until then.
//
// It runs on the owner's session thread. Its owner ends it from inside its own
// callbacks: the end detaches it at once (owner cleared, timer cancelled, connection
// handed over or disconnected), and the deletion follows on a later turn of the thread,
// so a callback may still return through the engine.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/timer_delete.h"
#include "dorn/timer_wrapper.h"
#include "transport/bind_channel_info.h"
#include "transport/gateway_param.h"
#include "transport/session_transport.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

namespace _NEWCS_ {

class CMmDataTransport;

class CMmRebuildEngine : public CMmSessionTransport,
                         public CCmTimerWrapperIDSink,
                         public CCmTimerDeleteT<CMmRebuildEngine> {
public:
    static constexpr uint8_t kSessionTypeData = 16;
    static constexpr int64_t kUdpResendUsec = 200'000;
    static constexpr uint32_t kUdpBindCount = 1000;
    static constexpr int64_t kStreamTimeoutSec = 15;
    // The first word of the reserve info: its three low bits (new key supported).
    static constexpr uint32_t kReserveTag = 7;

    // Takes the owner's media data type and server type; aSessionType is the owner's.
    CMmRebuildEngine(CMmDataTransport* pUpper, uint8_t aSessionType);

    void OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                             ICmAcceptorConnectorId* aRequestId) override;
    ~CMmRebuildEngine() override;

    CmResult DoConn(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                    uint8_t cEncType, uint32_t dwForceConnType, uint8_t cGatewayMode, uint32_t dwDmz,
                    const CCmString& strEncAddr, const GatewayParam* pParam, const MmBindChannelInfo* pInfo);
    void IntelOnConn(CmResult aResult);
    CmResult IntelSendBind();
    void IntelOnBindResp(uint32_t aResult, uint32_t bCrcEnabled, uint32_t bNewKey, const CCmString& strKey);
    void NotifyRebuildFail();
    // Detaches the engine; after a success its connection belongs to the owner.
    void Intel_DisConn(uint32_t bFailed);
    // 1 for UDP (bit 0x02 of option 107), 0 for a stream.
    CmResult GetTransptType(uint8_t* pType);
    void Reset();

    // ICmTransportSink
    void OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport, CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport* pTransport, CCmTransportParameter* aPara = nullptr) override;
    void OnDisconnect(CmResult aReason, ICmTransport* pTransport) override;
    // CCmTimerWrapperIDSink
    void OnTimer(CCmTimerWrapperID* aId) override;

    uint32_t ProtChange() const { return m_bProtChange; }
    uint32_t UserId() const { return m_dwUserId; }
    bool HasOwner() const { return m_pUpper != nullptr; }

private:
    CMmDataTransport* m_pUpper;
    uint32_t m_dwUserId = 0;
    uint32_t m_dwSessionId = 0;
    uint64_t m_llSessionConfId = 0;
    uint32_t m_dwClientVersion = 0;
    uint32_t m_dwSessType;
    uint32_t m_bProtChange = 0;
    uint32_t m_bTokenForm = 0;
    CCmTimerWrapperID m_timer;
    uint32_t m_dwInterTimes = 0;  // firings of the timer since the first bind
    uint32_t m_bIsTcp = 0;        // the new connection is not UDP
};

}  // namespace _NEWCS_
