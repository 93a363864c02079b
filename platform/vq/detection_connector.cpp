/*
 * Tries several candidate connections and reports one result: the first transport that connects,
 * or one error chosen from the failures. AddConnection collects candidates before a run;
 * StartDetectionConnect gives each primary candidate a delay timer, and a fallback waits until its
 * primary fails. Timers lead to StartCandidate, connector answers to OnCandidateResult, and a run
 * ends through Finish or silently through CancelConnect. A run is bound to the thread that first
 * started it, and the running flag and candidate states filter out late answers.
 */
#include "vq/detection_connector.h"

#include "dorn/asio.h"
#include "dorn/thread.h"
#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/connect_proxy.h"
#include "vq/connection_manager.h"
#include "vq/net_result.h"
#include "vq/owner_delete.h"
#include "vq/transport_options.h"

namespace vq {

namespace {
// Failures beyond the eighth are not listed, but they still count when the run's result is chosen.
constexpr size_t kMaxDetailErrors = 8;
}

// One candidate connection: its own connector, and the sinks it answers through.
struct CCmDetectionConnector::Candidate final : ICmAcceptorConnectorSink, ICmConnectorStatusSink, CCmTimerWrapperIDSink {
    Candidate(CCmDetectionConnector* aOuter, uint32_t aType, const CCmInetAddr& aAddr, int64_t aDelayMs, uint32_t aAttr)
        : outer(aOuter), type(aType), kind(KindOfType(aType)), addr(aAddr), delayMs(aDelayMs), attribute(aAttr)
    {
    }
    ~Candidate() override { Drop(); }

    void OnConnectIndication(CmResult aResult, ICmTransport* aTransport, ICmAcceptorConnectorId*) override
    {
        outer->OnCandidateResult(*this, aResult, aTransport);
    }
    void OnStatusChange(uint32_t aStatus, const CCmTimeValue&) override { outer->OnCandidateStatus(*this, aStatus); }
    void OnTimer(CCmTimerWrapperID*) override { outer->StartCandidate(*this); }

    // The sink is removed before the cancel, so cancelling cannot call back into this candidate.
    // The state is left to the caller, and a second call finds nothing more to release.
    void Drop()
    {
        delay.Cancel();
        if (connector) {
            connector->SetNotifySink(nullptr);
            connector->CancelConnect(CM_OK);
            connector->ReleaseReference();
            connector = nullptr;
        }
    }
    bool Direct() const { return kind != ConnKind::TlsProxy; }

    CCmDetectionConnector* outer;
    const uint32_t type;
    const ConnKind kind;
    CCmInetAddr addr;
    const int64_t delayMs;
    const uint32_t attribute;
    Candidate* fallback = nullptr;  // started when this one fails
    bool isFallback = false;
    State state = State::Idle;
    CmResult result = CM_OK;
    bool noProxy = false;  // failed only because no proxy is configured
    ICmConnector* connector = nullptr;
    CCmTimerWrapperID delay;
};

CCmDetectionConnector::CCmDetectionConnector() : m_pRelay(std::make_shared<CCmStatusRelay>()) {}

CCmDetectionConnector::~CCmDetectionConnector()
{
    // The relay is shared with the winning transport, which may outlive this object; with the sink
    // cleared it has nobody left to notify.
    m_pRelay->sink = nullptr;
    m_timeout.Cancel();
    m_candidates.clear();  // cancels their connectors
}

void CCmDetectionConnector::OnReferenceDestory()
{
    DeleteOnOwner(m_bDestroyLaunched, m_pOwner, this);
}

// The id of the first certificate failure in the current run, by which the host can fetch that
// certificate; without one, the base class's answer.
uint32_t CCmDetectionConnector::getExtId() { return m_dwCertId ? m_dwCertId : ICmDetectionConnector::getExtId(); }

uint32_t CCmDetectionConnector::GetDetailErrorCount() { return static_cast<uint32_t>(m_details.size()); }

int32_t CCmDetectionConnector::GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount)
{
    if (!aErrors) return -1;
    uint32_t n = 0;
    // Copies at most aCount entries and returns how many were written: with 3 recorded and room
    // for 2, the result is 2.
    for (; n < aCount && n < m_details.size(); ++n) aErrors[n] = m_details[n];
    return static_cast<int32_t>(n);
}

