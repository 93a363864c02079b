/*
 * Takes one connection attempt from the connect call through STUN detection and nomination to the
 * handover of its transport. OnConnectIndication starts detection; answers come in through
 * OnReceive, pass m_RawTcp on a stream, and reach OnDataReceivedIndication, which nominates and,
 * once bound, calls OnConnectIndication again to report success. The items of a connector
 * coordinate through its m_bBound and m_bCandidateSending flags, so that a second candidate waits
 * while one is in flight. Timers drive resends and timeouts, and failures end in IsAllFailed.
 */
#include "dorn/message_block.h"
#include "dorn/trace.h"
#include "foundation/session_log.h"
#include "stun/stun_detection_connector.h"
#include "vq/transport_options.h"

using CConnectorItem = CCmStunDetectionConnector::CConnectorItem;

namespace {

constexpr const char* kClass = "CCmStunDetectionConnector::CConnectorItem";
constexpr uint32_t kDetectGiveUpMs = 25'500;
constexpr uint32_t kCandidateGiveUpMs = 5'000;
constexpr uint32_t kCandidateResendMs = 3'000;
constexpr uint32_t kMinIntervalMs = 50;

// Keeps an item alive across a call that may end in its connector cancelling and
// releasing it.
class ItemGuard {
public:
    explicit ItemGuard(CConnectorItem* aItem) : m_pItem(aItem) { m_pItem->AddReference(); }
    ~ItemGuard() { m_pItem->ReleaseReference(); }
    ItemGuard(const ItemGuard&) = delete;
    ItemGuard& operator=(const ItemGuard&) = delete;

private:
    CConnectorItem* m_pItem;
};

std::string Method(const char* aName)
{
    return std::string(kClass) + "::" + aName;
}

}  // namespace

CConnectorItem::CConnectorItem(ICmConnector* aConnector, uint32_t aType, uint16_t aPriority, const CCmInetAddr& aAddr,
                               CCmStunDetectionConnector* aOuter, const CCmTimeValue& aRetry, bool aGoProxy,
                               IStunDetectionConnectorSink* aStunSink)
    : m_pConnector(aConnector),
      m_dwType(aType),
      m_wPriority(aPriority),
      m_addr(aAddr),
      m_pOuterClass(aOuter),
      m_tvRetry(aRetry),
      m_pClientStun(aStunSink),
      m_bGoProxy(aGoProxy ? 1 : 0)
{
    // The reference taken here is given back in the destructor. A null connector is accepted and
    // makes AsycConnect fail.
    if (m_pConnector) m_pConnector->AddReference();
    // Whole packets cut from a stream come back to this item's OnDataReceivedIndication, the
    // method that UDP datagrams reach directly.
    m_RawTcp.SetSink(this);
}

CConnectorItem::~CConnectorItem()
{
    // Timers go first, so that none can fire into an item being destroyed. Transport and connector
    // are told to stop before their references are given up, as a release may destroy them.
    StopChecks();
    m_NominateTimer.Cancel();
    if (m_pITransport) {
        m_pITransport->Disconnect(CM_OK);
        m_pITransport->ReleaseReference();
    }
    if (m_pConnector) {
        m_pConnector->CancelConnect(CM_OK);
        m_pConnector->ReleaseReference();
    }
}

CmResult CConnectorItem::AsycConnect(CCmTimeValue* aTimeout)
{
    m_tvTimeout = aTimeout ? *aTimeout : CCmTimeValue();
    if (!m_pConnector) return CM_ERROR_NULL_POINTER;
    return m_pConnector->AsycConnect(this, m_addr, aTimeout, nullptr);
}

void CConnectorItem::InitStunParameter(const CCmString& str_IcePwd, const CCmString& str_IceUfrag,
                                       const CCmString& strPeer_IcePwd, const CCmString& strPeer_IceUfrag)
{
    // Has to happen before the transport connects, because OnConnectIndication signs and sends the
    // first request at once.
    m_StunBind.Initialize(str_IcePwd, str_IceUfrag, strPeer_IcePwd, strPeer_IceUfrag, IsUdp() ? 1 : 0);
}

