// The session's road from the join call to the join answer: the join calls, the MCC
// request and its repeats, the connect results, the join request and its answers, and
// the certificate reports.

#include <torvel/session_codes.h>
#include <torvel/session_options.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dorn/message_block.h"
#include "foundation/pdu/join_requests.h"
#include "foundation/pdu/session_responses.h"
#include "foundation/redirect_mcc.h"
#include "session/client_session.h"
#include "session/session_buffers.h"
#include "security/crypto_service.h"
#include "session/session_road.h"
#include "transport/command_transport.h"
#include "transport/mcc_transport.h"

namespace _NEWCS_ {

namespace {

// Takes a session from the host's join call to the server's join answer. JoinSession and
// JoinBoSession check and reset through BeginJoin, start the MCC connection and keep copies of the
// arguments; NormalConnect issues the MCC request without that reset. The connect results meet in
// OnConnectResult: MCC success starts the wait for an answer, while command transport success
// sends the join request, at once or when SendJoinRequestToMcs releases it. OnJoinAnswer then
// stores the server's ids or counts a rejection. m_dwSessionStatus names the step reached, and the
// waits for both answers share m_timerResponse.
constexpr uint32_t kDelayJoinBit = 1u << 28;  // option 45: the join request waits for the host
constexpr uint32_t kResponseSeconds = 120;
// The report text in UpdateStunRequestCount names the span "30s" in words, so a change here needs
// one there.
constexpr uint32_t kStunCountSeconds = 30;
// Lengths the join request carries in 16 bits.
constexpr uint32_t kMaxWireText = 0xFFFF;

// The token of option 25 for `TokenTag` 1 (and 2 where the new-token form exists).
struct Token {
    // Points into m_strFirstText of the reserve info and owns nothing, so it holds only while that
    // text is neither changed nor destroyed.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t isNew = 0;
};

// Tag 2 counts only with newForm: JoinSession, which passes false, gets an empty token for it,
// while JoinBoSession and NormalConnect get the text with isNew 1. Other tags give null and length
// 0.
Token TokenOf(CMmReserveInfo& info, bool newForm)
{
    Token token;
    if (info.m_dwTokenTag == 1 || (newForm && info.m_dwTokenTag == 2)) {
        token.bytes = reinterpret_cast<uint8_t*>(info.m_strFirstText.data());
        token.length = static_cast<uint32_t>(info.m_strFirstText.size());
        token.isNew = info.m_dwTokenTag == 2 ? 1 : 0;
    }
    return token;
}

}  // namespace

// Cancelling first lets a timer still running from an earlier step be reused; its old schedule
// cannot fire into the new wait.
void CMmClientSession::ArmSeconds(CCmTimerWrapperID& timer, uint32_t seconds, uint32_t count)
{
    timer.Cancel();
    timer.Schedule(this, CCmTimeValue(static_cast<int64_t>(seconds), 0), count);
}

// The record wants a writable pointer, so it gets a local copy that is gone once the call returns;
// a host that needs the address later must copy it. The port told to the host is fixed at 80 and
// does not follow the join arguments.
void CMmClientSession::NotifyMccInfo(const char* address)
{
    std::string copy = address ? address : "";
    MmMCCInfo info;
    info.m_pszAddr = copy.data();
    info.m_dwAddrLen = static_cast<uint32_t>(copy.size());
    info.m_wPort = 80;
    NotifySink("CMmClientSession::NotifyMccInfo", &IMmClientSessionSink::OnMCCInfo, &info);
}

// Chooses between three sources: the view-only list, the redirect address and the given address.
// The list is used only in view-only mode and the redirect only outside it, and `forced` keeps the
// given address in both. A null address becomes an empty text.
std::string CMmClientSession::MccAddressFor(const char* method, const char* given, bool fromJoin, uint32_t forced,
                                            uint8_t& viewOnlyUrl)
{
    std::string address = given ? given : "";
    viewOnlyUrl = 0;
    if (m_bViewonly && !m_MCCURLList.empty()) {
        viewOnlyUrl = 1;
        // The forced address is kept, but viewOnlyUrl stays 1, so the MCC transport is still told
        // that the session is view-only with a URL list.
        if (forced) return address;
        // Only the two join calls search the pool; NormalConnect passes false and goes straight to
        // SetCurrentMCCURL. m_strMccUrl is read after both steps, so it has to hold their choice
        // by then.
        if (fromJoin) FindNormalMCCURLinViewonlyPool();
        SetCurrentMCCURL();
        address = m_strMccUrl;
        // A URL is not logged, only its length.
        TV_LOG_THIS(1, method,
                    ", SessType: " << unsigned(m_cSessionType) << ", conf id: " << m_llConfId
                                   << ", mccURL length: " << address.size());
    } else if (!m_bViewonly && !forced && !torvel::RedirectMccAddress::IsEmpty()) {
        address = torvel::RedirectMccAddress::Get();
        TV_LOG_THIS(1, method, ", use redirect mccURL, length: " << address.size());
    }
    return address;
}

// Another session's address goes before the session's own m_pszMcsIp. On false `hint` is
// untouched, and the callers pass a null pointer instead of an empty text.
bool CMmClientSession::McsHint(const char* other, CCmString& hint) const
{
    const char* chosen = other ? other : m_pszMcsIp;
    if (!chosen) return false;
    hint = chosen;
    return true;
}

// All refusals come before the first change, so a join refused here leaves a running session as it
// was. After the checks the old session is ended and the reconnect state cleared. `other` receives
// the address that another session already uses, or null, and belongs to the caller.
int CMmClientSession::BeginJoin(const char* method, char* pszAddr, uint8_t* lpTicket, uint32_t ticketLen,
                                uint8_t encryptType, std::unique_ptr<char[]>& other)
{
    if (!pszAddr) {
        TV_CHECK_FAILED(method, "pszAddr");
        return CM_ERROR_NULL_POINTER;
    }
    if (!lpTicket) {
        TV_CHECK_FAILED(method, "lpTicket");
        return CM_ERROR_NULL_POINTER;
    }
    // Only bits 0x2 and 0x4 may be set, so 0, 2, 4 and 6 pass while 1 or 8 is refused.
    if (encryptType & 0xF9) {
        TV_LOG_THIS(3, method, "Encrypt Invalid");
        return CM_ERROR_FAILURE;
    }
    // The join request carries the ticket's length in 16 bits.
    if (ticketLen >= kMaxWireText) {
        // The limit itself is refused too: 65534 is the longest ticket that passes.
        TV_LOG_THIS(3, method, "ticket too long, length = " << ticketLen);
        return CM_ERROR_INVALID_ARG;
    }
    if (m_dwFeatureToggle & kDelayJoinBit) {
        delayJoinMcs = 1;
        TV_LOG_THIS(1, method, "delayJoinMcs = " << unsigned(delayJoinMcs));
    }
    // A join ends what ran before it: the schedule, and a session that was not idle.
    if (m_bReconnect) StopReconnect();
    if (m_dwSessionStatus != STATUS_IDLE) {
        // The server is told first, while the transports that can carry the message are still
        // there; LeaveTransports then takes them down.
        LeaveFromServer(m_dwSessionId, 0);
        LeaveTransports();
        ReSetConnectState(0);
    }
    m_bReconnect = 0;
    // A new join starts with a full set of reconnect attempts, whatever the session before it had
    // used up.
    m_dwReconnectCount = 0;
    Disconnect();
    other = OtherSessionMcsAddr();
    return 0;
}

// Takes over the array from the road and frees it with delete[], so it must have been made with
// new[]. When the road reports no address the pointer is set back to null, so nothing it may have
// written is freed.
std::unique_ptr<char[]> CMmClientSession::OtherSessionMcsAddr()
{
    char* other = nullptr;
    if (!m_pRoad || !m_pRoad->HasOtherSessionMcsAddr(this, &other)) other = nullptr;
    return std::unique_ptr<char[]>(other);
}

void CMmClientSession::OnStatusChange(uint32_t, const CCmTimeValue&, CMmCommandTransport* transport)
{
    if (!transport) return;
    NotifySink("CMmClientSession::OnStatusChange", &IMmClientSessionSink::OnConnStatus, transport->GetConnTimeJson());
}

// Returns 0 when the MCC request is under way or skipped, not when the session is joined; that
// news comes through OnSessionJoin. On a failed connect the error is returned and the status does
// not move to STATUS_MCC_REQUEST.
int CMmClientSession::JoinSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                                  uint32_t ticketLen, uint8_t*, uint32_t, uint8_t* lpRandomNum, uint32_t randomNumLen,
                                  uint32_t confParamA, uint32_t confParamB, uint64_t confId)
{
    static constexpr const char* kMethod = "CMmClientSession::JoinSession";
    TV_LOG_THIS(1, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << ", encrypt_type: " << unsigned(encryptType)
                              << ", conf_id: " << confId);
    std::unique_ptr<char[]> other;
    if (int refused = BeginJoin(kMethod, pszAddr, lpTicket, ticketLen, encryptType, other)) return refused;
    if (!m_dwSkipMcc) {
        // The copies are made before Connect, so they are in place even if the connection fails.
        // Connect itself still gets the caller's ticket.
        SessionCopy(pszAddr, port, encryptType, lpTicket, ticketLen, lpRandomNum, randomNumLen, confParamA,
                    confParamB, confId);
        Token token = TokenOf(m_reserveInfo, false);
        uint8_t viewOnlyUrl = 0;
        std::string address = MccAddressFor(kMethod, pszAddr, true, 0, viewOnlyUrl);
        CCmString hint;
        bool withHint = McsHint(other.get(), hint);
        // Preset to an error, so a missing MCC transport takes the same failure path as a refused
        // connection.
        CmResult result = CM_ERROR_NULL_POINTER;
        if (m_pMccTransport)
            result = m_pMccTransport->Connect(address.data(), port, m_cSessionType, lpTicket, ticketLen,
                                              m_lpLocationID, m_dwLocationIDLen, withHint ? &hint : nullptr,
                                              token.bytes, token.length, viewOnlyUrl);
        // The host hears the address that was really tried, which may be a view-only or redirect
        // one, and hears it also when Connect has failed.
        NotifyMccInfo(address.c_str());
        if (result != 0) {
            TV_LOG_THIS(3, kMethod, "Connect failed, res: " << result << ", sess_type: " << unsigned(m_cSessionType));
            return static_cast<int>(result);
        }
    }
    m_dwSessionStatus = STATUS_MCC_REQUEST;
    ArmSeconds(m_timerStunCount, kStunCountSeconds, 0);
    return 0;
}

