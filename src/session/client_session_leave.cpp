// Leaving, losses, failed connects, the reconnect schedule and the two timer steps of the
// join road, with the resets they share.

#include <torvel/session_codes.h>

#include "dorn/message_block.h"
#include "foundation/pdu/session_requests.h"
#include "foundation/pdu/session_responses.h"
#include "foundation/redirect_mcc.h"
#include "foundation/session_random.h"
#include "security/crypto_service.h"
#include "session/client_session.h"
#include "session/session_buffers.h"
#include "session/session_road.h"
#include "transport/command_transport.h"
#include "transport/mcc_transport.h"
#include "vq/proxy_support.h"

namespace _NEWCS_ {

namespace {

// Connect results that end all reconnecting at once.
constexpr uint32_t kFatalConnectA = 0x46064017;
constexpr uint32_t kFatalConnectB = 0x46064018;
// Only ReconnectStep hands this reason to the MCC transport; the other resets in these methods
// pass 0.
constexpr uint32_t kReconnectReset = 0x46064005;
constexpr uint32_t kForceTcpBit = 1u << 25;  // option 45: a lost data transport forces TCP
// Must match the number of entries StartReconnect pushes, because GetInterval answers with its
// fallback for any index from here on.
constexpr size_t kScheduleSize = 6;

}  // namespace

// Drops the MCC connection alone. Session id, command and data transports and the reconnect
// schedule stay as they are, and the result is 0 even without an MCC transport.
int32_t CMmClientSession::Disconnect()
{
    m_wMCSPort = 0;
    if (m_pMccTransport) {
        TV_LOG_THIS(1, "CMmClientSession::Disconnect",
                    "SessionType = " << unsigned(m_cSessionType) << ", conf id = " << m_llConfId);
        m_pMccTransport->Disconnect(0);
    }
    return 0;
}

// Puts the connection fields back to idle but keeps the session id, the MCC address, the ticket
// and the reconnect schedule, since ReconnectStep connects again with them. A caller that needs
// the old status or gateway mode has to read it before this call.
void CMmClientSession::ReSetConnectState(uint32_t reason)
{
    if (m_pMccTransport) m_pMccTransport->Disconnect(reason);
    m_wMCSPort = 0;
    m_wUdpPort = 0;
    m_llSessConfId = 0;
    m_UserID = 0;
    m_dwSessionStatus = STATUS_IDLE;
    m_cGatewayMode = 0;
    // Setting the pointer to null after the delete lets the reset run repeatedly, as it does when
    // a loss is followed by a reconnect step.
    delete[] m_pszMCSAddr;
    m_pszMCSAddr = nullptr;
    m_timerResponse.Cancel();
    bConnectMCC = 0;
    m_dwSvcDataCount = 0;
}

// Returns the command and data transports to the road under the data transport mutex, forgets them
// and wipes the ICE credentials. A leave PDU has to be sent before this, because LeaveFromServer
// returns without sending once m_pCmdTransport is null. A second call finds no transports to
// release.
void CMmClientSession::LeaveTransports()
{
    CCmMutexGuardT<CCmMutexThread> guard(m_mutexDataTpt);
    if (m_pRoad && (m_pCmdTransport || !m_lstDataTpt.empty()))
        m_pRoad->ReleaseTptPair(m_cSessionType, m_pCmdTransport, m_lstDataTpt);
    m_pCmdTransport = nullptr;
    m_lstDataTpt.clear();
    for (CCmString* text : {&m_strIcePwd, &m_strIceUfrag, &m_strPeer_IcePwd, &m_strPeer_IceUfrag, &m_strVideoIcePwd,
                            &m_strVideoIceUfrag, &m_strVideoPeer_IcePwd, &m_strVideoPeer_IceUfrag})
        CleanseText(*text);
}

// Ends the session for good: unlike the loss paths it also stops the schedule and discards the MCC
// address and ticket, so no later reconnect can use them. The first argument is ignored in favour
// of m_dwSessionId, and the sink is not notified.
int CMmClientSession::LeaveSession(uint32_t, uint32_t reason)
{
    TV_LOG_THIS(1, "CMmClientSession::LeaveSession",
                "sess_type: " << unsigned(m_cSessionType) << ", conf id: " << m_llConfId << ", reason: " << reason
                              << ", session id: " << m_dwSessionId << ", sess_status: " << m_dwSessionStatus.load()
                              << ", userid: " << m_UserID);
    m_timerStunCount.Cancel();
    // Has to come first, as the steps below clear both the session id and the command transport
    // that the PDU needs.
    LeaveFromServer(m_dwSessionId, reason);
    StopReconnect();
    m_dwRejectTimes = 0;
    ExtTimes = 0;
    ReSetConnectState(0);
    delete[] m_pszMCCAddr;
    m_pszMCCAddr = nullptr;
    // The length is zeroed only afterwards because the wipe needs it to cover the whole ticket.
    WipeAndFree(m_lpTicket, m_dwTicketLen);
    m_dwTicketLen = 0;
    m_dwSessionId = 0;
    m_dwOptValue15 = 0;
    LeaveTransports();
    return 0;
}

// Tells the server on a best-effort basis: with no id, no command transport or a failed encode or
// send it only logs, and callers carry on with their local cleanup either way.
void CMmClientSession::LeaveFromServer(uint32_t sessionId, uint32_t reason)
{
    static constexpr const char* kMethod = "CMmClientSession::LeaveFromServer";
    if (!sessionId && !m_dwSessionId) {
        TV_LOG_THIS(2, kMethod, "sess_id: 0, sess_type: " << unsigned(m_cSessionType));
        return;
    }
    // The stored id wins over the argument. With 7 stored and 9 passed, 7 is sent; with 0 stored,
    // 9 is sent.
    uint32_t id = m_dwSessionId ? m_dwSessionId : sessionId;
    if (!m_pCmdTransport) {
        TV_LOG_THIS(2, kMethod, "cmd_tpt: 0, sess_type: " << unsigned(m_cSessionType));
        return;
    }
    CMmSessionLeavePDURequest pdu(CMmSID(id), 0, reason);
    CCmMessageBlock block(CMmSessionLeavePDURequest::GetLength());
    if (pdu.Encode(block) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return;
    }
    if (m_pCmdTransport->Send(block) != CM_OK) TV_CHECK_FAILED(kMethod, "res == CM_OK");
}

// Leaves and immediately begins a new reconnect schedule. The reason goes to the sink and into
// m_dwLastReason, while the server is sent 0.
int CMmClientSession::SilentLeave(uint32_t reason)
{
    TV_LOG_THIS(1, "CMmClientSession::SilentLeave",
                ",res: " << reason << ", sess_status: " << m_dwSessionStatus.load()
                         << ", sess_type: " << unsigned(m_cSessionType)
                         << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport));
    LeaveFromServer(m_dwSessionId, 0);
    LeaveTransports();
    ReSetConnectState(0);
    NotifyJoinOrLeaveFailure(1, reason, 0);
    StartReconnect();
    return 0;
}

