/*
 * Opens a UDP, TCP or TLS connection, or TLS through a CONNECT proxy, and wraps the result in a
 * CCmSocketTransport. CCmSocketConnector is a thin face over ConnectorCore, which works as a chain
 * of asio handlers on the owner thread: Start, a lookup if needed, ConnectNext per endpoint, proxy
 * request, TLS handshake, optional preamble, HandOver. The chain ends in Finish, which calls the
 * sink, or is cut by Cancel, which does not. Both clear the sink and raise the generation, so
 * handlers still queued see that they are stale. Those handlers share ownership of the core, which
 * can therefore outlive the connector.
 */
#include "vq/socket_connector.h"

#include <vector>

#include "dorn/asio.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"
#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/connect_proxy.h"
#include "vq/http_url.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/owner_delete.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/socket_transport.h"
#include "vq/tls_verify.h"
#include "vq/transport_options.h"

namespace vq {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// The limit of the proxy's answer buffer. If it fills up without a blank line, the read fails and
// the connect ends with CM_ERROR_NETWORK_PROXY_UNAVAILABLE.
constexpr size_t kMaxProxyAnswer = 8 * 1024;
// Details add up over repeated connects of one connector; after eight, later failures are not
// added.
constexpr size_t kMaxDetailErrors = 8;

// Folds socket errors into the library's results; an error not listed here, such as access denied,
// becomes CM_ERROR_NETWORK_SOCKET_ERROR.
CmResult ResultOfConnectError(const error_code& aEc)
{
    if (aEc == asio::error::connection_refused || aEc == asio::error::host_unreachable ||
        aEc == asio::error::network_unreachable || aEc == asio::error::connection_reset)
        return CM_ERROR_NETWORK_CONNECT_ERROR;
    if (aEc == asio::error::timed_out) return CM_ERROR_NETWORK_CONNECT_TIMEOUT;
    if (aEc == asio::error::host_not_found || aEc == asio::error::host_not_found_try_again ||
        aEc == asio::error::no_data)
        return CM_ERROR_NETWORK_DNS_FAILURE;
    return CM_ERROR_NETWORK_SOCKET_ERROR;
}

// An address that needs no lookup: an IPv4 literal, or IPv6 bytes.
bool HoldsAddress(const CCmInetAddr& aAddr)
{
    if (aAddr.GetType() == CM_ADDR_TYPE_IPV6) {
        // Sixteen zero bytes count as no address, so such a peer goes through the lookup of its
        // name.
        const uint8_t* b = aAddr.GetIpv6Bytes();
        for (int i = 0; i < 16; ++i)
            if (b[i]) return true;
        return false;
    }
    return aAddr.IsResolved();
}

asio::ip::address AddressOf(const CCmInetAddr& aAddr)
{
    if (aAddr.GetType() == CM_ADDR_TYPE_IPV6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(aAddr.GetIpv6Bytes(), aAddr.GetIpv6Bytes() + 16, bytes.begin());
        return asio::ip::address_v6(bytes);
    }
    // The address is held in network order while asio takes a number in host order: the bytes 127,
    // 0, 0, 1 must become 0x7F000001.
    return asio::ip::address_v4(ntohl(aAddr.GetIpAddrIn4Bytes()));
}

CCmInetAddr InetAddrOf(const asio::ip::address& aAddr, uint16_t aPort)
{
    CCmInetAddr addr;
    addr.Set(aAddr.to_string().c_str(), aPort, true);
    return addr;
}

}  // namespace

// Must be owned by a shared_ptr before Start, because the handlers are built with
// shared_from_this. It has no lock and relies on running on the owner's thread.
struct ConnectorCore : std::enable_shared_from_this<ConnectorCore>, CCmTimerWrapperIDSink {
    ConnectorCore(uint32_t aType, uint32_t aAttribute) : type(aType), attribute(aAttribute), kind(KindOfType(aType)) {}
    // The timer holds a plain pointer to this object, so it must not stay armed.
    ~ConnectorCore() override { timer.Cancel(); }

