/*
 * Keeps the registry of client sessions and hands transport events and decoded PDUs to the
 * sessions they concern. An event opens a RoutingScope, a PDU is decoded, a rule looked up by its
 * type picks sessions by key and transport, and Deliver calls them in the order they were added. A
 * called session may remove itself or others, so removed ones are skipped and their deletion is
 * parked in m_vecPendingDelete until EndRouting. The same list, m_vecSessions, also answers what
 * one session wants to know of another, such as a server address or URL list already found.
 */
#include "session/session_manager.h"

#include <new>
#include <type_traits>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "foundation/pdu/session_requests.h"
#include "foundation/pdu/session_responses.h"
#include "foundation/session_log.h"
#include "session/client_session.h"
#include "transport/command_transport.h"
#include "transport/data_transport_proxy.h"

namespace _NEWCS_ {

namespace {

constexpr const char* kAddSess = "CMmClientSessionManager::AddSess";
constexpr const char* kAddSession = "CMmClientSessionManager::AddSession";

// A data transport's events name its proxy as the session transport: the session's own
// proxy pointer that stands for it, or null.
CMmDataTransportProxy* ProxyOf(const CMmClientSession& s, const CMmSessionTransport* pTransport)
{
    // The event carries the CMmSessionTransport base, so each proxy is converted to that base
    // before the compare. Null entries in the list are passed over.
    for (CMmDataTransportProxy* p : s.m_lstDataTpt)
        if (p && static_cast<const CMmSessionTransport*>(p) == pTransport) return p;
    return nullptr;
}

// Row of the command-channel table: which sessions a PDU type goes to.
enum class Match {
    // key.first is the number that AddSess or AddSession gave the session; join answers are
    // matched by it.
    Sequence,
    SessionId,
    UserId,
    // Needs no key: the session's type alone decides.
    Type4,
    SessionAndUser,
    SessionType,
    // key.first is a flow type, turned into a session type by FlowTypeToSessionType before the
    // compare.
    FlowType,
    // key.first is a report code, turned into a session type by DownLinkCodeToSessionType.
    DownLink,
    // Means different things in the two tables: for commands there is no row and nobody is chosen,
    // for data the ownership of the proxy is enough.
    None
};
struct Rule {
    Match match;
    bool thisTransport;  // only sessions on the command transport that brought it
    bool every;          // every session that fits, else the first
};

// Gives the rule for a PDU type on the command channel. A type that is not listed gets
// Match::None, for which SelectCommandSessions returns an empty list.
Rule CommandRule(uint8_t type)
{
    switch (type) {
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN:
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2:
            return {Match::Sequence, true, false};
        case MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN:
        case 23:
        case 24:
        case 25:
        case 26:
        case 51:
        case 76:
        case 81:
            return {Match::SessionId, true, false};
        // Goes by user id and does not ask which command transport brought the answer.
        case MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN:
        case 70:
            return {Match::UserId, false, false};
        case 68:
            return {Match::Type4, true, false};
        // Reject, CRC keys and SDP set a leave, keys and ICE credentials: only the MCS that
        // carries the session may.
        case 69:
            return {Match::SessionAndUser, true, false};
        // Goes to each session of that type on the transport, not just to the first one.
        case 221:
        case 253:
            return {Match::SessionType, true, true};
        case 231:
            return {Match::SessionType, true, false};
        case 241:
            return {Match::FlowType, true, false};
        // No transport is asked for, which lets OnMcsDownLinkReport select these with a null
        // transport; the report code picks the session type.
        case 198:
        case 199:
        case 212:
        case 255:
            return {Match::DownLink, false, true};
        default:
            return {Match::None, true, false};
    }
}

// Row of the data-channel table; every row is limited to the sessions owning the proxy.
[[gnu::always_inline]] inline Rule DataRule(uint8_t type)
{
    switch (type) {
        // The rows of the two bind answers, used by OnMCSBindDataChannel and OnMcsBindRespNew.
        // Sessions can share a proxy, so each owner hears that it is bound.
        case 22:
        case 215:
            return {Match::None, false, true};
        case 39:
            return {Match::SessionId, false, true};
        case 72:
            return {Match::SessionType, false, false};
        case 76:
        case 80:
        case 201:
        case 209:
            return {Match::SessionId, false, false};
        case 212:
            return {Match::None, false, true};
        // A row of its own for packets that arrive without a decoded PDU, and so without a key:
        // the first owner of the proxy takes them.
        case CMmClientSessionManager::kVrxPacketRow:
            return {Match::None, false, false};
        default:
            return {Match::Type4, false, false};  // no such row: nothing fits below
    }
}

// Looks at the session's own fields alone. Transport, proxy ownership and sink are for the
// selecting methods to test.
[[gnu::always_inline]] inline bool Fits(Match match, const CMmClientSession& s,
                                        const CMmClientSessionManager::RouteKey& key)
{
    switch (match) {
        case Match::Sequence:
            return s.m_dwMgrSequence == key.first;
        case Match::SessionId:
            return s.m_dwSessionId == key.first;
        case Match::UserId:
            return s.m_UserID == key.first;
        case Match::Type4:
            return s.m_cSessionType == 4;
        case Match::SessionAndUser:
            return s.m_dwSessionId == key.first && s.m_UserID == key.second;
        case Match::SessionType:
            return s.m_cSessionType == key.first;
        case Match::FlowType:
            return s.m_cSessionType == CMmClientSessionManager::FlowTypeToSessionType(key.first);
        case Match::DownLink:
            return s.m_cSessionType == CMmClientSessionManager::DownLinkCodeToSessionType(key.first);
        case Match::None:
            return true;
    }
    // Reached just for a value outside the enumerators, since each of them returns above.
    return false;
}

// Has to name the same types as DataRule. Both data selections ask here first, so a type added to
// the switch alone would not be chosen at all, and one added here alone would fall to the default
// row and go to a session of type 4.
[[gnu::always_inline]] inline bool IsDataRow(uint8_t type)
{
    return type == 22 || type == 39 || type == 72 || type == 76 || type == 80 || type == 201 || type == 209 ||
           type == 212 || type == 215 || type == CMmClientSessionManager::kVrxPacketRow;
}

// 72 goes to the type-8 session.
CMmClientSessionManager::RouteKey DataRowKey(uint8_t type, const CMmClientSessionManager::RouteKey& key)
{
    // Whatever key.first a caller gives for 72 is replaced, so OnMCSVoipDataCombinedReceive can
    // pass an empty key.
    return {type == 72 ? 8u : key.first, key.second};
}

// The cheap tests of the session's own fields first, its list of proxies last.
[[gnu::always_inline]] inline bool DataSessionFits(uint8_t type, const Rule& rule,
                                                   const CMmClientSessionManager::RouteKey& key,
                                                   const CMmClientSession& s,
                                                   const CMmDataTransportProxy* pProxy)
{
    if (!Fits(rule.match, s, key)) return false;
    // The report in 212 ends at the sink, so a session without one is not chosen.
    if (type == 212 && !s.m_pSink) return false;
    // 39 goes by session id whatever data transport brought it.
    return type == 39 || CMmClientSessionManager::OwnsProxy(s, pProxy);
}

}  // namespace

// ---- lifetime and registry ----

CMmClientSessionManager::CMmClientSessionManager()
{
    TV_LOG_THIS(1, "CMmClientSessionManager::CMmClientSessionManager", "");
}

// Deletes the sessions that were parked for deletion; the registered ones are dropped from the
// list without being deleted here.
CMmClientSessionManager::~CMmClientSessionManager()
{
    TV_LOG_THIS(1, "CMmClientSessionManager::~CMmClientSessionManager", "sessions: " << m_vecSessions.size());
    // Emptied first: from here on IsLive is false for each session, also for a call that comes
    // back out of the deletes below.
    m_vecSessions.clear();
    for (CMmClientSession* s : m_vecPendingDelete) delete s;
    m_vecPendingDelete.clear();
    m_TptManager.ClearTptPairs();
}

// Takes effect for sessions created from now on. CreateSession tests the factory each time, so an
// empty one brings back the built-in class.
void CMmClientSessionManager::SetSessionFactory(SessionFactory aFactory)
{
    m_sessionFactory = std::move(aFactory);
}

CMmClientSession* CMmClientSessionManager::CreateSession(uint8_t cSessionType, IMmClientSessionSink* pSink)
{
    static_assert(!std::is_abstract_v<CMmClientSession>, "every slot of the session is built");
    // The factory may return null, as the nothrow new below may; AddSess and AddSession both check
    // for it.
    if (m_sessionFactory) return m_sessionFactory(cSessionType, pSink, this);
    return new (std::nothrow) CMmClientSession(cSessionType, pSink, this);
}

// Registers a session unless one of the same type exists. On a refusal or a failed creation
// *ppSession is left as it was, so a caller has to preset it to recognise that.
void CMmClientSessionManager::AddSess(uint8_t cSessionType, IMmClientSessionSink* pSink,
                                      CMmClientSession** ppSession)
{
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType == cSessionType) {
            TV_CHECK_FAILED(kAddSess, "sess_type != (*_it)->m_cSessionType");
            return;
        }
    }
    CMmClientSession* session = CreateSession(cSessionType, pSink);
    if (!session) {
        TV_CHECK_FAILED(kAddSess, "_p");
        return;
    }
    if (ppSession) *ppSession = session;
    m_dwSessionCount += 1;
    // Counts additions and is not lowered by EraseSession. After two additions and one removal the
    // next session gets number 3 while m_dwSessionCount is 2, so a late join answer for the
    // removed session does not reach the new one.
    m_dwSeqCounter += 1;
    session->m_dwMgrSequence = m_dwSeqCounter;
    m_vecSessions.push_back(session);
}