// Reports a loss as a leave if the session was established and as a failed join otherwise. The id
// is cleared after the callback so that a leave still carries it, and the reason is kept for the
// report made when reconnecting is given up.
void CMmClientSession::NotifyJoinOrLeaveFailure(uint32_t established, uint32_t reason, uint32_t detail)
{
    static constexpr const char* kMethod = "CMmClientSession::NotifyJoinOrLeaveFailure";
    if (established)
        NotifySink(kMethod, &IMmClientSessionSink::OnSessionLeave, MM_SESSION_RESULT_FAILED, reason,
                   m_dwSessionId, detail);
    else
        NotifySink(kMethod, &IMmClientSessionSink::OnSessionJoin, MM_SESSION_RESULT_FAILED, reason, uint32_t{0},
                   uint32_t{0}, detail);
    m_dwSessionId = 0;
    m_dwLastReason = reason;
}

// Gives up reconnecting. The outcome is reported through OnSessionJoin even for a session that had
// been joined before, and the sink is called last, when timers, state and transports are already
// cleared.
void CMmClientSession::OnReconnectFailed(uint32_t reason, uint32_t detail)
{
    StopReconnect();
    ReSetConnectState(0);
    LeaveTransports();
    NotifySink("CMmClientSession::OnReconnectFailed", &IMmClientSessionSink::OnSessionJoin, MM_SESSION_RESULT_GIVE_UP,
               reason, uint32_t{0}, uint32_t{0}, detail);
}

