/*
 * Runs a session's command connection and turns what happens on it into calls on the transport
 * manager. Connect hands candidate connections to a detection connector, whose outcome comes back
 * in OnConnectIndication. From then on OnReceive reads the type of each block and Dispatch picks
 * the manager's handler. Alongside this, the connector reports the steps of direct attempts to
 * OnStatusChange, which collects the timings that GetConnTimeJson prints. Disconnect and the
 * destructor first detach this object as the connector's sink, so that no step is reported to it
 * afterwards.
 */
#include "transport/command_transport.h"

#include <array>

#include "foundation/pdu/notice_pdus.h"
#include "foundation/session_log.h"
#include "vq/cert_store.h"
#include "vq/status_relay.h"

namespace _NEWCS_ {

namespace {

// The report code of a downlink report on the command channel, or 0 for another type.
constexpr uint32_t DownLinkCode(uint8_t aType)
{
    // Zero is kept free as the answer for no match, because Dispatch uses the result as its
    // condition. A new report type therefore needs a code other than 0.
    switch (aType) {
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_198:
            return 203;
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_199:
            return 204;
        case MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT:
            return 200;
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_255:
            return 1;
        default:
            return 0;
    }
}

// Only a count of 1 to 4 detail records is read.
constexpr uint32_t kMaxDetailErrors = 4;

using Handler = void (IMmTransportManager::*)(CCmMessageBlock*, CMmCommandTransport*);

// The PDUs whose handler takes just the block and this transport, with the line logged
// before the call (null: none; withType: the type follows the text). The others are
// in Dispatch.
struct Route {
    uint8_t type;
    // Called on the manager through a member pointer, so a handler with another signature or extra
    // arguments cannot go in the table and needs a case in Dispatch.
    Handler handler;
    const char* text;
    // Has an effect only when text is set.
    bool withType;
};

// The size must match the number of rows. A larger size would leave zeroed rows at the end, and a
// PDU of type 0 could then match one and be called through a null handler. Dispatch looks here
// first, so a type listed here hides a case for it in the later switch.
constexpr std::array<Route, 17> kRoutes = {{
    {MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN, &IMmTransportManager::OnMCSSessionLeave,
     "MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN,type = ", true},
    {MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN, &IMmTransportManager::OnMCSChannelJoin,
     "MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN,type = ", true},
    {MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RSPN, &IMmTransportManager::OnMCSChannelLeave,
     "MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RSPN,type = ", true},
    {MM_SESSION_PDU_TYPE_CHANNEL_CHANGED, &IMmTransportManager::OnMCSChannelChange,
     "MM_SESSION_PDU_TYPE_CHANNEL_CHANGED,type = ", true},
    {MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE, &IMmTransportManager::OnMCSChannelSubscribe,
     "MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE,type = ", true},
    {MM_SESSION_PDU_TYPE_ROSTER_CHANGED, &IMmTransportManager::OnMCSRosterChange, nullptr, false},
    {MM_SESSION_PDU_TYPE_SESSION_STATUS, &IMmTransportManager::OnMCSSessionStatus,
     "MM_SESSION_PDU_TYPE_SESSION_STATUS,type = ", true},
    {MM_SESSION_PDU_TYPE_APP_COMMAND_ZOV2, &IMmTransportManager::OnMCSCommandReceive, nullptr, false},
    {MM_SESSION_PDU_TYPE_APP_COMMAND_Q58, &IMmTransportManager::OnMCSCommandReceive, nullptr, false},
    {MM_SESSION_PDU_TYPE_PERF_REPT, &IMmTransportManager::OnMCSPerfRpt, nullptr, false},
    {MM_SESSION_PDU_TYPE_REJECT_USER, &IMmTransportManager::OnMcsRejectUser, nullptr, false},
    {MM_SESSION_PDU_TYPE_RECV_STATUS_RPT, &IMmTransportManager::OnMCSBandWidthAdjust,
     "MM_SESSION_PDU_TYPE_RECV_STATUS_RPT, In Q58", false},
    {MM_SESSION_PDU_TYPE_ENCRYPT_INFO_EX, &IMmTransportManager::OnMcsEncryptInfo, nullptr, false},
    {MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RSPN, &IMmTransportManager::OnMCSDataCRCAnswer, nullptr, false},
    {MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO, &IMmTransportManager::OnClientPubAddrInfo,
     "MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO", false},
    {MM_SESSION_PDU_TYPE_RTCP_DATA, &IMmTransportManager::OnRTCPData, nullptr, false},
    {MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RSPN, &IMmTransportManager::OnMCSMediaSDPAnswer, nullptr, false},
}};

// Returns the first row that matches, so a second row for the same type would never be reached.
// The pointer is into the constant table and stays valid.
const Route* FindRoute(uint8_t aType)
{
    for (const Route& r : kRoutes)
        if (r.type == aType) return &r;
    return nullptr;
}

}  // namespace

// Opens nothing: the connector is created by the first Connect.
CMmCommandTransport::CMmCommandTransport(CCmConnectionManager* pConnManager,
                                         IMmTransportManager* pClientSessionManager, uint32_t dwServerType)
    : m_pConnManager(pConnManager), m_pClientSessionManager(pClientSessionManager)
{
    m_bCmdTransport = 1;
    m_dwServerType = dwServerType;
    TV_LOG_THIS(1, "CMmCommandTransport::CMmCommandTransport", "ServerType " << m_dwServerType);
}

CMmCommandTransport::~CMmCommandTransport()
{
    TV_LOG_THIS(1, "CMmCommandTransport::~CMmCommandTransport", "");
    // A direct Connect registers this object as the connector's sink, so the link has to be cut
    // before the object is gone.
    if (m_pConnector) m_pConnector->SetNotifySink(nullptr);
    CMmCommandTransport::Disconnect(CM_OK);
}

// CM_OK means only that the attempts have started; success or failure of the connection arrives
// later through OnConnectIndication. A failure returned from here means that detection was not
// started.
CmResult CMmCommandTransport::Connect(const CCmInetAddr& aAddr, uint8_t cEncryptType, uint32_t dwConnType,
                                      uint32_t dwDmz, const CCmString& strEncAddr, uint8_t cGatewayMode,
                                      const GatewayParam* pParam)
{
    static constexpr const char* kMethod = "CMmCommandTransport::Connect";
    TV_LOG_THIS(1, kMethod,
                "conn_type: " << dwConnType << ", address: " << aAddr.GetIpDisplayName()
                              << ", port: " << aAddr.GetPort());
    CCmTimeValue plainTcpDelay(kPlainTcpDelaySec);
    CCmTimeValue timeout(kDetectionTimeoutSec);
    // A zero delay for candidates that start at once, not the current time.
    CCmTimeValue now(0);

    // The connector is kept and used again by a later Connect. It is stored only after a
    // successful creation, so after a failure the next call tries again.
    if (!m_pConnector) {
        ICmDetectionConnector* connector = nullptr;
        if (!m_pConnManager || m_pConnManager->CreateDetectionConnectionClient(connector) != CM_OK ||
            !connector) {
            TV_LOG_THIS(3, kMethod, "create dectection client failed.");
            return CM_ERROR_FAILURE;
        }
        m_pConnector = connector;
    }

    if (IsGatewayMode(cGatewayMode)) {
        if (!pParam) {
            TV_LOG_THIS(3, kMethod, "Param is needed for SPA or sslgateway.");
            return CM_ERROR_FAILURE;
        }
        CCmString preamble;
        // Made before any candidate is added, so a failure here leaves the connector without new
        // gateway candidates.
        if (MakePreamble(kMethod, *pParam, dwDmz, strEncAddr, preamble) != CM_OK) return CM_ERROR_FAILURE;
        // No status sink here: the timeline covers direct attempts only.
        AddGatewayCandidates(aAddr, preamble, now);
    } else {
        CCmInetAddr ssl;
        // Both direct candidates go to kSslPort on the given host; on this path the port in aAddr
        // is only logged.
        ssl.Set(aAddr.GetIpDisplayName().c_str(), kSslPort, true);
        // Plain TCP is left out if either the connection type or the encryption bit rules it out.
        // When allowed it starts after plainTcpDelay, which gives TLS a head start.
        if (dwConnType != kConnTypeSslOnly && !(cEncryptType & kNoPlainTcpBit)) {
            // The protocol's own fallback for paths that do not pass TLS.
            m_pConnector->AddConnection(kTypeCmdTcp, ssl, &plainTcpDelay, 1);
        }
        m_pConnector->AddConnection(kTypeCmdSsl, ssl, &now, 1);
        m_pConnector->SetNotifySink(this);
    }
    // Cleared before the start, so that a result delivered from inside StartDetectionConnect would
    // not be overwritten.
    m_bConnected = 0;
    CmResult rv = m_pConnector->StartDetectionConnect(this, &timeout);
    if (rv != CM_OK) {
        TV_LOG_THIS(3, kMethod, "StartDetectionConnect failed, rv = " << rv);
        return rv;
    }
    return CM_OK;
}

CmResult CMmCommandTransport::Disconnect(CmResult aReason)
{
    TV_LOG_THIS(1, "CMmCommandTransport::Disconnect", "aReason = " << aReason);
    m_bConnected = 0;
    // A connector that is dropped reports no more steps of its timeline.
    if (m_pConnector) m_pConnector->SetNotifySink(nullptr);
    return CMmSessionTransport::Disconnect(aReason);
}

// Picks the last error record of a failed attempt, or 0 when there is none to read. aCount
// receives the number the request reports, even when that is out of range and nothing is read.
// aRequestId must not be null.
uint32_t CMmCommandTransport::DetailError(ICmAcceptorConnectorId* aRequestId, uint32_t& aCount)
{
    aCount = aRequestId->GetDetailErrorCount();
    // The array below has kMaxDetailErrors entries, so a count of 5 gives 0 and is not read in
    // part.
    if (aCount < 1 || aCount > kMaxDetailErrors) return 0;
    CCmConnDetailError details[kMaxDetailErrors];
    const int32_t got = aRequestId->GetDetailError(details, aCount);
    if (got < 1) return 0;
    // The smaller of the filled and the requested number decides the index: 2 filled of 3
    // requested picks details[1], and 3 of 3 picks details[2].
    return details[static_cast<uint32_t>(got) < aCount ? got - 1 : aCount - 1].dwError;
}

// Success and ordinary failures end in OnConnect. A certificate error goes to
// OnMCSConnectCertification instead, with the certificate, so that the manager can decide about
// it.
void CMmCommandTransport::OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                                              ICmAcceptorConnectorId* aRequestId)
{
    static constexpr const char* kMethod = "CMmCommandTransport::OnConnectIndication";
    TV_LOG_THIS(1, kMethod, "aResult " << aResult << ",pTransport = " << torvel::ThisText(pTransport));
    // A transport we could not open is no connection: report the open's failure.
    const CmResult result = KeepConnectedTransport(aResult, pTransport);
    m_bConnected = result == CM_OK ? 1 : 0;

    // Stays 0 on success, and also on a failure that comes without a request id.
    uint32_t detail = 0;
    if (result != CM_OK && aRequestId) {
        uint32_t count = 0;
        detail = DetailError(aRequestId, count);
        TV_LOG_THIS(1, kMethod, "count = " << count << ", detail error = " << detail);
    }

    // Tests the result after the transport was taken over, so a failed takeover of a connected
    // transport is also reported through here.
    if (!IsSSLCertError(result)) {
        if (m_pClientSessionManager) m_pClientSessionManager->OnConnect(result, 1, this, detail);
        return;
    }
    if (!aRequestId) {
        TV_CHECK_FAILED(kMethod, "aRequestID");
        return;
    }
    // This id is the key under which the certificate is looked up, which is why the request is
    // required on this path.
    const uint32_t id = aRequestId->getExtId();
    TV_LOG_THIS(1, kMethod, "MCS ssl certification, id=" << id);
    const CCmString certificate = GetCertificate(id);
    if (!m_pClientSessionManager) {
        TV_CHECK_FAILED(kMethod, "m_pClientSessionManager");
        return;
    }
    m_pClientSessionManager->OnMCSConnectCertification(result, certificate, this, detail);
}

