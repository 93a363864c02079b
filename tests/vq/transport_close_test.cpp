// A local close of a stream transport with bytes still queued: they reach a peer that
// reads slowly, then the stream ends cleanly (close_notify on TLS); a peer that takes
// nothing holds the close only until the drain's bound on the clock, then the connection
// is reset; a peer that resets meanwhile ends the drain at once. No callback follows the
// close in any case.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "vq/net_result.h"
#include "vq/socket_transport.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vqtest::ConnectRecorder;
using vqtest::TransportRecorder;

// One connection, plain or TLS, that reads nothing until told to; it records what came and
// how the client's stream ended, and can reset the connection.
class DrainPeer {
public:
    // The failure text of the slow reader case uses these numbers: 1 is kClean, 2 kTruncated, 3
    // kReset. kReset also takes in whatever other read error is neither an end of file nor a TLS
    // truncation.
    enum End { kGoing, kClean, kTruncated, kReset };

    // Port 0 lets the kernel choose a free port, which Port() then gives to the client. The thread
    // starts last, so the TLS context and the pending accept are in place before a handler can
    // run.
    DrainPeer(const std::string& aCert, const std::string& aKey, bool aTls)
        : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        if (aTls) {
            m_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            m_context->use_certificate_chain_file(aCert);
            m_context->use_private_key_file(aKey, asio::ssl::context::pem);
        }
        // One accept is started and not repeated, so the peer serves a single connection. The
        // port, the descriptor and the stream are stored in one handler on m_thread, so work
        // posted after ClientPort() turns non-zero finds m_plain or m_tls set.
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            m_clientPort = socket.remote_endpoint().port();
            m_fd = socket.native_handle();
            if (!m_context) {
                m_plain = std::make_unique<tcp::socket>(std::move(socket));
                return;
            }
            m_tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *m_context);
            m_tls->async_handshake(asio::ssl::stream_base::server, [](boost::system::error_code) {});
        });
        m_thread = std::thread([this] {
            // Between the accept and StartReading() the context may have nothing pending. Without
            // the guard run() would return then, and work posted later would not be executed.
            auto work = asio::make_work_guard(m_io);
            m_io.run();
        });
    }
    ~DrainPeer()
    {
        // stop() ends run() in spite of the guard. The join has to come before the members are
        // destroyed, because the handlers use them.
        m_io.stop();
        m_thread.join();
    }
    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
    uint16_t ClientPort() const { return m_clientPort.load(); }
    size_t Received() const { return m_count.load(); }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    End Ended() const { return m_end.load(); }
    // The kernel's state of the peer's socket (TCP_ESTABLISHED, TCP_CLOSE after a reset, ...).
    int TcpState() const
    {
        // -1 stands for no connection yet or a failed query. A reset coming from the client does
        // not close this descriptor, so its state can still be read afterwards.
        tcp_info info{};
        socklen_t size = sizeof info;
        if (m_fd < 0 || ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
        return info.tcpi_state;
    }
    void StartReading()
    {
        asio::post(m_io, [this] { Read(); });
    }
    void Reset()
    {
        // Posted so that the socket is touched on m_thread alone, where a read may be pending.
        asio::post(m_io, [this] {
            boost::system::error_code ignored;
            tcp::socket& s = m_tls ? m_tls->next_layer() : *m_plain;
            // A linger time of zero turns the close into a TCP reset: the client sees an error
            // instead of an orderly end.
            s.set_option(asio::socket_base::linger(true, 0), ignored);
            s.close(ignored);
        });
    }

private:
    void Read()
    {
        // The next read starts at the end of this handler, so a single read is outstanding at a
        // time and m_buf needs no lock.
        auto handler = [this](boost::system::error_code ec, size_t n) {
            if (ec) {
                // On a TLS stream eof means that close_notify arrived, on plain TCP that a FIN
                // did. A TCP end without close_notify comes as stream_truncated.
                if (ec == asio::error::eof) {
                    m_end = kClean;
                } else if (ec == asio::ssl::error::stream_truncated) {
                    m_end = kTruncated;
                } else {
                    m_end = kReset;
                }
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bytes.append(m_buf.data(), n);
            }
            // Counted after the append, and m_end is set by a later handler on the same thread.
            // Once Ended() has left kGoing, Bytes() and Received() are therefore complete.
            m_count += n;
            Read();
        };
        if (m_tls) {
            m_tls->async_read_some(asio::buffer(m_buf), handler);
        } else {
            m_plain->async_read_some(asio::buffer(m_buf), handler);
        }
    }

    asio::io_context m_io;
    std::unique_ptr<asio::ssl::context> m_context;
    tcp::acceptor m_acceptor;
    std::unique_ptr<tcp::socket> m_plain;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> m_tls;
    std::atomic<int> m_fd{-1};
    std::atomic<uint16_t> m_clientPort{0};
    std::array<char, 65536> m_buf{};
    std::mutex m_mutex;
    std::string m_bytes;
    std::atomic<size_t> m_count{0};
    std::atomic<End> m_end{kGoing};
    std::thread m_thread;
};

