/*
 * Serves a Conference over real sockets: a TCP acceptor for each of four roles and two UDP ports,
 * driven by one io_context on one thread. An accepted stream becomes a Conn, which peeks at the
 * first byte to choose TLS or plain, picks an engine by role (on the MCS by the first bytes) and
 * feeds it what arrives. The engine's Outputs pass through Queue, an optional staged delay and
 * Enqueue into a write queue. UDP keeps its engines in a table by client endpoint. Public calls
 * that touch connections post to the io thread, so that state has no lock. Start binds everything
 * before that thread runs; Stop closes on it, then joins.
 */
#include "sim/socket_host.h"

#include <sys/socket.h>

#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "sim/clock_timers.h"
#include "sim/data.h"
#include "sim/stun.h"
#include "sim/wire.h"

namespace sim {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The content type of a TLS handshake record, and so the first byte a TLS client sends.
constexpr unsigned char kTlsHandshake = 0x16;
int64_t Now() { return dorn::NowMillis(); }
// The roles listen on IPv4 loopback addresses; anything else maps to 0.
uint32_t V4(const asio::ip::address& aAddress) { return aAddress.is_v4() ? aAddress.to_v4().to_uint() : 0; }

}  // namespace

// The state behind SocketHost. The mutex guards variants and contexts, which callers and the io
// thread both reach; the fields marked as the io thread's are touched only there once it runs.
struct SocketHost::Impl {
    class Conn;
    class Relay;
    class Udp;

    Impl(Conference& aConference, SocketHostOptions aOptions)
        : conference(aConference), options(std::move(aOptions)), variants(options.certificates)
    {
    }

    // Builds the TLS context of a role and certificate variant on first use and gives the cached
    // one afterwards. A failure returns null and leaves the slot empty, so the next handshake
    // tries again.
    std::shared_ptr<ssl::context> Context(Role aRole)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto v = variants.find(aRole);
        const CertVariant variant = v == variants.end() ? CertVariant::kValid : v->second;
        auto& slot = contexts[{aRole, variant}];
        if (slot) return slot;
        ServerCertificate cert = ca.Issue(options.addresses.HostOf(aRole), variant);
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        error_code ec;
        context->use_certificate_chain(asio::buffer(cert.certPem), ec);
        if (!ec) context->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem, ec);
        if (ec) return nullptr;
        slot = context;
        return slot;
    }

    CmResult Listen(Role aRole);
    CmResult ListenUdp();
    void Accept(Role aRole);
    template <class Fn>
    void ForCommand(Fn&& aFn);
    template <class Fn>
    void ForData(Fn&& aFn);

    Conference& conference;
    SocketHostOptions options;
    CertificateAuthority ca;
    std::mutex mutex;
    std::map<Role, CertVariant> variants;
    std::map<std::pair<Role, CertVariant>, std::shared_ptr<ssl::context>> contexts;

    asio::io_context io;
    ClockTimers staged{io};  // staged delays, on the library's clock
    // Keeps io.run() from returning while no handler is pending. Start sets it before the thread
    // begins and Stop releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::map<Role, std::unique_ptr<tcp::acceptor>> acceptors;  // io thread once running
    // Weak on purpose: a connection lives through the handlers that hold it, and this list only
    // finds the live ones. Expired entries are swept at each accept.
    std::vector<std::weak_ptr<Conn>> conns;                     // io thread
    std::shared_ptr<Udp> udp[2];                                // type 16, media; io thread once running
    int mccRequests = 0;                                        // io thread
    // The one TCP port shared by all roles. While it is 0 the next Listen lets the system choose
    // and stores the result here.
    uint16_t port = 0;
};

// A connection to the gateway's target on behalf of a gateway connection.
class SocketHost::Impl::Relay : public std::enable_shared_from_this<Relay> {
public:
    explicit Relay(asio::io_context& aIo) : socket(aIo) {}
    tcp::socket socket;
    std::array<char, 16384> buffer{};
    // The front string is the buffer of the write in progress, so it stays in the queue until that
    // write completes. Appending to a deque does not move it.
    std::deque<std::string> writes;
    bool writing = false;