// Unlike AddSess, a second session of the same type is logged and then added all the same. Rules
// that take the first session that fits will pick the older one, since the list keeps the order of
// adding.
void CMmClientSessionManager::AddSession(uint8_t cSessionType, IMmClientSessionSink* pSink,
                                         CMmClientSession** ppSession)
{
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType == cSessionType)
            TV_LOG_THIS(3, kAddSession,
                        "sess_type: " << unsigned(cSessionType)
                                      << ", it_sess_type: " << unsigned(s->m_cSessionType)
                                      << ", sess_sink: " << torvel::ThisText(pSink));
    }
    CMmClientSession* session = CreateSession(cSessionType, pSink);
    if (!session) {
        // Nothing counted for a session that does not exist.
        TV_CHECK_FAILED(kAddSession, "_p");
        return;
    }
    m_dwSessionCount += 1;
    if (ppSession) *ppSession = session;
    m_dwSeqCounter += 1;
    session->m_dwMgrSequence = m_dwSeqCounter;
    m_vecSessions.push_back(session);
}

// The session must be in the list: for another one find returns end(), and erasing end() is
// undefined. RemoveSess, RemoveSession and DropReleasedSession ask IsLive before they call this.
void CMmClientSessionManager::EraseSession(CMmClientSession* pSession)
{
    m_vecSessions.erase(std::find(m_vecSessions.begin(), m_vecSessions.end(), pSession));
    m_dwSessionCount -= 1;
}

// Called after EraseSession, so a parked session is already out of the list and Deliver passes it
// over. Its memory stays valid until EndRouting frees it, which keeps a call that is still running
// inside the session on its feet.
void CMmClientSessionManager::DeleteSession(CMmClientSession* pSession)
{
    // A walk up the stack may still hold it.
    if (m_dwRoutingDepth) {
        m_vecPendingDelete.push_back(pSession);
        return;
    }
    delete pSession;
}

// Sends the session's leave, unregisters it, deletes or parks it, and clears the caller's pointer.
// A null argument, a null session and one that is no longer registered are logged and left alone.
void CMmClientSessionManager::RemoveSess(CMmClientSession** ppSession)
{
    CMmClientSession* session = ppSession ? *ppSession : nullptr;
    if (!session || !IsLive(session)) {
        TV_LOG_THIS(3, "CMmClientSessionManager::RemoveSess", "Can not Find Sess");
        return;
    }
    // The leave comes while the session is still registered, so events it causes can still be
    // routed to it.
    session->LeaveSession(0, 0);
    EraseSession(session);
    DeleteSession(session);
    *ppSession = nullptr;
}

// The same as RemoveSess without the leave and without the log.
void CMmClientSessionManager::RemoveSession(CMmClientSession** ppSession)
{
    CMmClientSession* session = ppSession ? *ppSession : nullptr;
    if (!session || !IsLive(session)) return;
    EraseSession(session);
    DeleteSession(session);
    *ppSession = nullptr;
}

// Answers whether the manager takes over the deletion. On false the session is unknown here and
// the caller has to delete it; on true the caller must not touch it again.
bool CMmClientSessionManager::DropReleasedSession(CMmClientSession* pSession)
{
    // A parked session is no longer in m_vecSessions, so without this test it would count as
    // unknown and be deleted twice, by the caller and by EndRouting.
    if (std::find(m_vecPendingDelete.begin(), m_vecPendingDelete.end(), pSession) != m_vecPendingDelete.end())
        return true;  // already on its way out
    if (!IsLive(pSession)) return false;
    // Logged before the delete, after which the pointer may no longer point to a session.
    TV_LOG_THIS(2, "CMmClientSessionManager::DropReleasedSession", "sess: " << torvel::ThisText(pSession));
    EraseSession(pSession);
    DeleteSession(pSession);
    return true;
}

void CMmClientSessionManager::EndRouting()
{
    // Each session is taken out of the list before it is deleted, and the list is asked anew on
    // each pass, because a destructor may come back into the manager and change it.
    while (!m_vecPendingDelete.empty()) {
        CMmClientSession* s = m_vecPendingDelete.back();
        m_vecPendingDelete.pop_back();
        delete s;
    }
    // Nothing of the manager is used after this on the way out.
    if (m_bDestroyWhenIdle) delete this;
}

// Deletes the manager at once or, while an event is being routed, sets a flag on which EndRouting
// does it. Either way the caller must not use the manager afterwards, and the object must have
// come from new.
void CMmClientSessionManager::DestroyWhenIdle()
{
    if (m_dwRoutingDepth) {
        m_bDestroyWhenIdle = true;
        return;
    }
    delete this;
}

// Compares pointers and does not read the session, so it can be asked about one that is already
// deleted.
bool CMmClientSessionManager::IsLive(const CMmClientSession* pSession) const
{
    return std::find(m_vecSessions.begin(), m_vecSessions.end(), pSession) != m_vecSessions.end();
}

// The caller has to hold a RoutingScope: then a session removed during its own call is parked, not
// deleted under it. With A and B chosen, if A's call removes B, IsLive(B) is false on the next
// pass and B is skipped.
template <class Call>
void CMmClientSessionManager::Deliver(const char* szOperation,
                                      const SessionList& vecChosen, Call&& aCall)
{
    // Walks the chosen list and not m_vecSessions, whose iterators a removal or addition inside a
    // call would invalidate.
    for (CMmClientSession* s : vecChosen) {
        // Removed by an earlier call of this walk; the first one had none before it.
        if (s != vecChosen.front() && !IsLive(s)) continue;
        DeliverOne(szOperation, *s, aCall);
    }
}