    void Start(const CCmInetAddr& aPeer, int64_t aTimeoutMs);
    void Resolve(const std::string& aHost, uint16_t aPort);
    void ConnectNext();
    void OnTcpConnected();
    void SendProxyRequest();
    void StartTls(const std::string& aEarly = std::string());
    void SendPreamble(std::shared_ptr<asio::ssl::stream<tcp::socket>> aTls);
    void HandOver(CCmSocketTransport* aTransport);
    void Finish(CmResult aResult, CCmSocketTransport* aTransport);
    void Cancel();
    void CloseSockets();
    CmResult BindLocal(tcp::socket& aSocket, const tcp::endpoint& aTo);
    CmResult BindLocal(udp::socket& aSocket, const udp::endpoint& aTo);
    void OnTimer(CCmTimerWrapperID*) override;
    void Status(uint32_t aStatus)
    {
        if (statusSink) statusSink->OnStatusChange(aStatus, CCmTimeValue::GetTimeOfDay());
    }
    // A handler of an earlier attempt (or one after a cancel) does nothing.
    bool Stale(uint64_t aGeneration) const { return aGeneration != generation || !sink; }

    const uint32_t type;
    const uint32_t attribute;
    const ConnKind kind;
    // Set by the first AsycConnect; later connects must come from the same thread.
    ACmThread* owner = nullptr;
    // Not owned; the connector's destructor clears it, and Finish makes no indication without it.
    CCmSocketConnector* facade = nullptr;
    // Non-null while a connect is pending; the stale check and the timer depend on that.
    ICmAcceptorConnectorSink* sink = nullptr;
    ICmConnectorStatusSink* statusSink = nullptr;
    // Raised when a connect ends or is cancelled. A handler keeps the value it was started with
    // and stops when the two differ.
    uint64_t generation = 0;

    CCmInetAddr peer;          // as the caller gave it
    std::string verifyHost;    // the name the certificate must carry
    uint16_t dialPort = 0;     // after the port map
    std::vector<tcp::endpoint> endpoints;
    size_t nextEndpoint = 0;
    CmResult lastError = CM_ERROR_NETWORK_CONNECT_ERROR;

    std::unique_ptr<tcp::resolver> resolver;
    std::shared_ptr<tcp::socket> socket;  // pending handlers keep what they work on alive
    std::shared_ptr<asio::ssl::stream<tcp::socket>> tls;
    std::shared_ptr<asio::ssl::context> tlsContext;  // outlives the stream
    CTlsVerifyState verify;
    asio::streambuf proxyAnswer{kMaxProxyAnswer};
    // A member because async_write does not copy its data: the text must stay unchanged until the
    // write handler runs.
    std::string outgoing;  // the proxy request or the preamble in flight
    CCmTimerWrapperID timer;

    uint32_t portFirst = 0, portLast = 0;
    uint32_t certId = 0;
    std::vector<CCmConnDetailError> details;
};

