#include "vq/socket_transport.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"
#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/frame_codec.h"
#include "vq/net_result.h"
#include "vq/owner_delete.h"
#include "vq/transport_options.h"

namespace vq {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// Datagrams one read turn takes off a UDP socket at most before it waits on the reactor again.
constexpr int kDatagramsPerRead = 32;
constexpr int kMaxIov = 16;

CmResult ResultOfErrno(int aErrno)
{
    switch (aErrno) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return CM_ERROR_NETWORK_CONNECT_ERROR;
    case ECONNRESET:
    case EPIPE:
        return CM_ERROR_NETWORK_PEER_CLOSED;
    default:
        return CM_ERROR_NETWORK_SOCKET_ERROR;
    }
}

CmResult ResultOfReadError(const boost::system::error_code& aEc)
{
    if (aEc == asio::error::eof || aEc == asio::error::connection_reset) return CM_ERROR_NETWORK_PEER_CLOSED;
    // A TLS stream that ends without close_notify may have been cut by anyone on the path.
    if (aEc == asio::ssl::error::stream_truncated) return CM_ERROR_NETWORK_TLS_TRUNCATED;
    if (aEc.category() == asio::error::get_system_category()) return ResultOfErrno(aEc.value());
    return CM_ERROR_NETWORK_SOCKET_ERROR;
}

}  // namespace

// A reference to the facade for the length of a sink call, released however it ends.
class FacadeHold {
public:
    explicit FacadeHold(CCmSocketTransport* aFacade) : m_pFacade(aFacade) { m_pFacade->AddReference(); }
    ~FacadeHold() { m_pFacade->ReleaseReference(); }
    FacadeHold(const FacadeHold&) = delete;
    FacadeHold& operator=(const FacadeHold&) = delete;

private:
    CCmSocketTransport* m_pFacade;
};

// The socket and all state of one transport. Handlers keep it alive; the facade that
// users count may go first.
struct TransportCore : std::enable_shared_from_this<TransportCore>, CCmTimerWrapperIDSink {
    TransportCore(ACmThread* aOwner, uint32_t aType, const CCmInetAddr& aPeer)
        : owner(aOwner), io(aOwner->GetIoContext()), type(aType), kind(KindOfType(aType)),
          packaged(IsPackagedType(aType)), peer(aPeer)
    {
        decoder.SetPlainStream(kind == ConnKind::Tcp);
    }

    bool OnOwner() const { return owner->IsCurrent(); }
    bool IsStream() const { return kind != ConnKind::Udp; }
    bool IsTls() const { return tls != nullptr; }

    // --- owner thread ---------------------------------------------------------------
    void StartReading();
    void OnRead(const boost::system::error_code& aEc, size_t aLength);
    bool TakeRead(const boost::system::error_code& aEc, size_t aLength);  // false: stop reading
    bool Deliver(const char* aData, size_t aLength);  // false: stop reading
    void DrainErrorQueue();
    void Fail(CmResult aReason);
    // aLocal: this side ends the connection: what is queued is written first (bounded by
    // kCloseDrainMillis), then a TLS peer is sent close_notify.
    void Close(bool aLocal = false);
    bool StartDrain();
    void QueueWritten();
    void EndDrain(bool aDrained);
    void CloseSockets(bool aLocal);
    void OnTimer(CCmTimerWrapperID*) override;
    void WriteFailed(CmResult aReason);
    void SendCloseNotify();
    void Flush();
    void FlushPlain();
    void FlushTls();
    void AfterWrite();
    void NotifyFirstSent();

    // Calls the sink with a reference held: it may release the transport inside its
    // callback. A sink that throws ends the transport with a reported disconnect.
    template <class Fn>
    void CallSink(Fn&& aFn)
    {
        CCmSocketTransport* f = facade;
        ICmTransportSink* s = sink;
        if (!f || !s || closed.load(std::memory_order_acquire) || dying.load(std::memory_order_acquire)) return;
        FacadeHold hold(f);
        CmResult thrown = CM_OK;
        try {
            aFn(s, f);
        } catch (const std::bad_alloc&) {
            thrown = CM_ERROR_OUT_OF_MEMORY;
        } catch (...) {
            thrown = CM_ERROR_FAILURE;
        }
        if (thrown != CM_OK) {
            DORN_ERROR_TRACE("CCmSocketTransport, the sink threw; the transport ends, result=" << thrown
                                                                                             << " this=" << f);
            Fail(thrown);
        }
    }