// Common path of the PDU handlers: decode the block, let keyOf take the routing key from the PDU,
// select sessions, call deliver for each. row replaces the PDU's own type in the table lookup
// unless it is 0. noMatch is either nullptr, for the fixed text.noMatch, or a function that builds
// the log text from the PDU.
template <class Pdu, class Transport, class KeyOf, class Call, class NoMatch>
void CMmClientSessionManager::RoutePdu(const RouteText& text, CCmMessageBlock* pmbBlock,
                                       Transport* pTransport, KeyOf&& keyOf, Call&& deliver, uint8_t row,
                                       NoMatch&& noMatch)
{
    if (!pmbBlock) return TV_CHECK_FAILED(text.method, text.missing);
    RoutingScope scope(*this);
    Pdu pdu;
    // The sessions use a PDU's data only within this call, while the block's bytes last:
    // a PDU that can leave its data there does so.
    CmResult res;
    // Settled at compile time by whether the PDU class has DecodeInPlace at all, so a class needs
    // no flag or base to take part.
    if constexpr (requires { pdu.DecodeInPlace(*pmbBlock); })
        res = pdu.DecodeInPlace(*pmbBlock);
    else
        res = pdu.Decode(*pmbBlock);
    // A failed decode ends the routing and is reported in one of three ways: as a check when
    // decodeCheck is set, as level-3 text when decodeError is set, with the result appended if
    // appendResult asks for it, or silently when both are null, as in OnMCSPerfRpt.
    if (res != CM_OK) {
        if (text.decodeCheck) {
            TV_CHECK_FAILED(text.method, text.decodeCheck);
        } else if (text.decodeError) {
            if (text.appendResult)
                TV_LOG_THIS(3, text.method, text.decodeError << res);
            else
                TV_LOG_THIS(3, text.method, text.decodeError);
        }
        return;
    }
    // Runs just when nobody was chosen, so a noMatch function that builds a string costs nothing
    // for delivered PDUs. kSilent switches off the fixed text; a function's text is logged at
    // noMatchLevel without that test.
    const auto miss = [&] {
        if constexpr (!std::is_same_v<std::decay_t<NoMatch>, std::nullptr_t>)
            TV_LOG_THIS(text.noMatchLevel, text.method, noMatch(pdu));
        else if (text.noMatchLevel != kSilent)
            TV_LOG_THIS(text.noMatchLevel, text.method, text.noMatch);
    };
    const uint8_t pick = row ? row : pdu.GetType();
    // The two channels have separate tables, and some types, such as 76 and 212, stand in both.
    // Deciding by the transport's type keeps DataRule away from command PDUs.
    if constexpr (std::is_same_v<Transport, CMmDataTransportProxy>) {
        // A row for one session at most (every data packet's) needs no list.
        if (!DataRule(pick).every) {
            CMmClientSession* s = FirstDataSession(pick, keyOf(pdu), pTransport);
            if (!s) return miss();
            return DeliverOne(text.operation, *s, [&](CMmClientSession& chosen) { deliver(chosen, pdu); });
        }
    }
    const SessionList chosen = Select(pick, keyOf(pdu), pTransport);
    if (chosen.empty()) return miss();
    Deliver(text.operation, chosen, [&](CMmClientSession& s) { deliver(s, pdu); });
}

// The null test comes first because the list may hold null entries, which a null pProxy would
// otherwise match.
bool CMmClientSessionManager::OwnsProxy(const CMmClientSession& session, const CMmDataTransportProxy* pProxy)
{
    // Only this thread changes the session's list; senders merely read it.
    return pProxy && std::find(session.m_lstDataTpt.begin(), session.m_lstDataTpt.end(), pProxy) !=
                         session.m_lstDataTpt.end();
}

// A session without a command transport is left out, so a null pTransport gives an empty list. The
// result is a copy that stays usable when the registry changes.
CMmClientSessionManager::SessionList CMmClientSessionManager::SessionsOn(
    const CMmSessionTransport* pTransport) const
{
    SessionList out;
    for (CMmClientSession* s : m_vecSessions)
        if (s->m_pCmdTransport && static_cast<const CMmSessionTransport*>(s->m_pCmdTransport) == pTransport)
            out.push_back(s);
    return out;
}

// Sessions can share a proxy, so there may be several; for a null proxy the list is empty, which
// lets callers skip that test.
CMmClientSessionManager::SessionList CMmClientSessionManager::SessionsOwning(
    const CMmDataTransportProxy* pProxy) const
{
    SessionList out;
    for (CMmClientSession* s : m_vecSessions)
        if (OwnsProxy(*s, pProxy)) out.push_back(s);
    return out;
}

// ---- selection ----

uint32_t CMmClientSessionManager::FlowTypeToSessionType(uint32_t dwFlowType)
{
    // Flow types and session types use the same numbers for different things: flow type 8 belongs
    // to session type 32, while session type 8 carries flow type 2. The pairs 8 and 16, and 32 and
    // 64, each share one session.
    switch (dwFlowType) {
        case 1:
            return 16;
        case 2:
            return 8;
        case 4:
            return 4;
        case 8:
        case 16:
            return 32;
        case 32:
        case 64:
            return 64;
        default:
            // No session type in this table is 0, so the result reads as unknown.
            return 0;
    }
}

uint32_t CMmClientSessionManager::DownLinkCodeToSessionType(uint32_t dwReportCode)
{
    // Codes 203 and 204 both belong to session type 64; a code that is not listed gives 0.
    switch (dwReportCode) {
        case 200:
            return 4;
        case 1:
            return 8;
        case 203:
        case 204:
            return 64;
        default:
            return 0;
    }
}

// Returns the sessions in the order they were added. A null pTransport rules out the rows that are
// tied to a transport and has no effect on the others.
CMmClientSessionManager::SessionList CMmClientSessionManager::SelectCommandSessions(
    uint8_t cPduType, const RouteKey& key, CMmCommandTransport* pTransport) const
{
    SessionList out;
    const Rule rule = CommandRule(cPduType);
    // Has to be caught here, because Fits answers true for None and would let each session on the
    // transport through.
    if (rule.match == Match::None) return out;
    for (CMmClientSession* s : m_vecSessions) {
        if (rule.thisTransport && (!pTransport || s->m_pCmdTransport != pTransport)) continue;
        if (!Fits(rule.match, *s, key)) continue;
        out.push_back(s);
        // The first that fits is the oldest one, as the list keeps the order of adding.
        if (!rule.every) break;
    }
    return out;
}

// Gives the data selection as a list. Rows for a single session go through FirstDataSession, so
// both methods choose the same one.
CMmClientSessionManager::SessionList CMmClientSessionManager::SelectDataSessions(
    uint8_t cPduType, const RouteKey& key, CMmDataTransportProxy* pProxy) const
{
    SessionList out;
    // Without a proxy nobody is chosen, not even for 39, whose rule does not ask who owns it.
    if (!pProxy || !IsDataRow(cPduType)) return out;
    const Rule rule = DataRule(cPduType);
    if (!rule.every) {
        if (CMmClientSession* s = FirstDataSession(cPduType, key, pProxy)) out.push_back(s);
        return out;
    }
    const RouteKey typeKey = DataRowKey(cPduType, key);
    for (CMmClientSession* s : m_vecSessions)
        if (DataSessionFits(cPduType, rule, typeKey, *s, pProxy)) out.push_back(s);
    return out;
}

// The selection without a list, for the rows that name one session. For 22, 39, 212 and 215, which
// go to every session that fits, it returns null, so a caller has to know its row, as RoutePdu
// checks beforehand.
CMmClientSession* CMmClientSessionManager::FirstDataSession(uint8_t cPduType, const RouteKey& key,
                                                            CMmDataTransportProxy* pProxy) const
{
    if (!pProxy || !IsDataRow(cPduType)) return nullptr;
    const Rule rule = DataRule(cPduType);
    if (rule.every) return nullptr;
    const RouteKey typeKey = DataRowKey(cPduType, key);
    for (CMmClientSession* s : m_vecSessions)
        if (DataSessionFits(cPduType, rule, typeKey, *s, pProxy)) return s;
    return nullptr;
}

// ---- transport events ----