void ConnectorCore::Start(const CCmInetAddr& aPeer, int64_t aTimeoutMs)
{
    peer = aPeer;
    certId = 0;
    endpoints.clear();
    nextEndpoint = 0;
    // Not raised here: the Cancel in AsycConnect has just done so, and the handlers of this
    // connect carry the value it left.
    const uint64_t gen = generation;
    auto self = shared_from_this();
    // Failures found at once are posted, so the sink hears of them after AsycConnect has returned
    // CM_OK and not from inside it. A cancel in between makes them stale.
    auto failSoon = [&](CmResult aResult) { asio::post(owner->GetIoContext(), [self, gen, aResult] {
                                                if (!self->Stale(gen)) self->Finish(aResult, nullptr);
                                            }); };
    if (kind == ConnKind::None) return failSoon(CM_ERROR_NETWORK_BAD_TYPE);
    if (kind != ConnKind::Udp && aPeer.GetPort() == 0) return failSoon(CM_ERROR_NETWORK_BAD_TYPE);
    CConnectProxy proxy = GetConnectProxy();
    if (kind == ConnKind::TlsProxy && !proxy.IsSet()) return failSoon(CM_ERROR_NETWORK_PROXY_UNAVAILABLE);

    // A peer given without a name is verified against its address text.
    verifyHost = aPeer.GetHostName();
    if (verifyHost.empty()) verifyHost = aPeer.GetIpDisplayName();
    // The name goes into the CONNECT request: nothing outside host-name syntax may.
    if (kind == ConnKind::TlsProxy && !CmIsUrlHost(verifyHost)) {
        DORN_WARNING_TRACE("CCmSocketConnector, a host outside host-name syntax is refused. this=" << facade);
        return failSoon(CM_ERROR_NETWORK_BAD_HOST);
    }
    // One timer spans the whole connect, from lookup to preamble, and is not restarted per
    // address: with 3000 ms, two addresses and the handshake share 3000000 microseconds.
    timer.Schedule(this, CCmTimeValue::FromUsec(aTimeoutMs * 1000), 1);
    // The mapped port is used for a direct dial and in the CONNECT request alike; peer keeps the
    // port the caller gave.
    dialPort = CCmPortMap::Instance().Map(aPeer.GetPort());

    // The name looked up here is the proxy's. The target's name is left to the proxy, which gets
    // it in the CONNECT request.
    if (kind == ConnKind::TlsProxy) return Resolve(proxy.host, proxy.port);
    if (HoldsAddress(aPeer)) {
        endpoints.emplace_back(AddressOf(aPeer), dialPort);
        // Posted although the address is known, because a UDP connect completes inside ConnectNext
        // and would call the sink before AsycConnect returned.
        asio::post(owner->GetIoContext(), [self, gen] {
            if (!self->Stale(gen)) self->ConnectNext();
        });
        return;
    }
    Resolve(aPeer.GetHostName(), dialPort);
}

void ConnectorCore::Resolve(const std::string& aHost, uint16_t aPort)
{
    resolver = std::make_unique<tcp::resolver>(owner->GetIoContext());
    const uint64_t gen = generation;
    resolver->async_resolve(aHost, std::to_string(aPort),
                            [self = shared_from_this(), gen](const error_code& ec, tcp::resolver::results_type results) {
                                if (self->Stale(gen)) return;
                                if (ec || results.empty()) return self->Finish(CM_ERROR_NETWORK_DNS_FAILURE, nullptr);
                                // All addresses are kept in the resolver's order, and ConnectNext
                                // tries them one after the other.
                                for (const auto& entry : results) self->endpoints.push_back(entry.endpoint());
                                self->ConnectNext();
                            });
}

void ConnectorCore::ConnectNext()
{
    // With no address left, the error of the last one tried is reported: if the first timed out
    // and the second refused, the result is CM_ERROR_NETWORK_CONNECT_ERROR.
    if (nextEndpoint >= endpoints.size()) return Finish(lastError, nullptr);
    const uint64_t gen = generation;
    asio::io_context& io = owner->GetIoContext();

    if (kind == ConnKind::Udp) {
        udp::endpoint to(endpoints[nextEndpoint].address(), endpoints[nextEndpoint].port());
        // Moved on before anything can fail, so the ConnectNext calls below go to the next address
        // and come to an end.
        ++nextEndpoint;
        udp::socket s(io);
        error_code ec;
        s.open(to.protocol(), ec);
        CmResult rv = ec ? CM_ERROR_NETWORK_SOCKET_ERROR : BindLocal(s, to);
        if (rv == CM_OK) {
            s.connect(to, ec);  // a datagram socket connects at once: only the peer's datagrams arrive
            if (ec) rv = ResultOfConnectError(ec);
        }
        if (rv != CM_OK) {
            lastError = rv;
            // When no port of the local range can be bound, the connect ends here and the
            // remaining addresses are not tried.
            if (rv == CM_ERROR_NETWORK_NO_LOCAL_PORT) return Finish(rv, nullptr);
            return ConnectNext();
        }
        CCmInetAddr remote = InetAddrOf(to.address(), to.port());
        HandOver(CCmSocketTransport::CreateUdp(owner, type, std::move(s), remote));
        return;
    }

    tcp::endpoint to = endpoints[nextEndpoint++];
    // A fresh socket per address, since the next one may be of the other IP family and a failed
    // socket is not reused.
    socket = std::make_shared<tcp::socket>(io);
    error_code ec;
    socket->open(to.protocol(), ec);
    CmResult rv = ec ? CM_ERROR_NETWORK_SOCKET_ERROR : BindLocal(*socket, to);
    if (rv != CM_OK) {
        lastError = rv;
        if (rv == CM_ERROR_NETWORK_NO_LOCAL_PORT) return Finish(rv, nullptr);
        return ConnectNext();
    }
    socket->async_connect(to, [self = shared_from_this(), gen, keep = socket](const error_code& aEc) {
        if (self->Stale(gen)) return;
        if (aEc) {
            self->lastError = ResultOfConnectError(aEc);
            return self->ConnectNext();
        }
        self->OnTcpConnected();
    });
}