CmResult CCmDetectionConnector::SetOption(uint32_t aCommand, void* aArg)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    if (aCommand == CM_OPT_CONNECTOR_PORT_FIRST) {
        // Read as a uint32_t, so aArg must point to one. The value is only stored here and handed
        // to each connector when its candidate starts; a first port of 0 means that no range is
        // passed on.
        m_dwPortFirst = *static_cast<uint32_t*>(aArg);
    } else if (aCommand == CM_OPT_CONNECTOR_PORT_LAST) {
        m_dwPortLast = *static_cast<uint32_t*>(aArg);
    } else {
        return CM_ERROR_INVALID_ARG;
    }
    return CM_OK;
}

// The sink is kept in the relay rather than here, so a change also reaches the transport that has
// already won.
void CCmDetectionConnector::SetNotifySink(ICmConnectorStatusSink* aSink) { m_pRelay->sink = aSink; }

CmResult CCmDetectionConnector::AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aDelay,
                                              uint32_t aAttribute)
{
    // Candidates are fixed while a run is under way, because the run loops over them and they
    // point to each other.
    if (m_bRunning) return CM_ERROR_ALREADY_INITIALIZED;
    const int64_t delayMs = aDelay && aDelay->GetTotalInMsec() > 0 ? aDelay->GetTotalInMsec() : 0;
    DORN_INFO_TRACE("CCmDetectionConnector::AddConnection, type=" << aType << " addr=" << aAddrPeer.GetIpDisplayName()
                                                                  << " port=" << aAddrPeer.GetPort() << " delay="
                                                                  << delayMs << " this=" << this);
    auto primary = std::make_unique<Candidate>(this, aType & ~kConnFallback, aAddrPeer, delayMs, aAttribute);
    Candidate* p = primary.get();
    m_candidates.push_back(std::move(primary));
    if (aType & kConnFallback) {
        // Type 0x40008 gives a primary of type 0x8 and a fallback of type 0x4 for the same
        // address. A type with no fallback adds just the primary.
        if (uint32_t fallbackType = FallbackType(aType)) {
            auto fallback = std::make_unique<Candidate>(this, fallbackType, aAddrPeer, delayMs, aAttribute);
            fallback->isFallback = true;
            // A plain pointer is enough: each candidate is allocated on its own and does not move
            // when the container grows.
            p->fallback = fallback.get();
            m_candidates.push_back(std::move(fallback));
        }
    }
    return CM_OK;
}

CmResult CCmDetectionConnector::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                            CCmTimeValue* aTimeout, CCmInetAddr* aAddrLocal)
{
    if (aAddrLocal) DORN_WARNING_TRACE("CCmDetectionConnector::AsycConnect, a local address is not used. this=" << this);
    if (m_bRunning) return CM_ERROR_ALREADY_INITIALIZED;
    if (m_candidates.empty()) AddConnection(kConnTcp, aAddrPeer);
    // The given address replaces the one of every candidate added before, fallbacks included.
    for (auto& c : m_candidates) c->addr = aAddrPeer;
    return StartDetectionConnect(aSink, aTimeout);
}

CmResult CCmDetectionConnector::StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    ACmThread* thread = dorn::CurrentThread();
    if (!thread) {
        DORN_ERROR_TRACE("CCmDetectionConnector::StartDetectionConnect, no thread object on thread "
                         << GetThreadSelfId() << ". this=" << this);
        return CM_ERROR_NOT_INITIALIZED;
    }
    // The first start binds the connector to its thread for good; a start from another thread is
    // refused.
    if (m_pOwner && m_pOwner != thread) return CM_ERROR_FAILURE;
    if (m_bRunning) return CM_ERROR_ALREADY_INITIALIZED;
    m_pOwner = thread;
    m_pSink = aSink;
    m_bRunning = true;
    m_dwCertId = 0;
    m_details.clear();
    const uint64_t gen = ++m_generation;

    if (m_candidates.empty()) {
        // The failure is posted so that the sink is not called inside this call. The reference
        // keeps the object alive until then, and the generation check drops the report if the run
        // was cancelled or a new one was started meanwhile.
        AddReference();
        boost::asio::post(thread->GetIoContext(), [this, gen] {
            if (gen == m_generation && m_bRunning) Finish(CM_ERROR_NETWORK_NO_CANDIDATE, nullptr);
            ReleaseReference();
        });
        return CM_OK;
    }
    const int64_t timeoutMs = aTimeout && aTimeout->GetTotalInMsec() > 0 ? aTimeout->GetTotalInMsec() : kDefaultTimeoutMs;
    m_timeout.Schedule(this, CCmTimeValue::FromUsec(timeoutMs * 1000), 1);
    // Every start waits for its timer, so nothing is called back inside this call.
    for (auto& c : m_candidates) {
        c->state = State::Idle;
        c->result = CM_OK;
        c->noProxy = false;
        // A fallback stays Idle without a timer; OnCandidateResult starts it when its primary
        // fails, and its own delay is not used.
        if (c->isFallback) continue;
        c->state = State::Waiting;
        c->delay.Schedule(c.get(), CCmTimeValue::FromUsec(c->delayMs * 1000), 1);
    }
    return CM_OK;
}

