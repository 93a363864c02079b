/*
 * Binds a transport path by STUN, watches it for silence and rebuilds it when it is lost. The
 * owner sets addresses and credentials, then sends bind requests and feeds in the answers; a
 * finished bind moves the status to bound and starts a check timer. Loss or long silence leads to
 * Reconnect, whose connector delivers a new transport that is bound in the same way and then
 * handed to the owner. If silence lasts too long, FailoverFail ends the path. The owner may delete
 * this object inside its callbacks, so those come last and callers must return straight after
 * them.
 */
#include "stun/client_stun.h"

#include <limits>
#include <new>

#include "dorn/message_block.h"
#include "foundation/session_id.h"
#include "foundation/session_log.h"
#include "stun/stun_detection_connector.h"
#include "vq/transport_options.h"

namespace _NEWCS_ {

namespace {

// Disconnect reason for a transport that gives way to another, both in Reconnect and when a
// connector delivers a different one.
constexpr CmResult kReplacedAtReconnect = 0x46064010;

// Losses after which a reconnect cannot help.
bool IsFinalLoss(CmResult aReason)
{
    return aReason == 0x46064003 || aReason == 0x46064004 || aReason == 0x46064005 || aReason == 0x46064011;
}

// The value is matched as a whole, so a combination such as 6 gets no label, and on null the
// caller sets none.
const char* MediaLabel(uint32_t aAppDataType)
{
    switch (aAppDataType) {
    case 2: return "[Audio]";
    case 4: return "[Video]";
    case 32: return "[ScreenShare]";
    case 64: return "[AudioSlide]";
    default: return nullptr;
    }
}

// Widened to 64 bits before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, which no
// longer fits 32 bits. The growing bind interval can reach such values.
CCmTimeValue Millis(uint32_t aMs) { return CCmTimeValue::FromUsec(int64_t(aMs) * 1000); }

}  // namespace

CMmClientStun::CMmClientStun(IClientStunMessage* aSink, uint8_t aSessionType, uint32_t aAppDataType)
    : m_pSink(aSink), m_bySessionType(aSessionType), m_dwAppDataType(aAppDataType)
{
    // The reassembler reports each complete unit of a TCP stream back through
    // OnDataReceivedIndication.
    m_RawTcp.SetSink(this);
    TV_LOG_THIS(1, "CMmClientStun::CMmClientStun",
                "sessionType = " << unsigned(aSessionType) << ", appDataType = " << aAppDataType);
}

CMmClientStun::~CMmClientStun()
{
    static constexpr const char* kMethod = "CMmClientStun::~CMmClientStun";
    TV_LOG_THIS(1, kMethod, "");
    // Cleared first, so that nothing triggered by the teardown below can reach the owner any more.
    m_pSink = nullptr;
    m_BindTimer.Cancel();
    m_CheckTimer.Cancel();
    m_ReconnectTimer.Cancel();
    m_wStatus = m_wPreStatus = STATUS_IDLE;
    DropConnector(true);
    DropTransport(true, CM_OK);
    TV_LOG_THIS(1, kMethod, "end");
}

CmResult CMmClientStun::InitConnParam(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                      const CCmInetAddr& aTcpAddr, uint8_t aConnFlags, uint32_t aForceConnType,
                                      uint32_t aConnMode, const CCmString& aText, uint8_t aFlag,
                                      const GatewayParam* aGateway)
{
    m_UdpAddr = aUdpAddr;
    m_SslAddr = aSslAddr;
    m_TcpAddr = aTcpAddr;
    m_byConnFlags = aConnFlags;
    m_dwForceConnType = aForceConnType;
    m_dwConnMode = aConnMode;
    m_strConnText = aText;
    m_byConnFlag = aFlag;
    // Only the pointer is kept, so the gateway object must stay alive for as long as this one may
    // use it.
    m_pGateway = aGateway;
    // The text may be an encrypted server address: it stays out of the log.
    TV_LOG_THIS(1, "CMmClientStun::InitConnParam",
                "udp = " << aUdpAddr.GetIpDisplayName() << ":" << aUdpAddr.GetPort()
                         << ", ssl = " << aSslAddr.GetIpDisplayName() << ":" << aSslAddr.GetPort()
                         << ", tcp = " << aTcpAddr.GetIpDisplayName() << ":" << aTcpAddr.GetPort()
                         << ", conn_flags = " << unsigned(aConnFlags) << ", force_con_type = " << aForceConnType
                         << ", conn_mode = " << aConnMode);
    return CM_OK;
}

// Prepares a new connection but sends nothing and starts no timer; the first request goes out
// through SendStunBindRequest. The forced connection type is also set by InitConnParam, so the
// later of the two calls decides.
CmResult CMmClientStun::Initialize(const CCmString& str_IcePwd, const CCmString& str_IceUfrag,
                                   const CCmString& strPeer_IcePwd, const CCmString& strPeer_IceUfrag, int aUDP,
                                   uint32_t aForceConnType, uint32_t aUserId, uint64_t aConfId)
{
    TV_LOG_THIS(1, "CMmClientStun::Initialize",
                "str_IcePwd=***, str_IceUfrag=" << str_IceUfrag << ", strPeer_IcePwd=***, strPeer_IceUfrag="
                                                << strPeer_IceUfrag << ", bUDP=" << aUDP
                                                << ", dwForceConnType=" << aForceConnType << ", userId=" << aUserId
                                                << ", confId=" << aConfId);
    m_strIcePwd = str_IcePwd;
    m_strIceUfrag = str_IceUfrag;
    m_strPeerIcePwd = strPeer_IcePwd;
    m_strPeerIceUfrag = strPeer_IceUfrag;
    m_dwForceConnType = aForceConnType;
    m_dwUserId = aUserId;
    m_ullConfId = aConfId;
    Reset();
    // A new connection binds anew: a binding of an earlier connection must not hide it.
    m_bClientBindFinish = 0;
    // Reset has left both statuses idle, so the previous status is idle here. The bind watch in
    // OnTimer applies only when it is reconnecting, and therefore leaves a first bind alone.
    SetStatus(STATUS_BINDING);
    return m_StunMessage.Initialize(m_strIcePwd, m_strIceUfrag, m_strPeerIcePwd, m_strPeerIceUfrag, aUDP);
}

CmResult CMmClientStun::SendStunBindRequest(ICmTransport* aTrpt)
{
    if (m_bCandidateMatchedSuccess) return CM_OK;  // a connector's nomination was answered
    const CmResult rv = m_StunMessage.SendStunRequest(aTrpt, m_bySessionType, CMmSID(m_dwUserId), m_ullConfId, 1,
                                                      &m_candidateTranscationId);
    // With a request on its way, the next good answer has to be judged as a bind result again and
    // not as traffic on a bound path.
    if (rv == CM_OK) m_bClientBindFinish = 0;
    TV_LOG_THIS(1, "CMmClientStun::SendStunBindRequest", "rv=" << rv);
    return rv;
}

// Returns 0 for data that is not STUN, which the caller may then treat as its own, and 1 for
// anything consumed here, including messages that failed.
int CMmClientStun::ProcessMessage(CCmMessageBlock& aData, ICmTransport* aTrpt)
{
    static constexpr const char* kMethod = "CMmClientStun::ProcessMessage";
    if (!m_StunMessage.IsStunMessage(aData)) {
        TV_LOG_THIS(1, kMethod, "IsStunMessage=0");
        return 0;
    }
    m_bStunReceived = 1;
    const CmResult rv = m_StunMessage.ProcessStunMessage(aData, aTrpt, &m_candidateTranscationId);
    if (rv != CM_OK) {
        // Undecodable or unauthenticated: anyone can send that, so it changes nothing.
        if (m_StunMessage.IsLastMessageDropped()) {
            TV_LOG_THIS(2, kMethod, "rv=" << rv << ", message dropped");
            return 1;
        }
        TV_LOG_THIS(3, kMethod, "rv=" << rv << ", try to reconnect!");
        // Only a bound path is rebuilt on an error. While binding or reconnecting, the timers
        // already decide when to try again.
        if (m_wStatus == STATUS_BOUND) Reconnect();
        return 1;
    }
    if (m_bClientBindFinish) {
        ResetTimer();
        return 1;
    }
    m_bClientBindFinish = m_StunMessage.IsStunBindFinish() ? 1 : 0;
    TV_LOG_THIS(1, kMethod, "m_bClientBindFinish=" << m_bClientBindFinish);
    m_bCandidateMatchedSuccess = m_bClientBindFinish;
    // BindFinished calls the owner, so no member may be used after it; the return value below is a
    // constant for that reason.
    if (m_bClientBindFinish) BindFinished();
    return 1;
}

// The connector sends requests of its own while a reconnect runs. Its share leaves the sum as soon
// as the connector is dropped or handed over.
uint32_t CMmClientStun::GetStunRequestCount()
{
    uint32_t count = m_StunMessage.GetStunRequestCount();
    if (m_pDetectionConnector) count += m_pDetectionConnector->GetStunRequestCount();
    return count;
}

void CMmClientStun::SetPreClientBindFinish(bool aFinish)
{
    // While this is set, SendStunBindRequest reports success without sending anything.
    m_bCandidateMatchedSuccess = aFinish ? 1 : 0;
    TV_LOG_THIS(1, "CMmClientStun::SetPreClientBindFinish", "m_bCandidateMatchedSuccess=" << m_bCandidateMatchedSuccess);
}

// The second way to become bound, beside ProcessMessage. A repeated call only resets the timer
// period, so the owner hears of a bind once.
void CMmClientStun::OnStunBindFinish()
{
    if (m_bClientBindFinish) {
        ResetTimer();
        return;
    }
    // The finish was reported from outside, so the message state is brought to what a request sent
    // and answered here would have given.
    m_StunMessage.SetStatus(CMmStunBindOperator::STUN_STATE_REQUEST_SENT |
                            CMmStunBindOperator::STUN_STATE_CANDIDATE_MATCHED);
    m_bClientBindFinish = 1;
    TV_LOG_THIS(1, "CMmClientStun::OnStunBindFinish", "m_bClientBindFinish=" << m_bClientBindFinish);
    BindFinished();
}

void CMmClientStun::BindFinished()
{
    SetStatus(STATUS_BOUND);
    // The owner takes the reconnect connector and transport over; our references move
    // out first, so that nothing here is touched once the owner has heard of it.
    ICmStunDetectionConnector* connector = m_pConnector;
    ICmTransport* transport = m_pITransport;
    m_pConnector = nullptr;
    m_pDetectionConnector = nullptr;
    m_pITransport = nullptr;
    IClientStunMessage* sink = m_pSink;
    // Has to run before the owner is told, as it uses members. Both pointers are already null by
    // now, so its two drop calls release nothing.
    ResetFailoverSuccess();
    if (sink) sink->OnStunBindFinish(connector, transport);
    else TV_CHECK_FAILED("CMmClientStun::OnStunBindFinish", "m_pSink");
    // Our references are given up only after the callback, which keeps both objects valid during
    // it. An owner that wants to keep them needs references of its own.
    if (transport) transport->ReleaseReference();
    if (connector) connector->ReleaseReference();
}

void CMmClientStun::ResetFailoverSuccess()
{
    static constexpr const char* kMethod = "CMmClientStun::ResetFailoverSuccess";
    TV_LOG_THIS(1, kMethod, "session type = " << unsigned(m_bySessionType));
    ResetTimer();
    m_CheckTimer.Cancel();
    // The count of 0 keeps this timer firing, where ScheduleOnce passes 1 for a single shot.
    // Cancelling first makes the new period count from now.
    if (m_CheckTimer.Schedule(this, CCmTimeValue(int64_t(m_dwCheckPeriod)), 0) != CM_OK)
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(rv)");
    m_BindTimer.Cancel();
    m_ReconnectTimer.Cancel();
    m_dwBindInterval = kFirstBindIntervalMs;
    m_RecvTimer.reset();
    m_BindStopwatch.reset();
    // The owner holds them now: neither cancelled nor disconnected.
    DropConnector(false);
    DropTransport(false, CM_OK);
}

// Changes only the stored period. A check timer that is already running is not rescheduled here.
void CMmClientStun::ResetTimer()
{
    TV_LOG_THIS(1, "CMmClientStun::ResetTimer", "session type = " << unsigned(m_bySessionType));
    m_dwCheckPeriod = 1;
}

// Stops all activity without telling the owner. Credentials, addresses and the bind flags stay as
// they are, so callers clear the flags themselves.
void CMmClientStun::Reset()
{
    TV_LOG_THIS(1, "CMmClientStun::Reset", "status = " << m_wStatus);
    m_BindTimer.Cancel();
    m_CheckTimer.Cancel();
    m_ReconnectTimer.Cancel();
    // Both are written directly because SetStatus would keep the old status as the previous one.
    m_wStatus = m_wPreStatus = STATUS_IDLE;
    DropConnector(true);
    DropTransport(true, CM_OK);
}

void CMmClientStun::FailoverFail(uint32_t aReason)
{
    TV_LOG_THIS(1, "CMmClientStun::FailoverFail", "aReason=" << aReason);
    // The path is over: a later connection of the owner binds afresh.
    m_bClientBindFinish = 0;
    m_bCandidateMatchedSuccess = 0;
    // Timers, connector and transport are gone before the owner hears of the failure, so nothing
    // can fire into a path it considers closed.
    Reset();
    if (!m_pSink) {
        TV_CHECK_FAILED("CMmClientStun::FailoverFail", "m_pSink");
        return;
    }
    m_pSink->OnDataTptDisconnect(aReason);  // may delete us: the last thing done
}

// Discards the present path and starts one detection connect for a new one. The result arrives in
// OnConnectIndication; until then the status is reconnecting and the check timer applies the
// silence rules.
void CMmClientStun::Reconnect()
{
    static constexpr const char* kMethod = "CMmClientStun::Reconnect";
    TV_LOG_THIS(1, kMethod,
                "status = " << m_wStatus << ", silence = " << SilenceSec() << ", bUDP = " << IsUdp());
    m_bClientBindFinish = 0;
    m_bCandidateMatchedSuccess = 0;
    m_BindTimer.Cancel();
    m_dwBindInterval = kFirstBindIntervalMs;
    m_BindStopwatch.reset();
    // The watch runs on; a path lost before it was ever bound gets it here, so that a
    // reconnect never waits unwatched.
    if (!m_CheckTimer.IsScheduled() &&
        m_CheckTimer.Schedule(this, CCmTimeValue(int64_t(m_dwCheckPeriod)), 0) != CM_OK)
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(rv)");
    DropConnector(true);
    DropTransport(true, kReplacedAtReconnect);
    // Sets up the bind watch: when the new transport moves the status on to binding, the previous
    // one is reconnecting, which is what OnTimer looks for.
    SetStatus(STATUS_RECONNECTING);

    // If no connector can be allocated, or the start below fails, this is only logged. The check
    // timer is running by then, so silence still ends the path.
    auto* connector = new (std::nothrow)
        CCmStunDetectionConnector(m_bySessionType, m_dwUserId, m_ullConfId, m_dwAppDataType, this);
    if (!connector) {
        TV_CHECK_FAILED(kMethod, "pStunBind");
    } else {
        // This reference is ours and is released by DropConnector or BindFinished. The second
        // pointer to the same object below holds none.
        connector->AddReference();
        connector->InitStunParameter(m_strIcePwd, m_strIceUfrag, m_strPeerIcePwd, m_strPeerIceUfrag);
        connector->EnableLocalPortRange(m_bLocalPortRange != 0);
        m_pConnector = connector;
        m_pDetectionConnector = connector;
        // The candidate has to be in place before the connect starts.
        AddConnDataTpt();
        CCmTimeValue timeout(kConnectTimeoutSec);
        const CmResult rv = connector->StartDetectionConnect(this, &timeout);
        if (rv != CM_OK) TV_LOG_THIS(3, kMethod, "StartDetectionConnect rv = " << rv);
    }
    // Told last: the owner may delete us from inside.
    if (m_pSink) m_pSink->OnStunBindReconnect();
}

// Adds at most one candidate. UDP uses the UDP address. Otherwise forced type 3 means SSL, and
// type 0 means SSL only if flag 0x2 is set: flags 3 give SSL, flags 1 give TCP. All other types
// fall through to TCP, which is added only if its port is not 0.
void CMmClientStun::AddConnDataTpt()
{
    static constexpr const char* kMethod = "CMmClientStun::AddConnDataTpt";
    const bool encrypted = (m_byConnFlags & 0x2) != 0;
    TV_LOG_THIS(1, kMethod,
                "bUdp=" << IsUdp() << ", is_encrypted=" << encrypted << ", dwForceConnType" << m_dwForceConnType);
    if (!m_pConnector) {
        TV_CHECK_FAILED(kMethod, "m_pConnector.Get()");
        return;
    }
    CCmTimeValue delay;
    constexpr uint32_t kAttribute = 1;
    if (IsUdp()) {
        TV_LOG_THIS(1, kMethod, "add udp");
        m_pConnector->AddConnection(kTypeUdp, m_UdpAddr, &delay, kAttribute);
        return;
    }
    bool ssl = false;
    switch (m_dwForceConnType) {
    case 1:
        TV_LOG_THIS(3, kMethod, "conflict, bUdp=" << IsUdp() << ", dwForceConnType" << m_dwForceConnType);
        break;
    case 3: ssl = true; break;
    case 0: ssl = encrypted; break;
    default: break;
    }
    if (ssl) {
        TV_LOG_THIS(1, kMethod, "add ssl");
        CCmInetAddr addr;
        // Only the host comes from the SSL address given to InitConnParam; the port is fixed at
        // 443 whatever was passed there.
        addr.Set(m_SslAddr.GetIpDisplayName().c_str(), 443, true);
        m_pConnector->AddConnection(kTypeSsl, addr, &delay, kAttribute);
    } else if (m_TcpAddr.GetPort() != 0) {
        TV_LOG_THIS(1, kMethod, "add tcp");
        m_pConnector->AddConnection(kTypeTcpPort, m_TcpAddr, &delay, kAttribute);
    }
}

void CMmClientStun::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*)
{
    static constexpr const char* kMethod = "CMmClientStun::OnConnectIndication";
    TV_LOG_THIS(1, kMethod, "m_pITransport = " << m_pITransport << ", aTrpt = " << aTrpt << " reason = " << aReason);
    if (aReason == CM_OK) {
        if (!aTrpt) {
            TV_CHECK_FAILED(kMethod, "m_pITransport");
            return;
        }
        if (aTrpt != m_pITransport) {
            // The new transport is referenced before the old one is let go. If the same transport
            // is reported again, this block is skipped and no second reference is taken.
            aTrpt->AddReference();
            DropTransport(true, kReplacedAtReconnect);
            m_pITransport = aTrpt;
        }
        // A retry still pending would tear this path down again.
        m_ReconnectTimer.Cancel();
        m_RawTcp.Reset();  // a new stream: nothing of the old one may prefix it
        uint32_t type = 0;
        aTrpt->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &type);
        if (const char* label = MediaLabel(m_dwAppDataType)) {
            CCmString text(label);
            aTrpt->SetOption(CM_OPT_TRANSPORT_LABEL, &text);
        }
        const bool udp = (type & 0x2) != 0;
        if (udp != IsUdp()) {
            TV_CHECK_FAILED(kMethod, "bUDP == m_StunMessage.IsUDP()");
            return;
        }
        // Status and m_pITransport are set before the transport is opened, because data can arrive
        // from then on and OnReceive refuses any transport other than m_pITransport.
        SetStatus(STATUS_BINDING);
        aTrpt->OpenWithSink(this);
        if (udp) {
            // Only UDP needs the request repeated, as a datagram may be lost; TCP delivers the
            // single request itself.
            ScheduleOnce(m_BindTimer, Millis(m_dwBindInterval));
            TV_LOG_THIS(1, kMethod, "SendStunBindRequest,  bUDP = " << udp);
        }
        // The new path must not start with the transaction id of the one before.
        m_candidateTranscationId.clear();
        TV_LOG_THIS(1, kMethod, "clear m_candidateTranscationId");
        SendStunBindRequest(aTrpt);
        return;
    }
    // Every candidate of the reconnect failed.
    if (CheckGiveUp() || CheckUdpSilence()) return;
    // Reached only while both silence limits still hold. Had one been exceeded, the owner would
    // have been told and this object might be gone, hence the return above.
    TV_LOG_THIS(1, kMethod, "reconnect timer=5, times = " << SilenceSec() << ", status = " << m_wStatus);
    if (ScheduleOnce(m_ReconnectTimer, CCmTimeValue(int64_t(5))) != CM_OK) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(rv)");
}

