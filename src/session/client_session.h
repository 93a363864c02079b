#pragma once

// CMmClientSession: one client session of one session type (4, 8, 16, 32 or 64), made by
// the session manager for the host. It holds every field of the session's road (MCC
// request, command transport, join, data transports, reconnects), its status and its
// four timers; the operations that move them are added area by area.
//
// Everything runs on the thread that runs the session, except data sends (host and send
// threads) and the few queries that the thread proxy answers on the caller's thread: the
// fields those read are atomic.

#include <torvel/client_session.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/timer_wrapper.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/session_log.h"
#include "session/session_road.h"
#include "session/transport_sharing.h"
#include "transport/mcc_transport_owner.h"

class CNewMultMediaEncrypt;
class CMmBindDataChannelResponse;
class CMmSessionJoinPDUResponse;
class CMmSessionJoinPDUResponseV2;
class CMmSessionLeavePDUResponse;
struct MmStConnInfo;
class CCmTimeValue;
class CMmApplicationCommandPDUZOV2;
class CMmApplicationDataPDUZOV2;
class CMmAppDataSvcEngine;
class AppMediaStreamingData;
class CMmChannelChangePDUResponse;
class CMmChannelJoinPDUResponse;
class CMmChannelSubscribePDUResponse;
class CMmPduSessionClientPubAddrInfo;
class CMmPduStrelvoVideoData;
class CMmPerfReptPDU;
class CMmRecvStausRptPDU;
class CMmRosterChangePDUResponse;
class CMmRTCPDataPDU;
class CMmSessionRejectUserPDU;
class CMmSessionServerEncryptInfoExPdu;
class CMmSessionStatusPUDResponse;

namespace _NEWCS_ {

class CMmClientSessionManager;
class CMmCommandTransport;
class CMmDataTransport;
class CMmDataTransportProxy;
class CMmMccTransport;
class CMmSessionTransport;

class CMmClientSession : public IMmClientSession, public CCmTimerWrapperIDSink, public IMmMccTransportOwner {
public:
    // Session statuses: 8 idle, then 1 to 7 along the join road.
    enum : uint32_t {
        STATUS_MCC_REQUEST = 1,     // the MCC request is under way (or skipped)
        STATUS_MCC_CONNECTED = 2,   // waiting for the MCC answer
        STATUS_CMD_CONNECTING = 3,  // answer accepted, command transport connecting
        STATUS_JOIN_SENT = 4,
        STATUS_DATA_CONNECTING = 5,  // data transports exist, not all connected
        STATUS_DATA_CONNECTED = 6,   // all connected, not all bound
        STATUS_DATA_BOUND = 7,       // sending is allowed
        STATUS_IDLE = 8,
    };

    CMmClientSession(uint8_t sessionType, IMmClientSessionSink* sink, CMmClientSessionManager* manager);
    // Sends nothing and calls no sink operation.
    ~CMmClientSession() override;
    CMmClientSession(const CMmClientSession&) = delete;
    CMmClientSession& operator=(const CMmClientSession&) = delete;

    using IMmClientSession::SendData;

    int SendReserved() override { return 0; }
    int SetOpt(uint32_t option, void* value) override;
    int GetOpt(uint32_t option, void** value) override;
    int GetSplited() override { return 0; }
    // Logs "Not Use"; the session goes on.
    void Stop() override;

    // 33: text data of a flow type.
    virtual int SendData(uint32_t length, const char* data, uint8_t flowType);
    // 34, 35: the manager deletes sessions directly; each call logs "Not Use AutoPtr" and
    // still counts. The release to 0 deletes the session.
    virtual uint32_t AddReference();
    virtual uint32_t ReleaseReference();