// A server leave is treated like a loss and starts reconnecting. Any other result is passed to the
// sink as it came, with the session id taken from the response, and starts no schedule. A null
// response is ignored.
void CMmClientSession::OnMCSSessionLeave(const CMmSessionLeavePDUResponse* rsp)
{
    if (!rsp) return;
    TV_LOG_THIS(1, "CMmClientSession::OnMCSSessionLeave",
                "return_code: " << rsp->m_dwResult << ", res: " << rsp->m_dwReason
                                << ", sess_type: " << unsigned(m_cSessionType) << ", conf_id: " << m_llConfId
                                << ", sess_id: " << uint32_t(rsp->m_SessionId)
                                << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport) << ", seq: " << m_dwMgrSequence);
    ReSetConnectState(0);
    LeaveTransports();
    if (rsp->m_dwResult == MM_SESSION_REASON_SERVER_LEAVE) {
        // Cleared before the schedule starts, so the coming attempts begin without the saved
        // redirect.
        if (!torvel::RedirectMccAddress::IsEmpty()) {
            TV_LOG_THIS(1, "CMmClientSession::OnMCSSessionLeave", "clear saved redirect mcc");
            torvel::RedirectMccAddress::Clear();
        }
        NotifyJoinOrLeaveFailure(1, MM_SESSION_REASON_SERVER_LEAVE, 0);
        StartReconnect();
        return;
    }
    NotifySink("CMmClientSession::OnMCSSessionLeave", &IMmClientSessionSink::OnSessionLeave, rsp->m_dwResult,
               rsp->m_dwReason, uint32_t(rsp->m_SessionId), uint32_t{0});
}

void CMmClientSession::OnDisconnect(uint32_t reason, CMmMccTransport* transport, uint32_t detail)
{
    OnTransportLost(reason, transport, detail);
}

void CMmClientSession::OnDisconnect(uint32_t reason, CMmSessionTransport* transport, uint32_t detail)
{
    OnTransportLost(reason, transport, detail);
}

// Common path for both OnDisconnect overloads; the transport arrives as an untyped pointer and
// serves only for the data transport test and the log.
void CMmClientSession::OnTransportLost(uint32_t reason, const void* transport, uint32_t detail)
{
    static constexpr const char* kMethod = "CMmClientSession::OnDisconnect";
    TV_LOG_THIS(1, kMethod,
                "cmResult: " << reason << ", pTpt: " << transport << ", sess_type: " << unsigned(m_cSessionType)
                             << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport) << ", conf_id: " << m_llConfId
                             << ", sess_stat: " << m_dwSessionStatus.load() << ", detailError: " << detail);
    // Taken now because ReSetConnectState below sets the status to idle. The comparison relies on
    // the numeric order of the status values.
    uint32_t established = m_dwSessionStatus >= STATUS_DATA_CONNECTING ? 1 : 0;
    if (reason == MM_SESSION_REASON_UDP_KEEPALIVE_FAILED) {
        ++m_UDPKeepAliveFailCount;
        TV_LOG_THIS(1, kMethod, ", m_UDPKeepAliveFailCount = " << m_UDPKeepAliveFailCount);
    }
    // A lost data transport can leave the command transport usable, so the server is told before
    // LeaveTransports drops it. With two keepalive failures counted earlier, a third one here
    // forces TCP, and the sink and m_dwLastReason then get the replaced reason.
    if (IsDataTpt(transport)) {
        LeaveFromServer(m_dwSessionId, 0);
        if ((m_dwFeatureToggle & kForceTcpBit) || m_UDPKeepAliveFailCount >= 3) {
            TV_LOG_THIS(1, kMethod, ", data transport disconnect, set forceReconnectTcp = true!");
            forceReconnectTcp = 1;
            reason = MM_SESSION_REASON_DATA_LOST_FORCE_TCP;
        } else {
            TV_LOG_THIS(1, kMethod, ", forceReconnectTcp = " << unsigned(forceReconnectTcp));
        }
    }
    LeaveTransports();
    ReSetConnectState(0);
    m_dwDetailError = detail;
    NotifyJoinOrLeaveFailure(established, reason, detail);
    // A running schedule is left alone, since restarting it would reset the attempt count and the
    // limit of five would not be reached.
    if (!m_bReconnect) StartReconnect();
}

