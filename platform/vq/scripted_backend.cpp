/*
 * Plays connect results, DNS answers and traffic from scripts. A connector made by CreateConnector
 * takes its outcome from the backend when AsycConnect is called and reports it later from a timer;
 * on success that timer makes a transport, registers it with the backend and hands it to the sink.
 * From then on SendData records bytes and runs the shared hook, while the Inject calls drive the
 * sink directly. The backend's mutex guards the scripts, attempts and transport list, and a
 * transport's own mutex guards its send side; sinks, hooks and DNS callbacks run with these
 * released. Connectors hold a plain pointer to the backend, so it must outlive their connects.
 */
#include "vq/scripted_backend.h"

#include <arpa/inet.h>

#include <cstring>

#include "dorn/asio.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"
#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/net_result.h"

namespace vq {

// ---------------------------------------------------------------------------------------
// Transport

CCmScriptedTransport::CCmScriptedTransport(ACmThread* aOwner, uint32_t aType, const CCmInetAddr& aPeer)
    : m_pOwner(aOwner), m_dwType(aType), m_peer(aPeer)
{
}

CmResult CCmScriptedTransport::OpenWithSink(ICmTransportSink* aSink)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    if (m_bClosed) return CM_ERROR_NETWORK_NOT_CONNECTED;
    m_pSink = aSink;
    return CM_OK;
}

CmResult CCmScriptedTransport::SendData(CCmMessageBlock& aData, CCmTransportParameter*)
{
    if (m_bClosed) return CM_ERROR_NETWORK_NOT_CONNECTED;
    bool first = false;
    std::string bytes;
    std::shared_ptr<ScriptedSentHook> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A refused block is not recorded, so the caller has to send it again. The flag tells
        // SetWouldBlock(false) that a sender is waiting for OnSend.
        if (m_bWouldBlock) {
            m_bNeedOnSend = true;
            return CM_ERROR_NETWORK_WOULD_BLOCK;
        }
        m_sent.push_back(aData.FlattenChained());
        first = !m_bFirstSent;
        m_bFirstSent = true;
        hook = m_pSentHook;
        // Copied under the lock, because once it is released a TakeSent on another thread can
        // empty the list.
        if (hook) bytes = m_sent.back();
    }
    if (hook) {
        // The function is copied out and called with neither mutex held, so a hook may call
        // TakeSent, send again or replace itself without locking a mutex twice.
        std::function<void(CCmScriptedTransport*, const std::string&)> call;
        {
            std::lock_guard<std::mutex> lock(hook->mutex);
            call = hook->hook;
        }
        if (call) call(this, bytes);
    }
    // The first-sent status is posted to the owner's io context instead of being raised inside
    // SendData. The reference taken here keeps the raw this valid until the handler has run, and a
    // close in between drops the status.
    if (first && m_pOwner) {
        AddReference();
        boost::asio::post(m_pOwner->GetIoContext(), [this] {
            if (m_pRelay && !m_bClosed) m_pRelay->Notify(CONN_STATUS_FIRST_SENT);
            ReleaseReference();
        });
    }
    return CM_OK;
}

void CCmScriptedTransport::SetSentHook(std::shared_ptr<ScriptedSentHook> aHook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSentHook = std::move(aHook);
}

CmResult CCmScriptedTransport::SetOption(uint32_t aCommand, void* aArg)
{
    return m_options.Set(aCommand, aArg, -1, m_peer.GetType() == CM_ADDR_TYPE_IPV6);
}

CmResult CCmScriptedTransport::GetOption(uint32_t aCommand, void* aArg)
{
    return m_options.GetWithConnection(aCommand, aArg, m_peer, !m_bClosed.load(), m_dwType);
}

CmResult CCmScriptedTransport::Disconnect(CmResult aReason)
{
    // The first close wins: a Disconnect after InjectDisconnect leaves LocalDisconnectReason() at
    // 0. The sink is not called for a local disconnect.
    if (!m_bClosed.exchange(true)) m_dwLocalReason = aReason;
    return CM_OK;
}

