#pragma once

// CMmClientSessionManager: the sessions of one threading way (plain: the host's thread;
// split: the session thread), their sequence numbers, the table of shared transports,
// and the one receiver of everything the session transports report. Each receiving
// operation decodes its PDU, picks its session or sessions (one selection step per
// table) and calls them (a separate delivery step). Everything runs on the one thread
// of its sessions; nothing here locks.
//
// A session removed while a routing operation runs (a plain host's sink removing its
// session) leaves the vector at once and is deleted when the outermost operation
// returns; a manager given up meanwhile (DestroyWhenIdle) goes then too.

#include <torvel/client_session.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "session/transport_sharing.h"
#include "transport/transport_manager.h"

struct MmStConnInfo;
struct UpLinkNetFeedBackInfo;

namespace _NEWCS_ {

class CMmClientSession;
class CMmCommandTransport;
class CMmDataTransport;
class CMmDataTransportProxy;
class CMmSessionTransport;

class CMmClientSessionManager : public IMmTransportManager {
public:
    // The sessions one notice or packet goes to: kept inline, so that routing a packet
    // allocates nothing.
    using SessionList = boost::container::small_vector<CMmClientSession*, 4>;
    // Makes the session object; null when it cannot be made.
    using SessionFactory = std::function<CMmClientSession*(uint8_t cSessionType, IMmClientSessionSink* pSink,
                                                           CMmClientSessionManager* pManager)>;

    // The loss reason that moves every later data connection to SSL.
    static constexpr CmResult kTlsRequired = 0x46064015;
    static constexpr uint32_t kConnTypeSsl = 3;
    static constexpr uint32_t kSvcDataReportAfter = 100;
    static constexpr uint32_t kSvcDataStatus = 66001;
    // The selection row of an RTP or RTCP packet of a media data transport.
    static constexpr uint8_t kVrxPacketRow = 0;

    CMmClientSessionManager();
    // Forgets the sessions still held without deleting them, then ends every transport.
    virtual ~CMmClientSessionManager();
    CMmClientSessionManager(const CMmClientSessionManager&) = delete;
    CMmClientSessionManager& operator=(const CMmClientSessionManager&) = delete;

    // The default makes a CMmClientSession once that class is complete.
    void SetSessionFactory(SessionFactory aFactory);

    // ---- registry ----
    void AddSess(uint8_t cSessionType, IMmClientSessionSink* pSink, CMmClientSession** ppSession);
    void AddSession(uint8_t cSessionType, IMmClientSessionSink* pSink, CMmClientSession** ppSession);
    void RemoveSess(CMmClientSession** ppSession);
    void RemoveSession(CMmClientSession** ppSession);
    uint32_t GetSessionCount() const { return m_dwSessionCount; }
    // A session whose own count reached 0: out of the vector, deleted (later when a
    // routing operation runs). False when the manager does not hold it.
    bool DropReleasedSession(CMmClientSession* pSession);
    // True while a receiving operation or event runs: the manager must not be deleted.
    bool IsRouting() const { return m_dwRoutingDepth != 0; }
    // Deletes the manager now, or, inside a routing operation (a plain host's sink
    // destroying its last session), when the outermost one returns.
    void DestroyWhenIdle();
    const std::vector<CMmClientSession*>& Sessions() const { return m_vecSessions; }
    // Sees each call into a chosen session (named by the session or sink operation) just
    // before it is made.
    using DeliveryProbe = std::function<void(const char* szOperation, CMmClientSession& session)>;
    void SetDeliveryProbe(DeliveryProbe aProbe) { m_deliveryProbe = std::move(aProbe); }

    // ---- selection: which sessions a PDU goes to ----
    // The key is what the table's rule compares: sequence, session id, user id, session
    // type, flow type or report code (69: session id first, user id second).
    struct RouteKey {
        uint32_t first = 0;
        uint32_t second = 0;
    };
    SessionList SelectCommandSessions(uint8_t cPduType, const RouteKey& key, CMmCommandTransport* pTransport) const;
    SessionList SelectDataSessions(uint8_t cPduType, const RouteKey& key, CMmDataTransportProxy* pProxy) const;
    // The session of a data row that goes to the first fitting session only (null: none
    // fits, or the row goes to every fitting one).
    CMmClientSession* FirstDataSession(uint8_t cPduType, const RouteKey& key,
                                       CMmDataTransportProxy* pProxy) const;
    static uint32_t FlowTypeToSessionType(uint32_t dwFlowType);
    static uint32_t DownLinkCodeToSessionType(uint32_t dwReportCode);
    static bool OwnsProxy(const CMmClientSession& session, const CMmDataTransportProxy* pProxy);

