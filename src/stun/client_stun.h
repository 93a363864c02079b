#pragma once

// CMmClientStun: the STUN half of one media data transport. It finishes the ICE
// binding on the data path, hears the win of every detection connector made for the
// path, watches the path once it is bound (a check every second against the time since
// the last received packet), reconnects a path that went quiet or lost its transport
// through a new connector with one candidate, and gives the path up when it stays
// quiet: 15 s on UDP (65101), 130 s on any path (CM_ERROR_STUN_FAILOVER_FAILED).
//
// It lives on its owner's thread and is made and destroyed with its owner, which may
// delete it from inside any report: nothing of this object is touched after a report.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dorn/result.h"
#include "dorn/stopwatch.h"
#include "dorn/string.h"
#include "dorn/tick_policy.h"
#include "dorn/timer_wrapper.h"
#include "stun/client_stun_message.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_detection_interfaces.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

struct GatewayParam;  // the SSL gateway of the owner's connect; kept, never read here

namespace _NEWCS_ {

class CMmClientStun : public CCmTimerWrapperIDSink,
                      public ICmAcceptorConnectorSink,
                      public ICmTransportSink,
                      public IRawTcpDataProcessorSink,
                      public IStunDetectionConnectorSink {
public:
    enum : uint16_t { STATUS_IDLE = 1, STATUS_BINDING = 2, STATUS_BOUND = 3, STATUS_RECONNECTING = 4 };

    // Reasons given to the owner when the path is given up.
    static constexpr uint32_t kReasonUdpSilence = 65101;
    static constexpr uint32_t kReasonGiveUp = CM_ERROR_STUN_FAILOVER_FAILED;

    // The rules of the watch, in seconds.
    static constexpr int64_t kUdpSilenceSec = 15;
    static constexpr int64_t kReconnectSilenceSec = 30;
    static constexpr int64_t kBindWaitSec = 60;
    static constexpr int64_t kGiveUpSilenceSec = 130;
    static constexpr uint32_t kFirstBindIntervalMs = 50;
    static constexpr int64_t kConnectTimeoutSec = 10;

    // Candidate types of a reconnect.
    static constexpr uint32_t kTypeUdp = 0x20002;
    static constexpr uint32_t kTypeSsl = 0x60008;
    static constexpr uint32_t kTypeTcpPort = 0x68000;

    CMmClientStun(IClientStunMessage* aSink, uint8_t aSessionType, uint32_t aAppDataType);
    ~CMmClientStun() override;
    CMmClientStun(const CMmClientStun&) = delete;
    CMmClientStun& operator=(const CMmClientStun&) = delete;

    // The owner's connect arguments, kept for the reconnects made here.
    CmResult InitConnParam(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                           uint8_t aConnFlags, uint32_t aForceConnType, uint32_t aConnMode, const CCmString& aText,
                           uint8_t aFlag, const GatewayParam* aGateway);
    // The owner's own connection is made: starts the binding on it.
    CmResult Initialize(const CCmString& str_IcePwd, const CCmString& str_IceUfrag, const CCmString& strPeer_IcePwd,
                        const CCmString& strPeer_IceUfrag, int aUDP, uint32_t aForceConnType, uint32_t aUserId,
                        uint64_t aConfId);
    // A Binding request with USE-CANDIDATE; 0 without sending once a connector has won.
    CmResult SendStunBindRequest(ICmTransport* aTrpt);
    // 1 when the block was a STUN message (handled here), else 0.
    int ProcessMessage(CCmMessageBlock& aData, ICmTransport* aTrpt);
    // Requests sent since the last call, here and by the reconnect connector.
    uint32_t GetStunRequestCount();

    // What the owner touches directly.
    void RestartRecvTimer() { m_RecvTimer.reset(); }  // every packet the owner receives
    void SetLocalPortRange(bool aEnable) { m_bLocalPortRange = aEnable ? 1 : 0; }
    ICmTransport* GetTransport() const { return m_pITransport; }
    bool IsReceiveStunMessage() const { return m_bStunReceived != 0; }

    uint16_t GetStatus() const { return m_wStatus; }
    uint16_t GetPreStatus() const { return m_wPreStatus; }
    bool IsClientBindFinish() const { return m_bClientBindFinish != 0; }
    bool IsCandidateMatchedSuccess() const { return m_bCandidateMatchedSuccess != 0; }
    uint32_t GetBindInterval() const { return m_dwBindInterval; }
    ICmStunDetectionConnector* GetConnector() const { return m_pConnector; }

    // Internal steps; public for the owner and for tests.
    void Reset();
    void ResetTimer();
    void ResetFailoverSuccess();
    void FailoverFail(uint32_t aReason);
    void Reconnect();
    void AddConnDataTpt();

    // CCmTimerWrapperIDSink
    void OnTimer(CCmTimerWrapperID* aId) override;
    // ICmAcceptorConnectorSink: the result of a reconnect connector.
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
    // ICmTransportSink: a reconnect transport while it is being bound.
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
    // IRawTcpDataProcessorSink
    void OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* aTrptId) override;
    // IStunDetectionConnectorSink: a connector's winning item.
    void OnStunBindFinish() override;
    void SetPreClientBindFinish(bool aFinish) override;

private:
    void SetStatus(uint16_t aStatus);
    int64_t SilenceSec() const { return m_RecvTimer.elapsed_mills() / 1000; }
    bool IsUdp() const { return m_StunMessage.IsUDP() != 0; }
    // The rules that end a path; true when it was given up (the object may be gone).
    bool CheckGiveUp();
    bool CheckUdpSilence();
    // The binding is finished: bound, watched, and the owner told (last).
    void BindFinished();
    CmResult ScheduleOnce(CCmTimerWrapperID& aTimer, const CCmTimeValue& aAfter);
    void DropConnector(bool aCancel);
    void DropTransport(bool aDisconnect, CmResult aReason);
    void LogGiveUp() const;
    void LogUdpSilence() const;