    // Queues bytes for the target and starts writing only when no write is in flight, since two
    // overlapping async_write calls on one socket could mix their bytes.
    void Write(std::string aBytes)
    {
        if (aBytes.empty()) return;
        writes.push_back(std::move(aBytes));
        if (!writing) Next();
    }
    void Next()
    {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        // The handler holds the relay alive during the write. An error closes the socket, which
        // also ends the read pending in RelayBack and through it the client's connection.
        asio::async_write(socket, asio::buffer(writes.front()), [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->Close();
            self->writes.pop_front();
            self->Next();
        });
    }
    void Close()
    {
        error_code ignored;
        socket.close(ignored);
    }
};

// One accepted TCP connection. Start leads to Opened, directly or through StartTls, and from there
// the Read loop runs until Abort. Each pending operation holds a shared_ptr, so the object goes
// when the last handler does. At most one of mcc, gateway, mcs and media is set.
class SocketHost::Impl::Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(Impl& aHost, Role aRole, tcp::socket aSocket)
        : host(aHost), role(aRole), id(aHost.conference.NewConnection()), plain(std::move(aSocket))
    {
    }

    void Start()
    {
        plain->async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->Abort();
            unsigned char first = 0;
            error_code peek;
            // MSG_PEEK leaves the byte in the socket, so the TLS handshake or the first Read still
            // receives it. Without it the stream would start one byte late.
            size_t n = self->plain->receive(asio::buffer(&first, 1), MSG_PEEK, peek);
            if (peek || n == 0) return self->Abort();
            if (first == kTlsHandshake)
                self->StartTls();
            else
                self->Opened(false);
        });
    }

    void StartTls()
    {
        context = host.Context(role);
        if (!context) return Abort();
        // The socket moves into the TLS stream and plain is emptied, so just one of the two is set
        // from here on. ReadSome, WriteAll and Lowest choose by testing tls.
        tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*plain), *context);
        plain.reset();
        tls->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
            if (ec) {
                self->host.conference.Note(Now(), self->id, "refused", RoleName(self->role),
                                           {{"reason", "tls handshake"}});
                return self->Abort();
            }
            self->Opened(true);
        });
    }

    void Opened(bool aTls)
    {
        isTls = aTls;
        if (role != Role::kMcs) Begin();
        Read();
    }

    // The MCS records its connection once the first bytes have sorted it.
    void Begin()
    {
        host.conference.Note(Now(), id, "connect", RoleName(role), {{"tls", isTls ? "1" : "0"}});
        if (role == Role::kMcc || role == Role::kMccB)
            mcc = std::make_unique<MccEngine>(host.conference, id, RoleName(role), host.mccRequests);
        else if (role == Role::kGateway)
            gateway = std::make_unique<GatewayEngine>(host.conference, id);
    }

    template <class Handler>
    void ReadSome(Handler&& aHandler)
    {
        if (tls)
            tls->async_read_some(asio::buffer(buffer), std::forward<Handler>(aHandler));
        else
            plain->async_read_some(asio::buffer(buffer), std::forward<Handler>(aHandler));
    }

    // Keeps one read outstanding at a time: the next starts only after OnBytes has used the
    // buffer, because aBytes is a view into it.
    void Read()
    {
        ReadSome([self = shared_from_this()](error_code ec, size_t n) {
            if (ec) return self->Abort();
            // While closing, input is still read but thrown away. The reads must go on, since the
            // client's end of stream arrives as a read error and that is what closes the socket.
            if (!self->closing) self->OnBytes(std::string_view(self->buffer.data(), n));
            if (!self->closed) self->Read();
        });
    }

    void OnBytes(std::string_view aBytes)
    {
        const int64_t now = Now();
        // MCC output goes out as it is, hence the false for framing; only PDUs of the MCS get a
        // length in front.
        if (mcc) {
            for (Output& o : mcc->Feed(aBytes, now)) Queue(std::move(o), false);
        } else if (gateway) {
            OnGateway(aBytes, now);
        } else if (role == Role::kMcs) {
            OnMcs(aBytes, now);
        }
    }

    // Feeds the gateway engine until it names a target, then connects a Relay there. With a relay
    // in place the client's bytes go straight to it and the engine sees no more of them.
    void OnGateway(std::string_view aBytes, int64_t aNow)
    {
        if (relay) return relay->Write(std::string(aBytes));
        GatewayEngine::State state = gateway->Feed(aBytes, aNow);
        if (state == GatewayEngine::kNeedMore) return;
        // This Output has no delay, no bytes and the close flag: a refusal ends the connection
        // without sending anything. The failures below end the same way.
        if (state == GatewayEngine::kRefused) return Queue({0, {}, true}, false);
        const std::string target = gateway->Result().target;
        const size_t colon = target.rfind(':');
        error_code ec;
        asio::ip::address address = asio::ip::make_address(target.substr(0, colon), ec);
        if (ec) return Queue({0, {}, true}, false);
        // The simulated servers stand for port 443 on the host's own port.
        uint16_t targetPort = static_cast<uint16_t>(std::stoul(target.substr(colon + 1)));
        if (targetPort == 443) targetPort = host.port;
        tcp::endpoint endpoint(address, targetPort);
        relay = std::make_shared<Relay>(host.io);
        relay->socket.async_connect(endpoint, [self = shared_from_this()](error_code ec) {
            if (ec) return self->Queue({0, {}, true}, false);
            self->relay->Write(self->gateway->TakeRest());
            self->RelayBack();
        });
    }

    // Copies from the target to the client, one read at a time. The bytes are copied into a string
    // before the buffer is used again and go out unframed and undelayed. An error or the end of
    // the target's stream aborts the client's connection; in turn, Abort closes the relay and so
    // ends this loop.
    void RelayBack()
    {
        relay->socket.async_read_some(asio::buffer(relay->buffer), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) return self->Abort();
            self->Enqueue(std::string(self->relay->buffer.data(), n), false, false);
            self->RelayBack();
        });
    }

    // Sorts an MCS stream by its first bytes into packaged PDUs, raw media or media in frames,
    // then hands this and every later chunk to the matching engine. The choice is made once and
    // kept.
    void OnMcs(std::string_view aBytes, int64_t aNow)
    {
        if (!sorted) {
            // Bytes are gathered until the choice can be made, as the first read may bring only
            // one or two of them.
            sortBuffer.append(aBytes);
            if (sortBuffer.size() < 4) return;
            // A packaged stream starts with a frame length of at most 1 MiB; a media stream
            // with a 2-byte length and a STUN message, which reads as far more.
            Reader r(sortBuffer);
            // A PDU of 100 bytes starts 00 00 00 64, which reads as 100 and is a command. The
            // smallest STUN binding request on a media stream starts 00 14 00 01, a length of 20
            // and the message type, which reads as 1310721 and is above the 1048576 of kMaxFrame.
            const uint32_t first = r.U32();
            command = first <= kMaxFrame;
            // Through the SSL gateway a media stream is packaged too: each frame holds one
            // unit with its 2-byte length. A frame that can hold a STUN header is looked into.
            if (command && first >= 2 + 8) {
                // The 14 bytes are the frame length, the unit length and the 8 bytes
                // StartsWithStun needs. As the frame announces at least 10 bytes, they come if the
                // frame does. Nothing is settled by returning here: command is worked out afresh
                // on the next call.
                if (sortBuffer.size() < 4 + 2 + 8) return;
                framedMedia = IsStunUnit(std::string_view(sortBuffer).substr(4));
                command = !framedMedia;
            }
            sorted = true;
            Begin();
            if (command) mcs = host.conference.NewMcsEngine(id);
            if (!command) {
                host.conference.Note(aNow, id, "kind", framedMedia ? "media in frames" : "media");
                error_code ec;
                // If the peer has already gone this fails, and the media connection is made with
                // address 0 and port 0.
                tcp::endpoint peer = Lowest().remote_endpoint(ec);
                media = host.conference.data->NewMedia(id, false, ec ? 0 : V4(peer.address()), ec ? 0 : peer.port());
            }
            // The engine must see the stream from its first byte, so the whole gathered buffer
            // replaces the current chunk, which it already contains. The view stays valid because
            // nothing is appended once sorted is set.
            aBytes = sortBuffer;
        }
        if (media && framedMedia) {
            std::vector<std::string> units;
            if (!frames.Feed(aBytes, units)) return Queue({0, {}, true}, false);
            for (const std::string& unit : units)
                for (Output& o : media->OnBytes(unit, aNow)) {
                    // Framed here and queued as unframed, because the framed flag of Queue would
                    // also record the bytes as a PDU. An Output that only closes has no bytes and
                    // must not turn into an empty frame.
                    if (!o.bytes.empty()) o.bytes = Frame(o.bytes);
                    Queue(std::move(o), false);
                }
            return;
        }
        if (media) {
            for (Output& o : media->OnBytes(aBytes, aNow)) Queue(std::move(o), false);
            return;
        }
        if (!mcs) return;
        std::vector<std::string> pdus;
        // After a length above kMaxFrame the start of the next frame is unknown, so the stream
        // cannot go on: the refusal is noted and the connection closed.
        if (!frames.Feed(aBytes, pdus)) {
            host.conference.Note(aNow, id, "refused", "mcs", {{"reason", "frame length"}});
            return Queue({0, {}, true}, true);
        }
        for (const std::string& pdu : pdus)
            for (Output& o : mcs->OnPdu(pdu, aNow)) Queue(std::move(o), true);
    }

    // Sends an engine's Output now or after its delay. Delays run independently, so order is kept
    // only among undelayed outputs: one queued with 500 ms is overtaken by a later one with 0.
    // Enqueue looks at the connection's state again when the delay is over.
    void Queue(Output aOutput, bool aFramed)
    {
        if (aOutput.delayMs <= 0) return Enqueue(std::move(aOutput.bytes), aOutput.close, aFramed, aOutput.reset);
        const int64_t delay = aOutput.delayMs;
        host.staged.After(delay, [self = shared_from_this(), o = std::move(aOutput), aFramed]() mutable {
            self->Enqueue(std::move(o.bytes), o.close, aFramed, o.reset);
        });
    }

    // Puts bytes and then, if asked, the end of the connection into the write queue, so the bytes
    // of a closing Output are sent before the close. A reset wins over a close. Output that
    // arrives after an end has been queued is dropped, which keeps the end marker last.
    void Enqueue(std::string aBytes, bool aClose, bool aPdu, bool aReset = false)
    {
        if (closed || closing) return;
        if (!aBytes.empty()) {
            // The PDU is recorded without its frame length, and before the move below empties
            // aBytes.
            if (aPdu) host.conference.NotePdu(Now(), id, false, aBytes);
            writes.push_back({aPdu ? Frame(aBytes) : std::move(aBytes), kKeep});
        }
        if (aClose || aReset) {
            writes.push_back({{}, aReset ? kReset : kClose});
            closing = true;
        }
        if (!writing) Next();
    }

    template <class Handler>
    void WriteAll(const std::string& aBytes, Handler&& aHandler)
    {
        if (tls)
            asio::async_write(*tls, asio::buffer(aBytes), std::forward<Handler>(aHandler));
        else
            asio::async_write(*plain, asio::buffer(aBytes), std::forward<Handler>(aHandler));
    }

    // Sends the front entry and calls itself again when it is written; writing stays true in
    // between, so Enqueue does not start a second write. The string leaves the queue only after
    // completion because asio does not copy it.
    void Next()
    {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        if (writes.front().second != kKeep) {
            const bool reset = writes.front().second == kReset;
            // Enqueue accepts nothing after an end marker, so the marker is all that is left here
            // and no bytes are lost.
            writes.clear();
            writing = false;
            host.conference.Note(Now(), id, reset ? "reset" : "close", RoleName(role));
            if (!reset) return Finish();
            // No orderly end: the peer sees a reset.
            error_code ignored;
            // Linger with a timeout of 0 makes the close in Abort send a TCP reset instead of an
            // orderly end.
            Lowest().set_option(asio::socket_base::linger(true, 0), ignored);
            return Abort();
        }
        WriteAll(writes.front().first, [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->Abort();
            self->writes.pop_front();
            self->Next();
        });
    }

    // The TCP socket under either kind of stream. Shutting down or closing it goes past the TLS
    // layer, so no TLS close message is sent.
    tcp::socket& Lowest() { return tls ? tls->next_layer() : *plain; }

    // The server ends the connection: no more sending, and the socket closes when the
    // client has seen it (its reads stop at the end) or at once on a read error. The
    // bound is real time, not a staged delay: a stuck close must not wait for a clock.
    void Finish()
    {
        error_code ignored;
        Lowest().shutdown(tcp::socket::shutdown_send, ignored);
        auto timer = std::make_shared<asio::steady_timer>(host.io, std::chrono::seconds(2));
        // The handler holds both the timer and the connection; without its own reference the timer
        // would be destroyed on return and cancelled. If the client closes first, the later Abort
        // finds closed set and does nothing.
        timer->async_wait([self = shared_from_this(), timer](error_code) { self->Abort(); });
    }

    // Closes the socket and the relay at once, dropping what is still queued. The close cancels
    // pending operations, whose handlers may call Abort again, so the closed flag makes a repeat
    // harmless.
    void Abort()
    {
        if (closed) return;
        closed = true;
        error_code ignored;
        if (tls || plain) Lowest().close(ignored);
        if (relay) relay->Close();
    }

    // These two choose who gets pushed, probed or dropped. A packaged connection counts as command
    // or data by what its engine reports, and a stream not yet sorted counts as neither.
    bool IsCommand() const { return mcs && !mcs->IsData() && !closed && !closing; }
    bool IsData() const { return (media || (mcs && mcs->IsData())) && !closed && !closing; }

    Impl& host;
    const Role role;
    const uint32_t id;
    std::shared_ptr<ssl::context> context;  // outlives the stream below
    std::optional<tcp::socket> plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    bool isTls = false;
    std::array<char, 16384> buffer{};
    enum End { kKeep, kClose, kReset };
    std::deque<std::pair<std::string, End>> writes;  // bytes, or the end of the connection
    bool writing = false;
    // Set when an end marker is queued: no more output is accepted and input is ignored, while the
    // socket is still open. closed follows once Abort has shut the socket.
    bool closing = false;
    bool closed = false;
    std::unique_ptr<MccEngine> mcc;
    std::unique_ptr<GatewayEngine> gateway;
    std::shared_ptr<Relay> relay;
    std::unique_ptr<McsCommandEngine> mcs;
    std::unique_ptr<MediaConnection> media;
    bool sorted = false;
    bool command = false;
    bool framedMedia = false;
    std::string sortBuffer;
    FrameReader frames;
};