// Follows JoinSession but sends the host and sequence values along and accepts the new token form.
// Both values stay in the session together with m_bBoJoin, so NormalConnect can later choose the
// same form of Connect.
int CMmClientSession::JoinBoSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                                    uint32_t ticketLen, uint8_t*, uint32_t, uint32_t boHost, uint16_t boSequence,
                                    uint8_t* lpRandomNum, uint32_t randomNumLen, uint32_t confParamA,
                                    uint32_t confParamB, uint64_t confId)
{
    static constexpr const char* kMethod = "CMmClientSession::JoinBoSession";
    TV_LOG_THIS(1, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << " encrypt_type: " << unsigned(encryptType)
                              << " conf_id: " << confId);
    m_dwBoHost = boHost;
    m_bBoJoin = 1;
    // A sequence of 0 means none was given, and the session's own m_wSequence is used: 0 with
    // m_wSequence 5 gives 5, while 7 stays 7.
    m_wBoSequence = boSequence ? boSequence : m_wSequence;
    std::unique_ptr<char[]> other;
    if (int refused = BeginJoin(kMethod, pszAddr, lpTicket, ticketLen, encryptType, other)) return refused;
    if (m_dwSkipMcc) {
        m_dwSessionStatus = STATUS_MCC_REQUEST;
        return 0;
    }
    if (m_pMccTransport) m_pMccTransport->IsReconnect(0);
    Token token = TokenOf(m_reserveInfo, true);
    if (token.isNew) TV_LOG_THIS(1, kMethod, "bIsNewToken = " << token.isNew);
    uint8_t viewOnlyUrl = 0;
    std::string address = MccAddressFor(kMethod, pszAddr, true, 0, viewOnlyUrl);
    CCmString hint;
    bool withHint = McsHint(other.get(), hint);
    CmResult result = CM_ERROR_NULL_POINTER;
    if (m_pMccTransport)
        result = m_pMccTransport->Connect(m_dwBoHost, m_wBoSequence, address.data(), port, m_cSessionType, lpTicket,
                                          ticketLen, m_lpLocationID, m_dwLocationIDLen, withHint ? &hint : nullptr,
                                          token.bytes, token.length, token.isNew, viewOnlyUrl);
    NotifyMccInfo(address.c_str());
    if (result != 0) {
        TV_LOG_THIS(3, kMethod, "Connect failed, res: " << result << ", sesstype: " << unsigned(m_cSessionType));
        return static_cast<int>(result);
    }
    // Here the arguments are copied only after Connect has accepted the request, so a failed call
    // leaves the earlier copies in place.
    SessionCopy(pszAddr, port, encryptType, lpTicket, ticketLen, lpRandomNum, randomNumLen, confParamA, confParamB,
                confId);
    m_dwSessionStatus = STATUS_MCC_REQUEST;
    return 0;
}