void CMmClientSessionManager::OnConnect(CmResult aResult, uint32_t bIsCmdTransport,
                                        CMmSessionTransport* pTransport, uint32_t dwDetailError)
{
    RoutingScope scope(*this);
    TV_LOG_THIS(1, "CMmClientSessionManager::OnConnect",
                "result = " << aResult << " bIsCmdTransport = " << bIsCmdTransport
                            << " pTransport = " << torvel::ThisText(pTransport));
    // The loops run on a copy, so the reconnect that is delivered from inside the second one
    // cannot disturb the iteration.
    const std::vector<CMmClientSession*> snapshot = m_vecSessions;
    if (bIsCmdTransport) {
        SessionList chosen;
        for (CMmClientSession* s : snapshot)
            if (s->m_pCmdTransport && static_cast<CMmSessionTransport*>(s->m_pCmdTransport) == pTransport)
                chosen.push_back(s);
        Deliver("OnConnect", chosen,
                [&](CMmClientSession& s) { s.OnConnect(aResult, pTransport, dwDetailError); });
        return;
    }
    SessionList chosen;
    bool checked = false;
    for (CMmClientSession* s : snapshot) {
        CMmDataTransportProxy* proxy = ProxyOf(*s, pTransport);
        if (!proxy) continue;
        // Made once, for the first session that owns the proxy, and just for a successful connect;
        // a failed one goes straight to the sessions.
        if (!checked && aResult == CM_OK) {
            checked = true;
            // Asks whether this proxy still goes with the session's command transport. If not,
            // that one session is told to reconnect its data transport, and nobody gets
            // OnDataTptConnect for this event.
            if (!m_TptManager.DataTptConsisent(s->m_pCmdTransport, proxy)) {
                TV_LOG_THIS(2, "CMmClientSessionManager::OnConnect", "ReConnDataTpt");
                Deliver("ReConnectDataTpt", {s}, [&](CMmClientSession& chosen) { chosen.ReConnectDataTpt(proxy); });
                return;
            }
        }
        chosen.push_back(s);
    }
    Deliver("OnConnect", chosen,
            [&](CMmClientSession& s) { s.OnDataTptConnect(aResult, pTransport, dwDetailError); });
}

void CMmClientSessionManager::OnMCSConnectCertification(CmResult aResult, const CCmString& strCertificate,
                                                        CMmCommandTransport* pTransport, uint32_t dwDetailError)
{
    RoutingScope scope(*this);
    const SessionList chosen = SessionsOn(pTransport);
    // An empty certificate skips this round; the result below is reported in either case.
    if (!strCertificate.empty()) {
        Deliver("OnTPSecurityCertification", chosen,
                [&](CMmClientSession& s) { s.OnTPSecurityCertification(0, strCertificate); });
    }
    // Then OnSSLCertification(result, transport, detail) for each.
    Deliver("OnSSLCertification", chosen, [&](CMmClientSession& s) {
        s.OnSSLCertification(aResult, static_cast<CMmSessionTransport*>(pTransport), dwDetailError);
    });
}

void CMmClientSessionManager::OnDisconnect(CmResult aReason, uint32_t bIsCmdTransport,
                                           CMmSessionTransport* pTransport, uint32_t dwDetailError)
{
    // Tested before the scope is opened; from here on a pointer match against pTransport is
    // meaningful.
    if (!pTransport) {
        TV_LOG_THIS(3, "CMmClientSessionManager::OnDisconnect", "IsCmdTpt: " << bIsCmdTransport);
        return;
    }
    RoutingScope scope(*this);
    TV_LOG_THIS(1, "CMmClientSessionManager::OnDisconnect",
                "bIsCmdTransport: " << bIsCmdTransport << ", pTransport: " << torvel::ThisText(pTransport)
                                    << ", res: " << aReason);
    const std::vector<CMmClientSession*> snapshot = m_vecSessions;
    SessionList chosen;
    // A data transport that ended with kTlsRequired is treated as a matter of the whole manager:
    // each session with a command transport is told, also those that do not own this proxy.
    if (!bIsCmdTransport && aReason == kTlsRequired) {
        // Stored before the sessions are told, so the new connection type is in place when their
        // OnDisconnect runs.
        m_dwForceDataConnType = kConnTypeSsl;
        TV_LOG_THIS(1, "CMmClientSessionManager::OnDisconnect",
                    "GotoSSL, pTpt: " << torvel::ThisText(pTransport) << ", SessSize: " << snapshot.size());
        for (CMmClientSession* s : snapshot)
            if (s->m_pCmdTransport) chosen.push_back(s);
        Deliver("OnDisconnect", chosen, [&](CMmClientSession& s) {
            // Names the session's own command transport, not the data transport that ended, so the
            // session sees a disconnect of its command side.
            s.OnDisconnect(aReason, static_cast<CMmSessionTransport*>(s.m_pCmdTransport), dwDetailError);
        });
        return;
    }
    if (bIsCmdTransport) {
        for (CMmClientSession* s : snapshot)
            if (s->m_pCmdTransport && static_cast<CMmSessionTransport*>(s->m_pCmdTransport) == pTransport)
                chosen.push_back(s);
        Deliver("OnDisconnect", chosen,
                [&](CMmClientSession& s) { s.OnDisconnect(aReason, pTransport, dwDetailError); });
        return;
    } else {
        // ProxyOf and not OwnsProxy, because the event names the transport by its base class.
        for (CMmClientSession* s : snapshot)
            if (ProxyOf(*s, pTransport)) chosen.push_back(s);
    }
    Deliver("OnDisconnect", chosen, [&](CMmClientSession& s) { s.OnDisconnect(aReason, pTransport, dwDetailError); });
}

void CMmClientSessionManager::OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv,
                                             CMmCommandTransport* pTransport)
{
    RoutingScope scope(*this);
    Deliver("OnStatusChange", SessionsOn(pTransport),
            [&](CMmClientSession& s) { s.OnStatusChange(eStatus, tv, pTransport); });
}

// Tells the owners of the proxy that are in STATUS_DATA_BOUND, the state SendData asks for; one
// that is not bound is left out. dwUserId is just logged and plays no part in the choice.
void CMmClientSessionManager::OnRebuildResult(uint32_t dwUserId, CmResult aResult, uint8_t cConnKind,
                                              CMmDataTransportProxy* pProxy)
{
    RoutingScope scope(*this);
    TV_LOG_THIS(1, "CMmClientSessionManager::OnRebuildResult",
                "user_id: " << dwUserId << ", res: " << aResult << ", kind: " << unsigned(cConnKind));
    SessionList chosen;
    for (CMmClientSession* s : SessionsOwning(pProxy))
        if (s->m_dwSessionStatus == CMmClientSession::STATUS_DATA_BOUND) chosen.push_back(s);
    Deliver("OnRebuildResult", chosen,
            [&](CMmClientSession& s) { s.OnRebuildResult(static_cast<int32_t>(aResult), cConnKind); });
}

void CMmClientSessionManager::OnSend(CMmDataTransportProxy* pProxy, uint32_t dwFlowType)
{
    RoutingScope scope(*this);
    SessionList chosen;
    for (CMmClientSession* s : SessionsOwning(pProxy))
        if (s->m_pSink) chosen.push_back(s);
    Deliver("OnSendDataNew", chosen, [&](CMmClientSession& s) {
        // Tested again although the choice already asked for a sink: a session called earlier in
        // the walk may have had an effect on this one.
        if (s.m_pSink) s.m_pSink->OnSendDataNew(dwFlowType);
    });
}

void CMmClientSessionManager::OnDataConnInfo(const MmStConnInfo& aInfo, uint32_t dwFlowType,
                                             CMmDataTransportProxy* pProxy)
{
    RoutingScope scope(*this);
    Deliver("OnDataConnInfoToMcs", SessionsOwning(pProxy),
            [&](CMmClientSession& s) { s.OnDataConnInfoToMcs(aInfo, dwFlowType); });
}

void CMmClientSessionManager::OnStunBindFinish(CMmDataTransportProxy* pProxy, uint32_t dwFlowType, bool bAdopted)
{
    if (!pProxy) {
        TV_LOG_THIS(3, "CMmClientSessionManager::OnStunBindFinish", "null");
        return;
    }
    RoutingScope scope(*this);
    const SessionList chosen = SessionsOwning(pProxy);
    // Just a log entry; Deliver then has an empty list and does nothing.
    if (chosen.empty()) TV_LOG_THIS(3, "CMmClientSessionManager::OnStunBindFinish", "not found");
    Deliver("OnStunBindFinish", chosen,
            [&](CMmClientSession& s) { s.OnStunBindFinish(pProxy, dwFlowType, bAdopted); });
}