// One UDP port of the MCS: each client address and port is a data connection of its own,
// packaged (one PDU per datagram) on the join answer's port, raw on the media port.
class SocketHost::Impl::Udp : public std::enable_shared_from_this<Udp> {
public:
    using udp = asio::ip::udp;
    // What is kept for one client endpoint. An id of 0 marks an entry just created by the map
    // lookup. A closed entry stays in the map, so later datagrams from that endpoint are ignored
    // instead of opening a new connection.
    struct Source {
        uint32_t id = 0;
        bool closed = false;
        std::unique_ptr<McsCommandEngine> mcs;
        std::unique_ptr<MediaConnection> media;
    };

    Udp(Impl& aHost, bool aPackaged) : host(aHost), packaged(aPackaged), socket(aHost.io) {}

    // Binds an IPv4 socket, so aAddress must be IPv4 too. With aPort 0 the system chooses, and the
    // port really bound is stored for UdpPort and MediaUdpPort.
    CmResult Open(const asio::ip::address& aAddress, uint16_t aPort)
    {
        error_code ec;
        socket.open(udp::v4(), ec);
        if (!ec) socket.bind(udp::endpoint(aAddress, aPort), ec);
        if (ec) return CM_ERROR_FAILURE;
        port = socket.local_endpoint(ec).port();
        return ec ? CM_ERROR_FAILURE : CM_OK;
    }