// Whether this process still holds a TCP socket bound to local port aPort.
bool SocketOpenOn(uint16_t aPort)
{
    // Both ends of the connection live in this process, so the search goes by local port: the
    // accepted socket carries the peer's listening port there and does not match the client's.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t size = sizeof type;
        // "." and ".." become 0 through atoi and are skipped together with the standard streams;
        // descriptors that are not sockets fail getsockopt.
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in local{};
        size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == aPort) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

enum class Peer { kSlow, kDead, kResets };

struct Case {
    const char* name;
    bool tls;
    bool release;  // the last release instead of Disconnect
    Peer peer;
};

const Case kCases[] = {
    {"tcp, Disconnect, slow reader", false, false, Peer::kSlow},
    {"tcp, last release, slow reader", false, true, Peer::kSlow},
    {"tls, Disconnect, slow reader", true, false, Peer::kSlow},
    {"tls, last release, slow reader", true, true, Peer::kSlow},
    {"tcp, Disconnect, dead peer", false, false, Peer::kDead},
    {"tls, last release, dead peer", true, true, Peer::kDead},
    {"tcp, Disconnect, peer resets", false, false, Peer::kResets},
    {"tls, Disconnect, peer resets", true, false, Peer::kResets},
};

class TransportCloseTest : public vqtest::CertificateSuite {};