// STUN needs one contiguous message. A stream goes through the reassembler, a datagram in a single
// block is used as it is, and a chained datagram is first combined into one block that is
// destroyed here.
void CMmClientStun::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*)
{
    static constexpr const char* kMethod = "CMmClientStun::OnReceive";
    if (!aTrptId) {
        TV_CHECK_FAILED(kMethod, "aTrptId");
        return;
    }
    // Data from any other transport, such as one already replaced, is dropped.
    if (aTrptId != m_pITransport) {
        TV_CHECK_FAILED(kMethod, "aTrptId == m_pITransport.Get()");
        return;
    }
    const bool udp = IsUdp();
    TV_LOG_THIS(1, kMethod, "nlen=" << aData.GetChainedLength() << ", bUDP=" << udp);
    if (!udp) {
        // Units are handled once the reassembler has returned: handling one may end
        // this object, and the reassembler with it.
        std::vector<std::string> units;
        // While this points to the local list, OnDataReceivedIndication stores units there and
        // does not process them.
        m_pUnits = &units;
        m_RawTcp.InputReceivedData(aData, aTrptId);
        m_pUnits = nullptr;
        // Expires when this object is destroyed. The loop tests it first, so m_pITransport is read
        // only while the object still exists.
        std::weak_ptr<char> alive = m_pAlive;
        for (const std::string& unit : units) {
            CCmMessageBlock block(uint32_t(unit.size()), unit.data(), 0, uint32_t(unit.size()));
            ProcessMessage(block, aTrptId);
            if (alive.expired() || aTrptId != m_pITransport) return;  // gone, or no longer ours
        }
        return;
    }
    if (!aData.GetNext()) {
        ProcessMessage(aData, aTrptId);
        return;
    }
    CCmMessageBlock* single = aData.CombineSingleBuffer();
    if (!single) {
        TV_CHECK_FAILED(kMethod, "pMb");
        return;
    }
    ProcessMessage(*single, aTrptId);
    // Touches the local block only, since ProcessMessage may have ended this object.
    single->DestroyChained();
}