void CMmClientSessionManager::OnStunBindReconnect(CMmDataTransportProxy* pProxy)
{
    if (!pProxy) {
        TV_LOG_THIS(3, "CMmClientSessionManager::OnStunBindReconnect", "null");
        return;
    }
    RoutingScope scope(*this);
    const SessionList chosen = SessionsOwning(pProxy);
    if (chosen.empty()) TV_LOG_THIS(3, "CMmClientSessionManager::OnStunBindReconnect", "not found");
    Deliver("OnStunBindReconnect", chosen, [&](CMmClientSession& s) { s.OnStunBindReconnect(pProxy); });
}

void CMmClientSessionManager::OnMcsStunBindRespNew(CmResult aResult, CMmDataTransportProxy* pProxy,
                                                   CMmDataTransport* pDataTransport)
{
    if (!pProxy) {
        TV_LOG_THIS(3, "CMmClientSessionManager::OnMcsStunBindRespNew", "null");
        return;
    }
    RoutingScope scope(*this);
    const SessionList chosen = SessionsOwning(pProxy);
    if (chosen.empty()) TV_LOG_THIS(3, "CMmClientSessionManager::OnMcsStunBindRespNew", "not found");
    Deliver("OnMCSStunBindDataChannel", chosen,
            [&](CMmClientSession& s) { s.OnMCSStunBindDataChannel(aResult, pProxy, pDataTransport); });
}

void CMmClientSessionManager::OnMcsDownLinkStatus(uint32_t dwFirst, uint32_t dwSecond, uint32_t dwThird,
                                                  CMmDataTransportProxy* pProxy)
{
    // No null test is needed for pProxy: SessionsOwning gives an empty list for it.
    RoutingScope scope(*this);
    Deliver("OnMcsDownLinkStatus", SessionsOwning(pProxy),
            [&](CMmClientSession& s) { s.OnMcsDownLinkStatus(dwFirst, dwSecond, dwThird); });
}

void CMmClientSessionManager::OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo,
                                                     CMmDataTransportProxy* pProxy)
{
    RoutingScope scope(*this);
    // The feedback goes right to the sinks of type-8 sessions and does not pass through the
    // session itself.
    SessionList chosen;
    for (CMmClientSession* s : SessionsOwning(pProxy))
        if (s->m_cSessionType == 8 && s->m_pSink) chosen.push_back(s);
    Deliver("OnUplinkNetFeedBack", chosen, [&](CMmClientSession& s) {
        if (s.m_pSink) s.m_pSink->OnUplinkNetFeedBack(aInfo);
    });
}

// Narrowed by transport and by type, so other sessions on the same command transport keep their
// count.
void CMmClientSessionManager::OnUdpStunTimout(uint8_t cSessionType, CMmCommandTransport* pCmdTransport)
{
    RoutingScope scope(*this);
    SessionList chosen;
    for (CMmClientSession* s : SessionsOn(pCmdTransport))
        if (s->m_cSessionType == cSessionType) chosen.push_back(s);
    Deliver("UpdateUdpStunFailCount", chosen, [](CMmClientSession& s) { s.UpdateUdpStunFailCount(); });
}

// ---- command-channel PDUs ----

void CMmClientSessionManager::AnswerUnknownJoin(uint32_t dwResult, uint32_t dwSessionId,
                                                CMmCommandTransport* pTransport)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMCSSessionJoin";
    TV_LOG_THIS(2, kMethod, "Error, " << dwResult);
    // A refused join left no session on the server, so there is nothing to leave.
    if (dwResult != 0) return;
    // The server admitted a session this side does not know: leave it at once.
    CMmSessionLeavePDURequest leave(CMmSID(dwSessionId), 0, 0);
    CCmMessageBlock block(CMmSessionLeavePDURequest::GetLength());
    CmResult res = leave.Encode(block);
    // Sent just when the encoding worked; res then holds whichever of the two steps failed, and
    // one check reports both.
    if (res == CM_OK) res = pTransport->Send(block);
    if (res != CM_OK) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(res)");
}

// bSecondForm picks one of two answer classes, which are decoded, selected and delivered the same
// way but reach different session methods. A change to one half usually belongs in the other as
// well.
void CMmClientSessionManager::OnMCSSessionJoin(CCmMessageBlock* pmbBlock, uint32_t bSecondForm,
                                               CMmCommandTransport* pTransport)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMCSSessionJoin";
    TV_LOG_THIS(1, kMethod, "form: " << bSecondForm);
    if (!pTransport || !pmbBlock) {
        TV_CHECK_FAILED(kMethod, "pTransport");
        return;
    }
    RoutingScope scope(*this);
    if (!bSecondForm) {
        CMmSessionJoinPDUResponse answer;
        answer.m_dwUnfilled = 0;
        if (answer.Decode(*pmbBlock, 1) != CM_OK) {
            TV_CHECK_FAILED(kMethod, "res == CM_OK");
            return;
        }
        // The answer's sequence is compared with m_dwMgrSequence, together with the command
        // transport it came on.
        auto chosen = SelectCommandSessions(answer.GetType(), {answer.m_dwSequence, 0}, pTransport);
        // Happens for instance when the session was removed while its join was under way. With a
        // result of 0 the server is sent a leave, so it does not keep a session nobody here owns.
        if (chosen.empty()) return AnswerUnknownJoin(answer.m_dwResult, answer.m_SessionId, pTransport);
        Deliver("OnMCSSessionJoin", chosen, [&](CMmClientSession& s) { s.OnMCSSessionJoin(&answer); });
        return;
    }
    CMmSessionJoinPDUResponseV2 answer;
    if (answer.Decode(*pmbBlock, 1) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return;
    }
    auto chosen = SelectCommandSessions(answer.GetType(), {answer.m_dwSequence, 0}, pTransport);
    if (chosen.empty()) return AnswerUnknownJoin(answer.m_dwResult, answer.m_SessionId, pTransport);
    Deliver("OnMCSSessionJoinV2", chosen, [&](CMmClientSession& s) { s.OnMCSSessionJoinV2(&answer); });
}

void CMmClientSessionManager::OnMCSSessionLeave(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    // After the two names, the fields are the check text for a missing block, the check text for a
    // failed decode, the level-3 text used in its place, and the level and text for a PDU that
    // fits no session. The other handlers fill them in the same order.
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSSessionLeave",
                                     "OnMCSSessionLeave",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    // RoutePdu tests the block but not the transport. Without this test a null transport would
    // show up as a PDU that matches no session.
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    RoutePdu<CMmSessionLeavePDUResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, const auto& p) { s.OnMCSSessionLeave(&p); });
}

void CMmClientSessionManager::OnMCSChannelJoin(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSChannelJoin",
                                     "OnMCSChannelJoin",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    // The key is the user id, not the session id, in line with the row for this answer.
    RoutePdu<CMmChannelJoinPDUResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_UserId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSChannelJoin(p); });
}

void CMmClientSessionManager::OnMCSChannelChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSChannelChange",
                                     "OnMCSChannelChange",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    // The lambda takes the PDU without const, since the session's method is handed the PDU itself
    // and not a pointer to const.
    RoutePdu<CMmChannelChangePDUResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSChannelChange(p); });
}

void CMmClientSessionManager::OnMCSChannelSubscribe(CCmMessageBlock* pmbBlock,
                                                    CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSChannelSubscribe",
                                     "OnMCSChannelSubscribe",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    RoutePdu<CMmChannelSubscribePDUResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSChannelSubscribe(p); });
}

void CMmClientSessionManager::OnMCSRosterChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSRosterChange",
                                     "OnMCSRosterChange",
                                     "pTransport",
                                     "CM_SUCCEEDED(res)",
                                     nullptr,
                                     2,
                                     "Error"};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    RoutePdu<CMmRosterChangePDUResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSRosterChange(p); });
}

