/*
 * Carries one HTTP request and its response over one connection, direct or through a proxy.
 * OpenChannel starts a connector; OnConnectIndication takes over the transport, for a plain URL
 * behind a proxy asks for a tunnel first, and then the sink hears OnConnect. SendData may follow
 * from there, and the response is parsed until it is complete and handed over as a single
 * OnReceive, or ends in OnDisconnect. m_state decides what each callback means, and the thread
 * that called OpenChannel is the owner on which requests are sent.
 */
#include "vq/http_client_channel.h"

#include <strings.h>

#include "dorn/asio.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/connect_proxy.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/transport_options.h"

namespace vq {

namespace {

// A proxy's answer to CONNECT is a head only; more than this is no proxy we can use.
constexpr size_t kMaxProxyAnswer = 8 * 1024;

bool SameName(const std::string& aA, const std::string& aB)
{
    // The sizes are compared first because strncasecmp looks at aA.size() characters only: "Host"
    // would otherwise match "Hostname".
    return aA.size() == aB.size() && ::strncasecmp(aA.data(), aB.data(), aA.size()) == 0;
}

}  // namespace

CCmHttpClientChannel::CCmHttpClientChannel(const CCmHttpUrl& aUrl, uint32_t aFlag)
    : m_url(aUrl), m_dwFlag(aFlag)
{
}

CCmHttpClientChannel::~CCmHttpClientChannel()
{
    // Closed comes first, so that a callback raised while the connection is torn down finds a
    // state in which it does nothing.
    m_state = State::Closed;
    CloseConnection();
}

void CCmHttpClientChannel::OnReferenceDestory()
{
    // The first call gets the old value false and goes on; if the count drops to zero again before
    // the delete has run, that call returns here.
    if (m_bDestroyLaunched.exchange(true)) return;
    // The connector and the transport call back on the owner thread: end them there.
    ACmThread* owner = m_pOwner;
    if (!owner || owner->IsCurrent() || owner->IsStopped()) {
        delete this;
        return;
    }
    boost::asio::post(owner->GetIoContext(), [this] { delete this; });
}

CmResult CCmHttpClientChannel::OpenWithSink(ICmTransportSink* aSink)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    m_pDataSink = aSink;
    return CM_OK;
}

CmResult CCmHttpClientChannel::OpenChannel(ICmChannelSink* aSink)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    // A start that fails below goes back to Idle and can be repeated; a failed or closed channel
    // cannot be opened again.
    if (m_state != State::Idle) return CM_ERROR_ALREADY_INITIALIZED;
    ACmThread* thread = dorn::CurrentThread();
    if (!thread) {
        DORN_ERROR_TRACE("CCmHttpClientChannel::OpenChannel, no thread object on thread "
                         << GetThreadSelfId() << ". this=" << this);
        return CM_ERROR_NOT_INITIALIZED;
    }
    const std::string host = m_url.GetHostName();
    m_route = HttpProxyFor(m_url.GetScheme(), host);
    // A secure URL keeps the target as peer, and the proxy connection type deals with the proxy. A
    // plain URL behind a proxy uses TCP to the proxy itself: with the URL on port 8080 and the
    // proxy on 3128, the peer has port 3128, and 8080 appears only in the CONNECT request.
    uint32_t type = kConnTcp;
    CCmInetAddr peer(host.c_str(), m_url.GetPort());
    if (m_url.IsSecure()) {
        type = m_route.viaProxy ? kConnTlsProxy : kConnTls;
    } else if (m_route.viaProxy) {
        peer = CCmInetAddr(m_route.host.c_str(), m_route.port);
    }
    ICmConnector* connector = nullptr;
    CmResult rv = CCmConnectionManager::Instance()->CreateConnectionClient(type, connector);
    if (rv != CM_OK) return rv;
    m_pOwner = thread;
    m_pSink = aSink;
    if (!m_pDataSink) m_pDataSink = aSink;
    m_pConnector = connector;
    // Set before the start, since OnConnectIndication ignores results in any other state.
    m_state = State::Connecting;
    rv = connector->AsycConnect(this, peer);
    if (rv != CM_OK) {
        m_pConnector = nullptr;
        connector->ReleaseReference();
        m_state = State::Idle;
        return rv;
    }
    // The path and query are not traced: they may carry a ticket.
    DORN_INFO_TRACE("CCmHttpClientChannel::OpenChannel, "
                    << m_url.GetScheme() << " host=" << host << " port=" << m_url.GetPort() << " proxy="
                    << (m_route.viaProxy ? m_route.host : std::string("none")) << " this=" << this);
    return CM_OK;
}