// Binds to the first port of the range that accepts, in rising order: with 5000 to 5002 and 5000
// taken, the socket gets 5001.
template <class Socket, class Endpoint>
static CmResult BindRange(Socket& aSocket, const Endpoint& aTo, uint32_t aFirst, uint32_t aLast)
{
    // Without a usable range the socket stays unbound and the system picks the port, which counts
    // as success.
    if (aFirst == 0 || aLast < aFirst || aLast > 65535) return CM_OK;
    // The counter is wider than a port on purpose: with aLast at 65535 a 16-bit one would wrap to
    // 0 and never pass the end.
    for (uint32_t port = aFirst; port <= aLast; ++port) {
        error_code ec;
        // The wildcard address has to be of the target's family, because the socket was opened for
        // that protocol.
        aSocket.bind(Endpoint(aTo.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                    : asio::ip::address(asio::ip::address_v4::any()),
                              static_cast<uint16_t>(port)),
                     ec);
        if (!ec) return CM_OK;
    }
    return CM_ERROR_NETWORK_NO_LOCAL_PORT;
}

CmResult ConnectorCore::BindLocal(tcp::socket& aSocket, const tcp::endpoint& aTo)
{
    return BindRange(aSocket, aTo, portFirst, portLast);
}

CmResult ConnectorCore::BindLocal(udp::socket& aSocket, const udp::endpoint& aTo)
{
    return BindRange(aSocket, aTo, portFirst, portLast);
}

void ConnectorCore::OnTcpConnected()
{
    Status(6);
    if (Stale(generation)) return;  // the status sink may cancel
    if (kind == ConnKind::TlsProxy) return SendProxyRequest();
    if (kind == ConnKind::Tls) return StartTls();
    SendPreamble(nullptr);
}

void ConnectorCore::SendProxyRequest()
{
    CConnectProxy proxy = GetConnectProxy();
    outgoing = BuildConnectRequest(proxy, verifyHost, dialPort);
    if (outgoing.empty()) return Finish(CM_ERROR_NETWORK_BAD_HOST, nullptr);
    const uint64_t gen = generation;
    auto sock = socket;
    // The proxy settings are captured by value, so the answer is judged by the proxy and user this
    // request was built with, even if the settings change meanwhile.
    asio::async_write(*sock, asio::buffer(outgoing), [self = shared_from_this(), gen, proxy, sock](const error_code& ec, size_t) {
        if (self->Stale(gen)) return;
        if (ec) return self->Finish(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, nullptr);
        asio::async_read_until(*sock, self->proxyAnswer, "\r\n\r\n",
                               [self, gen, proxy, sock](const error_code& ec2, size_t headLength) {
                                   if (self->Stale(gen)) return;
                                   if (ec2) return self->Finish(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, nullptr);
                                   // The read may bring more than the head. If 60 bytes arrived
                                   // and the head "HTTP/1.1 200 Connection established" with its
                                   // blank line takes 39, the other 21 belong to the tunnel. The
                                   // head must be consumed first, or it would be fed to TLS.
                                   std::string head(asio::buffers_begin(self->proxyAnswer.data()),
                                                    asio::buffers_begin(self->proxyAnswer.data()) + headLength);
                                   self->proxyAnswer.consume(headLength);
                                   int status = ParseConnectAnswer(head, kMaxProxyAnswer).status;
                                   DORN_INFO_TRACE("CCmSocketConnector, proxy answered " << status);
                                   if (status == 407 || status == 401) {  // some proxies refuse wrong credentials with 401
                                       if (status == 407) ReportProxyAuthRequired(proxy.host, proxy.port);
                                       // The user name sent with the request decides the result:
                                       // without one the proxy wants credentials, with one it
                                       // refused them.
                                       return self->Finish(proxy.user.empty() ? CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED
                                                                              : CM_ERROR_NETWORK_PROXY_AUTH_FAILED,
                                                           nullptr);
                                   }
                                   if (status != 200) return self->Finish(CM_ERROR_NETWORK_PROXY_UNAVAILABLE, nullptr);
                                   // What came after the answer is the tunnel's first data.
                                   std::string early(asio::buffers_begin(self->proxyAnswer.data()),
                                                     asio::buffers_end(self->proxyAnswer.data()));
                                   self->proxyAnswer.consume(early.size());
                                   self->StartTls(early);
                               });
    });
}