void CMmClientSessionManager::OnMCSSessionStatus(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSSessionStatus",
                                     "OnMCSSessionStatus",
                                     "pmbBlock",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    // pTransport is not tested here: if it is null, a row that is tied to a transport finds nobody
    // and the miss is logged.
    RoutePdu<CMmSessionStatusPUDResponse>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSSessionStatus(p); });
}

void CMmClientSessionManager::OnMCSCommandReceive(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSCommandReceive",
                                     "OnMCSCommandReceive",
                                     "pmbBlock",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     "Error"};
    // The explicit row 76 selects by session id on this transport, whatever type the PDU's own
    // GetType gives.
    RoutePdu<CMmApplicationCommandPDUZOV2>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSCommandReceive(p); }, 76);
}

void CMmClientSessionManager::OnMCSPerfRpt(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    // Both decode texts are null and the level is kSilent, so neither a failed decode nor a miss
    // leaves a trace in the log.
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSPerfRpt",
                                     "OnMCSPerfRpt",
                                     "pmbBlock != NULL && pTransport != NULL",
                                     nullptr,
                                     nullptr,
                                     kSilent,
                                     nullptr};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, kText.missing);
    // The key is empty, which fits a row that goes by the session's type alone and does not read
    // it.
    RoutePdu<CMmPerfReptPDU>(
        kText, pmbBlock, pTransport, [](const auto&) { return RouteKey{}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSPerfRpt(&p); });
}

void CMmClientSessionManager::OnMcsRejectUser(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMcsRejectUser",
                                     "OnMcsRejectUser",
                                     "pmbBlock != NULL && pTransport != NULL",
                                     nullptr,
                                     "Decode Error",
                                     2,
                                     nullptr};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, kText.missing);
    // Both ids go into the key, so a reject that names another user does not reach a session just
    // because the session id fits. The last argument puts the two ids into the log when nobody
    // matches.
    RoutePdu<CMmSessionRejectUserPDU>(
        kText, pmbBlock, pTransport,
        [](const auto& p) {
            return RouteKey{p.m_SessionId, p.m_UserId};
        },
        [](CMmClientSession& s, auto& p) { s.OnMcsRejectUser(p); }, 0,
        [](const auto& p) {
            std::ostringstream text;
            text << "SessionId = " << uint32_t(p.m_SessionId) << ", UserId = " << uint32_t(p.m_UserId);
            return text.str();
        });
}

void CMmClientSessionManager::OnMCSBandWidthAdjust(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    // A short report's user id would be 0, which matches sessions not yet joined: it is
    // dropped.
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSBandWidthAdjust",
                                     "OnMCSBandWidthAdjust",
                                     "pmbBlock",
                                     nullptr,
                                     "Decode Error",
                                     2,
                                     "Doesn't match"};
    // The user id that the row compares is carried in m_RecvStatus.m_dwValue.
    RoutePdu<CMmRecvStausRptPDU>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_RecvStatus.m_dwValue}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSBandWidthAdjust(&p); });
}

void CMmClientSessionManager::OnMcsEncryptInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMcsEncryptInfo",
                                     "OnMcsEncryptInfo",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     kSilent,
                                     nullptr};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    RoutePdu<CMmSessionServerEncryptInfoExPdu>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMcsEncryptInfo(&p); });
}

void CMmClientSessionManager::OnMCSDataCRCAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSDataCRCAnswer",
                                     "OnMCSDataCRCAnswer",
                                     "pmbBlock",
                                     nullptr,
                                     "decode failed",
                                     kSilent,
                                     nullptr};
    // Goes by session type, not by session id. Key and IV are handed to the session as they were
    // decoded, and the log texts above hold no values.
    RoutePdu<CMmPduSessionDataCRCNegotiateRspn>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_wSessionType}; },
        [](CMmClientSession& s, const auto& p) { s.OnMCSDataCRCAnswer(p.m_dwEnableCRC, p.m_strKey, p.m_strIV); });
}

void CMmClientSessionManager::OnClientPubAddrInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnClientPubAddrInfo",
                                     "OnClientPubAddrInfo",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     kSilent,
                                     nullptr};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    // Here too the key is a session type, so each session of that type on this transport can be
    // meant.
    RoutePdu<CMmPduSessionClientPubAddrInfo>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_dwSessionType}; },
        [](CMmClientSession& s, auto& p) { s.OnClientPubAddrInfo(&p); });
}

void CMmClientSessionManager::OnRTCPData(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnRTCPData",
                                     "OnRTCPData",
                                     "pTransport",
                                     "res == CM_OK",
                                     nullptr,
                                     kSilent,
                                     nullptr};
    if (!pTransport) return TV_CHECK_FAILED(kText.method, "pTransport");
    // The way in for the PDU that SendRTCPDataPdu builds. The key is its flow type, which the
    // table maps to a session type: 8 and 16 both reach a session of type 32.
    RoutePdu<CMmRTCPDataPDU>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_dwFlowType}; },
        [](CMmClientSession& s, auto& p) { s.OnRTCPData(p); });
}

void CMmClientSessionManager::OnMCSMediaSDPAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSMediaSDPAnswer",
                                     "OnMCSSDPAnswer",
                                     "pmbBlock",
                                     nullptr,
                                     "decode failed",
                                     kSilent,
                                     nullptr};
    // The session gets a pointer into the PDU's own string. The PDU ends with this call, so the
    // session has to copy what it wants to keep.
    RoutePdu<CMmPduSessionMediaNegotiateRspn>(
        kText, pmbBlock, pTransport, [](const auto& p) { return RouteKey{p.m_wSessionType}; },
        [](CMmClientSession& s, const auto& p) { s.OnMCSSDPAnswer(p.m_strSDP.c_str()); });
}

// ---- data-channel PDUs ----

void CMmClientSessionManager::OnMCSZOV2DataReceive(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy)
{
    // Its length could run past the bytes read, and id 0 matches sessions not yet joined:
    // a PDU that does not decode is dropped.
    static constexpr RouteText kText{"CMmClientSessionManager::OnMCSZOV2DataReceive",
                                     "OnMCSZOV2DataReceive",
                                     "pmbBlock",
                                     nullptr,
                                     "Decode Error",
                                     2,
                                     "Doesn't match"};
    RoutePdu<CMmApplicationDataPDUZOV2>(
        kText, pmbBlock, pProxy, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSZOV2DataReceive(p); });
}

// Ignores the PDU without decoding it, so no session hears of it.
void CMmClientSessionManager::OnMCSChannelLeave(CCmMessageBlock*, CMmCommandTransport*) {}

void CMmClientSessionManager::OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                                                   CMmDataTransport* pDataTransport)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMCSBindDataChannel";
    // A bind answer on the command transport confirms nothing.
    if (!pProxy || !pmbBlock) return TV_CHECK_FAILED(kMethod, "pTransport");
    RoutingScope scope(*this);
    CMmBindDataChannelResponse answer;
    if (answer.Decode(*pmbBlock) != CM_OK) return TV_CHECK_FAILED(kMethod, "res == CM_OK");
    // Row 22 reads no key: each owner of this proxy is chosen, and each gets the same decoded
    // answer.
    auto chosen = SelectDataSessions(22, {}, pProxy);
    if (chosen.empty()) {
        TV_LOG_THIS(3, kMethod, "Error");
        return;
    }
    Deliver("OnMCSBindDataChannel", chosen,
            [&](CMmClientSession& s) { s.OnMCSBindDataChannel(&answer, pProxy, pDataTransport); });
}