TEST_F(TransportCloseTest, ALocalCloseWritesWhatWasQueuedWithinItsBound)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The drain's bound is measured on this clock, which moves only where the dead peer case
        // advances it. A slow reader cannot run into the bound, however long the transfer takes.
        dorn::ScopedManualClock clock;
        DrainPeer peer(s_certs->Cert("good"), s_certs->Key("good"), c.tls);
        auto r = std::make_unique<ConnectRecorder>();
        vqtest::ConnectAndWait(m_thread, c.tls ? 0x20008 : 0x20001, CCmInetAddr("localhost", peer.Port()), *r);
        ASSERT_EQ(r->result, CM_OK);
        TransportRecorder sink;
        ASSERT_EQ(r->transport->OpenWithSink(&sink), CM_OK);
        // The connect can finish in the kernel before the peer's accept handler has run, so the
        // port may still be 0 here.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return peer.ClientPort() != 0; }));
        const uint16_t clientPort = peer.ClientPort();

        // More than the socket buffers hold: a good part waits in the transport's queue.
        auto chunk = [](int i) { return std::string(64 * 1024, char('a' + i % 26)); };
        std::string expected;
        // Up to 96 chunks of 64 KiB, 6 MiB in all. A refused chunk ends the loop before it is
        // added, so expected holds just what the transport accepted.
        for (int i = 0; i < 96; ++i) {
            if (vqtest::SendText(r->transport, chunk(i)) != CM_OK) break;
            expected += chunk(i);
        }
        ASSERT_GT(expected.size(), vq::kSendLowWater);
        if (c.release) {
            r.reset();  // the recorder held the only reference
        } else {
            EXPECT_EQ(r->transport->Disconnect(CM_OK), CM_OK);
        }
        ASSERT_TRUE(m_thread.Settle());
        EXPECT_TRUE(SocketOpenOn(clientPort)) << "closed before the queue was written";

        switch (c.peer) {
        case Peer::kSlow:
            peer.StartReading();
            ASSERT_TRUE(m_thread.PumpUntil([&] { return peer.Ended() != DrainPeer::kGoing; }, 20000));
            EXPECT_EQ(peer.Received(), expected.size());
            // Comparing inside EXPECT_TRUE keeps megabytes of payload out of the failure output.
            EXPECT_TRUE(peer.Bytes() == expected) << "bytes lost, doubled or reordered";
            EXPECT_EQ(peer.Ended(), DrainPeer::kClean) << "1: clean end (close_notify on TLS), 2: cut, 3: reset";
            break;
        case Peer::kDead:
            // One millisecond short of the bound both ends must still be connected; the next step
            // of 1 reaches the bound exactly.
            clock->AdvanceMillis(vq::kCloseDrainMillis - 1);
            ASSERT_TRUE(m_thread.Settle());
            EXPECT_EQ(peer.TcpState(), TCP_ESTABLISHED);
            EXPECT_TRUE(SocketOpenOn(clientPort)) << "gave up before the bound";
            clock->AdvanceMillis(1);
            // An orderly FIN would leave the peer's socket in TCP_CLOSE_WAIT, since the peer has
            // not closed its own side. TCP_CLOSE therefore shows a reset.
            EXPECT_TRUE(m_thread.PumpUntil([&] { return peer.TcpState() == TCP_CLOSE; })) << "not reset at the bound";
            break;
        case Peer::kResets:
            // The clock stands still in this case, so the socket cannot be going away because of
            // the bound.
            peer.Reset();
            EXPECT_TRUE(m_thread.PumpUntil([&] { return !SocketOpenOn(clientPort); })) << "kept after the peer reset";
            break;
        }
        ASSERT_TRUE(m_thread.Settle());
        EXPECT_FALSE(SocketOpenOn(clientPort));
        EXPECT_EQ(sink.disconnects.load(), 0) << "no OnDisconnect after a local close";
        EXPECT_EQ(sink.sends.load(), 0);
        // After Disconnect the recorder still holds the transport. At the end of the scope sink
        // would be destroyed before r, so the release happens here, while sink is alive; in the
        // release cases r is already empty.
        r.reset();
        ASSERT_TRUE(m_thread.Settle());
    }
}

// A peer that goes away while data is queued is a loss, reported at once, not drained.
TEST_F(TransportCloseTest, APeerResetWithDataQueuedIsReportedNotDrained)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        DrainPeer peer(s_certs->Cert("good"), s_certs->Key("good"), tls);
        ConnectRecorder r;
        vqtest::ConnectAndWait(m_thread, tls ? 0x20008 : 0x20001, CCmInetAddr("localhost", peer.Port()), r);
        ASSERT_EQ(r.result, CM_OK);
        TransportRecorder sink;
        ASSERT_EQ(r.transport->OpenWithSink(&sink), CM_OK);
        ASSERT_TRUE(m_thread.PumpUntil([&] { return peer.ClientPort() != 0; }));
        for (int i = 0; i < 96; ++i)
            if (vqtest::SendText(r.transport, std::string(64 * 1024, 'x')) != CM_OK) break;
        peer.Reset();
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
        EXPECT_EQ(sink.disconnects.load(), 1);
        EXPECT_EQ(sink.reason, CM_ERROR_NETWORK_PEER_CLOSED);
        // The recorder still holds its reference, so it is the transport that closed the socket on
        // the loss, not its destruction.
        EXPECT_FALSE(SocketOpenOn(peer.ClientPort()));
    }
}

}  // namespace