void CConnectorItem::ScheduleMs(CCmTimerWrapperID& aTimer, uint32_t aMs)
{
    // Widened before the multiplication: a 32-bit product would overflow above 4,294,967 ms. For
    // 50 ms the timer gets 50,000 microseconds.
    aTimer.Schedule(this, CCmTimeValue::FromUsec(int64_t{aMs} * 1000), 1);
}

void CConnectorItem::StopChecks()
{
    // m_NominateTimer is not among these, so callers that end the attempt cancel it themselves.
    // The detection backoff also returns to its start.
    m_DetectTimer.Cancel();
    m_CandidateTimer.Cancel();
    m_GiveUpTimer.Cancel();
    m_dwDetectInterval = 50;
    m_dwRequestCount = 0;
}

void CConnectorItem::ReleaseTransport(CmResult aReason)
{
    if (!m_pITransport) return;
    // The member is cleared before Disconnect, so a callback that enters this item meanwhile finds
    // no transport and cannot release it a second time.
    ICmTransport* transport = m_pITransport;
    m_pITransport = nullptr;
    transport->Disconnect(aReason);
    transport->ReleaseReference();
}

CmResult CConnectorItem::SendDetectRequest()
{
    // Callers ignore the result: on UDP the next round of m_DetectTimer sends again, and on a
    // stream m_GiveUpTimer ends the attempt if no answer comes.
    return m_StunBind.SendStunRequest(m_pITransport, m_pOuterClass->GetSessionType(), m_pOuterClass->GetUserId(),
                                      m_pOuterClass->GetConfId(), 0, nullptr);
}

void CConnectorItem::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId)
{
    const std::string method = Method("OnConnectIndication");
    // Reached in three ways: from the connector when the connect ends, from
    // OnDataReceivedIndication when the bind is complete, and from OnDisconnect with a failure and
    // no transport.
    if (m_bCancelled) return;
    ItemGuard guard(this);
    TV_LOG_THIS(1, method,
                "aReason = " << aReason << " aTrpt = " << aTrpt << " aRequestId = " << aRequestId
                             << " , bUDP = " << IsUdp() << " m_wPriority = " << m_wPriority);
    m_dwLastResult = aReason;
    // The item's own calls pass the transport it already holds and must not change the reference
    // count. For a different one, the new reference is taken before the old is released.
    if (aTrpt != m_pITransport) {
        if (aTrpt) aTrpt->AddReference();
        if (m_pITransport) m_pITransport->ReleaseReference();
        m_pITransport = aTrpt;
    }
    if (aReason != CM_OK) {
        IsAllFailed(aReason);
        return;
    }
    if (m_bGoProxy) m_bProxyConnected = 1;
    if (!m_pOuterClass) {
        DORN_ASSERT_TRACE("CmStunDetectionConnector", "m_pOuterClass");
        return;
    }
    if (!m_pITransport) {
        TV_CHECK_FAILED(method, "aTrpt");
        IsAllFailed(CM_ERROR_FAILURE);
        return;
    }
    if (m_pOuterClass->m_bStunEnabled && !m_StunBind.IsStunDetectFinish()) {
        m_pITransport->OpenWithSink(this);
        if (IsUdp()) {
            // UDP detection needs two answers, hence two requests at once. A stream sends one
            // request, needs one answer and only gets a deadline.
            m_StunBind.SetStunDetection(true);
            SendDetectRequest();
            SendDetectRequest();
            m_dwRequestCount += 2;
            ScheduleMs(m_DetectTimer, m_dwDetectInterval);
        } else {
            SendDetectRequest();
            ScheduleMs(m_GiveUpTimer, kStreamDetectGiveUpMs);
        }
        TV_LOG_THIS(1, method, "start stun bind, detect, bUDP = " << IsUdp());
        return;
    }
    if (!m_StunBind.IsStunBindFinish()) return;

    // Starts at 0, so an option that is not filled in counts as a dead connection.
    uint32_t alive = 0;
    m_pITransport->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive);
    if (alive == 0) {
        TV_LOG_THIS(2, method, "connection is not alive");
        IsAllFailed(0x46064004);
        return;
    }
    CCmStunDetectionConnector* outer = m_pOuterClass;
    if (outer->IsFinished()) return;  // the run has ended: nobody waits for a winner
    // Set before the sink is called, so an item whose detection ends from now on disconnects
    // instead of nominating itself.
    outer->m_bBound = 1;
    outer->StopResolving();
    if (m_pClientStun) m_pClientStun->SetPreClientBindFinish(true);
    else TV_LOG_THIS(2, method, "NULL m_pClientStun!!!");
    // Copied before the callbacks: the sink may cancel this item, which clears m_pClientStun, and
    // the end of the bind is still to be reported.
    IStunDetectionConnectorSink* stunSink = m_pClientStun;
    outer->AddReference();  // its sink may release it
    if (outer->m_pSink) outer->m_pSink->OnConnectIndication(CM_OK, m_pITransport, outer);
    outer->CancelConnect(this, CM_OK);
    if (stunSink) stunSink->OnStunBindFinish();
    else TV_LOG_THIS(2, method, "NULL m_pClientStun!!!");
    outer->ReleaseReference();
}