    uint32_t m_bClientBindFinish = 0;
    uint32_t m_bCandidateMatchedSuccess = 0;
    IClientStunMessage* m_pSink;
    CMmStunBindOperator m_StunMessage{CMmStunBindOperator::STUN_MODE_CHECKING};
    CCmTimerWrapperID m_BindTimer;
    CCmTimerWrapperID m_CheckTimer;
    CCmTimerWrapperID m_ReconnectTimer;
    timer_fact<low_tick_policy> m_RecvTimer;
    timer_fact<low_tick_policy> m_BindStopwatch;
    uint16_t m_wStatus = STATUS_IDLE;
    uint16_t m_wPreStatus = STATUS_IDLE;
    uint32_t m_dwCheckPeriod = 1;
    uint32_t m_dwBindInterval = kFirstBindIntervalMs;
    ICmTransport* m_pITransport = nullptr;
    ICmStunDetectionConnector* m_pConnector = nullptr;
    ICmStunDetectionConnector* m_pDetectionConnector = nullptr;  // no reference; for the count only
    CCmString m_strIcePwd;
    CCmString m_strIceUfrag;
    CCmString m_strPeerIcePwd;
    CCmString m_strPeerIceUfrag;
    CCmInetAddr m_UdpAddr;
    CCmInetAddr m_SslAddr;
    CCmInetAddr m_TcpAddr;
    uint8_t m_byConnFlags = 0;  // 0x2: the path is encrypted
    uint32_t m_dwForceConnType = 0;
    uint32_t m_dwConnMode = 0;
    CCmString m_strConnText;
    uint8_t m_byConnFlag = 0;
    const GatewayParam* m_pGateway = nullptr;
    CRawTcpDataProcessor m_RawTcp;
    uint8_t m_bySessionType;
    uint32_t m_dwUserId = 0;
    uint64_t m_ullConfId = 0;
    uint32_t m_bStunReceived = 0;
    std::string m_candidateTranscationId;
    uint32_t m_dwAppDataType;
    uint8_t m_bLocalPortRange = 0;

    // Expires when this object is destroyed, so that a loop can tell after a report.
    std::shared_ptr<char> m_pAlive = std::make_shared<char>();
    // Units cut from a reconnect stream, handled once the reassembler has returned.
    std::vector<std::string>* m_pUnits = nullptr;
};

}  // namespace _NEWCS_