std::vector<std::string> CCmScriptedTransport::TakeSent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> sent;
    sent.swap(m_sent);
    return sent;
}

size_t CCmScriptedTransport::SentCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent.size();
}

void CCmScriptedTransport::SetWouldBlock(bool aOn)
{
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWouldBlock = aOn;
        // However many sends were refused, one OnSend follows: three refusals set the same flag,
        // and it is cleared here.
        if (!aOn && m_bNeedOnSend) {
            m_bNeedOnSend = false;
            notify = true;
        }
    }
    if (!notify || !m_pOwner) return;
    AddReference();
    boost::asio::post(m_pOwner->GetIoContext(), [this] {
        // Checked again because the transport can be closed between the post and this handler.
        if (!m_bClosed && m_pSink) m_pSink->OnSend(this);
        ReleaseReference();
    });
}

void CCmScriptedTransport::InjectReceive(const std::string& aBytes)
{
    // Bytes injected before OpenWithSink or after a close are dropped.
    if (m_bClosed || !m_pSink) return;
    // Raised once and before the data reaches the sink, directly on the calling thread, unlike the
    // first-sent status.
    if (!m_bFirstReceived) {
        m_bFirstReceived = true;
        if (m_pRelay) m_pRelay->Notify(CONN_STATUS_FIRST_RECEIVED);
    }
    CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.empty() ? nullptr : aBytes.data(),
                          aBytes.empty() ? 0 : CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(aBytes.size()));
    // The sink may drop its last reference inside OnReceive; this one keeps the object alive until
    // the call is back.
    AddReference();
    m_pSink->OnReceive(block, this);
    ReleaseReference();
}

void CCmScriptedTransport::InjectDisconnect(CmResult aReason)
{
    // After a local Disconnect nothing is injected, so the sink gets no OnDisconnect. Otherwise
    // the detail error is stored first, which lets the sink read it inside the callback.
    if (m_bClosed.exchange(true)) return;
    m_dwDetailError = aReason;
    if (!m_pSink) return;
    AddReference();
    m_pSink->OnDisconnect(aReason, this);
    ReleaseReference();
}

// ---------------------------------------------------------------------------------------
// Connector

