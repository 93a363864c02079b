#pragma once

// CCmStunDetectionConnector opens the media data connection of one data transport and
// proves it with ICE checks before handing it over. Every candidate record gets a
// connection (and a fallback one when its type asks), all at once; each is watched by an
// item with its own binding operator. Connected items send detection requests; once
// detection has succeeded they nominate one at a time, priority 1 first. The first item
// whose nomination is answered wins: the STUN sink hears of it, the connector's sink gets
// the transport, and every other item is cancelled. When every item has failed and
// nothing is pending any more, the sink hears the last failure, once.
//
// The connector and its items belong to their owner's thread: every callback arrives
// there, counts are single-thread counts and nothing is locked.

#include <cstdint>
#include <list>
#include <string>

#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "dorn/timer_delete.h"
#include "dorn/timer_wrapper.h"
#include "foundation/session_id.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_detection_interfaces.h"
#include "vq/inet_addr.h"
#include "vq/observer.h"
#include "vq/transport_interfaces.h"

class CCmStunDetectionConnector : public ICmStunDetectionConnector,
                                  public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>,
                                  public ICmObserver {
public:
    // The connection-type bits the connector reads itself.
    static constexpr uint32_t kTypeUdp = 0x2;
    static constexpr uint32_t kTypeFallback = 0x40000;
    // Give-up times of the checks on streams, which resend nothing: as long as the UDP
    // schedule takes to give up.
    static constexpr uint32_t kStreamDetectGiveUpMs = 25'700;
    static constexpr uint32_t kStreamCandidateGiveUpMs = 6'350;
    // The shortest nomination retry period (a UDP type's would be 0: every timer run).
    static constexpr uint32_t kMinRetryMs = 50;

    class CConnectorItem;

    CCmStunDetectionConnector(uint8_t aSessionType, uint32_t aUserId, uint64_t aConfId, uint32_t aAppType,
                              IStunDetectionConnectorSink* aStunSink);

    uint32_t AddReference() override;
    uint32_t ReleaseReference() override;

    bool IsConnector() override { return true; }
    uint32_t GetDetailErrorCount() override { return 0; }
    int32_t GetDetailError(CCmConnDetailError*, uint32_t) override { return 0; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                         CCmInetAddr* aAddrLocal = nullptr) override;
    // Stops the run: every item cancels, pending name lookups are dropped, no indication
    // follows.
    CmResult CancelConnect(CmResult aReason = CM_OK) override;
    CmResult AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aDelay = nullptr,
                           uint32_t aAttribute = 0) override;
    CmResult StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout = nullptr) override;
    void InitStunParameter(const CCmString& str_IcePwd, const CCmString& str_IceUfrag, const CCmString& strPeer_IcePwd,
                           const CCmString& strPeer_IceUfrag) override;
    uint32_t GetStunRequestCount() override;
    bool IsGoProxy() override;
    bool IsProxyConnected() override;
    void EnableLocalPortRange(bool aEnable) override { m_bLocalPortRange = aEnable ? 1 : 0; }

    // Opens the connections of one record; aMark 0 unresolved, 1 an IPv4 result, 2 an
    // IPv6 result (which makes primary connections only for UDP records).
    virtual CmResult Connect(uint32_t aType, const CCmInetAddr& aAddr, CCmTimeValue& aTime, uint32_t aAttribute,
                             uint16_t aMark);
    // Connects every IPv4 record with its unresolved address.
    virtual void ForceSSLConnect();
    // Every item but aKeep cancels.
    virtual void CancelConnect(CConnectorItem* aKeep, CmResult aReason);
    // Limits the local ports of a connector by app type.
    virtual void SetPortRange(ICmConnector* aConnector, uint32_t aAppType);

    void OnObserve(const char* aTopic, void* aData = nullptr) override;

    uint8_t GetSessionType() const { return m_bySessionType; }
    CMmSID GetUserId() const { return CMmSID(m_dwUserId); }
    uint64_t GetConfId() const { return m_ullConfId; }

    // The nomination retry period of a connection type.
    static uint32_t RetryPeriodMs(uint32_t aType);
    // The fallback type of a type, 0 when there is none.
    static uint32_t FallbackType(uint32_t aType);

protected:
    ~CCmStunDetectionConnector() override;