void CConnectorItem::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*)
{
    const std::string method = Method("OnReceive");
    if (aTrptId != m_pITransport || !aTrptId) {
        TV_CHECK_FAILED(method, "aTrptId == m_pITransport.Get()");
        return;
    }
    ItemGuard guard(this);
    TV_LOG_THIS(1, method, "OnReceive, nlen=" << aData.GetChainedLength() << ", bUDP=" << IsUdp());
    // A datagram is one message, whereas stream bytes may complete no packet or several; m_RawTcp
    // calls OnDataReceivedIndication for each whole one.
    if (IsUdp()) OnDataReceivedIndication(aData, aTrptId);
    else m_RawTcp.InputReceivedData(aData, aTrptId);
}

void CConnectorItem::OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* aTrptId)
{
    const std::string method = Method("OnDataReceivedIndication");
    // Tested again although OnReceive did so: one read can hold several packets, and an earlier
    // one may have cancelled the item or released its transport.
    if (m_bCancelled || aTrptId != m_pITransport || !aTrptId) return;
    if (!m_StunBind.IsStunMessage(aData)) {
        TV_CHECK_FAILED(method, "m_StunBind.IsStunMessage(aData)");
        return;
    }
    ItemGuard guard(this);
    const CmResult rv = m_StunBind.ProcessStunMessage(aData, aTrptId, &m_strCandidateId);
    // Must come before the test of rv, because a forged or undecodable packet also returns a
    // failure and would otherwise tear the connection down.
    if (m_StunBind.IsLastMessageDropped()) {
        TV_LOG_THIS(2, method, "OnDataReceivedIndication, message dropped, rv = " << rv);
        return;
    }
    // What remains is an authenticated message: an error response from the peer, or a request
    // whose answer could not be sent.
    if (rv != CM_OK) {
        TV_LOG_THIS(1, method, "OnDataReceivedIndication, stun bind fail");
        StopChecks();
        m_NominateTimer.Cancel();
        ReleaseTransport(CM_OK);
        IsAllFailed(rv);
        return;
    }
    // Holds for every detection answer until a candidate has been sent, so Nominate can run
    // repeatedly.
    if (m_StunBind.IsStunDetectFinish() && !m_StunBind.IsStunCandidateSent()) {
        m_GiveUpTimer.Cancel();  // a stream's detection is over
        Nominate();
        return;
    }
    if (m_StunBind.IsStunBindFinish()) {
        TV_LOG_THIS(1, method, "OnDataReceivedIndication, stun bind sucess, bUDP = " << IsUdp());
        StopChecks();
        m_NominateTimer.Cancel();
        // The second pass through OnConnectIndication: detection is finished now, so it goes on to
        // the alive test and the report to the connector's sink.
        OnConnectIndication(CM_OK, m_pITransport, nullptr);
    }
}

