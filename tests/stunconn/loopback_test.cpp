// The connector over real loopback sockets: against coturn as a STUN responder that
// nobody here wrote, and against an ICE peer built on libnice's STUN agent that checks
// and answers with the ICE password (both tests fail when their peer is missing).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "stunconn_support.h"
#include "support/log_capture.h"
#include "support/pump.h"
#include "tap_backend.h"

#ifdef TORVEL_HAVE_LIBNICE
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#endif

// POSIX leaves this declaration to the program. posix_spawnp gets it below, so that turnserver
// runs with the environment of the test.
extern char** environ;

using namespace stunconn;

namespace {

int BoundUdpSocket(uint16_t& aPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    aPort = ntohs(addr.sin_port);
    return fd;
}

// A pumped thread on the system clock: the loopback peers answer in real time.
class Loopback : public ::testing::Test {
protected:
    Loopback() : m_thread(ACmThread::CreatePumpedThread("stunconn_lo", 9202)), m_net(tap)
    {
        // The DNS managers are process-wide singletons, so entries from an earlier test would
        // otherwise still be there.
        CCmDnsManager::Instance()->ClearCache();
        CCmDns6Manager::Instance()->ClearCache();
    }
    ~Loopback() override
    {
        // Work still queued runs here, while tap and m_net exist: members are destroyed only after
        // this body.
        for (int i = 0; i < 5; ++i) m_thread->HeartBeat();
    }
    bool PumpUntil(const std::function<bool()>& aDone, int aMillis = 5000)
    {
        return testsupport::PumpUntil(*m_thread, aDone, aMillis);
    }
    std::unique_ptr<ACmThread> m_thread;
    TapBackend tap;
    // Declared after tap, so the backend is built before it is installed and destroyed after it is
    // taken out.
    vq::ScopedNetBackend m_net;
};

// coturn as a plain STUN responder on a free loopback port, with a configuration this
// test writes; stopped when the object goes.
class Coturn {
public:
    Coturn()
    {
        char tmpl[] = "/tmp/stunconn_coturnXXXXXX";
        // mkdtemp writes the real name over the X characters, hence the writable array. Each early
        // return leaves m_ready false and m_pid at -1, and Ready() tells the test.
        if (!::mkdtemp(tmpl)) return;
        m_dir = tmpl;
        // This socket serves only to learn a free port. It has to be closed before turnserver
        // starts, which binds the same port.
        const int probe = BoundUdpSocket(m_port);
        if (probe < 0) return;
        ::close(probe);
        const std::string conf = m_dir + "/turnserver.conf";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the server reads it. Log and pid file go into m_dir and vanish
        // with it.
        std::ofstream(conf) << "listening-ip=127.0.0.1\nlistening-port=" << m_port
                            << "\nstun-only\nno-tls\nno-dtls\nno-cli\nno-stdout-log\nsimple-log\nlog-file=" << m_dir
                            << "/turn.log\npidfile=" << m_dir << "/turn.pid\n";
        std::string confArg = conf;
        char arg0[] = "turnserver";
        char arg1[] = "-c";
        char* argv[] = {arg0, arg1, confArg.data(), nullptr};
        // posix_spawnp searches PATH and returns an error number. After a failure the pid is
        // unspecified, so it is set back to -1 for the destructor.
        if (::posix_spawnp(&m_pid, "turnserver", nullptr, nullptr, argv, environ) != 0) m_pid = -1;
        if (m_pid > 0) m_ready = WaitUntilAnswering();
    }
    ~Coturn()
    {
        // The guard matters: kill with -1 would signal every process the user may signal. waitpid
        // reaps the child and makes sure it has ended before its directory is removed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (!m_dir.empty()) {
            // The error_code overload reports a failed removal without throwing, which a
            // destructor must not do.
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    bool Ready() const { return m_ready; }
    uint16_t Port() const { return m_port; }

private:
    // Sends the same binding request up to 50 times and waits up to 100 ms after each, so about 5
    // seconds in all. Resending is needed because a datagram that arrives before the server has
    // bound its port is lost.
    bool WaitUntilAnswering()
    {
        uint16_t local = 0;
        const int fd = BoundUdpSocket(local);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tagStunMessage req;
        // Zeroing turns off the flags of the optional attributes, so only what is set below is
        // meant to be encoded.
        std::memset(&req, 0, sizeof req);
        req.msgHdr.type = STUN_MSG_BindRequestMsg;
        stunlib_createId(req.msgHdr.id, 0xC0FFEE, 1);
        const auto bytes = Encode(req, nullptr);
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                uint8_t buf[1500];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                tagStunMessage answer;
                answered = n > 0 && stunlib_DecodeMessage(buf, uint32_t(n), &answer, nullptr, nullptr) &&
                           stunlib_isSuccessResponse(&answer);
            }
        }
        ::close(fd);
        return answered;
    }

    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace

TEST_F(Loopback, CoturnAnswersTheDetectionRequests)
{
    Coturn coturn;
    ASSERT_TRUE(coturn.Ready()) << "coturn (turnserver) did not start or answer";
    testsupport::LogCapture log;
    // The capture starts in Replay mode and may first receive lines that the logger buffered
    // earlier. Dropping them lets the count below cover this test alone.
    log.Clear();
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("127.0.0.1", coturn.Port()));
    ASSERT_EQ(owner.Start(), CM_OK);
    ASSERT_TRUE(PumpUntil([&] { return tap.log->Received().size() >= 2; }));