void CCmHttpClientChannel::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                                               ICmAcceptorConnectorId* aRequestId)
{
    if (m_state != State::Connecting) return;
    int32_t certId = 0;
    // The id is read while the connector is still referenced. The sink gets 0 when the failure has
    // nothing to do with a certificate, and -1 when it has but no id came along.
    if (CmIsCertificateResult(aReason))
        certId = aRequestId ? static_cast<int32_t>(aRequestId->getExtId()) : -1;
    if (m_pConnector) {
        m_pConnector->ReleaseReference();  // the connector holds itself across this call
        m_pConnector = nullptr;
    }
    if (aReason != CM_OK || !aTrpt) {
        if (aReason == CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED || aReason == CM_ERROR_NETWORK_PROXY_AUTH_FAILED)
            ReportProxyAuthRequired(m_route.host, m_route.port);
        return FailConnect(aReason != CM_OK ? aReason : CM_ERROR_FAILURE, certId);
    }
    m_pTransport = aTrpt;
    m_pTransport->AddReference();
    m_pTransport->OpenWithSink(this);
    // Only plain URLs need the CONNECT from here; for secure ones the connector has already passed
    // the proxy.
    if (!m_url.IsSecure() && m_route.viaProxy) return SendProxyConnect();
    Connected();
}

void CCmHttpClientChannel::SendProxyConnect()
{
    CConnectProxy proxy = GetConnectProxy();  // the credentials
    proxy.host = m_route.host;
    proxy.port = m_route.port;
    std::string request =
        BuildConnectRequest(proxy, m_url.GetHostName(), CCmPortMap::Instance().Map(m_url.GetPort()));
    if (request.empty()) {  // a host outside host-name syntax
        CloseConnection();
        return FailConnect(CM_ERROR_NETWORK_BAD_HOST, 0);
    }
    // The block points into request and must not free it; the string lives until this method
    // returns.
    CCmMessageBlock block(static_cast<uint32_t>(request.size()), request.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(request.size()));
    CmResult rv = m_pTransport->SendData(block);
    if (rv != CM_OK) {
        CloseConnection();
        return FailConnect(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, 0);
    }
    // During SendData the state is still Connecting, so an OnDisconnect raised inside it is
    // ignored and a failure is reported once, through the return value.
    m_state = State::ProxyConnect;
}

void CCmHttpClientChannel::HandleProxyAnswer(const std::string& aBytes)
{
    // The answer may arrive in pieces, so it is gathered and parsed from its start each time, up
    // to 8192 bytes.
    m_strProxyAnswer += aBytes;
    const CConnectAnswer answer = ParseConnectAnswer(m_strProxyAnswer, kMaxProxyAnswer);
    if (answer.progress == CConnectAnswer::kIncomplete) return;
    if (answer.progress == CConnectAnswer::kTooLarge) {
        CloseConnection();
        return FailConnect(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, 0);
    }
    const int status = answer.status;
    DORN_INFO_TRACE("CCmHttpClientChannel, proxy answered " << status << ". this=" << this);
    if (status == 200) {
        // Whatever follows the head already belongs to the tunnel: with a head of 40 bytes and 45
        // received, the last 5 go to m_strEarly.
        m_strEarly = m_strProxyAnswer.substr(answer.headLength);
        m_strProxyAnswer.clear();
        return Connected();
    }
    CloseConnection();
    // Before the tunnel stands only the proxy can answer; some proxies (tinyproxy) refuse
    // wrong credentials with 401 rather than 407.
    if (status == 407 || status == 401) {
        const bool hadCredentials = !GetConnectProxy().user.empty();
        ReportProxyAuthRequired(m_route.host, m_route.port);
        return FailConnect(
            hadCredentials ? CM_ERROR_NETWORK_PROXY_AUTH_FAILED : CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED, 0);
    }
    FailConnect(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, 0);
}