void CMmClientStun::OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* aTrptId)
{
    if (m_pUnits) {
        // Stored as a flat copy, because the unit is used only after the reassembler has returned.
        m_pUnits->push_back(aData.FlattenChained());
        return;
    }
    ProcessMessage(aData, aTrptId);
}

void CMmClientStun::OnDisconnect(CmResult aReason, ICmTransport* aTrptId)
{
    static constexpr const char* kMethod = "CMmClientStun::OnDisconnect";
    TV_LOG_THIS(1, kMethod,
                "aReason = " << aReason << " aTrptId = " << aTrptId << " m_pITransport = " << m_pITransport);
    if (aTrptId && aTrptId != m_pITransport) aTrptId->Disconnect(CM_OK);
    DropTransport(true, CM_OK);
    if (IsFinalLoss(aReason)) {
        TV_LOG_THIS(1, kMethod, "None Reconnection Disconnect, aReason=" << aReason);
        // For these reasons the path ends at once, without waiting for a silence limit.
        FailoverFail(kReasonGiveUp);
        return;
    }
    if (CheckGiveUp() || CheckUdpSilence()) return;
    // Set while the retry is pending, so that the check timer applies the silence rules and does
    // not start a reconnect of its own.
    SetStatus(STATUS_RECONNECTING);
    TV_LOG_THIS(1, kMethod, "reconnect timer=5, times = " << SilenceSec() << ", status = " << m_wStatus);
    const int64_t after = IsUdp() ? 5 : 1;
    if (ScheduleOnce(m_ReconnectTimer, CCmTimeValue(after)) != CM_OK) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(rv)");
}