    void Receive()
    {
        socket.async_receive_from(asio::buffer(buffer), from, [self = shared_from_this()](error_code ec, size_t n) {
            // Only closing the socket ends the loop. Another receive error costs one turn and the
            // port keeps listening.
            if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
            if (!ec) self->OnDatagram(std::string_view(self->buffer.data(), n));
            self->Receive();
        });
    }

    // Finds or creates the connection of the sender in from, whose first datagram decides for good
    // between PDU engine and media. A datagram is one whole unit, so there is no framing or
    // gathering as on TCP.
    void OnDatagram(std::string_view aBytes)
    {
        const int64_t now = Now();
        Source& source = sources[from];
        if (source.id == 0) {
            source.id = host.conference.NewConnection();
            // Media data transports send to the join answer's port too: a source whose
            // first datagram is a STUN message is a media connection there as well.
            const bool media = !packaged || StartsWithStun(aBytes);
            host.conference.Note(now, source.id, "connect", "mcs",
                                 {{"tls", "0"}, {"udp", "1"}, {"media", media ? "1" : "0"}});
            if (!media)
                source.mcs = host.conference.NewMcsEngine(source.id, true);
            else
                source.media =
                    host.conference.data->NewMedia(source.id, true, V4(from.address()), from.port());
        }
        if (source.closed) return;
        std::vector<Output> out = source.mcs ? source.mcs->OnPdu(aBytes, now) : source.media->OnBytes(aBytes, now);
        for (Output& o : out) Send(from, std::move(o));
    }