// Replaces the session's copies of address, ticket and random number; the session owns the new
// buffers, and the caller keeps its own. A null address or ticket is stored as null.
int CMmClientSession::SessionCopy(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                                  uint32_t ticketLen, uint8_t* lpRandomNum, uint32_t randomNumLen,
                                  uint32_t confParamA, uint32_t confParamB, uint64_t confId)
{
    static constexpr const char* kMethod = "CMmClientSession::SessionCopy";
    TV_LOG_THIS(1, kMethod, "SessionType = " << unsigned(m_cSessionType) << ", Conf id = " << confId);
    m_cEncryptType = encryptType;
    // The arguments may be the session's own copies (a repeated request): copy first.
    char* address = pszAddr ? CopyBuffer<char>(pszAddr, static_cast<uint32_t>(std::strlen(pszAddr)), true) : nullptr;
    uint8_t* ticket = lpTicket ? CopyBuffer<uint8_t>(lpTicket, ticketLen, false) : nullptr;
    delete[] m_pszMCCAddr;
    m_pszMCCAddr = address;
    m_wMCCPort = port;
    // The ticket is wiped with its old length before it is freed, so m_dwTicketLen may change only
    // after this call.
    WipeAndFree(m_lpTicket, m_dwTicketLen);
    m_lpTicket = ticket;
    // Length and pointer must agree: without a ticket copy the length is 0, whatever the caller
    // passed.
    m_dwTicketLen = ticket ? ticketLen : 0;
    WipeAndFree(m_lpRandomNum, m_dwRandomNumLen);
    m_dwRandomNumLen = randomNumLen;
    m_dwConfParamA = confParamA;
    m_dwConfParamB = confParamB;
    m_llConfId = confId;
    // Encrypt types 2 and 6 on session type 8 add bit 0x4 to the features that SendJoinRequest
    // sends. Other combinations leave the features alone.
    if ((encryptType & 0x2) && m_cSessionType == 8) m_dwFeatures |= 0x4;
    if (randomNumLen && lpRandomNum) {
        m_lpRandomNum = CopyBuffer<uint8_t>(lpRandomNum, randomNumLen, true);
        if (!m_lpRandomNum) {
            m_dwRandomNumLen = 0;
            TV_CHECK_FAILED(kMethod, "m_lpRandomNum");
            return CM_ERROR_NULL_POINTER;
        }
    } else {
        TV_LOG_THIS(1, kMethod, "RandomMumLen: " << randomNumLen);
    }
    return 0;
}