// The state is set before the callback, so the sink can call SendData from inside OnConnect. The
// extra reference keeps the channel alive if the sink releases its own; the final release may
// destroy it, so callers return at once without touching a member.
void CCmHttpClientChannel::Connected()
{
    m_state = State::Connected;
    ICmChannelSink* sink = m_pSink;
    AddReference();
    sink->OnConnect(CM_OK, this, 0);
    ReleaseReference();
}

// Does not close anything itself: callers that hold a transport call CloseConnection first. The
// lifetime rule of Connected applies here too.
void CCmHttpClientChannel::FailConnect(CmResult aResult, int32_t aCertId)
{
    m_state = State::Failed;
    m_dwDetailError = aResult;
    ICmChannelSink* sink = m_pSink;
    AddReference();
    sink->OnConnect(aResult, this, aCertId);
    ReleaseReference();
}

CmResult CCmHttpClientChannel::SendData(CCmMessageBlock& aData, CCmTransportParameter*)
{
    ACmThread* owner = m_pOwner;
    if (!owner) return CM_ERROR_NETWORK_NOT_CONNECTED;
    // Flattened before the thread switch, because the posted task runs after the caller has its
    // block back. From another thread, CM_OK means only that the request is queued.
    std::string bytes = aData.FlattenChained();
    if (owner->IsCurrent()) return SendRequest(bytes);
    AddReference();
    boost::asio::post(owner->GetIoContext(), [this, bytes = std::move(bytes)] {
        SendRequest(bytes);
        ReleaseReference();
    });
    return CM_OK;
}

CmResult CCmHttpClientChannel::SendRequest(const std::string& aBody)
{
    // One request per channel: a second body is dropped, yet answered with CM_OK.
    if (m_state == State::RequestSent || m_state == State::Done) {
        DORN_INFO_TRACE("CCmHttpClientChannel::SendData, the request is out; "
                        << aBody.size() << " bytes not sent. this=" << this);
        return CM_OK;
    }
    if (m_state != State::Connected || !m_pTransport) return CM_ERROR_NETWORK_NOT_CONNECTED;
    std::string request =
        BuildHttpRequest(m_strMethod, m_url.GetPathAndQuery(), m_url.GetNameAndPort(), m_headers, aBody);
    CCmMessageBlock block(static_cast<uint32_t>(request.size()), request.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(request.size()));
    CmResult rv = m_pTransport->SendData(block);
    if (rv != CM_OK) return rv;
    // The state and the parser belong together, as OnReceive and OnDisconnect use m_pParser
    // without a check in RequestSent. A response to HEAD has no body even if it states a length,
    // so the parser is told.
    m_state = State::RequestSent;
    m_pParser = std::make_unique<CCmHttpResponseParser>(m_dwBodyCap, m_strMethod == "HEAD");
    if (!m_strEarly.empty()) {
        // Bytes that came first are parsed after this call returns: no callback inside it.
        AddReference();
        boost::asio::post(m_pOwner->GetIoContext(), [this] {
            if (m_state == State::RequestSent) {
                std::string early = std::move(m_strEarly);
                m_strEarly.clear();
                HandleResponse(m_pParser->Feed(early));
            }
            ReleaseReference();
        });
    }
    return CM_OK;
}