void ConnectorCore::StartTls(const std::string& aEarly)
{
    tlsContext = ClientTlsContext();
    // The stream takes over the socket, so from here on CloseSockets reaches it through tls.
    tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*socket), *tlsContext);
    socket.reset();
    // These bytes have already left the socket and the handshake cannot read them again, so they
    // go into the TLS input before it starts.
    if (!aEarly.empty() && PrefillTlsInput(*tls, aEarly) != CM_OK) return Finish(CM_ERROR_NETWORK_TLS_HANDSHAKE, nullptr);
    // A fresh state, so that no decision from an earlier connect of this core carries over.
    verify = CTlsVerifyState{};
    verify.Prepare(*tls, verifyHost);
    const uint64_t gen = generation;
    tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(), gen, keep = tls](const error_code& ec) {
        if (self->Stale(gen)) return;
        if (ec) {
            // A verification failure ends the handshake only when the callback refused;
            // ours lets it finish, so this is a protocol failure.
            DORN_WARNING_TRACE("CCmSocketConnector, TLS handshake failed: " << ec.message());
            return self->Finish(CM_ERROR_NETWORK_TLS_HANDSHAKE, nullptr);
        }
        uint32_t id = 0;
        // The certificate is judged after the handshake has completed. On refusal certId is stored
        // before Finish, so that getExtId() already returns it inside the sink's indication.
        CmResult rv = self->verify.Decide(*self->tls, self->verifyHost, id);
        if (rv != CM_OK) {
            self->certId = id;
            return self->Finish(rv, nullptr);
        }
        // Raised after the certificate was accepted. The sink may cancel in this call, hence the
        // check that follows.
        self->Status(7);
        if (self->Stale(gen)) return;
        self->SendPreamble(self->tls);
    });
}