// Tells the three timers apart by address: one repeats the UDP bind request, one watches for
// silence, one starts a delayed reconnect.
void CMmClientStun::OnTimer(CCmTimerWrapperID* aId)
{
    static constexpr const char* kMethod = "CMmClientStun::OnTimer";
    if (aId == &m_BindTimer) {
        if (CheckGiveUp() || CheckUdpSilence()) return;
        if (!m_pITransport) {
            TV_CHECK_FAILED(kMethod, "m_pITransport.Get()");
            return;
        }
        SendStunBindRequest(m_pITransport);
        // Doubling without a bound would wrap to 0 and spin.
        m_dwBindInterval = m_dwBindInterval > std::numeric_limits<uint32_t>::max() / 2
                               ? std::numeric_limits<uint32_t>::max()
                               : m_dwBindInterval * 2;
        // Armed again after each request with twice the wait: 200 ms becomes 400, then 800. Above
        // 2147483647 the value goes to the maximum and stays there.
        ScheduleOnce(m_BindTimer, Millis(m_dwBindInterval));
        TV_LOG_THIS(1, kMethod, "interval = " << m_dwBindInterval);
        return;
    }
    if (aId == &m_CheckTimer) {
        const int64_t silence = SilenceSec();
        if (m_wStatus == STATUS_BOUND) {
            // On a bound path the give-up limit is tested first, then the reconnect limit. Below
            // the latter, only the UDP rule can still end the path.
            if (CheckGiveUp()) return;
            if (silence < kReconnectSilenceSec) {
                CheckUdpSilence();
                return;
            }
            TV_LOG_THIS(1, kMethod,
                        "recv nothing in " << silence << " seconds, need reconnect, " << (IsUdp() ? "UDP" : "TCP")
                                           << " link");
            Reconnect();
            return;
        }
        // Applies only to a bind that follows a reconnect.
        if (m_wStatus == STATUS_BINDING && m_wPreStatus == STATUS_RECONNECTING) {
            if (CheckUdpSilence() || CheckGiveUp()) return;
            // The stopwatch was reset in Reconnect, so the wait includes the time the connector
            // took, not just the wait for an answer. The limit is in seconds and is scaled to
            // milliseconds.
            if (m_BindStopwatch.elapsed_mills() >= kBindWaitSec * 1000) {
                TV_LOG_THIS(1, kMethod,
                            "haven't recv stunbind response, reconnect again, elapsed = "
                                << m_BindStopwatch.elapsed_mills() / 1000);
                Reconnect();
            }
            return;
        }
        // Waiting for a reconnect: the silence rules still end the path.
        if (m_wStatus == STATUS_RECONNECTING && !CheckUdpSilence()) CheckGiveUp();
        return;
    }
    if (aId == &m_ReconnectTimer) {
        TV_LOG_THIS(1, kMethod, "Reconnection");
        Reconnect();
    }
}