namespace {

// Reports one outcome per AsycConnect. Its fields have no lock, so connecting, cancelling and the
// timer must stay on one thread.
class CScriptedConnector final : public ICmConnector, public CCmReferenceControlMutilThread, CCmTimerWrapperIDSink {
public:
    CScriptedConnector(CCmScriptedBackend* aBackend, uint32_t aType, uint32_t aAttribute)
        : m_pBackend(aBackend), m_dwType(aType), m_dwAttribute(aAttribute)
    {
    }
    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    bool IsConnector() override { return true; }
    uint32_t getExtId() override { return m_dwCertId ? m_dwCertId : ICmConnector::getExtId(); }
    uint32_t GetDetailErrorCount() override { return m_dwFailure ? 1 : 0; }
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override
    {
        if (!aErrors || !aCount || !m_dwFailure) return 0;
        aErrors[0] = {m_dwFailure, m_dwType};
        return 1;
    }
    CmResult SetOption(uint32_t aCommand, void* aArg) override
    {
        if (!aArg) return CM_ERROR_NULL_POINTER;
        // The port range binds nothing here; AsycConnect copies it into the recorded Attempt, so
        // it has to be set before that call.
        if (aCommand == CM_OPT_CONNECTOR_PORT_FIRST) m_dwPortFirst = *static_cast<uint32_t*>(aArg);
        else if (aCommand == CM_OPT_CONNECTOR_PORT_LAST) m_dwPortLast = *static_cast<uint32_t*>(aArg);
        else return CM_ERROR_INVALID_ARG;
        return CM_OK;
    }
    void SetNotifySink(ICmConnectorStatusSink* aSink) override { m_pStatus = aSink; }

    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue*,
                         CCmInetAddr*) override
    {
        if (!aSink) return CM_ERROR_NULL_POINTER;
        m_pOwner = dorn::CurrentThread();
        if (!m_pOwner) return CM_ERROR_NOT_INITIALIZED;
        CCmScriptedBackend::Attempt attempt{m_dwType, aAddrPeer, m_dwAttribute, m_dwPortFirst, m_dwPortLast};
        // Taken at the start of the connect, not when the timer fires, so scripts are used in the
        // order of the calls. Of two connects scripted with 50 ms and 10 ms, the first takes the
        // 50 ms script although the second reports earlier.
        m_outcome = m_pBackend->TakeOutcome(attempt);
        m_peer = aAddrPeer;
        m_pSink = aSink;
        m_timer.Schedule(this, CCmTimeValue::FromUsec(m_outcome.delayMs * 1000), 1);
        return CM_OK;
    }
    CmResult CancelConnect(CmResult) override
    {
        // An OnTimer that runs after this finds no sink and reports nothing.
        m_pSink = nullptr;
        m_timer.Cancel();
        return CM_OK;
    }

private:
    ~CScriptedConnector() override = default;
    void OnTimer(CCmTimerWrapperID*) override
    {
        ICmAcceptorConnectorSink* sink = m_pSink;
        // Cleared before the sink is called, so a new AsycConnect made from inside the indication
        // keeps the sink it sets.
        m_pSink = nullptr;
        if (!sink) return;
        AddReference();
        if (m_outcome.result == CM_OK) {
            if (m_pStatus) m_pStatus->OnStatusChange(CONN_STATUS_TCP_CONNECTED, CCmTimeValue::GetTimeOfDay());
            if (m_pStatus && KindOfType(m_dwType) == ConnKind::Tls)
                m_pStatus->OnStatusChange(CONN_STATUS_TLS_CONNECTED, CCmTimeValue::GetTimeOfDay());
            auto* transport = new CCmScriptedTransport(m_pOwner, m_dwType, m_peer);
            // Registered before the sink sees it: the backend's reference and the sent hook are in
            // place even for data sent inside OnConnectIndication.
            m_pBackend->AddTransport(transport);
            transport->AddReference();
            sink->OnConnectIndication(CM_OK, transport, this);
            transport->ReleaseReference();
        } else {
            // Stored before the indication, so the sink can ask GetDetailError and getExtId from
            // inside it.
            m_dwFailure = m_outcome.result;
            m_dwCertId = m_outcome.certId;
            sink->OnConnectIndication(m_outcome.result, nullptr, this);
        }
        ReleaseReference();
    }

    CCmScriptedBackend* m_pBackend;
    const uint32_t m_dwType;
    const uint32_t m_dwAttribute;
    uint32_t m_dwPortFirst = 0, m_dwPortLast = 0;
    ACmThread* m_pOwner = nullptr;
    // Set while a connect is pending, null otherwise.
    ICmAcceptorConnectorSink* m_pSink = nullptr;
    ICmConnectorStatusSink* m_pStatus = nullptr;
    CCmInetAddr m_peer;
    CCmScriptedBackend::Outcome m_outcome{};
    CmResult m_dwFailure = 0;
    uint32_t m_dwCertId = 0;
    CCmTimerWrapperID m_timer;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Backend

CCmScriptedBackend::CCmScriptedBackend() = default;

CCmScriptedBackend::~CCmScriptedBackend()
{
    // Gives back the references AddTransport took; a transport held elsewhere lives on.
    for (CCmScriptedTransport* t : m_transports) t->ReleaseReference();
}

void CCmScriptedBackend::ScriptConnect(uint32_t aTypeMask, const std::string& aHost, uint16_t aPort, CmResult aResult,
                                       int64_t aDelayMs, uint32_t aCertId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connects.push_back({aTypeMask, aHost, aPort, {aResult, aDelayMs, aCertId}});
}

void CCmScriptedBackend::SetDefaultConnect(CmResult aResult, int64_t aDelayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = {aResult, aDelayMs, 0};
}

CCmScriptedBackend::Outcome CCmScriptedBackend::TakeOutcome(const Attempt& aAttempt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the search, so connects that end with the default result are listed too.
    m_attempts.push_back(aAttempt);
    const std::string host = aAttempt.address.GetIpDisplayName();
    // The first match wins, not the closest. With a script for port 443 on any host followed by
    // one for host x on any port, a connect to x:443 uses the first, the next one the second, and
    // a third gets the default.
    for (auto it = m_connects.begin(); it != m_connects.end(); ++it) {
        if (it->typeMask && !(it->typeMask & aAttempt.type)) continue;
        if (!it->host.empty() && it->host != host) continue;
        if (it->port && it->port != aAttempt.address.GetPort()) continue;
        Outcome outcome = it->outcome;
        m_connects.erase(it);
        return outcome;
    }
    return m_default;
}

void CCmScriptedBackend::SetSentHook(std::function<void(CCmScriptedTransport*, const std::string&)> aHook)
{
    // Transports share this one object, so a new hook also reaches those already made.
    std::lock_guard<std::mutex> lock(m_pSentHook->mutex);
    m_pSentHook->hook = std::move(aHook);
}

void CCmScriptedBackend::AddTransport(CCmScriptedTransport* aTransport)
{
    aTransport->AddReference();
    aTransport->SetSentHook(m_pSentHook);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transports.push_back(aTransport);
}

std::vector<CCmScriptedBackend::Attempt> CCmScriptedBackend::Attempts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
}