void CConnectorItem::Nominate()
{
    const std::string method = Method("OnDataReceivedIndication");
    const bool bound = m_pOuterClass->m_bBound != 0;
    // Priority 1 nominates at once, others first wait m_tvRetry. If an item of priority 2 finishes
    // detection first and one of priority 1 binds during that wait, the timer only disconnects the
    // former.
    if (m_wPriority != 1) {
        if (bound) {
            TV_LOG_THIS(1, method, "Priority != TOP_PRIORITY, no chance");
            if (m_pITransport) m_pITransport->Disconnect(CM_OK);
            return;
        }
        // A retry already waiting is not pushed back by each new answer.
        if (m_NominateTimer.IsScheduled()) return;
        TV_LOG_THIS(1, method, "Priority != TOP_PRIORITY, have a chance, schedule timer");
        m_NominateTimer.Schedule(this, m_tvRetry, 1);
        return;
    }
    if (bound) {
        TV_LOG_THIS(2, method, "Priority = TOP_PRIORITY, have to Disconnect");
        if (m_pITransport) m_pITransport->Disconnect(CM_OK);
        return;
    }
    TV_LOG_THIS(1, method, "connection Priority = TOP_PRIORITY");
    // The value 2 means that another candidate is in flight. A stream needs the timer to try
    // again; on UDP detection requests keep going out, and their next answer leads back here.
    if (SendStunCandidate() == 2 && !IsUdp()) m_NominateTimer.Schedule(this, m_tvRetry, 1);
}

CmResult CConnectorItem::SendStunCandidate()
{
    const std::string method = Method("SendStunCandidate");
    // An empty text makes SendStunRequest store a fresh transaction id, which the resends then
    // reuse.
    m_strCandidateId.clear();
    TV_LOG_THIS(1, method, "bUDP = " << IsUdp());
    if (m_pOuterClass->m_bCandidateSending) return 2;
    const CmResult rv =
        m_StunBind.SendStunRequest(m_pITransport, m_pOuterClass->GetSessionType(), m_pOuterClass->GetUserId(),
                                   m_pOuterClass->GetConfId(), 1, &m_strCandidateId);
    if (rv != CM_OK) return rv;
    UpdateSendCandidateStatus(true);
    // Only UDP needs resends, as TCP repeats lost data itself; a stream just gets a deadline for
    // the answer.
    if (IsUdp()) ScheduleMs(m_CandidateTimer, m_dwCandidateInterval);
    else ScheduleMs(m_GiveUpTimer, kStreamCandidateGiveUpMs);
    return CM_OK;
}

void CConnectorItem::UpdateSendCandidateStatus(bool aSent)
{
    // An item that never sent a candidate must not clear the flag: its failure would let a second
    // candidate start while another item's is still in flight.
    if (!aSent && !m_StunBind.IsStunCandidateSent()) return;
    TV_LOG_THIS(1, Method("UpdateSendCandidateStatus"), "bSent = " << aSent);
    m_pOuterClass->m_bCandidateSending = aSent ? 1 : 0;
}

void CConnectorItem::IsAllFailed(CmResult aReason)
{
    if (m_bFailed || m_bCancelled) return;  // an item fails once
    // Set before ItemFailed, so that a call coming back into this item does not report the failure
    // twice.
    m_bFailed = true;
    ItemGuard guard(this);
    UpdateSendCandidateStatus(false);
    m_pOuterClass->ItemFailed(aReason);
}