void CMmCommandTransport::OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*)
{
    // Each block is read afresh: a block without a type byte is not the previous PDU.
    m_pduHead.m_byType = MM_SESSION_PDU_TYPE_BASE;
    if (m_pduHead.DecodeType(aData) != CM_OK) {
        TV_LOG_THIS(2, "CMmCommandTransport::OnReceive", "empty block dropped");
        return;
    }
    // Dispatch dereferences the manager without a test of its own, so this check has to come
    // before it.
    if (!m_pClientSessionManager) return;
    Dispatch(m_pduHead.m_byType, aData);
}

// Tries the route table, then the downlink codes, then the switch, and the first match ends the
// search. The block is passed on by address, and the manager must be set.
void CMmCommandTransport::Dispatch(uint8_t aType, CCmMessageBlock& aData)
{
    static constexpr const char* kMethod = "CMmCommandTransport::OnReceive";
    IMmTransportManager& manager = *m_pClientSessionManager;
    // Widened because a standard stream prints an 8-bit value as a character, not as a number.
    const unsigned type = aType;
    if (const Route* route = FindRoute(aType)) {
        if (route->text) {
            if (route->withType)
                TV_LOG_THIS(1, kMethod, route->text << type);
            else
                TV_LOG_THIS(1, kMethod, route->text);
        }
        (manager.*route->handler)(&aData, this);
        return;
    }
    // Downlink reports name no transport: they go to sessions by type, wherever they are.
    if (const uint32_t code = DownLinkCode(aType)) {
        manager.OnMcsDownLinkReport(&aData, code, nullptr);
        return;
    }
    switch (aType) {
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN:
            TV_LOG_THIS(1, kMethod, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN,type = " << type);
            // The second argument tells the manager which form of the join answer the block holds:
            // 0 here and 1 for the V2 type.
            manager.OnMCSSessionJoin(&aData, 0, this);
            return;
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2:
            TV_LOG_THIS(1, kMethod, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2,type = " << type);
            manager.OnMCSSessionJoin(&aData, 1, this);
            return;
        case MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST:
            // A bind answer belongs on a data transport: passed on without one.
            TV_LOG_THIS(1, kMethod, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST,type = " << type);
            TV_LOG_THIS(3, kMethod, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST,type = " << type);
            manager.OnMCSBindDataChannel(&aData, nullptr, nullptr);
            return;
        // Listed so that it is dropped silently; the default would log it as unknown.
        case MM_SESSION_PDU_TYPE_IGNORED_31:
            return;
        case MM_SESSION_PDU_TYPE_QOS_CONTROL:
            OnRecvQosControlPdu(aData);
            return;
        default:
            TV_LOG_THIS(2, kMethod, "Unknow head type = " << type);
            return;
    }
}

// Only passes the loss on. m_bConnected is not changed here; Disconnect clears it. Without a
// transport the detail error is 0.
void CMmCommandTransport::OnDisconnect(CmResult aReason, ICmTransport* pTransport)
{
    static constexpr const char* kMethod = "CMmCommandTransport::OnDisconnect";
    TV_LOG_THIS(1, kMethod, "aReason = " << aReason << ",pTransport = " << torvel::ThisText(pTransport));
    uint32_t detail = 0;
    if (pTransport) {
        detail = pTransport->GetDetailError();
        TV_LOG_THIS(1, kMethod, "detail error = " << detail);
    }
    // The transport stays: the sessions decide what a loss means.
    if (m_pClientSessionManager) m_pClientSessionManager->OnDisconnect(aReason, 1, this, detail);
}

void CMmCommandTransport::OnRecvQosControlPdu(CCmMessageBlock& aData)
{
    static constexpr const char* kMethod = "CMmCommandTransport::OnRecvQosControlPdu";
    CMmQosControlPdu pdu;
    if (pdu.Decode(aData) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return;
    }
    if (!m_pClientSessionManager) return;
    // The data transport it names is looked up; what it should do with the notice is
    // not settled, so nothing more happens.
    if (!m_pClientSessionManager->find_its_data_tpt(this, pdu.m_dwAppDataType))
        TV_LOG_THIS(3, kMethod, "app_type: " << pdu.m_dwAppDataType);
}

// Writes the time from aFrom to aTo in milliseconds: 10.000 s to 10.250 s gives 250, and equal
// times give 0. If the end lies before the start, the failed check is logged and aDuration keeps
// its value. The check text and line come from the caller, so the log points at the step that
// failed.
bool CMmCommandTransport::Measure(const CCmTimeValue& aFrom, const CCmTimeValue& aTo, int32_t& aDuration,
                                  const char* aCheck, int aLine)
{
    if (aTo < aFrom) {
        torvel::SessionLogFailedCheck("CMmCommandTransport::OnStatusChange", aLine, aCheck);
        return false;
    }
    aDuration = static_cast<int32_t>((aTo - aFrom).GetTotalInMsec());
    return true;
}

// Each direct attempt opens the next slot of m_connInfo, and the steps that follow fill that same
// slot. With an attempt at 0 ms, TCP at 40 and TLS at 100, TCPConn is 40 and TLSConn 60; a first
// send at 101 and a first answer at 131 make Response 30.
void CMmCommandTransport::OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv)
{
    static constexpr const char* kMethod = "CMmCommandTransport::OnStatusChange";
    TV_LOG_THIS(1, kMethod,
                ", eStatus = " << eStatus << ", tv.sec = " << tv.GetSec() << ", tv.uSec = " << tv.GetUsec());

    // Comes before the slot limit, so retries are still counted when the slots are used up. The
    // manager gets an empty time, and the switch below ignores this status, so it is not reported
    // twice.
    if (eStatus == vq::CONN_STATUS_RETRY && directConnect == 1) {
        ++m_connInfo.reconnect;
        if (m_pClientSessionManager) m_pClientSessionManager->OnStatusChange(eStatus, CCmTimeValue(), this);
    }
    if (m_connInfo.index >= CONN_STATUS_SIZE) {
        TV_LOG_THIS(1, kMethod, ", direct return due to beyond max connect count");
        return;
    }
    if (eStatus == vq::CONN_STATUS_DIRECT_ATTEMPT) {
        ++m_connInfo.index;
        directConnect = 1;
    } else if (eStatus == vq::CONN_STATUS_PROXY_ATTEMPT) {
        // Once a proxy attempt begins, its steps are dropped until the next direct attempt sets
        // the flag again.
        directConnect = 0;
    }
    if (directConnect == 0) {
        TV_LOG_THIS(1, kMethod, "directConnect = " << unsigned(directConnect));
        return;
    }
    // The increment above can take the index from the last slot to CONN_STATUS_SIZE, so the range
    // is tested again before the arrays are used.
    if (m_connInfo.index < 0 || m_connInfo.index >= CONN_STATUS_SIZE) {
        TV_CHECK_FAILED(kMethod, "m_connInfo.index >= 0 && m_connInfo.index < CONN_STATUS_SIZE");
        return;
    }

    ConnStatus& status = m_connInfo.status[m_connInfo.index];
    ConnDuration& duration = m_connInfo.duration[m_connInfo.index];
    switch (eStatus) {
        // This step and the first send only mark a start time. With no duration to give yet, they
        // return without telling the manager.
        case vq::CONN_STATUS_DIRECT_ATTEMPT:
            status.tmDirectConn = tv;
            return;
        case vq::CONN_STATUS_FIRST_SENT:
            status.tmSentConnReq = tv;
            return;
        case vq::CONN_STATUS_TCP_CONNECTED:
            status.tmTCPConnected = tv;
            if (!Measure(status.tmDirectConn, tv, duration.TCPConn, "tv >= status.tmDirectConn", __LINE__))
                return;
            break;
        case vq::CONN_STATUS_TLS_CONNECTED:
            status.tmTLSConnected = tv;
            if (!Measure(status.tmTCPConnected, tv, duration.TLSConn, "tv >= status.tmTCPConnected",
                         __LINE__))
                return;
            break;
        // Measured from the first send, not from the end of the TLS step, so it covers just the
        // wait for the answer.
        case vq::CONN_STATUS_FIRST_RECEIVED:
            status.tmResponse = tv;
            if (!Measure(status.tmSentConnReq, tv, duration.Response, "tv >= status.tmSentConnReq", __LINE__))
                return;
            break;
        default:
            return;
    }
    // Reached only by a step whose duration was measured.
    if (m_pClientSessionManager) m_pClientSessionManager->OnStatusChange(eStatus, tv, this);
}

// Writes every slot, used or not, under its index as the key, for example
// "0":{"TCPConn":40,"TLSConn":60,"Response":30}. The inserted values are all integers, so nothing
// needs escaping.
CCmString CMmCommandTransport::GetConnTimeJson() const
{
    // Written by hand: the members keep this order and there is no white space.
    std::string json = "{\"connTime\":{";
    for (int32_t i = 0; i < CONN_STATUS_SIZE; ++i) {
        const ConnDuration& d = m_connInfo.duration[i];
        // The comma goes before each entry but the first, since JSON allows none after the last.
        if (i) json += ',';
        json += '"' + std::to_string(i) + "\":{\"TCPConn\":" + std::to_string(d.TCPConn) +
                ",\"TLSConn\":" + std::to_string(d.TLSConn) + ",\"Response\":" + std::to_string(d.Response) +
                '}';
    }
    json += "},\"reconnect\":" + std::to_string(m_connInfo.reconnect) + '}';
    return json;
}

}  // namespace _NEWCS_