void CMmClientSessionManager::OnMcsDownLinkReport(CCmMessageBlock* pmbBlock, uint32_t dwReportCode,
                                                  CMmDataTransportProxy* pProxy)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMcsDownLinkReport";
    if (!pmbBlock) return TV_CHECK_FAILED(kMethod, "pmbBlock");
    RoutingScope scope(*this);
    CMmQosDownLinkReportPdu pdu;
    if (pdu.Decode(*pmbBlock) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "decode failed");
        return;
    }
    // A report from a data proxy goes to the owners of that proxy that have a sink. Without a
    // proxy the report code decides: 200 picks the type-4 sessions, 1 the type-8 sessions.
    const SessionList chosen =
        pProxy ? SelectDataSessions(212, {}, pProxy) : SelectCommandSessions(212, {dwReportCode, 0}, nullptr);
    Deliver("OnDownlinkStatusRept", chosen, [&](CMmClientSession& s) {
        // The test is needed here because the command selection does not ask for a sink.
        if (s.m_pSink) s.m_pSink->OnDownlinkStatusRept(pdu.m_Status, pdu.m_byV1Value, dwReportCode);
    });
}

void CMmClientSessionManager::OnMCSVoipDataCombinedReceive(CCmMessageBlock* pmbBlock,
                                                           CMmDataTransportProxy* pProxy, CMmDataTransport*)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMCSVoipDataCombinedReceive";
    if (!pmbBlock) return TV_CHECK_FAILED(kMethod, "pmbBlock");
    if (!pProxy) return TV_CHECK_FAILED(kMethod, "pTransport");
    RoutingScope scope(*this);
    CMmVOIPDataCombinedPDUQ58 pdu;
    if (pdu.Decode(*pmbBlock) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Decode Error");
        return;
    }
    // The session is chosen once for the whole PDU, before the packets are taken out; the empty
    // key is filled in for row 72.
    auto chosen = SelectDataSessions(72, {}, pProxy);
    if (chosen.empty()) {
        TV_LOG_THIS(2, kMethod, "");
        return;
    }
    // Written by GetPacket on each pass and read by the loop condition, which goes on while it is
    // not 0.
    unsigned char remaining = 0;
    do {
        std::string packet;
        // A packet that cannot be taken out ends the loop; the ones before it have been delivered
        // already.
        if (pdu.GetPacket(packet, &remaining) != CM_OK) {
            TV_LOG_THIS(3, kMethod, "channid=" << uint32_t(pdu.m_ChannelId));
            break;
        }
        Deliver("OnMCSVoipDataCombinedReceive", chosen, [&](CMmClientSession& s) {
            s.OnMCSVoipDataCombinedReceive(pdu.m_ChannelId, 0, pdu.m_wValues[0], packet);
        });
    } while (remaining);
}

void CMmClientSessionManager::OnMcsSvcCmdRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy)
{
    // The final true is appendResult: the decode result is written behind the text.
    static constexpr RouteText kText{"CMmClientSessionManager::OnMcsSvcCmdRecv",
                                     "OnMCSCommandReceive",
                                     "pmbBlock",
                                     nullptr,
                                     "Decode Error: ",
                                     2,
                                     "Error",
                                     true};
    // Commands on the data channel end in the same session method as those on the command channel,
    // though as another PDU class; here the session must also own the proxy.
    RoutePdu<CMmApplicationCommandPduQ58>(
        kText, pmbBlock, pProxy, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMCSCommandReceive(p); });
}

// OnMcsSvcEngineDataRecv calls this for a PDU that does not decode. It counts for the first type-4
// session that owns the proxy and has a sink, and tells that sink with kSvcDataStatus once the
// count passes the limit.
void CMmClientSessionManager::IncSvcDataCount(CMmDataTransportProxy* pProxy)
{
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType != 4 || !s->m_pSink || !OwnsProxy(*s, pProxy)) continue;
        // Incremented before the compare, with a strict greater-than: for a limit of 10 the report
        // would come at the 11th count, and the next one 11 counts later.
        if (++s->m_dwSvcDataCount > kSvcDataReportAfter) {
            // Reset before the delivery, since the sink's call may remove the session.
            s->m_dwSvcDataCount = 0;
            // Deliver needs an open scope; when the caller already holds one, this one nests
            // inside it.
            RoutingScope scope(*this);
            Deliver("OnSessionStatus", {s}, [](CMmClientSession& chosen) {
                if (chosen.m_pSink) chosen.m_pSink->OnSessionStatus(chosen.m_dwSessionId, kSvcDataStatus);
            });
        }
        // Leaves the loop right after the delivery, which may have changed m_vecSessions and so
        // invalidated the iterator.
        return;
    }
}

void CMmClientSessionManager::OnMcsSvcEngineDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMcsSvcEngineDataRecv";
    if (!pmbBlock) return TV_CHECK_FAILED(kMethod, "pmbBlock");
    RoutingScope scope(*this);
    CMmAppDataSvcEngine pdu;
    if (pdu.Decode(*pmbBlock) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Decode Error");
        // Ends here with the count; an undecoded PDU has no session id to route by.
        return IncSvcDataCount(pProxy);
    }
    // Row 80 asks for two things: the PDU's session id and ownership of the proxy that brought it.
    // A right id on a foreign proxy finds nobody.
    auto chosen = SelectDataSessions(80, {pdu.m_SessionId, 0}, pProxy);
    if (chosen.empty()) {
        TV_LOG_THIS(3, kMethod,
                    "SessionId: " << uint32_t(pdu.m_SessionId) << ", SourceId: " << uint32_t(pdu.m_UserId));
        return;
    }
    Deliver("OnMcsRecvSvcData", chosen, [&](CMmClientSession& s) { s.OnMcsRecvSvcData(&pdu); });
}

void CMmClientSessionManager::OnMcsStrelvoDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMcsStrelvoDataRecv",
                                     "OnMcsStrelvoDataRecv",
                                     "pmbBlock",
                                     nullptr,
                                     "Decode Data Error",
                                     2,
                                     "Doesn't match"};
    // A miss is logged with a fixed text at level 2, while the media streaming handler below puts
    // the session id and the proxy into its text.
    RoutePdu<CMmPduStrelvoVideoData>(
        kText, pmbBlock, pProxy, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMcsStrelvoDataRecv(p); });
}

void CMmClientSessionManager::OnMcsMediaStreamingDataRecv(CCmMessageBlock* pmbBlock,
                                                          CMmDataTransportProxy* pProxy)
{
    static constexpr RouteText kText{"CMmClientSessionManager::OnMcsMediaStreamingDataRecv",
                                     "OnMcsRecvMediaStreamingData",
                                     "pmbBlock",
                                     "res == CM_OK",
                                     nullptr,
                                     2,
                                     nullptr};
    // The 0 leaves the row to the PDU's own type; it is written out because the argument after it
    // is used. That function captures the proxy pointer by value for the log text.
    RoutePdu<AppMediaStreamingData>(
        kText, pmbBlock, pProxy, [](const auto& p) { return RouteKey{p.m_SessionId}; },
        [](CMmClientSession& s, auto& p) { s.OnMcsRecvMediaStreamingData(p); }, 0,
        [pProxy](const auto& p) {
            std::ostringstream text;
            text << "error, sess_id: " << uint32_t(p.m_SessionId) << ", p_tpt: " << torvel::ThisText(pProxy);
            return text.str();
        });
}

void CMmClientSessionManager::OnMcsVRXDataRecv(uint32_t dwLen, const char* pData, uint32_t bRtp,
                                               CMmDataTransportProxy* pProxy, uint32_t dwAppDataType)
{
    RoutingScope scope(*this);
    // There is no PDU and so no key: the first session that owns the proxy takes the packet. A
    // null proxy finds nobody and is logged below like a miss.
    CMmClientSession* s = FirstDataSession(kVrxPacketRow, {}, pProxy);
    if (!s) {
        TV_LOG_THIS(3, "CMmClientSessionManager::OnMcsVRXDataRecv", "p_Tpt=" << torvel::ThisText(pProxy));
        return;
    }
    DeliverOne("OnMcsVRXDataRecv", *s, [&](CMmClientSession& chosen) {
        // The length is handed on as 16 bits, so dwLen has to stay within 65,535; 65,536 would
        // arrive as 0.
        chosen.OnMcsVRXDataRecv(static_cast<uint16_t>(dwLen), pData, bRtp, dwAppDataType);
    });
}