void CConnectorItem::OnTimer(CCmTimerWrapperID* aId)
{
    if (m_bCancelled) return;
    ItemGuard guard(this);
    const std::string method = Method("OnTimer");
    if (aId == &m_DetectTimer) {
        if (IsUdp()) {
            // From the 50 ms of StopChecks: two requests went out on connecting, three rounds at
            // 50 ms raise the count to 5, then the interval doubles to 100, 200 and so on up to
            // 12,800. The next doubling, 25,600, passes the limit and gives up, about 25.7 seconds
            // after the start.
            if (m_dwRequestCount >= 5) m_dwDetectInterval *= 2;
            if (m_dwDetectInterval >= kDetectGiveUpMs) {
                TV_LOG_THIS(2, method, "detect timeout, interval = " << m_dwDetectInterval << ", bUDP = " << IsUdp());
                OnDisconnect(CM_ERROR_FAILURE, m_pITransport);
                return;
            }
        } else {
            m_dwDetectInterval *= 2;
        }
        if (m_dwDetectInterval < kMinIntervalMs) m_dwDetectInterval = kMinIntervalMs;
        TV_LOG_THIS(1, method, "detect, interval = " << m_dwDetectInterval);
        ScheduleMs(m_DetectTimer, m_dwDetectInterval);
        if (!m_pITransport) {
            TV_CHECK_FAILED(method, "m_pITransport.Get()");
            return;
        }
        SendDetectRequest();
        if (IsUdp()) ++m_dwRequestCount;
    } else if (aId == &m_CandidateTimer) {
        m_dwCandidateInterval *= 2;
        // An interval of 1,600 becomes 3,200, above the resend limit, so that round only waits;
        // the next, 6,400, ends the attempt.
        if (m_dwCandidateInterval >= kCandidateGiveUpMs) {
            TV_LOG_THIS(2, method, "candidate timeout");
            OnDisconnect(CM_ERROR_FAILURE, m_pITransport);
            return;
        }
        if (m_dwCandidateInterval < kMinIntervalMs) m_dwCandidateInterval = kMinIntervalMs;
        ScheduleMs(m_CandidateTimer, m_dwCandidateInterval);
        TV_LOG_THIS(1, method, "candidate, interval = " << m_dwCandidateInterval);
        // m_strCandidateId still holds the first id, so an answer to any of the sends matches.
        if (m_dwCandidateInterval <= kCandidateResendMs)
            m_StunBind.SendStunRequest(m_pITransport, m_pOuterClass->GetSessionType(), m_pOuterClass->GetUserId(),
                                       m_pOuterClass->GetConfId(), 1, &m_strCandidateId);
    } else if (aId == &m_NominateTimer) {
        // Another item has won during the wait, so this one closes its transport instead of
        // nominating itself.
        if (m_pOuterClass->m_bBound) {
            TV_LOG_THIS(1, method, "Disconnect Priority = " << m_wPriority);
            if (m_pITransport) m_pITransport->Disconnect(CM_OK);
            return;
        }
        TV_LOG_THIS(1, method, "connection Priority = TOP_PRIORITY");
        if (SendStunCandidate() == 2) m_NominateTimer.Schedule(this, m_tvRetry, 1);
    } else if (aId == &m_GiveUpTimer) {
        // One timer serves both phases of a stream: SendStunCandidate schedules it anew after
        // detection, and the candidate bit tells which phase ran out.
        TV_LOG_THIS(2, method,
                    (m_StunBind.IsStunCandidateSent() ? "candidate timeout" : "detect timeout") << ", bUDP = " << IsUdp());
        OnDisconnect(CM_ERROR_FAILURE, m_pITransport);
    }
}

void CConnectorItem::OnDisconnect(CmResult aReason, ICmTransport* aTrptId)
{
    const std::string method = Method("OnDisconnect");
    if (m_bCancelled) return;
    // A mismatch is only logged and the item's own transport is still given up. Timeouts in
    // OnTimer also come through here.
    if (aTrptId != m_pITransport) TV_CHECK_FAILED(method, "aTrptId == m_pITransport.Get()");
    ItemGuard guard(this);
    TV_LOG_THIS(1, method, "OnDisconnect()");
    // The candidate flag is freed and the transport released first; the call below then finds null
    // on both sides and goes straight to IsAllFailed. The connector is given CM_ERROR_FAILURE,
    // whatever aReason was.
    UpdateSendCandidateStatus(false);
    StopChecks();
    m_NominateTimer.Cancel();
    ReleaseTransport(aReason);
    OnConnectIndication(CM_ERROR_FAILURE, nullptr, nullptr);
    TV_LOG_THIS(1, method, "OnDisconnect(), end");
}

void CConnectorItem::CancelConnect(CmResult aReason)
{
    const std::string method = Method("CancelConnect");
    TV_LOG_THIS(1, method, "CancelConnect aReaon = " << aReason);
    // Set first, so that callbacks set off by the disconnects below return at once and no failure
    // is reported. Nothing here sets it back: a cancelled item stays cancelled.
    m_bCancelled = true;
    if (m_pClientStun) {
        TV_LOG_THIS(1, method, "clear m_pClientStun");
        m_pClientStun = nullptr;
    }
    m_bGoProxy = 0;
    // Only disconnected here; the references to transport and connector are kept until the
    // destructor releases them.
    if (m_pITransport) m_pITransport->Disconnect(CM_OK);
    if (m_pConnector) m_pConnector->CancelConnect(aReason);
    StopChecks();
    m_NominateTimer.Cancel();
}
