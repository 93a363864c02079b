/*
 * Drives real transports over loopback into faults and checks what the sink is told, which detail
 * error stays, and which references remain. Sinks that throw are provoked by an echo, since the
 * reply is what makes the transport call them. TLS endings are played by a small server on its own
 * thread, which can end its side with or without close_notify and notes how the client ended. For
 * UDP, a hand-built ICMP message is injected about the transport's own connection, whose
 * descriptor is looked up in /proc. The tests wait by pumping their thread until a recorded
 * condition holds, so a sink must outlive the calls made to it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/tls_verify.h"
#include "vq/transport_options.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

namespace asio = boost::asio;
using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::TransportRecorder;

using vqtest::SendText;

class TransportFaultsTest : public ::testing::Test {
protected:
    void Connect(uint32_t aType, uint16_t aPort, ConnectRecorder& aRecorder)
    {
        vqtest::ConnectAndWait(m_thread, aType, CCmInetAddr("127.0.0.1", aPort), aRecorder);
    }

    vqtest::PumpedThread m_thread;
};

// A sink that throws from a callback: the transport reports its end once and keeps no
// reference of the failed call.
TEST_F(TransportFaultsTest, ASinkThatThrowsEndsTheTransportWithADisconnect)
{
    // raise is what the sink does inside OnReceive, reason what the transport must then report.
    // Only bad_alloc has a code of its own; a thrown int, which no handler for std::exception
    // would catch, ends in the general failure.
    struct Case {
        const char* name;
        std::function<void()> raise;
        CmResult reason;
    };
    const std::vector<Case> cases = {
        {"an exception", [] { throw std::runtime_error("sink fault"); }, CM_ERROR_FAILURE},
        {"out of memory", [] { throw std::bad_alloc(); }, CM_ERROR_OUT_OF_MEMORY},
        {"not an exception class", [] { throw 7; }, CM_ERROR_FAILURE},
    };
    for (const Case& c : cases) {
        // Raw TCP, packaged TCP and raw UDP each get a fresh server and transport, because a fault
        // ends the transport. Three faults by three types make nine runs.
        for (uint32_t type : {0x20001u, 0x74000001u, 0x20002u}) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            EchoServer server(type == 0x20002u ? EchoServer::Kind::Udp : EchoServer::Kind::Tcp);
            ConnectRecorder r;
            Connect(type, server.Port(), r);
            ASSERT_EQ(r.result, CM_OK);
            ICmTransport* t = r.transport;
            TransportRecorder sink;
            // The echo of "ping" below triggers this, so the throw happens while the test thread
            // pumps, not inside SendText.
            sink.onReceive = [&](ICmTransport*) { c.raise(); };
            ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
            ASSERT_EQ(SendText(t, "ping"), CM_OK);
            ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
            // The reason must reach OnDisconnect and also stay readable as the detail error, and
            // the second must not cost a second callback.
            EXPECT_EQ(sink.disconnects.load(), 1);
            EXPECT_EQ(sink.reason, c.reason);
            EXPECT_EQ(t->GetDetailError(), c.reason);
            // Starts at 1, so that a GetOption that returned CM_OK without writing the value would
            // fail the next check.
            uint32_t alive = 1;
            EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive), CM_OK);
            EXPECT_EQ(alive, 0u);
            // Only the recorder's reference is left (and ours for the check).
            EXPECT_EQ(t->AddReference(), 2u);
            EXPECT_EQ(t->ReleaseReference(), 1u);
        }
    }
}

// A sink that throws from OnDisconnect does not take the thread's loop with it.
TEST_F(TransportFaultsTest, ASinkThatThrowsInOnDisconnectIsContained)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder r;
    Connect(0x20001, server.Port(), r);
    ASSERT_EQ(r.result, CM_OK);
    // The base class records the disconnect before the throw. The other way round, disconnects
    // would stay 0 and the wait below would run out.
    struct Thrower : TransportRecorder {
        void OnDisconnect(CmResult aReason, ICmTransport* aTrpt) override
        {
            TransportRecorder::OnDisconnect(aReason, aTrpt);
            throw std::runtime_error("late fault");
        }
    } sink;
    ASSERT_EQ(r.transport->OpenWithSink(&sink), CM_OK);
    ASSERT_EQ(SendText(r.transport, "ping"), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 4; }));  // the server holds the connection
    server.CloseClients();
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
    EXPECT_EQ(sink.reason, CM_ERROR_NETWORK_PEER_CLOSED);
    // The call that threw must not have left a reference behind: the recorder holds one, and this
    // check adds the second.
    EXPECT_EQ(r.transport->AddReference(), 2u);
    EXPECT_EQ(r.transport->ReleaseReference(), 1u);
}

// A TLS peer of one connection that records how the client's stream ended and ends its
// own side on request, with close_notify or with a bare TCP close.
class TlsEndPeer {
public:
    // The context is filled and the accept queued before the thread starts, so no handler sees a
    // half-built peer. Port 0 makes the kernel choose a free port.
    TlsEndPeer(const std::string& aCert, const std::string& aKey)
        : m_context(asio::ssl::context::tls_server),
          m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        m_context.use_certificate_chain_file(aCert);
        m_context.use_private_key_file(aKey, asio::ssl::context::pem);
        m_acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            m_stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), m_context);
            // Reading starts as soon as the handshake succeeds and goes on until an error, so the
            // end of the client's stream is noticed without a request from the test.
            m_stream->async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code hec) {
                if (!hec) Read();
            });
        });
        m_thread = std::thread([this] {
            // Keeps run() from returning when no operation is pending, so that a later End() still
            // finds a running loop.
            auto work = asio::make_work_guard(m_io);
            m_io.run();
        });
    }
    ~TlsEndPeer()
    {
        m_io.stop();
        m_thread.join();
    }
    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
    size_t Received() const { return m_received.load(); }
    // 0 while the client's stream goes on; then 1 for close_notify, 2 for a cut.
    int ClientEnd() const { return m_clientEnd.load(); }
    // Posted because the stream belongs to the peer's thread. It uses m_stream without a check, so
    // the connection must have been accepted first; Open() sees to that by waiting for received
    // bytes.
    void End(bool aCloseNotify)
    {
        asio::post(m_io, [this, aCloseNotify] {
            if (aCloseNotify) {
                // async_shutdown sends close_notify, which the client reads as an orderly end of
                // the stream.
                m_stream->async_shutdown([](boost::system::error_code) {});
                return;
            }
            boost::system::error_code ignored;
            // Working on the lowest layer goes past TLS: the client gets the end of the TCP
            // connection with no close_notify before it.
            m_stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            m_stream->lowest_layer().close(ignored);
        });
    }

private:
    void Read()
    {
        m_stream->async_read_some(asio::buffer(m_buf), [this](boost::system::error_code ec, size_t n) {
            if (ec) {
                // eof from a TLS stream means the client sent close_notify, stream_truncated that
                // its TCP connection ended without one. Other errors give 3, so that they pass for
                // neither.
                if (ec == asio::error::eof) m_clientEnd = 1;
                else if (ec == asio::ssl::error::stream_truncated) m_clientEnd = 2;
                else m_clientEnd = 3;
                return;
            }
            m_received += n;
            Read();
        });
    }

    asio::io_context m_io;
    asio::ssl::context m_context;
    asio::ip::tcp::acceptor m_acceptor;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> m_stream;
    std::array<char, 4096> m_buf{};
    std::atomic<size_t> m_received{0};
    std::atomic<int> m_clientEnd{0};
    std::thread m_thread;
};

class TlsEndTest : public vqtest::CertificateSuite {
protected:
    // A connected TLS transport with a sink whose first bytes reached the peer.
    void Open(TlsEndPeer& aPeer, ConnectRecorder& aRecorder, TransportRecorder& aSink)
    {
        vqtest::ConnectAndWait(m_thread, 0x20008, CCmInetAddr("localhost", aPeer.Port()), aRecorder);
        ASSERT_EQ(aRecorder.result, CM_OK);
        ASSERT_EQ(aRecorder.transport->OpenWithSink(&aSink), CM_OK);
        ASSERT_EQ(SendText(aRecorder.transport, "ping"), CM_OK);
        // Four bytes decrypted by the peer prove that the handshake is complete on both sides.
        // Without this wait an ending could fall into the handshake and be reported as something
        // else.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return aPeer.Received() >= 4; }));
    }
};

TEST_F(TlsEndTest, APeersCloseWithoutCloseNotifyIsATruncation)
{
    struct Case {
        const char* name;
        bool closeNotify;
        CmResult reason;
    };
    // The same peer and the same data, with only the last step different: the reason must tell a
    // finished stream from one that may have been cut short.
    const std::vector<Case> cases = {
        {"close_notify", true, CM_ERROR_NETWORK_PEER_CLOSED},
        {"a bare TCP close", false, CM_ERROR_NETWORK_TLS_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsEndPeer peer(s_certs->Cert("good"), s_certs->Key("good"));
        ConnectRecorder r;
        TransportRecorder sink;
        Open(peer, r, sink);
        peer.End(c.closeNotify);
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
        EXPECT_EQ(sink.reason, c.reason);
        EXPECT_EQ(r.transport->GetDetailError(), c.reason);
    }
}

TEST_F(TlsEndTest, ALocalCloseSendsCloseNotify)
{
    // Both ways to close locally must say goodbye on the wire: an explicit Disconnect, and
    // dropping the last reference without one.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "the last release" : "Disconnect");
        TlsEndPeer peer(s_certs->Cert("good"), s_certs->Key("good"));
        auto r = std::make_unique<ConnectRecorder>();
        TransportRecorder sink;
        Open(peer, *r, sink);
        if (release) {
            r.reset();  // the recorder held the only reference
        } else {
            r->transport->Disconnect(CM_OK);
        }
        ASSERT_TRUE(m_thread.PumpUntil([&] { return peer.ClientEnd() != 0; }));
        EXPECT_EQ(peer.ClientEnd(), 1) << "1: close_notify, 2: cut without it";
        // The close was local, so the sink hears nothing of it, even though it is still alive when
        // the transport goes.
        EXPECT_EQ(sink.disconnects.load(), 0);
    }
}

// The descriptor of this process's UDP socket connected to 127.0.0.1:aPeerPort, or -1.
int ConnectedUdpSocket(uint16_t aPeerPort)
{
    // Goes through the process's own descriptors and matches by remote address. getpeername fails
    // on a socket that is not connected, so such sockets are passed over. The descriptor found
    // still belongs to the transport, and the caller must not close it.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t size = sizeof(type);
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in peer{};
        size = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == aPeerPort) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The Internet checksum: 16-bit big-endian words are added, carries are folded back into the low
// half, and the sum is inverted. An odd last byte counts as the high half of a word. The result is
// in host order, hence the htons at the callers. For the IP header built below the words add up to
// 0x1832F, which folds to 0x8330 and inverts to 0x7CCF.
uint16_t Checksum(const unsigned char* aData, size_t aLength)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < aLength; i += 2) sum += uint32_t(aData[i] << 8 | aData[i + 1]);
    if (aLength & 1) sum += uint32_t(aData[aLength - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends 127.0.0.1 an ICMP destination-unreachable (RFC 792) about a UDP datagram from
// aFromPort to aToPort, as a router on the path would. Needs a raw socket.
bool InjectUnreachable(uint8_t aCode, uint16_t aFromPort, uint16_t aToPort)
{
    // 36 bytes are 8 of ICMP header, 20 of the quoted IP header and 8 of the quoted UDP header.
    // Zeroing the array also clears both checksum fields, which must be zero while their sums are
    // taken.
    unsigned char packet[36] = {};
    packet[0] = 3;  // destination unreachable
    packet[1] = aCode;
    unsigned char* ip = packet + 8;  // the datagram's IP header
    // Version 4 and a header of 5 words, 20 bytes. The total length below is 28, those 20 and 8
    // for UDP.
    ip[0] = 0x45;
    ip[3] = 28;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 12, &loopback, 4);
    std::memcpy(ip + 16, &loopback, 4);
    // Taken after the addresses are in place, since they are part of the sum.
    const uint16_t ipSum = htons(Checksum(ip, 20));
    std::memcpy(ip + 10, &ipSum, 2);
    unsigned char* udp = ip + 20;  // and the first 8 bytes of its UDP header
    // Ports go in network order, high byte first: 50000 is 0xC350 and becomes C3 50. The kernel
    // uses the quoted addresses and ports to find the socket the error is for, so the source must
    // be the transport's own port.
    udp[0] = uint8_t(aFromPort >> 8);
    udp[1] = uint8_t(aFromPort);
    udp[2] = uint8_t(aToPort >> 8);
    udp[3] = uint8_t(aToPort);
    udp[5] = 8;
    // Comes last because the ICMP checksum covers the whole packet, the quoted headers and their
    // checksum included.
    const uint16_t icmpSum = htons(Checksum(packet, sizeof(packet)));
    std::memcpy(packet + 2, &icmpSum, 2);

    // Without the privilege for raw sockets this fails, and the false makes the caller's assertion
    // name the cause.
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback;
    const bool sent = ::sendto(raw, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                      ssize_t(sizeof(packet));
    ::close(raw);
    return sent;
}

// A host or net unreachable on a connected UDP path is kept as the detail error; the
// transport stays and carries data on. Linux reports these to a socket only with
// IP_RECVERR, as other stacks always do, so the test sets it on the transport's socket.
TEST_F(TransportFaultsTest, IcmpUnreachableOnUdpIsKeptAsTheDetailError)
{
    struct Case {
        const char* name;
        uint8_t code;
    };
    const std::vector<Case> cases = {{"net unreachable", 0}, {"host unreachable", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server(EchoServer::Kind::Udp);
        ConnectRecorder r;
        Connect(0x20002, server.Port(), r);
        ASSERT_EQ(r.result, CM_OK);
        ICmTransport* t = r.transport;
        TransportRecorder sink;
        ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
        ASSERT_EQ(SendText(t, "first"), CM_OK);
        // The echo also means that the server has seen the transport's datagram, so LastPeerPort()
        // below is the transport's local port.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 5; }));

        const int fd = ConnectedUdpSocket(server.Port());
        ASSERT_GE(fd, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
        ASSERT_TRUE(InjectUnreachable(c.code, server.LastPeerPort(), server.Port()))
            << "a raw ICMP socket needs root (CAP_NET_RAW)";
        // A disconnect ends the wait too, so a transport that gives up fails at the next check
        // instead of at the timeout.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return t->GetDetailError() != 0 || sink.disconnects.load() > 0; }));
        EXPECT_EQ(sink.disconnects.load(), 0);
        EXPECT_EQ(t->GetDetailError(), CM_ERROR_NETWORK_CONNECT_ERROR);

        // The path still carries data both ways.
        ASSERT_EQ(SendText(t, "again"), CM_OK);
        // "first" and "again" are 5 bytes each, so 10 means that the second echo has arrived as
        // well.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 10 || sink.disconnects.load() > 0; }));
        EXPECT_EQ(sink.bytes, "firstagain");
        EXPECT_EQ(sink.disconnects.load(), 0);
        t->Disconnect(0);
    }
}

}  // namespace