void CMmClientStun::SetStatus(uint16_t aStatus)
{
    // Repeating a status must not overwrite the previous one: after reconnecting, binding and
    // binding again, m_wPreStatus is still reconnecting and the bind watch stays active.
    if (aStatus == m_wStatus) return;
    m_wPreStatus = m_wStatus;
    m_wStatus = aStatus;
}

// True means that FailoverFail has run and the owner may have deleted this object, so the caller
// has to return without using a member.
bool CMmClientStun::CheckGiveUp()
{
    if (SilenceSec() < kGiveUpSilenceSec) return false;
    LogGiveUp();
    FailoverFail(kReasonGiveUp);
    return true;
}

// The same contract as CheckGiveUp, but for UDP alone and with its own reason. If both limits have
// passed, the check made first decides which reason the owner receives.
bool CMmClientStun::CheckUdpSilence()
{
    if (!IsUdp() || SilenceSec() < kUdpSilenceSec) return false;
    LogUdpSilence();
    FailoverFail(kReasonUdpSilence);
    return true;
}

void CMmClientStun::LogGiveUp() const
{
    TV_LOG_THIS(1, "CMmClientStun::FailoverFail",
                "Max time Reconnection timeout, times = " << SilenceSec() << " now status = " << m_wStatus);
}

void CMmClientStun::LogUdpSilence() const
{
    TV_LOG_THIS(1, "CMmClientStun::FailoverFail",
                "recv nothing in " << SilenceSec() << " seconds, need failover, UDP link, appDataType = "
                                   << m_dwAppDataType << ", status = " << m_wStatus);
}

CmResult CMmClientStun::ScheduleOnce(CCmTimerWrapperID& aTimer, const CCmTimeValue& aAfter)
{
    return aTimer.Schedule(this, aAfter, 1);
}

void CMmClientStun::DropConnector(bool aCancel)
{
    ICmStunDetectionConnector* connector = m_pConnector;
    // Cleared before cancelling, so a callback from CancelConnect finds no connector here and the
    // reference cannot be released twice.
    m_pConnector = nullptr;
    m_pDetectionConnector = nullptr;
    if (!connector) return;
    if (aCancel) connector->CancelConnect(CM_OK);
    connector->ReleaseReference();
}

void CMmClientStun::DropTransport(bool aDisconnect, CmResult aReason)
{
    ICmTransport* transport = m_pITransport;
    // Cleared before the disconnect, so OnReceive refuses any late data from this transport.
    m_pITransport = nullptr;
    if (!transport) return;
    // Part of a unit may still be buffered, and it belongs to this stream only.
    m_RawTcp.Reset();
    if (aDisconnect) transport->Disconnect(aReason);
    transport->ReleaseReference();
}

}  // namespace _NEWCS_