void ConnectorCore::SendPreamble(std::shared_ptr<asio::ssl::stream<tcp::socket>> aTls)
{
    CCmInetAddr remote;
    if (kind == ConnKind::TlsProxy) {
        // The socket's far end is the proxy; the transport reports the target.
        remote = HoldsAddress(peer) ? InetAddrOf(AddressOf(peer), dialPort)
                                    : CCmInetAddr(peer.GetHostName().c_str(), dialPort);
    } else if (aTls) {
        error_code ec;
        auto ep = aTls->lowest_layer().remote_endpoint(ec);
        remote = InetAddrOf(ep.address(), ep.port());
    } else {
        error_code ec;
        auto ep = socket->remote_endpoint(ec);
        remote = InetAddrOf(ep.address(), ep.port());
    }
    // Captures the plain this, which is enough: it runs either directly below or from the write
    // handler, which holds self.
    auto finish = [this, remote]() {
        if (tls) {
            // The transport takes the stream; this connector keeps nothing of it. The
            // decision made on this connection holds for its life (a renegotiation).
            verify.HoldDecision(*tls);
            auto owned = std::make_unique<TlsStream>(std::move(*tls));
            // Emptied before HandOver, so a Cancel or a new connect made by the sink finds no
            // stream here to close.
            tls.reset();
            HandOver(CCmSocketTransport::CreateTls(owner, type, std::move(owned), remote));
        } else {
            tcp::socket s = std::move(*socket);
            socket.reset();
            HandOver(CCmSocketTransport::CreateTcp(owner, type, std::move(s), remote));
        }
    };
    CCmString preamble = peer.GetUserData();
    // The preamble needs both the type bit and user data in the peer address; otherwise the
    // transport is handed over at once. UDP never gets here, as ConnectNext hands it over itself.
    if (!(type & kConnPreamble) || preamble.empty()) return finish();
    outgoing = preamble;
    const uint64_t gen = generation;
    // Waits for the write alone: no reply is read before the hand-over. A failed write is reported
    // as a rejection by the gateway.
    auto done = [self = shared_from_this(), gen, finish, keepTls = tls, keepSocket = socket](const error_code& ec, size_t) {
        if (self->Stale(gen)) return;
        if (ec) return self->Finish(CM_ERROR_NETWORK_GATEWAY_REJECTED, nullptr);
        finish();
    };
    if (aTls) {
        asio::async_write(*aTls, asio::buffer(outgoing), done);
    } else {
        asio::async_write(*socket, asio::buffer(outgoing), done);
    }
}

void ConnectorCore::HandOver(CCmSocketTransport* aTransport)
{
    // Keeps the transport alive through Finish, which may find no sink to give it to.
    aTransport->AddReference();
    Finish(CM_OK, aTransport);
    aTransport->ReleaseReference();  // the sink took its own reference, or it closes here
}

void ConnectorCore::Finish(CmResult aResult, CCmSocketTransport* aTransport)
{
    timer.Cancel();
    // Sink and connector are copied and the state is cleared before the indication, so a sink that
    // connects again from inside it starts from a finished connect and its new state is not
    // overwritten.
    ICmAcceptorConnectorSink* s = sink;
    CCmSocketConnector* f = facade;
    sink = nullptr;  // exactly one indication
    ++generation;
    resolver.reset();
    if (aResult != CM_OK) {
        // Needed on failure alone: on success the socket or stream has already moved into the
        // transport.
        CloseSockets();
        if (details.size() < kMaxDetailErrors) details.push_back({aResult, type});
        DORN_INFO_TRACE("CCmSocketConnector, connect failed, type=" << type << " result=" << aResult);
    }
    if (!s || !f) return;
    // The sink may release the connector inside the indication. The reference keeps the connector
    // valid for the call and keep does the same for the core, which matters when the timer is the
    // caller, as it holds neither.
    auto keep = shared_from_this();
    f->AddReference();
    s->OnConnectIndication(aResult, aTransport, f);
    f->ReleaseReference();
}

void ConnectorCore::OnTimer(CCmTimerWrapperID*)
{
    if (!sink) return;
    Finish(CM_ERROR_NETWORK_CONNECT_TIMEOUT, nullptr);
}

void ConnectorCore::CloseSockets()
{
    error_code ignored;
    // Cancelling and closing make pending operations end with an error. Their handlers still run
    // later, and the generation, raised by the callers before this, stops them.
    if (resolver) resolver->cancel();
    if (socket) socket->close(ignored);
    if (tls) tls->lowest_layer().close(ignored);
    socket.reset();
    tls.reset();
}

void ConnectorCore::Cancel()
{
    // The sink is dropped without an indication. Harmless when nothing is pending, so AsycConnect
    // and the destructor call it unconditionally.
    sink = nullptr;
    ++generation;
    timer.Cancel();
    CloseSockets();
    resolver.reset();
}

// ---------------------------------------------------------------------------------------