    // ---- IMmTransportManager: transport events ----
    void OnConnect(CmResult aResult, uint32_t bIsCmdTransport, CMmSessionTransport* pTransport,
                   uint32_t dwDetailError) override;
    void OnMCSConnectCertification(CmResult aResult, const CCmString& strCertificate,
                                   CMmCommandTransport* pTransport, uint32_t dwDetailError) override;
    void OnDisconnect(CmResult aReason, uint32_t bIsCmdTransport, CMmSessionTransport* pTransport,
                      uint32_t dwDetailError) override;
    void OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv, CMmCommandTransport* pTransport) override;

    // ---- IMmTransportManager: command-channel PDUs ----
    void OnMCSSessionJoin(CCmMessageBlock* pmbBlock, uint32_t bSecondForm,
                          CMmCommandTransport* pTransport) override;
    void OnMCSSessionLeave(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSChannelJoin(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSChannelLeave(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                              CMmDataTransport* pDataTransport) override;
    void OnMCSChannelChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSChannelSubscribe(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSRosterChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSSessionStatus(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSCommandReceive(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSPerfRpt(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMcsRejectUser(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSBandWidthAdjust(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMcsEncryptInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMcsDownLinkReport(CCmMessageBlock* pmbBlock, uint32_t dwReportCode,
                             CMmDataTransportProxy* pProxy) override;
    void OnMCSDataCRCAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnClientPubAddrInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnRTCPData(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;
    void OnMCSMediaSDPAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) override;

    // ---- IMmTransportManager: data transports ----
    uint32_t GetFeatureToggle(uint8_t cSessionType) override;
    void OnSend(CMmDataTransportProxy* pProxy, uint32_t dwFlowType) override;
    void OnStunBindFinish(CMmDataTransportProxy* pProxy, uint32_t dwFlowType, bool bAdopted) override;
    void OnDataConnInfo(const MmStConnInfo& aInfo, uint32_t dwFlowType,
                        CMmDataTransportProxy* pProxy) override;
    void OnMCSZOV2DataReceive(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) override;
    void OnMCSVoipDataCombinedReceive(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                                      CMmDataTransport* pDataTransport) override;
    void OnMcsSvcCmdRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) override;
    void OnMcsSvcEngineDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) override;
    void OnMcsStrelvoDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) override;
    void OnMcsMediaStreamingDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) override;
    void OnMcsVRXDataRecv(uint32_t dwLen, const char* pData, uint32_t bRtp, CMmDataTransportProxy* pProxy,
                          uint32_t dwAppDataType) override;
    CMmDataTransportProxy* find_its_data_tpt(CMmCommandTransport* pCmdTransport,
                                             uint32_t dwAppDataType) override;

    // ---- what the proxy and the session report besides ----
    void OnMcsBindRespNew(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                          CMmDataTransport* pDataTransport) override;
    void OnRebuildResult(uint32_t dwUserId, CmResult aResult, uint8_t cConnKind,
                         CMmDataTransportProxy* pProxy) override;
    void OnStunBindReconnect(CMmDataTransportProxy* pProxy) override;
    void OnMcsStunBindRespNew(CmResult aResult, CMmDataTransportProxy* pProxy,
                              CMmDataTransport* pDataTransport) override;
    void OnMcsDownLinkStatus(uint32_t dwFirst, uint32_t dwSecond, uint32_t dwThird,
                             CMmDataTransportProxy* pProxy) override;
    void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo, CMmDataTransportProxy* pProxy) override;
    void OnUdpStunTimout(uint8_t cSessionType, CMmCommandTransport* pCmdTransport);
    void IncSvcDataCount(CMmDataTransportProxy* pProxy);

    // ---- questions of one session about the others ----
    // A copy of another session's MCS address, which the caller owns (delete[]).
    bool HasOtherSessionMcsAddr(CMmClientSession* pAsking, char** ppszAddr);
    bool GetMccDnsListFromOtherSession(uint8_t cSessionType, const CCmString& strPool,
                                       std::map<CCmString, std::list<CCmString>>& mapOut);
    bool GetMccUrlListFromOtherSession(uint8_t cSessionType, const CCmString& strPool,
                                       const std::map<CCmString, uint32_t>& mapLocationRtt,
                                       std::vector<std::list<CCmString>>& lstOut);
    void SaveConnType(uint32_t dwConnType);
    void AllRebuildImp();
    CMmCommandTransport* find_corresponding_cmd_tpt(CMmDataTransportProxy* pProxy) override;
    // The connection type every new data transport of this manager must use (0: free).
    uint32_t GetDataConnType() const
    {
        return m_dwForceDataConnType ? m_dwForceDataConnType : m_dwSavedDataConnType;
    }

    // Fields, in the order of their description.
    std::vector<CMmClientSession*> m_vecSessions;
    CseTptManger m_TptManager;
    uint32_t m_dwForceDataConnType = 0;
    uint32_t m_dwSavedDataConnType = 0;
    uint32_t m_dwSessionCount = 0;
    uint32_t m_dwSeqCounter = 0;

private:
    // Counts the routing operations on the stack; the outermost one's end deletes the
    // sessions removed meanwhile.
    class RoutingScope {
    public:
        explicit RoutingScope(CMmClientSessionManager& aMgr) : m_mgr(aMgr) { ++m_mgr.m_dwRoutingDepth; }
        ~RoutingScope()
        {
            if (--m_mgr.m_dwRoutingDepth == 0 &&
                (!m_mgr.m_vecPendingDelete.empty() || m_mgr.m_bDestroyWhenIdle))
                m_mgr.EndRouting();
        }
        RoutingScope(const RoutingScope&) = delete;
        RoutingScope& operator=(const RoutingScope&) = delete;

    private:
        CMmClientSessionManager& m_mgr;
    };

    // The texts of one receiving operation's steps.
    static constexpr uint32_t kSilent = 99;  // no trace when no session fits
    struct RouteText {
        const char* method;         // qualified name for the traces
        const char* operation;      // the session operation the delivery calls
        const char* missing;        // failure-trace expression when there is no block
        const char* decodeCheck;    // failure-trace expression when decoding fails, or null
        const char* decodeError;    // else the error text (null: the PDU is dropped silently)
        uint32_t noMatchLevel;      // kSilent: nothing when no session fits
        const char* noMatch;        // the text then
        bool appendResult = false;  // the decode error text is followed by the result
    };
    // Decode, select (row 0: the PDU's own type), trace a miss, deliver.
    template <class Pdu, class Transport, class KeyOf, class Call, class NoMatch = std::nullptr_t>
    void RoutePdu(const RouteText& text, CCmMessageBlock* pmbBlock, Transport* pTransport, KeyOf&& keyOf,
                  Call&& deliver, uint8_t row = 0, NoMatch&& noMatch = nullptr);
    SessionList Select(uint8_t row, const RouteKey& key, CMmCommandTransport* pTransport) const
    {
        return SelectCommandSessions(row, key, pTransport);
    }
    SessionList Select(uint8_t row, const RouteKey& key, CMmDataTransportProxy* pProxy) const
    {
        return SelectDataSessions(row, key, pProxy);
    }
    bool IsLive(const CMmClientSession* pSession) const;
    // Calls aCall on each chosen session still held, in order.
    template <class Call>
    void Deliver(const char* szOperation, const SessionList& vecChosen, Call&& aCall);
    // Calls aCall on a session chosen just now.
    template <class Call>
    void DeliverOne(const char* szOperation, CMmClientSession& s, Call&& aCall)
    {
        if (m_deliveryProbe) m_deliveryProbe(szOperation, s);
        aCall(s);
    }
    SessionList SessionsOn(const CMmSessionTransport* pTransport) const;
    SessionList SessionsOwning(const CMmDataTransportProxy* pProxy) const;
    CMmClientSession* CreateSession(uint8_t cSessionType, IMmClientSessionSink* pSink);
    void EraseSession(CMmClientSession* pSession);
    void DeleteSession(CMmClientSession* pSession);
    void AnswerUnknownJoin(uint32_t dwResult, uint32_t dwSessionId, CMmCommandTransport* pTransport);

    SessionFactory m_sessionFactory;
    DeliveryProbe m_deliveryProbe;
    // The outermost routing's end: deletes the sessions removed meanwhile, then the
    // manager when it was asked to go.
    void EndRouting();
    uint32_t m_dwRoutingDepth = 0;
    std::vector<CMmClientSession*> m_vecPendingDelete;
    bool m_bDestroyWhenIdle = false;
};

}  // namespace _NEWCS_