// Sends the MCC request with the given arguments, without the checks, reset and copying of the
// join calls. The status becomes STATUS_MCC_REQUEST even when Connect fails, so the caller has to
// act on the returned result.
int CMmClientSession::NormalConnect(uint32_t bIsExist, char* pszAddrExisted, char* pszMccAddr, uint16_t port,
                                    uint8_t sessionType, uint8_t* lpTicket, uint32_t ticketLen,
                                    uint8_t* lpLocationID, uint32_t locationIdLen, uint32_t bIsForcedMCC)
{
    static constexpr const char* kMethod = "CMmClientSession::NormalConnect";
    TV_LOG_THIS(1, kMethod,
                "SessType: " << unsigned(sessionType) << ", conf id: " << m_llConfId << ", IsExist: " << bIsExist
                             << ", IsForcedMCC: " << bIsForcedMCC);
    Token token = TokenOf(m_reserveInfo, true);
    if (token.isNew) TV_LOG_THIS(1, kMethod, "bIsNewToken: " << token.isNew);
    // Another session's address is needed as the hint when bIsExist is set. Without it the method
    // stops here, before status or transport is touched.
    if (bIsExist && !pszAddrExisted) {
        TV_CHECK_FAILED(kMethod, "pszAddrExisted");
        return CM_ERROR_NULL_POINTER;
    }
    uint8_t viewOnlyUrl = 0;
    std::string address = MccAddressFor(kMethod, pszMccAddr, false, bIsForcedMCC, viewOnlyUrl);
    CCmString hint;
    bool withHint = McsHint(bIsExist ? pszAddrExisted : nullptr, hint);
    // An empty address is no address: the MCC transport refuses it.
    char* addressArg = pszMccAddr || !address.empty() ? address.data() : nullptr;
    CmResult result = CM_ERROR_NULL_POINTER;
    if (m_pMccTransport) {
        // m_bBoJoin is left by JoinBoSession and selects the longer Connect, the only one of the
        // two that takes isNew.
        if (m_bBoJoin)
            result = m_pMccTransport->Connect(m_dwBoHost, m_wBoSequence, addressArg, port, sessionType, lpTicket,
                                              ticketLen, lpLocationID, locationIdLen, withHint ? &hint : nullptr,
                                              token.bytes, token.length, token.isNew, viewOnlyUrl);
        else
            result = m_pMccTransport->Connect(addressArg, port, sessionType, lpTicket, ticketLen, lpLocationID,
                                              locationIdLen, withHint ? &hint : nullptr, token.bytes,
                                              token.length, viewOnlyUrl);
    }
    bConnectMCC = 0;
    m_dwSessionStatus = STATUS_MCC_REQUEST;
    NotifyMccInfo(address.c_str());
    return static_cast<int>(result);
}