    // The join road: MCC request and answer, command transport, join, leave, reconnect.
    int JoinSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket, uint32_t ticketLen,
                    uint8_t* reserved, uint32_t reservedLen, uint8_t* lpRandomNum, uint32_t randomNumLen,
                    uint32_t confParamA, uint32_t confParamB, uint64_t confId) override;
    int JoinBoSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket, uint32_t ticketLen,
                      uint8_t* reserved, uint32_t reservedLen, uint32_t boHost, uint16_t boSequence,
                      uint8_t* lpRandomNum, uint32_t randomNumLen, uint32_t confParamA, uint32_t confParamB,
                      uint64_t confId) override;
    int SendJoinRequestToMcs() override;
    int LeaveSession(uint32_t unused, uint32_t reason) override;

    int SessionCopy(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket, uint32_t ticketLen,
                    uint8_t* lpRandomNum, uint32_t randomNumLen, uint32_t confParamA, uint32_t confParamB,
                    uint64_t confId);
    int NormalConnect(uint32_t bIsExist, char* pszAddrExisted, char* pszMccAddr, uint16_t port, uint8_t sessionType,
                      uint8_t* lpTicket, uint32_t ticketLen, uint8_t* lpLocationID, uint32_t locationIdLen,
                      uint32_t bIsForcedMCC);
    // Connect results and losses: the MCC transport's (IMmMccTransportOwner), and the
    // command and data transports' through the manager.
    void OnConnect(uint32_t result, CMmMccTransport* transport, uint32_t detail) override;
    void OnConnect(uint32_t result, CMmSessionTransport* transport, uint32_t detail);
    // A data-transport proxy's connect result, as the manager delivers it.
    virtual void OnDataTptConnect(uint32_t result, CMmSessionTransport* proxy, uint32_t detail)
    {
        OnConnect(result, proxy, detail);
    }
    void OnDisconnect(uint32_t reason, CMmMccTransport* transport, uint32_t detail) override;
    void OnDisconnect(uint32_t reason, CMmSessionTransport* transport, uint32_t detail);
    void OnSSLCertification(uint32_t result, CMmMccTransport* transport, uint32_t detail) override;
    void OnSSLCertification(uint32_t result, CMmSessionTransport* transport, uint32_t detail);
    void OnTPSecurityCertification(int32_t bMCC, const CCmString& certKey) override;
    void OnReceiveMCCResponse(CCmMessageBlock& answer, uint32_t status) override;
    void SendJoinRequest();
    void OnMCSSessionJoin(const CMmSessionJoinPDUResponse* rsp);
    void OnMCSSessionJoinV2(const CMmSessionJoinPDUResponseV2* rsp);
    void OnMCSSessionLeave(const CMmSessionLeavePDUResponse* rsp);
    // A step of the command transport's connection timeline: the host gets the timeline.
    void OnStatusChange(uint32_t status, const CCmTimeValue& time, CMmCommandTransport* transport);
    void LeaveFromServer(uint32_t sessionId, uint32_t reason);
    int SilentLeave(uint32_t reason);
    void NotifyJoinOrLeaveFailure(uint32_t established, uint32_t reason, uint32_t detail);
    void OnReconnectFailed(uint32_t reason, uint32_t detail);
    int SwitchToDc(uint32_t reason);
    void StartReconnect();
    void StopReconnect();
    uint32_t GetInterval(uint32_t n) const;
    int32_t Disconnect();
    void ReSetConnectState(uint32_t reason);
    void LeaveTransports();
    CmResult PickFromResponse(CCmMessageBlock* answer, char** address, uint16_t* port, uint16_t* sequence);
    CmResult PickMcsIPAddr(const char* sdpAnswer, CCmString& address);
    uint32_t GetDataConnType(uint32_t defaultType);
    bool IsDataTpt(const void* transport) const;

    // IMmMccTransportOwner: the fields the MCC request reads.
    int32_t ServerType() const override { return m_lServerType; }
    uint8_t SessionType() const override { return m_cSessionType; }
    uint64_t ConfId() const override { return m_llConfId; }
    uint32_t RequiredVer() const override { return m_dwRequiredVer; }
    const CCmString& SPALocationId() const override { return m_strSPALocationId; }
    uint8_t OptRoomFlag() const override { return m_cOptRoomFlag; }
    uint32_t OptValue15() const override { return m_dwOptValue15; }
    uint8_t OptHybrid() const override { return m_cOptHybrid; }
    uint32_t SessionId() const override { return m_dwSessionId; }
    IMmClientSessionSink* Sink() const override { return m_pSink; }

    CMmManagerRoad m_managerRoad;       // through m_pClientSessionManager
    IMmSessionRoad* m_pRoad = nullptr;  // the manager's services (tests put others); not owned
    // ---- sending data, commands and channel requests; server notices ----
    int SendData(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp) override;
    int SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence, uint32_t length,
                 uint8_t* data, uint16_t flags, uint16_t extra) override;
    int SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence, uint32_t length,
                    uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext) override;
    int SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override;
    int SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override;
    int ChangeRole(uint32_t userId, uint32_t role) override;
    int JoinChannel(uint32_t userId, uint32_t channelId, uint32_t value) override;
    int LeaveChannel(uint32_t userId, uint32_t channelId, uint32_t value) override;
    int SendClientInfo(const char* text) override;
    int JoinChannelImpl(uint32_t userId, uint32_t channelId, uint32_t value);
    int LeaveChannelImpl(uint32_t userId, uint32_t channelId, uint32_t value);
    // Called by the slot-8 send under m_mutexDataTpt.
    int SendRTCPDataPdu(CCmMessageBlock& packet, uint8_t flowType, uint8_t isRtcp);
    // What both SendData forms share: the flow's proxy under m_mutexDataTpt, then the send.
    // A flow without a proxy is logged here and clears `hadProxy`.
    CmResult SendThroughDataTpt(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp, const char* method,
                                bool& hadProxy);
    // Replaces the media encryptor under m_mutexDataTpt, so no send uses the old one.
    int InitEncryptEx(MmSessionEncryptInfoEx* info);
    // The flow type of an app data type (the reverse of FlowTypeToAppDataType).
    static uint8_t FlowTypeOfAppData(uint32_t appDataType);

    void OnClientPubAddrInfo(CMmPduSessionClientPubAddrInfo* pdu);
    void OnMCSBandWidthAdjust(CMmRecvStausRptPDU* pdu);
    void OnMCSChannelChange(CMmChannelChangePDUResponse& pdu);
    void OnMCSChannelJoin(CMmChannelJoinPDUResponse& pdu);
    void OnMCSChannelSubscribe(CMmChannelSubscribePDUResponse& pdu);
    void OnMCSCommandReceive(CMmApplicationCommandPDUZOV2& pdu);
    void OnMCSRosterChange(CMmRosterChangePDUResponse& pdu);
    void OnMCSSessionStatus(CMmSessionStatusPUDResponse& pdu);
    void OnMCSPerfRpt(CMmPerfReptPDU* pdu);
    void OnMcsEncryptInfo(CMmSessionServerEncryptInfoExPdu* pdu);
    void OnMcsRejectUser(CMmSessionRejectUserPDU& pdu);
    void OnMCSZOV2DataReceive(CMmApplicationDataPDUZOV2& pdu);
    void OnMcsRecvMediaStreamingData(AppMediaStreamingData& pdu);
    void OnMcsRecvSvcData(CMmAppDataSvcEngine* pdu);
    void OnMcsStrelvoDataRecv(CMmPduStrelvoVideoData& pdu);
    void OnMCSVoipDataCombinedReceive(CMmSID sid, uint32_t ignored, uint16_t flags, std::string& packet);
    void OnMcsVRXDataRecv(uint16_t length, const char* data, uint32_t isRtp, uint32_t appDataType);
    void OnRTCPData(CMmRTCPDataPDU& pdu);
    void OnMcsDownLinkStatus(uint32_t first, uint32_t second, uint32_t third);
    void OnStunBindFinish(CMmDataTransportProxy* proxy, uint32_t flowType, bool flag);
    void OnStunBindReconnect(CMmDataTransportProxy* proxy);
    // ---- end of sending and notices ----

    // ---- data transports, SDP offer and answer, CRC negotiation ----
    // The operations the manager delivers to are virtual, so that a test of the routing
    // alone can stand in for them.
    uint16_t m_wSdpTcpPort = 0;  // the TCP port of the SDP answer's candidates
    // Flow type -> app data type (0: matches no proxy).
    static uint32_t FlowTypeToAppDataType(uint32_t flowType);
    // The app data type whose proxy's transport type the host hears.
    uint32_t PrimaryAppDataType() const;
    void BuildDataTpt();
    void ConnToDataTpt(CMmDataTransportProxy* proxy, uint32_t bNew, uint32_t forced);
    CMmDataTransportProxy* GetDataTptByAppDataType(uint32_t appDataType);
    CMmDataTransportProxy* GetDataTptByIt(CMmDataTransportProxy* proxy);
    bool AllDataTptConned();
    bool AllDataTptBinded();
    int GetDataTptType(uint8_t* type);
    int QueryDataTptType(CMmDataTransportProxy* proxy, uint8_t* type);
    void SendBindChannelRequest(CMmDataTransportProxy* proxy);
    // One of the session's proxies connected: its bind request, then status 5 or 6.
    void OnDataTptConnected(CMmDataTransportProxy* proxy);
    // The join answer's data steps of a type-16 session.
    void OnJoinType16Tail();
    virtual void OnMCSBindDataChannel(CMmBindDataChannelResponse* response, CMmDataTransportProxy* proxy,
                              CMmDataTransport* transport);
    virtual void OnMCSStunBindDataChannel(uint32_t result, CMmDataTransportProxy* proxy, CMmDataTransport* transport);
    void OnBindSuccess();
    virtual void OnDataConnInfoToMcs(const MmStConnInfo& info, uint32_t flowType);
    int RebuildDataTpt(MmRebuildRequest request) override;
    void RebuildImpl(uint32_t mask);
    virtual void RecoverImpl();
    virtual void OnRebuildResult(int32_t result, uint8_t kind);
    void UpdateStunRequestCount();
    virtual void ReConnectDataTpt(CMmDataTransportProxy* proxy);
    virtual int UpdateUdpStunFailCount();

    int SendSDPOffer(const char* sdp) override;
    int NegotiateCRCInfo();
    void InitDataCRCKey();
    virtual void OnMCSDataCRCAnswer(uint32_t enable, const CCmString& key, const CCmString& iv);
    void UpdateDataTransportCRCInfo();
    virtual void OnMCSSDPAnswer(const char* answer);
    // The four strings of one ICE set: local password, local user fragment, peer
    // password, peer user fragment.
    using IceSet = std::array<CCmString*, 4>;
    IceSet AudioIceSet() { return {&m_strIcePwd, &m_strIceUfrag, &m_strPeer_IcePwd, &m_strPeer_IceUfrag}; }
    IceSet VideoIceSet()
    {
        return {&m_strVideoIcePwd, &m_strVideoIceUfrag, &m_strVideoPeer_IcePwd, &m_strVideoPeer_IceUfrag};
    }
    int PickICEKey(const char* answer, const IceSet& set, const char* section = nullptr);
    void PickCandidateInfo(const char* answer, std::vector<CCmString>& candidates);
    int PickPortInfo(const CCmString& candidate, const char* transport, uint32_t& port);
    static uint32_t StringSplit(const CCmString& text, std::vector<CCmString>& fields, uint8_t separator,
                                bool append);

    void OnTimer(CCmTimerWrapperID* timer) override;

    // Session manager: a release to 0 takes the session out of its manager before it goes.
    void OnReferenceDestory() override;

    // The session's timers by the identity of the one that fired.
    enum class Timer { None, Reconnect, Response, StunCount, MccUrl };
    Timer WhichTimer(const CCmTimerWrapperID* timer) const;

    // Calls a sink operation when the host gave a sink; without one, logs "m_pSink: Null"
    // at level 2 under the caller's method name and calls nothing.
    template <class... Params, class... Args>
    void NotifySink(std::string_view method, void (IMmClientSessionSink::*operation)(Params...),
                    Args&&... args)
    {
        if (!m_pSink) {
            TV_LOG(2, method, "m_pSink: Null");
            return;
        }
        (m_pSink->*operation)(std::forward<Args>(args)...);
    }

    // Fields, in the order of their description. The manager, the transport sharing and
    // the session's transports read them directly.
    int32_t m_lServerType = 0;  // 1: Vintu client
    CMmClientSessionManager* m_pClientSessionManager;
    CMmCommandTransport* m_pCmdTransport = nullptr;  // lent by the transport sharing
    CMmMccTransport* m_pMccTransport = nullptr;      // owned
    IMmClientSessionSink* m_pSink;
    CNewMultMediaEncrypt* m_pDecryption = nullptr;  // owned
    CCmTimerWrapperID m_timerReconnect;
    CCmTimerWrapperID m_timerResponse;   // 120 s, repeating
    CCmTimerWrapperID m_timerStunCount;  // 30 s, repeating
    CCmTimerWrapperID m_timerMccUrl;
    uint32_t m_bReconnect = 0;
    uint32_t m_dwReconnectCount = 0;
    uint32_t m_dwViewOnlyRetryCount = 0;
    std::atomic<uint32_t> m_dwSessionStatus{STATUS_IDLE};  // senders read it on their threads
    uint8_t m_cEncryptType = 0;
    uint8_t m_cSessionType;
    uint16_t m_wBoSequence = 0;
    uint16_t m_wSequence = 0;
    uint32_t m_dwMgrSequence = 0;
    uint32_t m_dwBoHost = 0;
    uint32_t m_bBoJoin = 0;
    uint32_t m_dwRejectTimes = 0;
    uint8_t* m_lpRandomNum = nullptr;  // owned, NUL added
    uint32_t m_dwRandomNumLen = 0;
    uint32_t m_dwConfParamA = 0;
    uint32_t m_dwConfParamB = 0;
    uint64_t m_llConfId = 0;
    std::atomic<uint32_t> m_dwServerVer{0};  // the thread proxy reads it on the host's thread
    uint64_t m_llSessConfId = 0;
    char* m_pszMCCAddr = nullptr;  // owned
    char* m_pszMCSAddr = nullptr;  // owned
    uint16_t m_wMCSPort = 0;
    uint16_t m_wMCCPort = 0;
    uint16_t m_wUdpPort = 0;
    uint8_t* m_lpTicket = nullptr;  // owned, no terminator
    uint32_t m_dwTicketLen = 0;
    CCmString m_strMcsMediaAddr;
    uint32_t m_UserID = 0;
    uint32_t m_dwSessionId = 0;
    uint32_t m_dwSkipMcc = 0;  // option 3
    uint32_t m_dwLastReason = 0;
    uint32_t m_dwDetailError = 0;
    uint32_t m_dwConnType = MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL;  // option 5
    uint32_t bConnectMCC = 0;
    uint32_t m_dwOptMccHttp = 0;  // option 10
    std::vector<uint32_t> m_vecReconnectTime;
    char* m_pszMcsIp = nullptr;         // owned, option 11
    uint8_t* m_lpLocationID = nullptr;  // owned, option 16, no terminator
    uint32_t m_dwLocationIDLen = 0;
    uint8_t m_cOptHybrid = 0;       // option 14
    uint8_t m_cOptRoomFlag = 0;     // option 36
    uint32_t m_dwOptValue15 = 0;    // options 15 and 29
    CCmMutexThread m_mutexDataTpt;  // guards m_lstDataTpt
    uint8_t m_cGatewayMode = 0;
    CCmString m_strSslGatewayAddr;
    uint16_t m_wSslGatewayPort = 443;
    CCmString m_strSPALocationId;     // option 18
    CCmString m_strProxyGatewayAddr;  // option 19
    uint32_t ExtTimes = 0;
    uint32_t m_dwSvcDataCount = 0;
    CCmString m_strDmzAddr;
    uint32_t m_dwDmz = 0;
    uint8_t delayJoinMcs = 0;
    uint8_t bJoinConfirmed = 0;
    uint32_t m_dwRequiredVer = 0x3040200;  // option 22
    uint32_t m_dwClientVer = kClientVersion;
    uint32_t m_dwFeatures = 0;     // option 24
    CMmReserveInfo m_reserveInfo;  // option 25
    uint32_t m_app_data_type = 0;
    std::list<CMmDataTransportProxy*> m_lstDataTpt;  // lent by the transport sharing
    // ICE values of the SDP answer, the audio set and the video set: local password, local
    // user fragment, peer password, peer user fragment.
    CCmString m_strIcePwd;
    CCmString m_strIceUfrag;
    CCmString m_strPeer_IcePwd;
    CCmString m_strPeer_IceUfrag;
    CCmString m_strVideoIcePwd;
    CCmString m_strVideoIceUfrag;
    CCmString m_strVideoPeer_IcePwd;
    CCmString m_strVideoPeer_IceUfrag;
    // Data CRC keys: the client's key and IV, the server's key and IV.
    CCmString m_dataCRC_Key;
    CCmString m_dataCRC_IVEn;
    CCmString m_dataCRC_keyDe;
    CCmString m_dataCRC_IVDe;
    CCmString m_strCertKey;
    uint32_t dwCerPendingStatus = 0;
    uint32_t dwUdpStunFail = 0;
    uint32_t m_dwFeatureToggle = 0;  // option 45
    uint32_t m_dwOptEnableCRC = 1;   // option 48
    std::map<CCmString, std::list<CCmString>> m_mpLocationIdMCCDNS;
    std::map<CCmString, uint32_t> m_mpLocationIdRTT;
    uint8_t m_bViewonly = 0;
    CCmString m_strLocationPool;
    CCmString m_strLocationRtt;
    std::vector<std::list<CCmString>> m_MCCURLList;
    uint32_t m_MCCURLListIndex = 0;
    int32_t m_MCCURLListSubIndex[16] = {};
    CCmString m_strMccUrl;
    uint8_t forceReconnectTcp = 0;
    uint32_t m_UDPKeepAliveFailCount = 0;

    // Options that act, the certificate decision and the view-only MCC URL pool.
    static constexpr size_t kMaxMccUrlLists = 16;  // positions kept in m_MCCURLListSubIndex
    using MccUrlPool = std::vector<std::list<CCmString>>;
    using IMmClientSession::SetLocationQALPool;
    void SetServerType(int32_t type) override;
    int SetViewonly(bool viewonly) override;
    uint32_t GetServerVer() override;
    int GetTicketVersion(uint8_t* const ticket, uint32_t length, uint8_t& version) override;
    int CreateIV(uint8_t* seed, uint32_t seedLength, uint32_t a, uint32_t b, uint32_t c, uint8_t* iv,
                 uint32_t& ivLength) override;
    void SetLocationQALPool(CCmString pool);
    void SetLocationIdMCCDNS(const char* pool);
    void SetLocationIdRTT();
    // False when a list found the pool's positions full (the lists before it stay).
    bool SetMCCURLList();
    void SetCurrentMCCURL();
    void SetMCCURLListIndex();
    bool IsCurrentMCCURLTheLastOne();
    bool FindNormalMCCURLinViewonlyPool();
    // The wait before the next MCC address after a failure: 0 once the passes are used up.
    uint32_t NextMccUrlWaitSeconds();
    void TryToConnectNextMCCURL(uint32_t result, uint32_t detail);
    void ConnectNextMCCURL();
    uint32_t ViewOnlyFailover();
    bool IsSameLocationIdMCCDNS(const std::map<CCmString, uint32_t>& other) const;
    // Appends lists while the pool has room; false when one found it full.
    bool AppendMccUrlLists(const MccUrlPool& lists);
    // Gives the connection mode to every data-transport proxy at once.
    void SetDataTptConnMode();