    std::vector<std::string> ids;
    // Collects the transaction ids of everything sent. UDP messages have no two-byte length
    // prefix, hence the true passed to Parse.
    for (const std::string& bytes : tap.log->Sent()) {
        auto seen = Parse(bytes, true);
        ASSERT_TRUE(seen);
        ids.push_back(seen->id());
    }
    for (const std::string& bytes : tap.log->Received()) {
        std::vector<uint8_t> raw(bytes.begin(), bytes.end());
        tagStunMessage answer;
        ASSERT_TRUE(stunlib_DecodeMessage(raw.data(), uint32_t(raw.size()), &answer, nullptr, nullptr));
        EXPECT_TRUE(stunlib_isSuccessResponse(&answer));
        // Built with an explicit length of 12, since a transaction id may contain zero bytes. An
        // answer has to repeat the id of a request that was really sent.
        const std::string id(reinterpret_cast<const char*>(answer.msgHdr.id), 12);
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
        ASSERT_TRUE(answer.hasXorMappedAddress);
        EXPECT_EQ(answer.xorMappedAddress.family, STUN_ADDR_FAMILY_IPV4);
        // 0x7F000001 is 127.0.0.1. No NAT lies between the two, so coturn reports the connector's
        // own socket: the loopback address and a port that is neither 0 nor coturn's.
        EXPECT_EQ(answer.xorMappedAddress.ipv4, 0x7F000001u);
        EXPECT_NE(answer.xorMappedAddress.port, 0);
        EXPECT_NE(answer.xorMappedAddress.port, coturn.Port());
    }
    // coturn cannot prove the ICE password: its answers are dropped, the path is not won
    // and not failed either.
    m_thread->HeartBeat();
    // At least one line for each of the two answers awaited above; resent requests may add more.
    EXPECT_GE(log.Count("CheckMsgIntegrity failed"), 2u);
    EXPECT_EQ(owner.indications, 0);
    // The attempt is still pending here, so it is cancelled before the owner releases the
    // connector.
    owner.connector->CancelConnect(CM_OK);
}

#ifdef TORVEL_HAVE_LIBNICE

namespace {

// An ICE peer on libnice's STUN agent: checks every request with the server's ICE
// password and answers it as the controlling agent. With aSentinelAfter it sends
// kSentinel to the requester once it has refused that many requests: an answer it sent
// before would have arrived first.
class NicePeer {
public:
    static constexpr const char* kSentinel = "not stun: sentinel";