    // --- any thread -----------------------------------------------------------------
    CmResult Send(const CCmMessageBlock& aData);
    void Post(std::function<void()> aFn) { asio::post(io, std::move(aFn)); }

    ACmThread* owner;
    asio::io_context& io;
    const uint32_t type;
    const ConnKind kind;
    const bool packaged;
    CCmInetAddr peer;

    std::unique_ptr<udp::socket> udpSock;
    std::unique_ptr<tcp::socket> tcpSock;
    std::unique_ptr<TlsStream> tls;
    int fd = -1;     // plain sockets: the descriptor other threads send on
    int optFd = -1;  // every kind: the descriptor socket options go to

    // Owner thread only.
    CCmSocketTransport* facade = nullptr;
    ICmTransportSink* sink = nullptr;
    bool reading = false;
    bool firstReceived = false;
    CCmFrameDecoder decoder;
    std::array<char, kReadBuffer> rbuf{};
    std::string tlsOut;  // the write in flight on TLS
    std::shared_ptr<CCmStatusRelay> relay;
    CTransportOptions options;
    bool flushActive = false;  // a write or a wait for room is pending
    bool draining = false;     // closed locally; the queue is still being written
    CCmTimerWrapperID drainTimer;

    std::atomic<bool> closed{false};  // no callback from now on
    bool socketsClosed = false;       // owner thread
    std::atomic<bool> dying{false};
    std::atomic<bool> firstSent{false};
    std::atomic<uint32_t> detailError{0};

    // Send state, any thread.
    std::mutex sendMutex;
    std::deque<std::string> queue;  // UDP: one datagram each; streams: bytes in order
    size_t queued = 0;
    bool writing = false;     // a flush is posted or a write is in flight
    bool needOnSend = false;  // a sender was refused: OnSend once drained
    bool sendClosed = false;
};

// ---------------------------------------------------------------------------------------
// Sending

CmResult TransportCore::Send(const CCmMessageBlock& aData)
{
    const uint32_t length = aData.GetChainedLength();
    if (packaged && length > kMaxFrameLength) return CM_ERROR_INVALID_ARG;

    unsigned char header[kFrameHeaderLength];
    const bool framed = packaged && IsStream();
    if (framed) EncodeFrameHeader(length, header);

    std::unique_lock<std::mutex> lock(sendMutex);
    if (sendClosed) return CM_ERROR_NETWORK_NOT_CONNECTED;
    if (queued >= kSendHighWater) {
        needOnSend = true;
        return CM_ERROR_NETWORK_WOULD_BLOCK;
    }
    const size_t total = length + (framed ? kFrameHeaderLength : 0);
    size_t sent = 0;
    if (fd >= 0 && queue.empty() && !writing) {
        iovec iov[kMaxIov];
        int count = 0;
        if (framed) iov[count++] = {header, kFrameHeaderLength};
        const CCmMessageBlock* mb = &aData;
        for (; mb && count < kMaxIov; mb = mb->GetNext()) {
            uint32_t part = mb->GetTopLevelLength();
            if (part) iov[count++] = {const_cast<char*>(mb->GetTopLevelReadPtr()), part};
        }
        if (!mb) {  // a chain too long for one call takes the queued path
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(count);
            ssize_t rv = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (rv >= 0 && size_t(rv) == total) {
                lock.unlock();
                if (!firstSent.load(std::memory_order_relaxed) && !firstSent.exchange(true))
                    Post([self = shared_from_this()] { self->NotifyFirstSent(); });
                return CM_OK;
            }
            if (rv < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                const int err = errno;
                if (!IsStream()) return ResultOfErrno(err);  // a datagram is lost, the path stays
                sendClosed = true;
                lock.unlock();
                DORN_WARNING_TRACE("CCmSocketTransport::SendData, send failed, errno=" << err << " this=" << this);
                Post([self = shared_from_this(), err] { self->Fail(ResultOfErrno(err)); });
                return ResultOfErrno(err);
            }
            if (rv > 0) sent = size_t(rv);  // a stream took part of it
        }
    }
    // Queue what is left: the header bytes not sent, then the data.
    std::string copy;
    copy.reserve(total - sent);
    size_t skip = sent;
    if (framed) {
        if (skip < kFrameHeaderLength) copy.append(reinterpret_cast<char*>(header) + skip, kFrameHeaderLength - skip);
        skip = skip > kFrameHeaderLength ? skip - kFrameHeaderLength : 0;
    }
    for (const CCmMessageBlock* mb = &aData; mb; mb = mb->GetNext()) {
        size_t part = mb->GetTopLevelLength();
        if (skip >= part) {
            skip -= part;
            continue;
        }
        copy.append(mb->GetTopLevelReadPtr() + skip, part - skip);
        skip = 0;
    }
    queued += copy.size();
    queue.push_back(std::move(copy));
    if (!writing) {
        writing = true;
        Post([self = shared_from_this()] { self->Flush(); });
    }
    lock.unlock();
    if (!firstSent.load(std::memory_order_relaxed) && !firstSent.exchange(true))
        Post([self = shared_from_this()] { self->NotifyFirstSent(); });
    return CM_OK;
}