std::vector<CCmScriptedTransport*> CCmScriptedBackend::Transports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointers are borrowed: a caller that keeps one beyond the backend's life needs its own
    // reference.
    return m_transports;
}

CCmScriptedTransport* CCmScriptedBackend::LastTransport()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transports.empty() ? nullptr : m_transports.back();
}

CmResult CCmScriptedBackend::CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector)
{
    auto* connector = new CScriptedConnector(this, aType, aAttribute);
    // This reference passes to the caller, who must release it.
    connector->AddReference();
    aConnector = connector;
    return CM_OK;
}

void CCmScriptedBackend::ScriptDns(const std::string& aHost, int aFamily, CmResult aResult,
                                   std::vector<std::string> aAddresses, bool aHeld)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // DNS scripts are not used up, unlike connect scripts: the first one given for a name and
    // family answers all its lookups.
    m_dns.push_back({aHost, aFamily, aResult, std::move(aAddresses), aHeld, {}});
}

void CCmScriptedBackend::Answer(const DnsScript& aScript, const ResolveDone& aDone)
{
    std::vector<sockaddr_storage> found;
    for (const std::string& text : aScript.addresses) {
        sockaddr_storage ss{};
        if (aScript.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) continue;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) continue;
        }
        found.push_back(ss);
    }
    aDone(aScript.result, std::move(found));
}

void CCmScriptedBackend::Resolve(const std::string& aHost, int aFamily, ResolveDone aDone)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_dwLookups;
    for (DnsScript& script : m_dns) {
        if (script.host != aHost || script.family != aFamily) continue;
        if (script.held) {
            script.waiting.push_back(std::move(aDone));
            return;
        }
        // Copied before unlocking, because a ScriptDns from the callback or another thread can
        // move the entries of m_dns.
        DnsScript copy = script;
        lock.unlock();
        Answer(copy, aDone);
        return;
    }
    lock.unlock();
    aDone(CM_ERROR_NETWORK_DNS_FAILURE, {});
}

size_t CCmScriptedBackend::ReleaseDns(const std::string& aHost, int aFamily)
{
    std::vector<ResolveDone> waiting;
    DnsScript copy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (DnsScript& script : m_dns) {
            if (script.host != aHost || script.family != aFamily) continue;
            // Swapped out before the copy, so the copy carries no callbacks. The script stays
            // held, and lookups made by these callbacks wait for the next release.
            waiting.swap(script.waiting);
            copy = script;
            break;
        }
    }
    for (const ResolveDone& done : waiting) Answer(copy, done);
    return waiting.size();
}

size_t CCmScriptedBackend::DnsLookups()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dwLookups;
}

}  // namespace vq