CCmSocketConnector::CCmSocketConnector(uint32_t aType, uint32_t aAttribute)
    : m_pCore(std::make_shared<ConnectorCore>(aType, aAttribute))
{
    m_pCore->facade = this;
}

CCmSocketConnector::~CCmSocketConnector()
{
    // Queued handlers can keep the core alive after this destructor, so both pointers are cleared
    // before the cancel.
    m_pCore->facade = nullptr;
    m_pCore->statusSink = nullptr;
    m_pCore->Cancel();
}

void CCmSocketConnector::OnReferenceDestory()
{
    // The last reference may go on another thread, while the destructor touches the timer and
    // sockets of the owner thread. The owner is still null if no connect was ever started.
    DeleteOnOwner(m_bDestroyLaunched, m_pCore->owner, this);
}

uint32_t CCmSocketConnector::getExtId() { return m_pCore->certId ? m_pCore->certId : ICmConnector::getExtId(); }

uint32_t CCmSocketConnector::GetDetailErrorCount() { return static_cast<uint32_t>(m_pCore->details.size()); }

int32_t CCmSocketConnector::GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount)
{
    if (!aErrors) return -1;
    uint32_t n = 0;
    // Copies what fits, oldest first: with three details and room for two, the first two are
    // copied and 2 is returned. A null array gives -1, which differs from having no details.
    for (; n < aCount && n < m_pCore->details.size(); ++n) aErrors[n] = m_pCore->details[n];
    return static_cast<int32_t>(n);
}

CmResult CCmSocketConnector::SetOption(uint32_t aCommand, void* aArg)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    // The argument must point to a uint32_t. The range is not checked here but in BindRange at
    // connect time, so the two bounds can be set in either order.
    uint32_t value = *static_cast<uint32_t*>(aArg);
    switch (aCommand) {
    case CM_OPT_CONNECTOR_PORT_FIRST:
        m_pCore->portFirst = value;
        return CM_OK;
    case CM_OPT_CONNECTOR_PORT_LAST:
        m_pCore->portLast = value;
        return CM_OK;
    default:
        return CM_ERROR_INVALID_ARG;
    }
}

void CCmSocketConnector::SetNotifySink(ICmConnectorStatusSink* aSink) { m_pCore->statusSink = aSink; }

CmResult CCmSocketConnector::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                         CCmTimeValue* aTimeout, CCmInetAddr* aAddrLocal)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    ACmThread* thread = dorn::CurrentThread();
    if (!thread) {
        DORN_ERROR_TRACE("CCmSocketConnector::AsycConnect, no thread object on thread " << GetThreadSelfId()
                                                                                        << ". this=" << this);
        return CM_ERROR_NOT_INITIALIZED;
    }
    // The timer and sockets are tied to the thread of the first connect, so the connector stays
    // with it for life.
    if (m_pCore->owner && m_pCore->owner != thread) {
        DORN_ERROR_TRACE("CCmSocketConnector::AsycConnect, belongs to another thread. this=" << this);
        return CM_ERROR_FAILURE;
    }
    if (aAddrLocal) DORN_WARNING_TRACE("CCmSocketConnector::AsycConnect, a local address is not used. this=" << this);
    m_pCore->Cancel();  // a connect again replaces the one before
    m_pCore->owner = thread;
    // Set after Cancel, which clears the sink, and before Start, whose handlers treat a missing
    // sink as stale.
    m_pCore->sink = aSink;
    int64_t timeoutMs = kDefaultTimeoutMs;
    // A null, zero or negative timeout leaves the default in force.
    if (aTimeout && aTimeout->GetTotalInMsec() > 0) timeoutMs = aTimeout->GetTotalInMsec();
    m_pCore->Start(aAddrPeer, timeoutMs);
    return CM_OK;
}

CmResult CCmSocketConnector::CancelConnect(CmResult aReason)
{
    // The reason is traced and goes no further. The connector can be used for another AsycConnect
    // afterwards.
    DORN_INFO_TRACE("CCmSocketConnector::CancelConnect, reason=" << aReason << " this=" << this);
    m_pCore->Cancel();
    return CM_OK;
}

}  // namespace vq