    // Sends one Output to an endpoint, waiting first if it has a delay. The source is looked up
    // after the wait, so output that was delayed past a close is dropped.
    void Send(const udp::endpoint& aTo, Output aOutput)
    {
        if (aOutput.delayMs > 0) {
            const int64_t delay = aOutput.delayMs;
            // Cleared so that the second call sends instead of waiting again.
            aOutput.delayMs = 0;
            host.staged.After(delay, [self = shared_from_this(), aTo, o = std::move(aOutput)]() mutable {
                self->Send(aTo, std::move(o));
            });
            return;
        }
        Source& source = sources[aTo];
        if (source.closed) return;
        if (!aOutput.bytes.empty()) {
            if (source.mcs) host.conference.NotePdu(Now(), source.id, false, aOutput.bytes);
            // asio needs the bytes until the send completes, so the completion handler owns a
            // share of them and frees them.
            auto bytes = std::make_shared<std::string>(std::move(aOutput.bytes));
            socket.async_send_to(asio::buffer(*bytes), aTo, [bytes](error_code, size_t) {});
        }
        // A datagram path has no end to send: it stops answering.
        if (aOutput.close || aOutput.reset) {
            host.conference.Note(Now(), source.id, aOutput.reset ? "reset" : "close", "mcs", {{"udp", "1"}});
            source.closed = true;
        }
    }

