// A media path over real loopback TCP sockets: the peer answers the binding checks,
// then goes silent on the bound connection; after 30 s of silence (manual clock) the
// path is rebuilt on a new connection, which carries media again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "stunconn/stunconn_support.h"
#include "test_data_transport.h"

using namespace clientstun;
using _NEWCS_::CMmClientStun;

namespace {

// Answers the framed Binding requests of every connection it accepts, until muted; sends
// framed media on request. Written on plain sockets, not on the code under test.
class StunTcpPeer {
public:
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back into
    // the same struct for Port().
    StunTcpPeer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "the peer cannot listen";
        m_port = ntohs(addr.sin_port);
        // Started last, because Run() uses the listening socket at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~StunTcpPeer()
    {
        // Run() sees the flag within one poll timeout, about 10 ms. Joining before the closes
        // means no descriptor is closed under a running poll, and m_conns can be walked without
        // the lock.
        m_stop = true;
        m_thread.join();
        for (Conn& c : m_conns)
            if (c.fd >= 0) ::close(c.fd);
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    // Counts closed connections too: Read() only sets their fd to -1, so the number never falls.
    size_t Accepted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_conns.size();
    }
    size_t Answered() const { return m_answered.load(); }
    // The connections so far answer nothing more.
    void MuteAll()
    {
        // Muted sockets stay open and are still read, so the client meets silence, not a
        // disconnect. A connection accepted later starts unmuted and is answered.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Conn& c : m_conns) c.muted = true;
    }
    // One framed packet on every open connection that is not muted.
    void SendMedia(const std::string& aPacket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string frame = stunconn::Prefixed(stunconn::Bytes(aPacket));
        for (Conn& c : m_conns)
            if (c.fd >= 0 && !c.muted) ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

private:
    struct Conn {
        int fd;
        bool muted = false;
        std::string buffer;
    };
    // One thread both accepts and reads. The mutex is not held during poll, so the test thread can
    // mute, count or send meanwhile.
    void Run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A closed connection keeps its slot, since poll skips a negative fd; this keeps
                // fds[i] paired with m_conns[i - 1].
                for (Conn& c : m_conns) fds.push_back({c.fd, short(c.fd >= 0 ? POLLIN : 0), 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                std::lock_guard<std::mutex> lock(m_mutex);
                // Appended behind the entries already in fds, so the pairing below still holds;
                // the newcomer is first polled in the next round.
                if (fd >= 0) m_conns.push_back(Conn{fd, false, {}});
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(m_conns[i - 1]);
        }
    }
    void Read(Conn& c)
    {
        char buf[2048];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        c.buffer.append(buf, size_t(n));
        // A read may end inside a frame or hold several. The prefix is a big-endian length that
        // excludes itself: 0x00 0x14 means 20 bytes, so 22 must be buffered before the frame is
        // cut out.
        while (c.buffer.size() >= 2) {
            const size_t len = (uint8_t(c.buffer[0]) << 8) | uint8_t(c.buffer[1]);
            if (c.buffer.size() < len + 2) break;
            const std::string frame = c.buffer.substr(0, len + 2);
            c.buffer.erase(0, len + 2);
            auto seen = stunconn::Parse(frame, false);
            // The frame has already left the buffer, so a muted connection keeps draining.
            if (c.muted || !seen || !seen->intact || seen->msg.msgHdr.type != STUN_MSG_BindRequestMsg) continue;
            const std::string answer = stunconn::Answer(seen->msg, false);
            ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ++m_answered;
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_answered{0};
    std::mutex m_mutex;
    std::vector<Conn> m_conns;
    std::thread m_thread;
};

class Loopback : public ::testing::Test {
protected:
    Loopback() : m_thread(ACmThread::CreatePumpedThread("clientstun", 9301)) {}
    ~Loopback() override
    {
        for (int i = 0; i < 5; ++i) m_thread->HeartBeat();
    }
    // Real sockets answer in real time; timers move only with the manual clock.
    bool PumpUntil(const std::function<bool()>& aDone)
    {
        // The deadline uses the real clock, because the manual one stands still while this loop
        // runs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!aDone()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_thread->HeartBeat();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    void Seconds(int aSeconds)
    {
        // One beat per second lets timers fire in step instead of after a single large jump.
        for (int i = 0; i < aSeconds; ++i) {
            m_clock->AdvanceMillis(1000);
            m_thread->HeartBeat();
        }
    }

    // Declared before the thread, so the manual clock is in place when the thread is created and
    // outlives it.
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread;
};

}  // namespace

TEST_F(Loopback, SilentPeerIsReconnectedOverRealSockets)
{
    StunTcpPeer peer;
    const CCmInetAddr tcp("127.0.0.1", peer.Port());
    TestDataTransport owner(8, 4);
    // Only the TCP address leads to the peer; a stream path forced to type 2 reconnects there.
    owner.InitConnParam(CCmInetAddr("127.0.0.1", 9), CCmInetAddr("127.0.0.1", 9), tcp);
    owner.Connect(0x68000, tcp, 2);
    ASSERT_TRUE(PumpUntil([&] { return owner.finishes.size() == 1; }));
    EXPECT_EQ(owner.stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    ICmTransport* first = owner.transport;
    ASSERT_NE(first, nullptr);

    peer.SendMedia("\x80\x60 first path");
    // Receiving this packet restarts the silence watch, so the 30 s count from here: 29 pass
    // quietly, one more triggers the reconnect.
    ASSERT_TRUE(PumpUntil([&] { return owner.media.size() == 1; }));
    Seconds(29);
    EXPECT_EQ(owner.reconnects, 0);

    // Muted before the last second, so only the connection made by the reconnect gets answers.
    peer.MuteAll();
    const size_t accepted = peer.Accepted();
    Seconds(1);
    ASSERT_EQ(owner.reconnects, 1);

    ASSERT_TRUE(PumpUntil([&] { return owner.finishes.size() == 2; }));
    EXPECT_GT(peer.Accepted(), accepted);
    ASSERT_NE(owner.finishes[1].connector, nullptr);
    ASSERT_NE(owner.finishes[1].transport, nullptr);
    EXPECT_EQ(owner.transport, owner.finishes[1].transport);
    // The replacement existed before the old transport was released, so the two addresses must
    // differ.
    EXPECT_NE(owner.transport, first);
    EXPECT_EQ(owner.stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    EXPECT_TRUE(owner.reasons.empty());

    // The rebuilt path carries media, and its watch starts again.
    peer.SendMedia("\x80\x60 second path");
    ASSERT_TRUE(PumpUntil([&] { return owner.media.size() == 2; }));
    // The first connection is muted, so this packet came over the new one. Stream units keep their
    // two-byte length prefix, which substr skips.
    EXPECT_EQ(owner.media[1].substr(2), "\x80\x60 second path");
    Seconds(29);
    EXPECT_EQ(owner.reconnects, 1);
    EXPECT_TRUE(owner.reasons.empty());
}