void CCmHttpClientChannel::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*)
{
    // CloseConnection clears m_pTransport, so late data from a transport already given up ends
    // here.
    if (aTrptId != m_pTransport || !m_pTransport) return;
    std::string bytes = aData.FlattenChained();
    switch (m_state) {
        case State::ProxyConnect:
            return HandleProxyAnswer(bytes);
        case State::Connected:
            // Without a request there is no parser yet, so the bytes are held back, and the head
            // limit bounds them.
            m_strEarly += bytes;
            if (m_strEarly.size() > CCmHttpResponseParser::kHeadLimit)
                FailResponse(CM_ERROR_NETWORK_HTTP_BAD_RESPONSE);
            return;
        case State::RequestSent:
            return HandleResponse(m_pParser->Feed(bytes));
        default:
            return;
    }
}

void CCmHttpClientChannel::HandleResponse(CmResult aParsed)
{
    if (aParsed != CM_OK) return FailResponse(aParsed);
    if (m_pParser->IsComplete()) Complete();
}

// State and status are set before the close and the callback, so the sink can ask for the status
// inside OnReceive. An empty body still gives one OnReceive, of length 0. The parser stays,
// because GetResponseHeader reads from it.
void CCmHttpClientChannel::Complete()
{
    m_state = State::Done;
    m_dwStatus = m_pParser->GetStatusCode();
    CloseConnection();  // a local close: the end of the connection raises nothing
    std::string body = m_pParser->TakeBody();
    DORN_INFO_TRACE("CCmHttpClientChannel, response status=" << m_dwStatus << " body=" << body.size()
                                                             << " bytes. this=" << this);
    CCmMessageBlock block(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(body.size()));
    ICmTransportSink* sink = m_pDataSink;
    AddReference();
    sink->OnReceive(block, this, nullptr);
    ReleaseReference();
}

// The sink has already heard OnConnect with CM_OK, so the failure goes to the data sink as
// OnDisconnect.
void CCmHttpClientChannel::FailResponse(CmResult aReason)
{
    m_state = State::Failed;
    m_dwDetailError = aReason;
    CloseConnection();
    DORN_INFO_TRACE("CCmHttpClientChannel, no complete response, reason=" << aReason << ". this=" << this);
    ICmTransportSink* sink = m_pDataSink;
    AddReference();
    sink->OnDisconnect(aReason, this);
    ReleaseReference();
}

void CCmHttpClientChannel::OnSend(ICmTransport*, CCmTransportParameter*) {}

void CCmHttpClientChannel::OnDisconnect(CmResult aReason, ICmTransport* aTrptId)
{
    if (aTrptId != m_pTransport || !m_pTransport) return;
    switch (m_state) {
        case State::ProxyConnect:
            CloseConnection();
            return FailConnect(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, 0);
        case State::Connected:
            return FailResponse(aReason);
        case State::RequestSent: {
            // A cut TLS stream completes nothing, not even a body delimited by the close.
            if (aReason == CM_ERROR_NETWORK_TLS_TRUNCATED) return FailResponse(aReason);
            // A body without a stated length ends with the connection, so the close can be what
            // completes the response.
            CmResult rv = m_pParser->FeedEof();
            if (rv == CM_OK && m_pParser->IsComplete()) return Complete();
            // PEER_CLOSED from the parser says only that the stream ended early, so the
            // transport's own reason is passed on; other parser errors go out as they are.
            return FailResponse(rv == CM_ERROR_NETWORK_PEER_CLOSED ? aReason : rv);
        }
        default:
            return;
    }
}