// Finds the sender of a callback by comparing addresses. Null is sorted out first, since it would
// otherwise equal an unset m_pMccTransport and pass for the MCC transport.
CMmClientSession::TransportKind CMmClientSession::KindOf(const void* transport) const
{
    if (!transport) return TransportKind::Other;
    if (transport == m_pMccTransport) return TransportKind::Mcc;
    if (transport == static_cast<const void*>(m_pCmdTransport)) return TransportKind::Command;
    if (IsDataTpt(transport)) return TransportKind::Data;
    return TransportKind::Other;
}

bool CMmClientSession::IsDataTpt(const void* transport) const
{
    // Locking changes the mutex, so the const method has to cast the const away. The list itself
    // is only read.
    CCmMutexGuardT<CCmMutexThread> guard(const_cast<CCmMutexThread&>(m_mutexDataTpt));
    for (CMmDataTransportProxy* proxy : m_lstDataTpt)
        if (static_cast<const void*>(proxy) == transport) return true;
    return false;
}

void CMmClientSession::OnConnect(uint32_t result, CMmMccTransport* transport, uint32_t detail)
{
    OnConnectResult(result, transport, detail);
}

void CMmClientSession::OnConnect(uint32_t result, CMmSessionTransport* transport, uint32_t detail)
{
    OnConnectResult(result, transport, detail);
}

// Both OnConnect overloads end here. A failure is handled the same way for every transport; only a
// success needs to know which one it was. The pointer is used for comparison and logging alone.
void CMmClientSession::OnConnectResult(uint32_t result, const void* transport, uint32_t detail)
{
    TV_LOG_THIS(1, "CMmClientSession::OnConnect",
                "sess_type: " << unsigned(m_cSessionType) << ", conf_id: " << m_llConfId << ", res: " << result
                              << ", sess_status: " << m_dwSessionStatus.load()
                              << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport)
                              << ", data_tpts_num: " << m_lstDataTpt.size()
                              << ", m_dwReconnectCount: " << m_dwReconnectCount << ", m_bReconnect: " << m_bReconnect
                              << ", ExtTimes: " << ExtTimes << ", wSeqence: " << m_wSequence
                              << ", detailError: " << detail);
    if (result != 0) {
        OnConnectFailed(result, detail);
        return;
    }
    // A success clears the detail error, so an older failure is not taken for the reason of a
    // later one.
    m_dwDetailError = 0;
    OnConnectSucceeded(KindOf(transport), transport);
}

void CMmClientSession::OnConnectSucceeded(TransportKind kind, const void* transport)
{
    static constexpr const char* kMethod = "CMmClientSession::OnConnect";
    switch (kind) {
        case TransportKind::Mcc: {
            static const char kWaker[] = "Waker";
            // The block borrows a static array, which stays valid however long the transport keeps
            // it. Length 5 leaves out the terminating zero.
            CCmMessageBlock block(5, kWaker, CCmMessageBlock::DONT_DELETE, 5);
            m_pMccTransport->Send(block);
            // From here the session waits for the answer over the open MCC connection, for at most
            // 120 seconds.
            ArmSeconds(m_timerResponse, kResponseSeconds, 0);
            m_dwSessionStatus = STATUS_MCC_CONNECTED;
            NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId,
                       MM_SESSION_STATUS_MCC_CONNECTED);
            return;
        }
        case TransportKind::Command:
            // An unexpected status is logged but does not stop the join.
            if (m_dwSessionStatus != STATUS_CMD_CONNECTING)
                TV_LOG_THIS(3, kMethod, "Error, " << m_dwSessionStatus.load());
            // Cleared before the request goes out, so a value left from an earlier join is not
            // read as its answer; OnJoinAnswer sets it again.
            bJoinConfirmed = 0;
            // With delayJoinMcs set the connection stays open without a request until the host
            // calls SendJoinRequestToMcs.
            if (!delayJoinMcs) SendJoinRequest();
            return;
        case TransportKind::Data:
            // The bind requests of the data transports come with their own steps.
            return;
        case TransportKind::Other:
            TV_LOG_THIS(3, kMethod,
                        "sess_type: " << unsigned(m_cSessionType) << ", sess_status: " << m_dwSessionStatus.load()
                                      << ", p_tpt: " << transport);
            return;
    }
}