void CMmClientSessionManager::OnMcsBindRespNew(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                                               CMmDataTransport* pDataTransport)
{
    constexpr const char* kMethod = "CMmClientSessionManager::OnMcsBindRespNew";
    if (!pmbBlock || !pProxy) {
        TV_LOG_THIS(3, kMethod, "null");
        return;
    }
    RoutingScope scope(*this);
    CMmBindDataTptResponseNew answer;
    if (answer.Decode(*pmbBlock) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "decode failed");
        return;
    }
    // Two bits are read: 0x1 switches on the CRC check, 0x4 the new key check. A value of 5 sets
    // both, and 2 neither.
    const uint32_t flags = answer.m_ResvInfo.m_dwTokenTag;
    // The checks are switched on before the sessions are told, so they are in place when
    // OnMCSBindDataChannel runs. They are set even when no session turns out to own the proxy.
    CseTptFactory& tpts = m_TptManager.Factory();
    if (flags & 0x1) tpts.SetEnabledCrcCheck(pProxy, pDataTransport);
    // The first text is the new key record; it is handed on, never traced.
    if (flags & 0x4) tpts.SetEnabledNewKeyCheck(pProxy, answer.m_ResvInfo.m_strFirstText, pDataTransport);
    // Row 215 is the counterpart of row 22: no key, and each owner of the proxy gets the answer.
    auto chosen = SelectDataSessions(215, {}, pProxy);
    if (chosen.empty()) {
        TV_LOG_THIS(3, kMethod, "not found");
        return;
    }
    Deliver("OnMCSBindDataChannel", chosen,
            [&](CMmClientSession& s) { s.OnMCSBindDataChannel(&answer, pProxy, pDataTransport); });
}

// ---- questions about other sessions ----

uint32_t CMmClientSessionManager::GetFeatureToggle(uint8_t cSessionType)
{
    // The first session of the type answers. A result of 0 means either that its toggle is 0 or
    // that there is no such session.
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType != cSessionType) continue;
        TV_LOG_THIS(1, "CMmClientSessionManager::GetFeatureToggle", "result = " << s->m_dwFeatureToggle);
        return s->m_dwFeatureToggle;
    }
    return 0;
}

// On true the caller owns *ppszAddr, which comes from new[] and has to be released with delete[].
// On false it is null, provided ppszAddr itself was given.
bool CMmClientSessionManager::HasOtherSessionMcsAddr(CMmClientSession* pAsking, char** ppszAddr)
{
    if (!ppszAddr) return false;
    *ppszAddr = nullptr;
    // With a single session there is no other one to ask.
    if (m_dwSessionCount <= 1 || !pAsking) return false;
    for (CMmClientSession* s : m_vecSessions) {
        // Skips the asking session, others of its type, and those that have no address yet.
        if (s == pAsking || s->m_cSessionType == pAsking->m_cSessionType || !s->m_pszMCSAddr) continue;
        // A copy: the other session frees its own text when it leaves.
        const size_t len = std::strlen(s->m_pszMCSAddr);
        char* copy = new char[len + 1];
        // The extra byte takes the closing NUL along.
        std::memcpy(copy, s->m_pszMCSAddr, len + 1);
        *ppszAddr = copy;
        return true;
    }
    return false;
}

// cSessionType is the type of the session that asks, so sessions of that type are passed over. A
// list is reused just when it is not empty and was found for the same location pool text;
// otherwise mapOut stays as it was.
bool CMmClientSessionManager::GetMccDnsListFromOtherSession(uint8_t cSessionType, const CCmString& strPool,
                                                            std::map<CCmString, std::list<CCmString>>& mapOut)
{
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType == cSessionType || s->m_mpLocationIdMCCDNS.empty() ||
            s->m_strLocationPool != strPool)
            continue;
        TV_LOG(1, "CMmClientSessionManager::GetMccDnsListFromOtherSession",
               "CMmClientSessionManager::GetMccDnsListFromOtherSession, session_type"
                   << unsigned(s->m_cSessionType));
        // The caller may have passed the found session's own map, in which case there is nothing
        // to copy.
        if (&mapOut != &s->m_mpLocationIdMCCDNS) mapOut = s->m_mpLocationIdMCCDNS;
        return true;
    }
    return false;
}

// Stricter than the DNS lookup above: besides the same location pool, the other session must also
// accept the caller's location map in IsSameLocationIdMCCDNS. On false lstOut is left as it was.
bool CMmClientSessionManager::GetMccUrlListFromOtherSession(
    uint8_t cSessionType, const CCmString& strPool, const std::map<CCmString, uint32_t>& mapLocationRtt,
    std::vector<std::list<CCmString>>& lstOut)
{
    for (CMmClientSession* s : m_vecSessions) {
        if (s->m_cSessionType == cSessionType || s->m_MCCURLList.empty() || s->m_strLocationPool != strPool ||
            !s->IsSameLocationIdMCCDNS(mapLocationRtt))
            continue;
        TV_LOG(1, "CMmClientSessionManager::GetMccUrlListFromOtherSession",
               "CMmClientSessionManager::GetMccUrlListFromOtherSession, session_type"
                   << unsigned(s->m_cSessionType));
        if (&lstOut != &s->m_MCCURLList) lstOut = s->m_MCCURLList;
        return true;
    }
    return false;
}

// Stores the value and nothing else. It is kept apart from m_dwForceDataConnType, which
// OnDisconnect sets when a data transport requires TLS.
void CMmClientSessionManager::SaveConnType(uint32_t dwConnType)
{
    TV_LOG_THIS(1, "CMmClientSessionManager::SaveConnType", "contype: " << dwConnType);
    m_dwSavedDataConnType = dwConnType;
}

void CMmClientSessionManager::AllRebuildImp()
{
    TV_LOG_THIS(1, "CMmClientSessionManager::AllRebuildImp", "");
    RoutingScope scope(*this);
    // The sessions are collected before the first call, because RecoverImpl may change the
    // registry. One without a command transport is left out.
    SessionList chosen;
    for (CMmClientSession* s : m_vecSessions)
        if (s->m_pCmdTransport) chosen.push_back(s);
    Deliver("RecoverImpl", chosen, [](CMmClientSession& s) { s.RecoverImpl(); });
}

CMmCommandTransport* CMmClientSessionManager::find_corresponding_cmd_tpt(CMmDataTransportProxy* pProxy)
{
    // A null proxy is logged and answered here; the pairs themselves are kept by m_TptManager.
    if (!pProxy) {
        TV_LOG_THIS(3, "CMmClientSessionManager::find_corresponding_cmd_tpt", "datatpt=null");
        return nullptr;
    }
    return m_TptManager.find_corresponding_cmd_tpt(pProxy);
}

CMmDataTransportProxy* CMmClientSessionManager::find_its_data_tpt(CMmCommandTransport* pCmdTransport,
                                                                  uint32_t dwAppDataType)
{
    // Both halves of the lookup are needed: the command transport names the pair and the app data
    // type the proxy within it, so a 0 is refused like a null pointer.
    if (!pCmdTransport || !dwAppDataType) {
        TV_LOG_THIS(3, "CMmClientSessionManager::find_its_data_tpt",
                    "cmd_tpt: " << torvel::ThisText(pCmdTransport) << ", apptype: " << dwAppDataType);
        return nullptr;
    }
    return m_TptManager.find_its_data_tpt(pCmdTransport, dwAppDataType);
}

// ---- the session's side ----

void CMmClientSession::OnReferenceDestory()
{
    // The manager must not keep a pointer to a session its count deleted.
    if (m_pClientSessionManager && m_pClientSessionManager->DropReleasedSession(this)) return;
    // Reached when there is no manager, or when it does not know this session, for instance one
    // that was not registered. When the manager does know it, the manager deletes or parks it. On
    // both paths nothing of the object may be used afterwards.
    delete this;
}

}  // namespace _NEWCS_