CmResult CCmHttpClientChannel::SetOption(uint32_t aCommand, void* aArg)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    if (aCommand == CM_OPT_TRANSPORT_132) {
        // The cap is kept in the channel, so it can be set before there is a connection. 0
        // restores the default. The parser takes the value when the request is sent; a later
        // change does not reach it.
        uint32_t cap = *static_cast<uint32_t*>(aArg);
        m_dwBodyCap = cap ? cap : CCmHttpResponseParser::kDefaultBodyLimit;
        return CM_OK;
    }
    if (!m_pTransport) return CM_ERROR_NETWORK_NOT_CONNECTED;
    return m_pTransport->SetOption(aCommand, aArg);
}

CmResult CCmHttpClientChannel::GetOption(uint32_t aCommand, void* aArg)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    if (aCommand == CM_OPT_TRANSPORT_132) {
        *static_cast<uint32_t*>(aArg) = static_cast<uint32_t>(m_dwBodyCap);
        return CM_OK;
    }
    if (!m_pTransport) return CM_ERROR_NETWORK_NOT_CONNECTED;
    return m_pTransport->GetOption(aCommand, aArg);
}

CmResult CCmHttpClientChannel::Disconnect(CmResult aReason)
{
    if (m_state != State::Idle && m_state != State::Closed)
        DORN_INFO_TRACE("CCmHttpClientChannel::Disconnect, reason=" << aReason << " this=" << this);
    // Closed is final, and no sink is told. The reason is only traced; the transport is closed
    // with CM_OK.
    m_state = State::Closed;
    CloseConnection();
    return CM_OK;
}

void CCmHttpClientChannel::CloseConnection()
{
    // Each member is cleared before the calls on the object, so a nested or repeated
    // CloseConnection finds null and does not release twice.
    if (ICmConnector* connector = m_pConnector) {
        m_pConnector = nullptr;
        connector->CancelConnect(CM_OK);
        connector->ReleaseReference();
    }
    if (ICmTransport* transport = m_pTransport) {
        m_pTransport = nullptr;
        transport->Disconnect(CM_OK);
        transport->ReleaseReference();
    }
}

CmResult CCmHttpClientChannel::GetUrl(CCmHttpUrl*& aUrl)
{
    aUrl = new (std::nothrow) CCmHttpUrl(m_url);
    if (!aUrl) return CM_ERROR_OUT_OF_MEMORY;
    aUrl->AddReference();
    return CM_OK;
}

CmResult CCmHttpClientChannel::SetMethod(const CCmString& aMethod)
{
    if (!IsHttpToken(aMethod)) return CM_ERROR_INVALID_ARG;
    m_strMethod = aMethod;
    return CM_OK;
}

CmResult CCmHttpClientChannel::SetHeader(const CCmString& aName, const CCmString& aValue)
{
    if (!IsHttpToken(aName) || !IsSafeHeaderValue(aValue)) return CM_ERROR_INVALID_ARG;
    // These two fields frame the body, and a caller's value could contradict the bytes given to
    // SendData.
    if (SameName(aName, "Content-Length") || SameName(aName, "Transfer-Encoding"))
        return CM_ERROR_INVALID_ARG;
    // Setting "accept" after "Accept" leaves one field, in its old place with the new spelling and
    // value.
    for (auto& field : m_headers) {
        if (SameName(field.first, aName)) {
            field = {aName, aValue};
            return CM_OK;
        }
    }
    m_headers.emplace_back(aName, aValue);
    return CM_OK;
}

CmResult CCmHttpClientChannel::GetStatusCode(uint32_t& aStatus)
{
    aStatus = m_dwStatus;
    // 0 stands for no complete response yet; Complete fills in the status.
    return m_dwStatus ? CM_OK : CM_ERROR_NOT_INITIALIZED;
}

CmResult CCmHttpClientChannel::GetResponseHeader(const CCmString& aName, CCmString& aValue)
{
    std::string value;
    // The parser exists once a request has been sent, and it outlives the connection.
    if (!m_pParser || !m_pParser->GetHeader(aName, value)) return CM_ERROR_NOT_FOUND;
    aValue = value;
    return CM_OK;
}

}  // namespace vq