    // Calls aFn for each open media or data source. The callback may send to a source or mark it
    // closed, as neither adds or removes entries, but it must not change the map itself.
    template <class Fn>
    void ForData(Fn&& aFn)
    {
        for (auto& [endpoint, source] : sources)
            if (!source.closed && (source.media || (source.mcs && source.mcs->IsData()))) aFn(endpoint, source);
    }

    Impl& host;
    const bool packaged;
    udp::socket socket;
    uint16_t port = 0;
    std::array<char, 65536> buffer{};
    udp::endpoint from;
    std::map<udp::endpoint, Source> sources;
};

// Opens the packaged port as index 0 and the raw media port as index 1. The receives started here
// are handled only once the io thread runs.
CmResult SocketHost::Impl::ListenUdp()
{
    error_code ec;
    asio::ip::address address = asio::ip::make_address(options.addresses.HostOf(Role::kMcs), ec);
    if (ec) return CM_ERROR_FAILURE;
    const uint16_t ports[2] = {options.udpPort, options.mediaUdpPort};
    for (int i = 0; i < 2; ++i) {
        udp[i] = std::make_shared<Udp>(*this, i == 0);
        if (udp[i]->Open(address, ports[i]) != CM_OK) return CM_ERROR_FAILURE;
        udp[i]->Receive();
    }
    return CM_OK;
}

// Opens the acceptor of one role on that role's address and the shared port, and starts accepting.
// The acceptor is stored only when every step worked.
CmResult SocketHost::Impl::Listen(Role aRole)
{
    error_code ec;
    asio::ip::address address = asio::ip::make_address(options.addresses.HostOf(aRole), ec);
    if (ec) return CM_ERROR_FAILURE;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return CM_ERROR_FAILURE;
    // With port 0 the first role learns the system's choice, say 49731, and the roles after it
    // bind 49731 on their own addresses.
    if (port == 0) port = acceptor->local_endpoint().port();
    acceptors[aRole] = std::move(acceptor);
    Accept(aRole);
    return CM_OK;
}