// Asks the host for the user info, builds the request form for the session type and sends it over
// the command transport. Each failure ends in OnConnectFailed, and status, host notice and timer
// follow only after Send has succeeded.
void CMmClientSession::SendJoinRequest()
{
    static constexpr const char* kMethod = "CMmClientSession::SendJoinRequest";
    // The host allocates this buffer and this method frees it with std::free on every path, so it
    // must come from malloc or its relatives.
    char* info = nullptr;
    uint32_t infoLength = 0;
    int got = m_pSink ? m_pSink->GetUserInfo(&info, &infoLength) : static_cast<int>(CM_ERROR_NULL_POINTER);
    if (got != 0) {
        TV_LOG_THIS(3, kMethod, "GetUserInfo Failed");
        std::free(info);
        OnConnectFailed(static_cast<uint32_t>(got), 0);
        return;
    }
    TV_LOG_THIS(1, kMethod,
                "SessType: " << unsigned(m_cSessionType) << ", conf id: " << m_llConfId
                             << ", pCmdTpt: " << torvel::ThisText(m_pCmdTransport)
                             << ", SessStatus: " << m_dwSessionStatus.load() << ", RequiredVer: " << m_dwRequiredVer
                             << ", ClientVer: " << m_dwClientVer << ", Features: " << m_dwFeatures
                             << ", TokenTag: " << m_reserveInfo.m_dwTokenTag);
    const char* ticket = reinterpret_cast<const char*>(m_lpTicket);
    const char* userInfo = info ? info : "";
    CmResult res = 0;
    CCmMessageBlock* block = nullptr;
    // Session type 16 has a request form of its own, in which versions, features and reserve info
    // are not set.
    if (m_cSessionType == 16) {
        CMmSessionJoinPDURequestZOV2Play pdu;
        pdu.m_byEncryptType = m_cEncryptType;
        pdu.m_bySessionType = 16;
        pdu.m_wSequence = m_wSequence;
        pdu.SetTicket(ticket, m_dwTicketLen);
        pdu.m_dwMgrSequence = m_dwMgrSequence;
        if (info) pdu.SetUserInfo(userInfo, infoLength);
        block = new CCmMessageBlock(pdu.GetBlockSize());
        res = pdu.Encode(*block);
        // The PDU holds its own texts of ticket and user info; they are wiped once encoded, before
        // the PDU goes out of scope.
        CleanseText(pdu.m_strTicket);
        CleanseText(pdu.m_strUserInfo);
    } else {
        // Ticket and user info are passed as null here and set just below. The last two flags can
        // differ: a join through JoinBoSession with host 0 gives 0 and 1.
        CMmCommPduStdJoinSessRequest pdu(m_cEncryptType, m_cSessionType, m_wSequence, nullptr, 0, nullptr, 0,
                                         m_dwMgrSequence, m_dwRequiredVer, m_dwClientVer, m_dwFeatures,
                                         m_reserveInfo, uint8_t(m_bBoJoin && m_dwBoHost ? 1 : 0),
                                         uint8_t(m_bBoJoin ? 1 : 0));
        pdu.SetTicket(ticket, m_dwTicketLen);
        if (info) pdu.SetUserInfo(userInfo, infoLength);
        block = new CCmMessageBlock(pdu.GetBlockSize());
        res = pdu.Encode(*block);
        CleanseText(pdu.m_strTicket);
        CleanseText(pdu.m_strUserInfo);
        CleanseText(pdu.m_ResvInfo.m_strFirstText);
    }
    // Comes after Encode, the last step that needs the user info. The memory is wiped over its
    // whole length before it is given back.
    if (info) {
        memset_s(info, infoLength, 0, infoLength);
        std::free(info);
    }
    if (res != 0) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(res)");
    } else if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        // Turns the missing transport into an error code, so that it reaches OnConnectFailed below
        // like a failed Send.
        res = CM_ERROR_NULL_POINTER;
    } else {
        res = m_pCmdTransport->Send(*block);
        if (res != 0) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(res)");
    }
    delete block;
    // A request that did not leave would leave the session waiting for nothing.
    if (res != 0) {
        OnConnectFailed(res, 0);
        return;
    }
    m_dwSessionStatus = STATUS_JOIN_SENT;
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId, MM_SESSION_STATUS_JOIN_SENT);
    // The timer that watched the MCC step is started again, so the join answer gets its own full
    // 120 seconds.
    ArmSeconds(m_timerResponse, kResponseSeconds, 0);
    if (m_pCmdTransport) {
        if (m_pSink)
            m_pSink->OnConnStatus(m_pCmdTransport->GetConnTimeJson());
        else
            TV_CHECK_FAILED(kMethod, "m_pSink");
    }
}