private:
    int SetConnectionMode(const void* value);
    int SetLocationOption(const char* text);
    int SetCertDecision(uint8_t flag);
    // Connects again as a join does, with the kept join arguments.
    int ConnectAgain();
    bool CanStepMccUrl(std::string_view method);
    int CopyMcsAddress(void** out);
    int CopyCertKey(void** out);
    void LogMccUrlState(std::string_view method, bool withUrl);

public:
    static constexpr uint32_t kClientVersion = 0x1F0001;

private:
    // Steps the data road shares between its operations.
    struct DataAddresses;
    bool MakeDataAddresses(DataAddresses& out, const char* method);
    void PrepareNewProxy(CMmDataTransportProxy* proxy);
    void AppendDataTpt(CMmDataTransportProxy* proxy);
    void SettleDataStatus();
    bool TakeDataTpts(CseDataTptList& entries, uint32_t& connType, const char* method);
    bool AllDataTpt(bool bound, const char* method);
    void OnBindResult(uint32_t result, CMmDataTransportProxy* proxy, CMmDataTransport* transport,
                      const char* method);
    void PrimaryProxyFlags(bool& isGoProxy, bool& isProxyConnected, CMmDataTransportProxy*& proxy);

    void AssignAppDataType();
    int SetTextOption(uint32_t option, const char* text);

    // Join road helpers.
    enum class TransportKind { Mcc, Command, Data, Other };
    TransportKind KindOf(const void* transport) const;
    void OnConnectResult(uint32_t result, const void* transport, uint32_t detail);
    void OnConnectSucceeded(TransportKind kind, const void* transport);
    void OnConnectFailed(uint32_t result, uint32_t detail);
    void OnTransportLost(uint32_t reason, const void* transport, uint32_t detail);
    void OnCertificateFailure(uint32_t result, uint32_t detail);
    void OnJoinAnswer(uint32_t result, uint32_t sessionId, uint32_t userId, uint64_t sessConfId,
                      uint16_t udpPort, uint32_t serverVer);
    void AcceptMccAnswer(CCmMessageBlock& answer);
    void RedirectMcc(CCmMessageBlock& answer);
    void ConnectCommandTransport();
    void ReconnectStep();
    void ResponseStep();
    bool SharedTimerStep(Timer which);
    void ArmSeconds(CCmTimerWrapperID& timer, uint32_t seconds, uint32_t count);
    void NotifyMccInfo(const char* address);
    // The MCC address of a request: the view-only pool's, the saved redirect (unless
    // forced) or the given one.
    std::string MccAddressFor(const char* method, const char* given, bool fromJoin, uint32_t forced,
                              uint8_t& viewOnlyUrl);
    // A copy of the MCS address another live session of a different type knows, or null.
    std::unique_ptr<char[]> OtherSessionMcsAddr();
    // The MCS hint of a request: another session's MCS address, else option 11.
    bool McsHint(const char* other, CCmString& hint) const;
    // The join calls' checks and first steps; `other` is another session's MCS address.
    int BeginJoin(const char* method, char* pszAddr, uint8_t* lpTicket, uint32_t ticketLen, uint8_t encryptType,
                  std::unique_ptr<char[]>& other);
};

}  // namespace _NEWCS_