void SocketHost::Impl::Accept(Role aRole)
{
    auto it = acceptors.find(aRole);
    if (it == acceptors.end()) return;
    tcp::acceptor* acceptor = it->second.get();
    acceptor->async_accept([this, aRole, acceptor](error_code ec, tcp::socket socket) {
        if (ec) return;  // closed
        auto conn = std::make_shared<Conn>(*this, aRole, std::move(socket));
        std::erase_if(conns, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
        conns.push_back(conn);
        conn->Start();
        // The acceptor may have been removed, or replaced by a new one with its own accept loop,
        // before this handler ran. Only the loop of the current acceptor goes on, so a role never
        // has two.
        auto again = acceptors.find(aRole);
        if (again != acceptors.end() && again->second.get() == acceptor) Accept(aRole);
    });
}

// Calls aFn for each open command connection, on the io thread. The lock keeps the connection
// alive during the call, and aFn must not change conns.
template <class Fn>
void SocketHost::Impl::ForCommand(Fn&& aFn)
{
    for (const std::weak_ptr<Conn>& weak : conns)
        if (auto conn = weak.lock())
            if (conn->IsCommand()) aFn(*conn);
}

// The same for data connections on TCP, media included; UDP sources are visited through
// Udp::ForData.
template <class Fn>
void SocketHost::Impl::ForData(Fn&& aFn)
{
    for (const std::weak_ptr<Conn>& weak : conns)
        if (auto conn = weak.lock())
            if (conn->IsData()) aFn(*conn);
}

SocketHost::SocketHost(Conference& aConference, SocketHostOptions aOptions)
    : m_impl(std::make_unique<Impl>(aConference, std::move(aOptions)))
{
}

// Handlers on the thread refer to Impl, so the thread must have ended before m_impl is destroyed.
SocketHost::~SocketHost() { Stop(); }

// Binds all roles and both UDP ports, then starts the thread. With a system-chosen port up to 20
// attempts are made, because a port free on the first role's address may be taken on another's. A
// fixed port fails at the first attempt, as trying again would ask for the same one.
CmResult SocketHost::Start()
{
    Impl& h = *m_impl;
    if (!h.ca.Ok()) return CM_ERROR_FAILURE;
    const Role roles[] = {Role::kMcc, Role::kMccB, Role::kMcs, Role::kGateway};
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Back to the configured value, so that a new attempt with 0 gets a fresh port instead of
        // the one that just failed.
        h.port = h.options.port;
        CmResult rv = CM_OK;
        for (Role role : roles)
            if ((rv = h.Listen(role)) != CM_OK) break;
        if (rv == CM_OK) rv = h.ListenUdp();
        if (rv == CM_OK) break;
        h.acceptors.clear();
        h.udp[0].reset();
        h.udp[1].reset();
        if (h.options.port != 0 || attempt == 19) return rv;
    }
    h.work.emplace(h.io.get_executor());
    h.thread = std::thread([&h] { h.io.run(); });
    return CM_OK;
}