    explicit NicePeer(int aSentinelAfter = 0) : m_sentinelAfter(aSentinelAfter)
    {
        // libnice keeps the pointer and does not copy the array, so it is static; the 0 ends the
        // list. A request with an unlisted attribute that must be understood fails validation and
        // counts as invalid.
        static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME,           STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                         STUN_ATTRIBUTE_PRIORITY,           STUN_ATTRIBUTE_USE_CANDIDATE,
                                         STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, 0};
        stun_agent_init(&m_agent, known, STUN_COMPATIBILITY_RFC5389,
                        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                         STUN_AGENT_USAGE_USE_FINGERPRINT));
        m_fd = BoundUdpSocket(m_port);
        // Started last, when the agent, socket and port are set. The thread uses this object, so
        // it must be joined before any member goes. Without a socket no thread runs and Port()
        // stays 0.
        if (m_fd >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~NicePeer()
    {
        // Run polls m_fd until it is joined, so the descriptor may be closed only afterwards.
        Stop();
        if (m_fd >= 0) ::close(m_fd);
    }
    // Ends the peer's thread; its counts may be read from then on.
    void Stop()
    {
        // Run looks at the flag again after a poll of at most 20 ms. The joinable check makes a
        // second call harmless, as when the destructor follows a test's own Stop().
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t Port() const { return m_port; }
    std::atomic<int> valid{0}, invalid{0}, nominations{0}, answered{0};

private:
    // libnice calls this during validation to find the password for a username. The name puts the
    // receiver's fragment first, here "srvU:cliU"; for another name it returns false and the
    // request is refused.
    static bool Validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLen, uint8_t** password,
                         size_t* passwordLen, void*)
    {
        // libnice reads the password after this function has returned, so the string must outlive
        // the call.
        static std::string pwd = kPeerPwd;
        if (std::string(reinterpret_cast<char*>(username), usernameLen) != kPeerUfrag + ":" + kLocalUfrag) return false;
        *password = reinterpret_cast<uint8_t*>(pwd.data());
        *passwordLen = pwd.size();
        return true;
    }
    // Handles one datagram per pass. A refused one is counted and gets no STUN answer; an accepted
    // one is counted, checked for the nomination flag and answered.
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            StunMessage msg;
            if (stun_agent_validate(&m_agent, &msg, buf, size_t(n), Validate, nullptr) != STUN_VALIDATION_SUCCESS) {
                // The equality sends the sentinel once: with 2 it goes out at the second refusal
                // and not at the third. With the default 0 it is never sent, because the count is
                // already 1 at the first comparison.
                if (++invalid == m_sentinelAfter)
                    ::sendto(m_fd, kSentinel, std::strlen(kSentinel), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
                continue;
            }
            ++valid;
            if (stun_message_find_flag(&msg, STUN_ATTRIBUTE_USE_CANDIDATE) == STUN_MESSAGE_RETURN_SUCCESS)
                ++nominations;
            uint8_t reply[1500];
            size_t replyLen = sizeof reply;
            StunMessage answer;
            // libnice may change this role when it resolves a conflict, so each request starts
            // again as controlling.
            bool control = true;
            if (stun_usage_ice_conncheck_create_reply(&m_agent, &msg, &answer, reply, &replyLen, &from, fromLen,
                                                      &control, 0x1234, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
                STUN_USAGE_ICE_RETURN_SUCCESS)
                continue;
            ::sendto(m_fd, reply, replyLen, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            ++answered;
        }
    }

    const int m_sentinelAfter;
    StunAgent m_agent;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST_F(Loopback, FullIceCheckAgainstLibnice)
{
    auto peer = std::make_unique<NicePeer>();
    ASSERT_NE(peer->Port(), 0);
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("127.0.0.1", peer->Port()));
    ASSERT_EQ(owner.Start(), CM_OK);
    ASSERT_TRUE(PumpUntil([&] { return owner.indications > 0; }));
    EXPECT_EQ(owner.result, CM_OK);
    EXPECT_NE(owner.transport, nullptr);
    EXPECT_EQ(owner.bindFinished, 1);
    // Joining first lets a request in progress finish. Otherwise it could already count as valid
    // but not yet as answered, and the equality below would fail.
    peer->Stop();
    EXPECT_GE(peer->valid.load(), 3);  // two detection requests and the nomination
    EXPECT_GE(peer->nominations.load(), 1);
    EXPECT_EQ(peer->invalid.load(), 0);
    EXPECT_EQ(peer->answered.load(), peer->valid.load());
}

TEST_F(Loopback, LibnicePeerWithAnotherPasswordNeverWins)
{
    // The connector holds a different peer password from the one libnice checks with:
    // libnice refuses every request, nothing is answered, nothing is won.
    auto peer = std::make_unique<NicePeer>(2);
    FakeDataTransport owner;
    // Only the peer password differs from InitStun(). The username still matches in Validate, so
    // the refusal comes from the integrity check.
    owner.connector->InitStunParameter(kLocalPwd, kLocalUfrag, "not-the-server-pwd", kPeerUfrag);
    owner.connector->AddConnection(0x20002, CCmInetAddr("127.0.0.1", peer->Port()));
    owner.Start();
    ASSERT_TRUE(PumpUntil([&] {
        // One copy serves both checks, so they look at the same state of the log.
        const auto received = tap.log->Received();
        return !received.empty() && received.back() == NicePeer::kSentinel;
    }));
    ASSERT_TRUE(testsupport::PumpUntilSettled(*m_thread));
    // Exact equality shows that the sentinel was the only datagram to come back. It is not STUN,
    // and the connector must not take it for an answer.
    EXPECT_EQ(tap.log->Received(), std::vector<std::string>{NicePeer::kSentinel});
    EXPECT_EQ(owner.indications, 0);
    owner.connector->CancelConnect(CM_OK);
    peer->Stop();
    // The sentinel goes out at the second refusal, so two is the minimum; resent requests may
    // raise it.
    EXPECT_GE(peer->invalid.load(), 2);
    EXPECT_EQ(peer->valid.load(), 0);
}

#else

TEST(Loopback, LibniceIsRequired)
{
    FAIL() << "libnice-dev is missing: the ICE peer of the loopback run cannot be built";
}

#endif