private:
    struct CRecord {
        uint32_t type;
        CCmInetAddr addr;
        CCmTimeValue time;
        uint32_t attribute;
    };
    // Reports an all-failed run found during a start, after the start has returned.
    struct CReportSink : CCmTimerWrapperIDSink {
        explicit CReportSink(CCmStunDetectionConnector* aOwner) : owner(aOwner) {}
        void OnTimer(CCmTimerWrapperID*) override { owner->CheckAllFailed(); }
        CCmStunDetectionConnector* owner;
    };

    // Resolves the first record's host with one family's resolver and connects every
    // record of that family with the answer (aMark 1 IPv4, 2 IPv6).
    template <class Manager, class Record>
    void Resolve(Manager* aManager, std::list<CRecord>& aRecords, uint32_t aAddrType, bool& aPending,
                 const char* aTopic, uint16_t aMark);
    void ResolveIpv6();
    void ResolveIpv4();
    void ItemFailed(CmResult aReason);
    void CheckAllFailed();
    void StopResolving();
    bool IsFinished() const { return m_bBound || m_bReported || m_bStopped; }

    uint16_t m_wPriority = 1;
    uint32_t m_bBound = 0;
    std::list<CConnectorItem*> m_items;
    std::list<CRecord> m_ipv4Records;
    std::list<CRecord> m_ipv6Records;
    uint32_t m_bNeedResolve = 0;
    CCmTimeValue m_tvTimeout;
    ICmAcceptorConnectorSink* m_pSink = nullptr;
    uint32_t m_dwFailedCount = 0;
    uint32_t m_dwItemCount = 0;
    uint32_t m_bStunEnabled = 0;
    CCmString m_strIcePwd;
    CCmString m_strIceUfrag;
    CCmString m_strPeerIcePwd;
    CCmString m_strPeerIceUfrag;
    uint32_t m_dwResolveFailed = 0;  // 0x1 IPv4, 0x2 IPv6
    uint8_t m_bySessionType;
    uint32_t m_dwAppType;
    uint32_t m_dwUserId;
    uint64_t m_ullConfId;
    uint8_t m_bLocalPortRange = 0;
    IStunDetectionConnectorSink* m_pStunSink;
    uint8_t m_bCandidateSending = 0;

    bool m_bV4Pending = false;
    bool m_bV6Pending = false;
    bool m_bStarting = false;
    bool m_bReported = false;
    bool m_bStopped = false;
    CmResult m_dwLastFailure = CM_ERROR_FAILURE;
    CReportSink m_reportSink{this};
    CCmTimerWrapperID m_reportTimer;
};

class CCmStunDetectionConnector::CConnectorItem : public ICmAcceptorConnectorSink,
                                                  public CCmReferenceControlT<CCmMutexNullSingleThread>,
                                                  public CCmTimerWrapperIDSink,
                                                  public ICmTransportSink,
                                                  public IRawTcpDataProcessorSink {
public:
    CConnectorItem(ICmConnector* aConnector, uint32_t aType, uint16_t aPriority, const CCmInetAddr& aAddr,
                   CCmStunDetectionConnector* aOuter, const CCmTimeValue& aRetry, bool aGoProxy,
                   IStunDetectionConnectorSink* aStunSink);

    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
    ~CConnectorItem() override;

    CmResult AsycConnect(CCmTimeValue* aTimeout);
    void CancelConnect(CmResult aReason);
    void InitStunParameter(const CCmString& str_IcePwd, const CCmString& str_IceUfrag, const CCmString& strPeer_IcePwd,
                           const CCmString& strPeer_IceUfrag);
    uint32_t GetStunRequestCount() { return m_StunBind.GetStunRequestCount(); }
    bool IsGoProxy() const { return m_bGoProxy != 0; }
    bool IsProxyConnected() const { return m_bProxyConnected != 0; }
    // 0 sent, 2 another item is nominating, or the send's failure.
    CmResult SendStunCandidate();
    void UpdateSendCandidateStatus(bool aSent);
    void IsAllFailed(CmResult aReason);

    void OnTimer(CCmTimerWrapperID* aId) override;
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
    void OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* aTrptId) override;

    void SetAddress(const CCmInetAddr& aAddr) { m_addr = aAddr; }
    uint16_t GetPriority() const { return m_wPriority; }
    uint32_t GetType() const { return m_dwType; }
    bool IsUdp() const { return (m_dwType & kTypeUdp) != 0; }

private:
    CmResult SendDetectRequest();
    void Nominate();
    void StopChecks();
    void ReleaseTransport(CmResult aReason);
    void ScheduleMs(CCmTimerWrapperID& aTimer, uint32_t aMs);

    ICmConnector* m_pConnector;
    CmResult m_dwLastResult = 0;
    ICmTransport* m_pITransport = nullptr;
    uint32_t m_dwType;
    uint16_t m_wPriority;
    CCmInetAddr m_addr;
    CCmStunDetectionConnector* m_pOuterClass;
    std::string m_strCandidateId;
    CCmTimeValue m_tvRetry;
    CCmTimeValue m_tvTimeout;
    CMmStunBindOperator m_StunBind{CMmStunBindOperator::STUN_MODE_CHECKING};
    IStunDetectionConnectorSink* m_pClientStun;
    CCmTimerWrapperID m_DetectTimer;
    CCmTimerWrapperID m_CandidateTimer;
    CCmTimerWrapperID m_NominateTimer;
    CCmTimerWrapperID m_GiveUpTimer;  // streams: the checks resend nothing, so they end here
    uint32_t m_dwRequestCount = 0;
    uint32_t m_dwDetectInterval = 50;
    uint32_t m_dwCandidateInterval = 50;
    CRawTcpDataProcessor m_RawTcp;
    uint8_t m_bGoProxy;
    uint8_t m_bProxyConnected = 0;
    bool m_bFailed = false;
    bool m_bCancelled = false;
};