// Does nothing if the thread is not running, so the destructor may follow an explicit call. It
// waits for the io thread and so must not be called from it.
void SocketHost::Stop()
{
    Impl& h = *m_impl;
    if (!h.thread.joinable()) return;
    // Everything closes on the host's thread; then pending timers are dropped with it.
    std::promise<void> closed;
    // Capturing the local promise by reference is fine because this function waits on it before
    // returning.
    asio::post(h.io, [&h, &closed] {
        h.acceptors.clear();
        for (const auto& weak : h.conns)
            if (auto conn = weak.lock()) conn->Abort();
        for (auto& u : h.udp) {
            error_code ignored;
            if (u) u->socket.close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
    h.work.reset();
    h.io.stop();
    h.thread.join();
    // Cleared after the join, when no handler can add another delay; the dropped callbacks release
    // the connections they held.
    h.staged.Clear();
}

uint16_t SocketHost::Port() const { return m_impl->port; }
uint16_t SocketHost::UdpPort() const { return m_impl->udp[0] ? m_impl->udp[0]->port : 0; }
uint16_t SocketHost::MediaUdpPort() const { return m_impl->udp[1] ? m_impl->udp[1]->port : 0; }
const std::string& SocketHost::CaPem() const { return m_impl->ca.CaPem(); }
bool SocketHost::WriteCaFile(const std::string& aPath) const { return m_impl->ca.WriteCaFile(aPath); }

// Takes effect at the next handshake of the role. Connections already made keep the context they
// started with.
void SocketHost::SetCertificate(Role aRole, CertVariant aVariant)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->variants[aRole] = aVariant;
}

// Opens or closes a role's acceptor; accepted connections stay as they are. With the thread
// running, the change is made there and waited for, so it holds on return and the call must not
// come from that thread. Listening again uses the port already chosen. Before Start only closing
// has an effect.
void SocketHost::SetListening(Role aRole, bool aListening)
{
    Impl& h = *m_impl;
    if (!h.thread.joinable()) {
        if (!aListening) h.acceptors.erase(aRole);
        return;
    }
    std::promise<void> done;
    asio::post(h.io, [&h, aRole, aListening, &done] {
        if (!aListening)
            h.acceptors.erase(aRole);
        else if (!h.acceptors.count(aRole))
            h.Listen(aRole);
        done.set_value();
    });
    done.get_future().wait();
}

// Sends a PDU to every open command connection on TCP, framed, after aDelayMs. The PDU is copied
// into the handler, since this returns before anything is sent.
void SocketHost::Push(const std::string& aPdu, int64_t aDelayMs)
{
    Impl& h = *m_impl;
    asio::post(h.io, [&h, aPdu, aDelayMs] { h.ForCommand([&](Impl::Conn& c) { c.Queue({aDelayMs, aPdu, false}, true); }); });
}

// Reaches packaged data connections only and skips media ones. On UDP just the first port can have
// a PDU engine, and there the datagram itself is the frame.
void SocketHost::PushData(const std::string& aPdu, int64_t aDelayMs)
{
    Impl& h = *m_impl;
    asio::post(h.io, [&h, aPdu, aDelayMs] {
        h.ForData([&](Impl::Conn& c) {
            if (c.mcs) c.Queue({aDelayMs, aPdu, false}, true);
        });
        h.udp[0]->ForData([&](const auto& aTo, Impl::Udp::Source& aSource) {
            if (aSource.mcs) h.udp[0]->Send(aTo, {aDelayMs, aPdu});
        });
    });
}

void SocketHost::SendStunRequests()
{
    Impl& h = *m_impl;
    asio::post(h.io, [&h] {
        const int64_t now = Now();
        h.ForData([&](Impl::Conn& c) {
            if (c.media)
                for (Output& o : c.media->SendBindingRequest(now)) c.Queue(std::move(o), false);
        });
        // Both ports are visited because the packaged one has media sources too, when their first
        // datagram was STUN.
        for (auto& u : h.udp)
            u->ForData([&](const auto& aTo, Impl::Udp::Source& aSource) {
                if (aSource.media)
                    for (Output& o : aSource.media->SendBindingRequest(now)) u->Send(aTo, std::move(o));
            });
    });
}

// Cuts data connections without asking their engines. On TCP the socket closes at once; on UDP the
// source is marked closed, and the client notices only that answers stop.
void SocketHost::DropDataConnections()
{
    Impl& h = *m_impl;
    asio::post(h.io, [&h] {
        h.ForData([&](Impl::Conn& c) {
            h.conference.Note(Now(), c.id, "drop", "data");
            c.Abort();
        });
        for (auto& u : h.udp)
            u->ForData([&](const auto&, Impl::Udp::Source& aSource) {
                h.conference.Note(Now(), aSource.id, "drop", "data", {{"udp", "1"}});
                aSource.closed = true;
            });
    });
}

// Closes the command connections on TCP at once. Output still queued or delayed is lost, since
// Abort does not wait for the write queue.
void SocketHost::DropCommandConnections()
{
    Impl& h = *m_impl;
    asio::post(h.io, [&h] {
        h.ForCommand([&](Impl::Conn& c) {
            h.conference.Note(Now(), c.id, "drop", "mcs");
            c.Abort();
        });
    });
}

}  // namespace sim