// Handles a failed connect in order of precedence: fatal result, attempts used up, switch through
// SwitchToDc, next MCC URL for view-only sessions, and last the ordinary schedule.
void CMmClientSession::OnConnectFailed(uint32_t result, uint32_t detail)
{
    m_dwDetailError = detail;
    if (result == kFatalConnectA || result == kFatalConnectB) {
        OnReconnectFailed(result, detail);
        return;
    }
    // Both fields are cleared by ReSetConnectState, so the failure is counted here; SwitchToDc
    // acts once three have been counted.
    if (bConnectMCC && m_cGatewayMode == 1) ++ExtTimes;
    uint32_t status = m_dwSessionStatus;
    if (m_dwSessionId) LeaveFromServer(m_dwSessionId, 0);
    LeaveTransports();
    // Reports the remembered reason rather than this result, so the sink learns what started the
    // reconnecting. View-only sessions are exempt from the limit.
    if (m_dwReconnectCount >= 5 && !m_bViewonly) {
        OnReconnectFailed(m_dwLastReason, detail);
        return;
    }
    static constexpr const char* kMethod = "CMmClientSession::OnConnect";
    // NotifyJoinOrLeaveFailure is not used here, as it would also clear m_dwSessionId and
    // overwrite m_dwLastReason.
    if (status < STATUS_DATA_CONNECTING)
        NotifySink(kMethod, &IMmClientSessionSink::OnSessionJoin, MM_SESSION_RESULT_FAILED, result, uint32_t{0},
                   uint32_t{0}, detail);
    else
        NotifySink(kMethod, &IMmClientSessionSink::OnSessionLeave, MM_SESSION_RESULT_FAILED, result, m_dwSessionId,
                   detail);
    ReSetConnectState(0);
    if (SwitchToDc(result)) return;
    if (m_bViewonly && !m_MCCURLList.empty()) {
        m_dwLastReason = result;
        TryToConnectNextMCCURL(result, detail);
        return;
    }
    if (!m_bReconnect) {
        m_dwLastReason = result;
        StartReconnect();
        return;
    }
    // While a schedule runs, the first reason is kept and the armed timer makes the next attempt.
    if (!m_dwLastReason) m_dwLastReason = result;
}

// Returns 1 when it has started a fresh schedule, in which case the caller must stop. A reason of
// 0 leaves m_dwLastReason unchanged.
int CMmClientSession::SwitchToDc(uint32_t reason)
{
    if (ExtTimes < 3) return 0;
    TV_LOG_THIS(1, "CMmClientSession::SwitchToDc",
                "ExtTimes: " << ExtTimes << ", sess_type: " << unsigned(m_cSessionType)
                             << ", SessStatus: " << m_dwSessionStatus.load());
    ExtTimes = 0;
    if (m_pMccTransport) m_pMccTransport->m_bOmitLocation = 1;
    if (reason) m_dwLastReason = reason;
    StartReconnect();
    return 1;
}

// Fills the schedule with seconds counted from its start, not with gaps. The random ranges, 20 to
// 39, 45 to 79, 90 to 99 and 110 to 119, do not overlap, so entries always rise and the
// subtraction in GetInterval cannot wrap.
void CMmClientSession::StartReconnect()
{
    m_vecReconnectTime.clear();
    torvel::ReseedSessionRandom();
    m_vecReconnectTime.push_back(0);
    m_vecReconnectTime.push_back(2);
    m_vecReconnectTime.push_back(20 + torvel::SessionRandom() % 20);
    m_vecReconnectTime.push_back(45 + torvel::SessionRandom() % 35);
    m_vecReconnectTime.push_back(90 + torvel::SessionRandom() % 10);
    m_vecReconnectTime.push_back(110 + torvel::SessionRandom() % 10);
    ArmSeconds(m_timerReconnect, m_vecReconnectTime[1], 1);
    m_bReconnect = 1;
    m_dwReconnectCount = 0;
    TV_LOG_THIS(1, "CMmClientSession::StartReconnect",
                "sess_type: " << unsigned(m_cSessionType) << ", interval = " << m_vecReconnectTime[1]);
}

// Clearing m_bReconnect lets the next loss start a schedule of its own.
void CMmClientSession::StopReconnect()
{
    TV_LOG_THIS(1, "CMmClientSession::StopReconnect", "SessionType = " << unsigned(m_cSessionType));
    m_bReconnect = 0;
    m_dwReconnectCount = 0;
    m_timerReconnect.Cancel();
    m_timerMccUrl.Cancel();
    m_dwViewOnlyRetryCount = 0;
}

// Gives the wait between entry n - 1 and entry n. For 0, 2, 25, 60, 95, 112, an n of 2 gives 23
// and an n of 5 gives 17; 0 or anything past the end gives 30.
uint32_t CMmClientSession::GetInterval(uint32_t n) const
{
    if (n == 0 || n >= kScheduleSize || n >= m_vecReconnectTime.size()) return 30;
    return m_vecReconnectTime[n] - m_vecReconnectTime[n - 1];
}