// Releases a join request held back by delayJoinMcs. If the command transport is connected, the
// request goes out now. If it is not, clearing the flag is enough, since OnConnectSucceeded then
// sends the request once the connection stands. It returns 0 in both cases.
int CMmClientSession::SendJoinRequestToMcs()
{
    static constexpr const char* kMethod = "CMmClientSession::SendJoinRequestToMcs";
    if (m_pCmdTransport) {
        uint32_t connected = m_pCmdTransport->IsConnected();
        if (connected && delayJoinMcs) {
            // Cleared before sending, so a second call finds nothing delayed and does not send the
            // request twice.
            delayJoinMcs = 0;
            SendJoinRequest();
            return 0;
        }
        TV_LOG_THIS(1, kMethod,
                    "NOT call SendJoinRequest, isCmdTransportConnected = " << connected
                                                                          << ", isDelayJoinMcs = "
                                                                          << unsigned(delayJoinMcs));
    } else {
        TV_LOG_THIS(1, kMethod, "NOT call SendJoinRequest, m_pCmdTransport = " << torvel::ThisText(m_pCmdTransport));
    }
    delayJoinMcs = 0;
    return 0;
}

void CMmClientSession::OnMCSSessionJoin(const CMmSessionJoinPDUResponse* rsp)
{
    if (!rsp) {
        TV_CHECK_FAILED("CMmClientSession::OnMCSSessionJoin", "sjResponse != NULL");
        return;
    }
    OnJoinAnswer(rsp->m_dwResult, rsp->m_SessionId, rsp->m_UserId, rsp->m_dwConfId, rsp->m_wUdpPort,
                 rsp->m_dwServerVersion);
}

// This form carries the conference id as text. A text without digits gives 0, and a number too
// large for 64 bits gives the largest 64-bit value.
void CMmClientSession::OnMCSSessionJoinV2(const CMmSessionJoinPDUResponseV2* rsp)
{
    if (!rsp) {
        TV_CHECK_FAILED("CMmClientSession::OnMCSSessionJoinV2", "sjResponse != NULL");
        return;
    }
    // The conference id text's base follows its prefix: 0x hexadecimal, 0 octal.
    uint64_t confId = std::strtoull(rsp->m_strConfId.c_str(), nullptr, 0);
    OnJoinAnswer(rsp->m_dwResult, rsp->m_SessionId, rsp->m_UserId, confId, rsp->m_wUdpPort,
                 rsp->m_dwServerVersion);
}