void CCmDetectionConnector::StartCandidate(Candidate& aCandidate)
{
    if (!m_bRunning) return;
    aCandidate.delay.Cancel();
    // Releases a connector left over from an earlier run of the same candidate.
    aCandidate.Drop();
    // Must be set before any result can arrive, since OnCandidateResult ignores a candidate that
    // is not connecting.
    aCandidate.state = State::Connecting;
    // Without a configured proxy no connector is made. The mark lets ChooseFailure prefer the
    // error of an attempt that really went out.
    if (aCandidate.kind == ConnKind::TlsProxy && !GetConnectProxy().IsSet()) {
        aCandidate.noProxy = true;
        return OnCandidateResult(aCandidate, CM_ERROR_NETWORK_PROXY_UNAVAILABLE, nullptr);
    }
    AddReference();  // a status sink may release us
    m_pRelay->Notify(aCandidate.Direct() ? CONN_STATUS_DIRECT_ATTEMPT : CONN_STATUS_PROXY_ATTEMPT);
    // The status sink may have cancelled the run during the notification.
    if (!m_bRunning || aCandidate.state != State::Connecting) {
        ReleaseReference();
        return;
    }
    ICmConnector* connector = nullptr;
    CmResult rv = CCmConnectionManager::Instance()->CreateConnectionClient(aCandidate.type, connector, aCandidate.attribute);
    if (rv == CM_OK && connector) {
        // Stored before connecting, so that Drop can release it and OnCandidateResult can ask it
        // for the certificate id.
        aCandidate.connector = connector;
        if (m_dwPortFirst) {
            connector->SetOption(CM_OPT_CONNECTOR_PORT_FIRST, &m_dwPortFirst);
            connector->SetOption(CM_OPT_CONNECTOR_PORT_LAST, &m_dwPortLast);
        }
        connector->SetNotifySink(&aCandidate);
        // Each attempt gets the default time-out whatever the caller asked for; a shorter limit
        // for the whole run is enforced by m_timeout.
        CCmTimeValue remaining = CCmTimeValue::FromUsec(kDefaultTimeoutMs * 1000);
        rv = connector->AsycConnect(&aCandidate, aCandidate.addr, &remaining);
    }
    // An immediate refusal takes the same path as a later failure. If the connector has already
    // reported, the state check there drops the second report.
    if (rv != CM_OK) OnCandidateResult(aCandidate, rv == CM_OK ? CM_ERROR_FAILURE : rv, nullptr);
    ReleaseReference();
}

void CCmDetectionConnector::OnCandidateStatus(Candidate& aCandidate, uint32_t aStatus)
{
    if (!m_bRunning || aCandidate.state != State::Connecting) return;
    m_pRelay->Notify(aStatus);
}

void CCmDetectionConnector::OnCandidateResult(Candidate& aCandidate, CmResult aResult, ICmTransport* aTransport)
{
    if (!m_bRunning || aCandidate.state != State::Connecting) return;
    DORN_INFO_TRACE("CCmDetectionConnector, candidate type=" << aCandidate.type << " result=" << aResult
                                                             << " this=" << this);
    // Success without a transport is treated as a failure and becomes CM_ERROR_FAILURE below.
    if (aResult == CM_OK && aTransport) {
        aCandidate.state = State::Won;
        // From here on the transport reports its status to the host's sink directly, because
        // OnCandidateStatus stops relaying once the run is over.
        if (auto* reporting = dynamic_cast<IStatusReporting*>(aTransport)) reporting->SetStatusRelay(m_pRelay);
        // The losers are cancelled before the sink is told, so none of them can connect
        // afterwards. The winner's connector is kept, as this call may be coming from it.
        CancelAll(&aCandidate);
        return Finish(CM_OK, aTransport);
    }
    aCandidate.state = State::Failed;
    aCandidate.result = aResult ? aResult : CM_ERROR_FAILURE;
    if (m_details.size() < kMaxDetailErrors) m_details.push_back({aCandidate.result, aCandidate.type});
    // Only the first certificate failure sets the id. The connector is still held at this point,
    // so it can be asked.
    if (CmIsCertificateResult(aCandidate.result) && !m_dwCertId && aCandidate.connector)
        m_dwCertId = aCandidate.connector->getExtId();
    // A fallback that has not started is still Idle and keeps AllFailed false, so a primary with a
    // fallback does not end the run here.
    if (AllFailed() && !aCandidate.fallback) return Finish(ChooseFailure(false), nullptr);

    AddReference();
    if (aCandidate.Direct() && !aCandidate.noProxy) m_pRelay->Notify(CONN_STATUS_RETRY);
    // The sink may have cancelled the run while being notified of the retry.
    if (m_bRunning) {
        // The fallback takes precedence over waiting candidates and starts without delay. A start
        // that fails at once comes back into this method, but the chain ends because each started
        // candidate leaves its Idle or Waiting state.
        if (aCandidate.fallback && aCandidate.fallback->state == State::Idle) {
            StartCandidate(*aCandidate.fallback);
        } else {
            StartNextIfIdle();
        }
    }
    ReleaseReference();
}