// Runs ahead of the timer's own step and returns false when that step must not follow. An open
// login dialog halts both the response timer and the schedule; a response timeout with bConnectMCC
// unset gives up, except for view-only sessions.
bool CMmClientSession::SharedTimerStep(Timer which)
{
    if (IsAuthDialogPopup()) {
        TV_LOG_THIS(1, "CMmClientSession::OnTimer",
                    "waiting user input username/password..., sess_type: " << unsigned(m_cSessionType)
                                                                          << ",conf id = " << m_llConfId);
        m_timerResponse.Cancel();
        StopReconnect();
        return false;
    }
    if (!bConnectMCC && which == Timer::Response) {
        TV_LOG_THIS(2, "CMmClientSession::OnTimer",
                    "no response from MCC, sess_type: " << unsigned(m_cSessionType)
                                                        << ", sess_status: " << m_dwSessionStatus.load()
                                                        << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport));
        if (!m_bViewonly) {
            OnReconnectFailed(m_dwLastReason, m_dwDetailError);
            return false;
        }
    }
    return true;
}

// One firing of the reconnect timer. With the schedule 0, 2, 25, 60, 95, 112 the five attempts
// fall at 2, 25, 60, 95 and 112 seconds, and a sixth firing 30 seconds later ends the reconnecting
// for a session that is not view-only.
void CMmClientSession::ReconnectStep()
{
    static constexpr const char* kMethod = "CMmClientSession::OnTimer";
    uint32_t count = ++m_dwReconnectCount;
    if (count <= 5) {
        LeaveTransports();
        ReSetConnectState(kReconnectReset);
        // On a switch the timer has already been armed by StartReconnect, so arming it again or
        // connecting now would disturb the new schedule.
        if (SwitchToDc(0)) return;
        uint32_t interval = GetInterval(count + 1);
        // Armed before the connect, so an attempt that fails or never answers is still followed by
        // the next firing.
        ArmSeconds(m_timerReconnect, interval, 1);
        TV_LOG_THIS(1, kMethod,
                    "reconnect, recon_count: " << count << ", sess_status: " << m_dwSessionStatus.load()
                                               << ", interval: " << interval << ", sess_type: " << unsigned(m_cSessionType)
                                               << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport)
                                               << ", data_nums: " << m_lstDataTpt.size());
    } else {
        TV_LOG_THIS(2, kMethod,
                    "reconnect failed, sess_type: " << unsigned(m_cSessionType)
                                                    << ", sess_status: " << m_dwSessionStatus.load());
        if (!m_bViewonly) {
            OnReconnectFailed(m_dwLastReason, m_dwDetailError);
            return;
        }
    }
    // Owns the address for the duration of NormalConnect, which receives only the raw pointer.
    std::unique_ptr<char[]> other = OtherSessionMcsAddr();
    if (m_pMccTransport) m_pMccTransport->IsReconnect(1);
    int cmResult = NormalConnect(other ? 1 : 0, other.get(), m_pszMCCAddr, m_wMCCPort, m_cSessionType, m_lpTicket,
                                 m_dwTicketLen, m_lpLocationID, m_dwLocationIDLen, 0);
    if (cmResult != 0) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
}

// Turns a response timeout into a disconnect. Failed UDP STUN tries are reported to the road
// first, then the MCC connection is dropped, and the loss goes to the road if there is one.
void CMmClientSession::ResponseStep()
{
    if (dwUdpStunFail >= 1 && m_pRoad) m_pRoad->OnUdpStunTimout(m_cSessionType, 1, m_pCmdTransport);
    TV_LOG_THIS(2, "CMmClientSession::OnTimer",
                "response timerout, sess_type: " << unsigned(m_cSessionType) << ", sess_status: "
                                                 << m_dwSessionStatus.load() << ", dwUdpStunFail" << dwUdpStunFail);
    if (m_pMccTransport) m_pMccTransport->Disconnect(0);
    if (m_pRoad) {
        m_pRoad->OnDisconnect(MM_SESSION_REASON_RESPONSE_TIMEOUT, 1, m_pCmdTransport, 0);
    } else if (m_pCmdTransport) {
        // Without a manager the session is the only one on its command transport.
        OnTransportLost(MM_SESSION_REASON_RESPONSE_TIMEOUT, m_pCmdTransport, 0);
    }
}

}  // namespace _NEWCS_