// Handles both answer forms. A rejection is counted and passed to the failure path; a success
// stores the ids, confirms the join and tells the host before the command transport hears of it.
void CMmClientSession::OnJoinAnswer(uint32_t result, uint32_t sessionId, uint32_t userId, uint64_t sessConfId,
                                    uint16_t udpPort, uint32_t serverVer)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSSessionJoin";
    if (result != 0) {
        TV_LOG_THIS(1, kMethod,
                    "return_code: " << result << ", sess_type: " << unsigned(m_cSessionType)
                                    << ", conf_id: " << m_llConfId << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport)
                                    << ", tpts_num: " << m_lstDataTpt.size() << ", sequence = " << m_dwMgrSequence
                                    << ", sess_status: " << m_dwSessionStatus.load()
                                    << ", reject_times: " << m_dwRejectTimes);
        // Rejections one to four go to OnConnectFailed, and the fifth goes to OnReconnectFailed
        // instead. A successful answer sets the count back to 0.
        if (++m_dwRejectTimes >= 5) {
            OnReconnectFailed(result, 0);
            return;
        }
        // Set before OnConnectFailed, so that an MCC request started from there already finds the
        // flag.
        if (result == MM_SESSION_REASON_JOIN_REJECTED && m_pMccTransport) m_pMccTransport->m_bOmitLocation = 1;
        OnConnectFailed(result, 0);
        return;
    }
    m_dwRejectTimes = 0;
    // The ids are stored before the host is told, since it may act on them at once. Bind requests
    // and data addresses later read these same members.
    m_wUdpPort = udpPort;
    m_dwSessionId = sessionId;
    m_UserID = userId;
    m_llSessConfId = sessConfId;
    m_dwServerVer = serverVer;
    TV_LOG_THIS(1, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << ", conf_id: " << m_llConfId << ", sess_id: " << m_dwSessionId
                              << ", user_id: " << m_UserID << ", sess_conf_id: " << m_llSessConfId
                              << ", sess_status: " << m_dwSessionStatus.load()
                              << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport) << ", seq: " << m_dwMgrSequence
                              << ", udp_port: " << m_wUdpPort << ", ServerVer: " << m_dwServerVer.load());
    bJoinConfirmed = 1;
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionJoin, uint32_t{0}, uint32_t{0}, m_dwSessionId, m_UserID,
               uint32_t{0});
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return;
    }
    // Called after OnSessionJoin, and only once the pointer has been tested again, because the
    // host's callback may have changed the session in between.
    m_pCmdTransport->OnSessionJoined();
    // Type 16 opens its data transports here; the others wait for the SDP answer.
}

void CMmClientSession::OnTPSecurityCertification(int32_t bMCC, const CCmString& certKey)
{
    static constexpr const char* kMethod = "CMmClientSession::OnTPSecurityCertification";
    // The host reads the key back through option 42 into a buffer of this size.
    if (certKey.size() >= MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE) {
        TV_LOG_THIS(3, kMethod, "bMCC=" << bMCC << ", certificate too long, length = " << certKey.size());
        return;
    }
    TV_LOG_THIS(1, kMethod, "bMCC=" << bMCC << ", strCerKey length=" << certKey.size());
    // Stored before the notice, so a host that reads option 42 from inside the callback gets this
    // key and not the one before.
    m_strCertKey = certKey;
    NotifySink(kMethod, &IMmClientSessionSink::OnSecurityCertification, static_cast<int>(bMCC), certKey);
}

void CMmClientSession::OnSSLCertification(uint32_t result, CMmMccTransport*, uint32_t detail)
{
    OnCertificateFailure(result, detail);
}

void CMmClientSession::OnSSLCertification(uint32_t result, CMmSessionTransport*, uint32_t detail)
{
    OnCertificateFailure(result, detail);
}

// A certificate failure ends the attempt instead of leading to a retry: transports are taken down,
// the state is reset and the reconnect schedule stopped before the host is told.
void CMmClientSession::OnCertificateFailure(uint32_t result, uint32_t detail)
{
    static constexpr const char* kMethod = "CMmClientSession::OnSSLCertification";
    TV_LOG_THIS(1, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << ", conf_id: " << m_llConfId << ", res: " << result
                              << ", detailError: " << detail << ", sess_status: " << m_dwSessionStatus.load()
                              << ", dwCerPendingStatus: " << dwCerPendingStatus);
    // A zero id means that no join has been accepted, so there is no session on the server to
    // leave.
    if (m_dwSessionId) LeaveFromServer(m_dwSessionId, 0);
    LeaveTransports();
    ReSetConnectState(0);
    StopReconnect();
    if (dwCerPendingStatus & 1)
        TV_LOG_THIS(3, kMethod, "once only have one ssl certification, dwCerPendingStatus=" << dwCerPendingStatus);
    // Bit 0 marks the failure as pending. A second failure with the bit still set is logged, but
    // it goes to the host all the same.
    dwCerPendingStatus |= 1;
    if (!m_pSink) {
        TV_CHECK_FAILED(kMethod, "m_pSink");
        return;
    }
    // The first argument is the fixed refusal code and the second the transport's own result.
    // Session and user id are 0, unlike in the successful notice from OnJoinAnswer.
    m_pSink->OnSessionJoin(MM_SESSION_RESULT_CERT_REFUSED, result, 0, 0, detail);
}

}  // namespace _NEWCS_