void TransportCore::NotifyFirstSent()
{
    if (relay && !closed.load()) relay->Notify(CONN_STATUS_FIRST_SENT);
}

void TransportCore::Flush()
{
    if ((closed.load(std::memory_order_acquire) && !draining) || flushActive) return;
    if (IsTls()) {
        FlushTls();
    } else {
        FlushPlain();
    }
}

void TransportCore::FlushPlain()
{
    std::unique_lock<std::mutex> lock(sendMutex);
    while (!queue.empty()) {
        // A stream takes many queued pieces in one call; a datagram goes alone.
        iovec iov[kMaxIov];
        size_t count = 0;
        for (auto it = queue.begin(); it != queue.end() && count < (IsStream() ? size_t(kMaxIov) : 1); ++it)
            iov[count++] = {it->data(), it->size()};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t rv = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            lock.unlock();
            auto onWritable = [self = shared_from_this()](const boost::system::error_code& ec) {
                self->flushActive = false;
                if (!ec) {
                    self->FlushPlain();
                } else if (self->draining) {
                    self->WriteFailed(ResultOfReadError(ec));
                }
            };
            flushActive = true;
            if (udpSock) {
                udpSock->async_wait(asio::socket_base::wait_write, onWritable);
            } else {
                tcpSock->async_wait(asio::socket_base::wait_write, onWritable);
            }
            return;
        }
        if (rv < 0) {
            const int err = errno;
            if (!IsStream()) {  // drop the datagram, keep the path
                queued -= queue.front().size();
                queue.pop_front();
                continue;
            }
            sendClosed = true;
            lock.unlock();
            WriteFailed(ResultOfErrno(err));
            return;
        }
        size_t done = IsStream() ? size_t(rv) : queue.front().size();
        while (done > 0 && !queue.empty()) {
            std::string& front = queue.front();
            if (done >= front.size()) {
                done -= front.size();
                queued -= front.size();
                queue.pop_front();
            } else {
                front.erase(0, done);
                queued -= done;
                done = 0;
            }
        }
    }
    writing = false;
    lock.unlock();
    AfterWrite();
}

void TransportCore::FlushTls()
{
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        tlsOut.clear();
        for (std::string& part : queue) tlsOut += part;
        queue.clear();
        if (tlsOut.empty()) {
            writing = false;
        }
    }
    if (tlsOut.empty()) {
        AfterWrite();
        return;
    }
    flushActive = true;
    asio::async_write(*tls, asio::buffer(tlsOut),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t written) {
                          self->flushActive = false;
                          if (self->closed.load() && !self->draining) return;
                          if (ec) {
                              {
                                  std::lock_guard<std::mutex> lock(self->sendMutex);
                                  self->sendClosed = true;
                              }
                              self->WriteFailed(ResultOfReadError(ec));
                              return;
                          }
                          {
                              std::lock_guard<std::mutex> lock(self->sendMutex);
                              self->queued -= written;
                          }
                          self->FlushTls();
                      });
}