// Nothing is connecting: the next delayed candidate need not wait for its delay.
void CCmDetectionConnector::StartNextIfIdle()
{
    Candidate* next = nullptr;
    for (auto& c : m_candidates) {
        if (c->state == State::Connecting) return;
        // With delays of 0, 500 and 2000 ms, a failure of the first after 100 ms starts the second
        // at once, while the third keeps its timer. Among equal delays the one added first is
        // taken.
        if (c->state == State::Waiting && (!next || c->delayMs < next->delayMs)) next = c.get();
    }
    if (next) StartCandidate(*next);
}

bool CCmDetectionConnector::AllFailed() const
{
    for (const auto& c : m_candidates) {
        if (c->state != State::Failed) return false;
    }
    return true;
}

// Picks the error to report. A certificate failure wins even on time-out, since the user can
// decide about it; otherwise a time-out is reported as such. After that comes the last failure in
// the order of adding, and a missing proxy only when nothing else failed: a refused TCP attempt
// plus a missing proxy gives the TCP error.
CmResult CCmDetectionConnector::ChooseFailure(bool aTimedOut) const
{
    CmResult last = 0;
    CmResult noProxy = 0;
    for (const auto& c : m_candidates) {
        if (c->state != State::Failed) continue;
        if (CmIsCertificateResult(c->result)) return c->result;
        if (c->noProxy) {
            noProxy = c->result;
        } else {
            last = c->result;
        }
    }
    if (aTimedOut) return CM_ERROR_NETWORK_CONNECT_TIMEOUT;
    return last ? last : (noProxy ? noProxy : CM_ERROR_NETWORK_CONNECT_ERROR);
}

void CCmDetectionConnector::OnTimer(CCmTimerWrapperID*)
{
    if (!m_bRunning) return;
    DORN_WARNING_TRACE("CCmDetectionConnector, time-out. this=" << this);
    CmResult rv = ChooseFailure(true);
    CancelAll(nullptr);
    Finish(rv, nullptr);
}

void CCmDetectionConnector::CancelAll(const Candidate* aKeep)
{
    for (auto& c : m_candidates) {
        if (c.get() == aKeep) continue;
        c->Drop();
        // Failed candidates keep their state; the others become Cancelled, so an answer that still
        // arrives is ignored.
        if (c->state != State::Failed) c->state = State::Cancelled;
    }
}

void CCmDetectionConnector::Finish(CmResult aResult, ICmTransport* aTransport)
{
    // The run is closed and the sink taken out before the callback, so the sink is called at most
    // once per run and may start a new run from inside it.
    m_bRunning = false;
    m_timeout.Cancel();
    ICmAcceptorConnectorSink* sink = m_pSink;
    m_pSink = nullptr;
    if (aResult != CM_OK) CancelAll(nullptr);
    if (!sink) return;
    // The sink may drop the last outside reference to this object during the call. The transport
    // is held only for the call as well: a sink that wants to keep it must take its own reference.
    AddReference();
    if (aTransport) aTransport->AddReference();
    sink->OnConnectIndication(aResult, aTransport, this);
    if (aTransport) aTransport->ReleaseReference();
    ReleaseReference();
}

CmResult CCmDetectionConnector::CancelConnect(CmResult aReason)
{
    DORN_INFO_TRACE("CCmDetectionConnector::CancelConnect, reason=" << aReason << " this=" << this);
    m_bRunning = false;
    m_pSink = nullptr;
    // Makes a completion already posted by StartDetectionConnect stale. The sink hears nothing of
    // the cancel, and aReason is only traced.
    ++m_generation;
    m_timeout.Cancel();
    CancelAll(nullptr);
    return CM_OK;
}

}  // namespace vq