void TransportCore::AfterWrite()
{
    if (draining) return QueueWritten();
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (needOnSend && queued < kSendLowWater) {
            needOnSend = false;
            notify = true;
        }
    }
    if (notify) CallSink([](ICmTransportSink* s, CCmSocketTransport* f) { s->OnSend(f); });
}

// ---------------------------------------------------------------------------------------
// Receiving

void TransportCore::StartReading()
{
    if (reading || closed.load()) return;
    reading = true;
    auto handler = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) { self->OnRead(ec, n); };
    if (tls) {
        tls->async_read_some(asio::buffer(rbuf), handler);
    } else if (tcpSock) {
        tcpSock->async_read_some(asio::buffer(rbuf), handler);
    } else {
        udpSock->async_receive(asio::buffer(rbuf), handler);
    }
}

void TransportCore::OnRead(const boost::system::error_code& aEc, size_t aLength)
{
    // Still reading while the datagrams queued behind this one are taken off: a sink that
    // reopens the transport inside its callback must not start a second read into rbuf.
    bool more = TakeRead(aEc, aLength);
    // Datagrams already queued are taken off here rather than one reactor turn each; the
    // bound leaves the thread's other handlers their turn on a flooded socket.
    for (int i = 1; more && !IsStream() && i < kDatagramsPerRead; ++i) {
        boost::system::error_code ec;
        const size_t n = udpSock->receive(asio::buffer(rbuf), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        more = TakeRead(ec, n);
    }
    reading = false;
    if (more && !closed.load()) StartReading();
}

bool TransportCore::TakeRead(const boost::system::error_code& aEc, size_t aLength)
{
    if (closed.load(std::memory_order_acquire)) return false;
    if (aEc == asio::error::operation_aborted) return false;
    if (aEc) {
        // An ICMP error on a connected datagram socket is news about one packet; whether
        // the path is lost is for the session's own silence rules to say.
        if (!IsStream() && (aEc == asio::error::connection_refused || aEc == asio::error::host_unreachable ||
                            aEc == asio::error::network_unreachable)) {
            if (aEc != asio::error::connection_refused) {
                detailError = ResultOfErrno(aEc.value());
                DORN_INFO_TRACE("CCmSocketTransport, ICMP unreachable on UDP, errno=" << aEc.value()
                                                                                     << " this=" << facade);
            }
            DrainErrorQueue();
            return true;
        }
        // A gateway that ends the connection its preamble opened, before any answer, has
        // refused it.
        const bool refused = (type & kConnPreamble) && !firstReceived;
        Fail(refused ? CM_ERROR_NETWORK_GATEWAY_REJECTED : ResultOfReadError(aEc));
        return false;
    }
    if (!IsStream() && aLength == 0) return true;
    if (!firstReceived) {
        firstReceived = true;
        if (relay) relay->Notify(CONN_STATUS_FIRST_RECEIVED);
    }
    return Deliver(rbuf.data(), aLength) && !closed.load();
}

// Where the socket queues ICMP reports (IP_RECVERR), they are taken off with the error
// they raised, so that they never hold receive memory.
void TransportCore::DrainErrorQueue()
{
    if (!udpSock) return;
    const int sock = udpSock->native_handle();
    for (int i = 0; i < 64; ++i) {
        char control[512];
        char data[64];
        iovec iov{data, sizeof(data)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    }
}

bool TransportCore::Deliver(const char* aData, size_t aLength)
{
    auto hand = [this](const char* data, size_t length) {
        CCmMessageBlock block(static_cast<uint32_t>(length), length ? data : nullptr,
                              length ? CCmMessageBlock::DONT_DELETE : 0, static_cast<uint32_t>(length));
        CallSink([&](ICmTransportSink* s, CCmSocketTransport* f) { s->OnReceive(block, f); });
        return !closed.load() && facade && !dying.load();
    };
    if (!(packaged && IsStream())) return hand(aData, aLength);
    CmResult rv = decoder.Feed(aData, aLength, hand);
    if (closed.load() || !facade) return false;
    if (rv) {
        Fail(rv);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Ending

void TransportCore::Fail(CmResult aReason)
{
    if (closed.load()) return;
    detailError = aReason;
    CCmSocketTransport* f = facade;
    ICmTransportSink* s = sink;
    const bool tell = f && s && !dying.load();
    if (!tell) return Close();
    FacadeHold hold(f);
    Close();
    try {
        s->OnDisconnect(aReason, f);
    } catch (...) {
        DORN_ERROR_TRACE("CCmSocketTransport, the sink threw in OnDisconnect. this=" << f);
    }
}

void TransportCore::Close(bool aLocal)
{
    closed = true;
    if (socketsClosed || draining) return;
    relay.reset();
    if (aLocal && StartDrain()) return;
    CloseSockets(aLocal);
}

// A local close with bytes still queued (a last request, a leave) writes them before the
// socket closes; nothing new is taken and no callback follows. A peer that takes nothing
// holds the close for kCloseDrainMillis at most.
bool TransportCore::StartDrain()
{
    if (!OnOwner() || owner->IsStopped()) return false;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        sendClosed = true;
        left = queued;
        if (queue.empty() && tlsOut.empty()) return false;
    }
    if (drainTimer.Schedule(this, CCmTimeValue(0, kCloseDrainMillis * 1000), 1) != CM_OK) return false;
    draining = true;
    DORN_INFO_TRACE("CCmSocketTransport::Disconnect, writing what is queued first, bytes=" << left
                                                                                           << " this=" << this);
    Flush();
    return true;
}

// On TLS the close_notify goes out without waiting: it waits here for room in the socket
// first, so that it is not lost behind the last bytes.
void TransportCore::QueueWritten()
{
    if (!tls) return EndDrain(true);
    if (flushActive) return;
    flushActive = true;
    tls->lowest_layer().async_wait(asio::socket_base::wait_write,
                                   [self = shared_from_this()](const boost::system::error_code& ec) {
                                       self->flushActive = false;
                                       self->EndDrain(!ec);
                                   });
}

void TransportCore::EndDrain(bool aDrained)
{
    if (!draining) return;
    draining = false;
    drainTimer.Cancel();
    if (!aDrained && optFd >= 0) {
        // Given up: a reset, so that the kernel does not go on offering the rest.
        linger off{1, 0};
        ::setsockopt(optFd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    CloseSockets(aDrained);
}

void TransportCore::OnTimer(CCmTimerWrapperID*)
{
    if (!draining) return;
    DORN_WARNING_TRACE("CCmSocketTransport, the peer did not take the queued bytes in time; the connection is reset. this="
                       << this);
    EndDrain(false);
}

void TransportCore::WriteFailed(CmResult aReason)
{
    if (draining) return EndDrain(false);
    Fail(aReason);
}

void TransportCore::CloseSockets(bool aLocal)
{
    if (socketsClosed) return;
    socketsClosed = true;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        sendClosed = true;
        queue.clear();
        queued = 0;
        fd = -1;
        optFd = -1;
    }
    boost::system::error_code ignored;
    if (tls && aLocal) SendCloseNotify();
    if (tls) {
        tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        tls->lowest_layer().close(ignored);
    }
    if (tcpSock) {
        tcpSock->shutdown(tcp::socket::shutdown_both, ignored);
        tcpSock->close(ignored);
    }
    if (udpSock) udpSock->close(ignored);
    relay.reset();
}

// One try, without waiting: the alert goes out when the socket takes it now; the peer's
// own close_notify is not waited for. Skipped while a write is in flight, since the
// engine's output is then that write's.
void TransportCore::SendCloseNotify()
{
    if (!tlsOut.empty()) return;
    boost::system::error_code ec;
    tls->lowest_layer().non_blocking(true, ec);
    if (!ec) tls->shutdown(ec);  // ends in would_block: nothing from the peer yet
}

// ---------------------------------------------------------------------------------------
// The facade

CCmSocketTransport* CCmSocketTransport::CreateUdp(ACmThread* aOwner, uint32_t aType, udp::socket aSocket,
                                                  const CCmInetAddr& aPeer)
{
    auto core = std::make_shared<TransportCore>(aOwner, aType, aPeer);
    core->udpSock = std::make_unique<udp::socket>(std::move(aSocket));
    core->udpSock->non_blocking(true);
    core->fd = core->optFd = core->udpSock->native_handle();
    return new CCmSocketTransport(core);
}

CCmSocketTransport* CCmSocketTransport::CreateTcp(ACmThread* aOwner, uint32_t aType, tcp::socket aSocket,
                                                  const CCmInetAddr& aPeer)
{
    auto core = std::make_shared<TransportCore>(aOwner, aType, aPeer);
    core->tcpSock = std::make_unique<tcp::socket>(std::move(aSocket));
    boost::system::error_code ignored;
    core->tcpSock->set_option(tcp::no_delay(true), ignored);
    core->tcpSock->non_blocking(true);
    core->fd = core->optFd = core->tcpSock->native_handle();
    return new CCmSocketTransport(core);
}

CCmSocketTransport* CCmSocketTransport::CreateTls(ACmThread* aOwner, uint32_t aType, std::unique_ptr<TlsStream> aStream,
                                                  const CCmInetAddr& aPeer)
{
    auto core = std::make_shared<TransportCore>(aOwner, aType, aPeer);
    core->tls = std::move(aStream);
    boost::system::error_code ignored;
    core->tls->lowest_layer().set_option(tcp::no_delay(true), ignored);
    core->optFd = core->tls->lowest_layer().native_handle();
    return new CCmSocketTransport(core);
}

CCmSocketTransport::CCmSocketTransport(std::shared_ptr<TransportCore> aCore) : m_pCore(std::move(aCore))
{
    m_pCore->facade = this;
}

CCmSocketTransport::~CCmSocketTransport()
{
    m_pCore->facade = nullptr;
    m_pCore->sink = nullptr;
    m_pCore->Close(true);
}

// The last release: the socket closes on the owner thread, where its handlers run.
void CCmSocketTransport::OnReferenceDestory()
{
    m_pCore->dying = true;
    DeleteOnOwner(m_bDestroyLaunched, m_pCore->owner, this);
}

CmResult CCmSocketTransport::OpenWithSink(ICmTransportSink* aSink)
{
    if (!aSink) return CM_ERROR_NULL_POINTER;
    if (m_pCore->closed.load()) return CM_ERROR_NETWORK_NOT_CONNECTED;
    if (!m_pCore->OnOwner()) {
        DORN_ERROR_TRACE("CCmSocketTransport::OpenWithSink, not on the owner thread. this=" << this);
        return CM_ERROR_NOT_INITIALIZED;
    }
    m_pCore->sink = aSink;
    m_pCore->StartReading();
    return CM_OK;
}

ICmTransportSink* CCmSocketTransport::GetSink() { return m_pCore->sink; }

CmResult CCmSocketTransport::SendData(CCmMessageBlock& aData, CCmTransportParameter*)
{
    return m_pCore->Send(aData);
}

CmResult CCmSocketTransport::SetOption(uint32_t aCommand, void* aArg)
{
    TransportCore& c = *m_pCore;
    std::lock_guard<std::mutex> lock(c.sendMutex);  // the descriptor stays open meanwhile
    return c.options.Set(aCommand, aArg, c.optFd, c.peer.GetType() == CM_ADDR_TYPE_IPV6);
}

CmResult CCmSocketTransport::GetOption(uint32_t aCommand, void* aArg)
{
    TransportCore& c = *m_pCore;
    return c.options.GetWithConnection(aCommand, aArg, c.peer, !c.closed.load(), c.type);
}

CmResult CCmSocketTransport::Disconnect(CmResult aReason)
{
    DORN_INFO_TRACE("CCmSocketTransport::Disconnect, reason=" << aReason << " this=" << this);
    TransportCore& c = *m_pCore;
    if (c.OnOwner()) {
        c.Close(true);
    } else if (!c.closed.exchange(true)) {
        // No callback from now on; the socket closes on the owner thread.
        {
            std::lock_guard<std::mutex> lock(c.sendMutex);
            c.sendClosed = true;
        }
        c.Post([core = m_pCore] { core->Close(true); });
    }
    return CM_OK;
}

uint32_t CCmSocketTransport::GetDetailError() { return m_pCore->detailError.load(); }

void CCmSocketTransport::SetStatusRelay(std::shared_ptr<CCmStatusRelay> aRelay) { m_pCore->relay = std::move(aRelay); }

}  // namespace vq
