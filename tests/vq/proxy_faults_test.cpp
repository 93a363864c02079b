#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/trace.h"
#include "vq/connect_proxy.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/tls_verify.h"
#include "vq/transport_options.h"
#include "support/peers.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::TransportRecorder;

// A CONNECT proxy of our own on 127.0.0.1: it records every byte it receives and
// answers each request head with a fixed text (the answer and what follows it in one
// write), then keeps the connection open and silent.
class FakeProxy {
public:
    explicit FakeProxy(std::string aAnswer)
        : m_answer(std::move(aAnswer)), m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        Accept();
        m_thread = std::thread([this] {
            auto work = asio::make_work_guard(m_io);
            m_io.run();
        });
    }
    ~FakeProxy()
    {
        m_io.stop();
        m_thread.join();
    }
    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
    size_t Accepted() const { return m_accepted.load(); }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    struct Session {
        explicit Session(tcp::socket aSocket) : socket(std::move(aSocket)) {}
        tcp::socket socket;
        std::array<char, 4096> buf{};
        std::string head;
        bool answered = false;
    };
    void Accept()
    {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++m_accepted;
            auto session = std::make_shared<Session>(std::move(socket));
            m_sessions.push_back(session);
            Read(session);
            Accept();
        });
    }
    void Read(const std::shared_ptr<Session>& aSession)
    {
        aSession->socket.async_read_some(asio::buffer(aSession->buf), [this, aSession](boost::system::error_code ec,
                                                                                     size_t n) {
            if (ec) return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(aSession->buf.data(), n);
            }
            aSession->head.append(aSession->buf.data(), n);
            if (!aSession->answered && aSession->head.find("\r\n\r\n") != std::string::npos) {
                aSession->answered = true;
                asio::async_write(aSession->socket, asio::buffer(m_answer), [](boost::system::error_code, size_t) {});
            }
            Read(aSession);
        });
    }

    const std::string m_answer;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::mutex m_mutex;
    std::string m_received;
    std::atomic<size_t> m_accepted{0};
    std::thread m_thread;
};

class ProxyFaultsTest : public vqtest::CertificateSuite {
protected:
    void TearDown() override
    {
        vq::SetConnectProxy("", 0);
        vq::SetConnectProxyCredentials("", "");
    }
    // A connection of kind 0x4 through the configured proxy; the verdict is waited for.
    void Connect(const CCmInetAddr& aTarget, ConnectRecorder& aRecorder)
    {
        vqtest::ConnectAndWait(m_thread, 0x74000004, aTarget, aRecorder);
    }
};

TEST(ConnectProxySetting, UserInformationBecomesCredentialsNotPartOfTheHost)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    };
    const std::vector<Case> cases = {
        {"proxy.example:3128", true, "proxy.example", 3128, "", ""},
        {"user:pw@proxy.example:3128", true, "proxy.example", 3128, "user", "pw"},
        {"http://user:p%40ss%3Aw@proxy.example:3128/", true, "proxy.example", 3128, "user", "p@ss:w"},
        {"user@10.0.0.1:8080", true, "10.0.0.1", 8080, "user", ""},
        {"user:pw@[::1]:3128", true, "::1", 3128, "user", "pw"},
        {":pw@proxy.example:3128", true, "proxy.example", 3128, "", ""},
        {"user:pw@", false, "", 0, "", ""},
        {"https://proxy.example:3128", false, "", 0, "", ""},
        {"user:p w@proxy.example:3128", false, "", 0, "", ""},
        {"proxy.example:99999", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vq::CConnectProxy proxy{"unchanged", 1, "", ""};
        EXPECT_EQ(vq::ParseConnectProxySetting(c.text, proxy), c.ok);
        if (!c.ok) {
            EXPECT_EQ(proxy.host, "unchanged");
            continue;
        }
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
    }
}

TEST_F(ProxyFaultsTest, CredentialsOfTheProxySettingAreUsedAndNeverTraced)
{
    testsupport::TinyProxy proxy("alice", "s3cret");
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start (scripts/peers installs it)";
    EchoServer server(EchoServer::Kind::Tls, s_certs->Cert("good"), s_certs->Key("good"));
    dorn::ScopedTraceCapture trace;
    ASSERT_EQ(vq::SetConnectProxyFromSetting("alice:s3cret@127.0.0.1:" + std::to_string(proxy.Port())), CM_OK);
    EXPECT_EQ(vq::GetConnectProxy().host, "127.0.0.1");
    ConnectRecorder r;
    Connect(CCmInetAddr("localhost", server.Port()), r);
    ASSERT_EQ(r.result, CM_OK);
    r.transport->Disconnect(0);
    // The wrong password is refused by the proxy, and not traced either.
    ASSERT_EQ(vq::SetConnectProxyFromSetting("alice:guess@127.0.0.1:" + std::to_string(proxy.Port())), CM_OK);
    ConnectRecorder refused;
    Connect(CCmInetAddr("localhost", server.Port()), refused);
    EXPECT_EQ(refused.result, CM_ERROR_NETWORK_PROXY_AUTH_FAILED);
    EXPECT_GT(trace.Lines().size(), 0u);
    for (const char* secret : {"alice", "s3cret", "guess", "YWxpY2U6czNjcmV0"})
        EXPECT_EQ(trace.Count(secret), 0u) << secret;
}

TEST_F(ProxyFaultsTest, AHostOutsideHostNameSyntaxIsRefusedBeforeAnythingIsSent)
{
    FakeProxy proxy("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    vq::SetConnectProxy("127.0.0.1", proxy.Port());
    const std::vector<std::string> hosts = {
        "target.example\r\nX-Injected: 1",
        "target.example\r\nProxy-Authorization: Basic eDp5\r\n",
        "target.example\nX-Injected: 1",
        "target example",
        "target.example:80",
        "target/.example",
        "target\x7f.example",
    };
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        vq::CConnectProxy none;
        EXPECT_EQ(vq::BuildConnectRequest(none, host, 443), "");
        CCmInetAddr target;
        target.Set(host.c_str(), 8443);
        ConnectRecorder r;
        Connect(target, r);
        EXPECT_EQ(r.result, CM_ERROR_NETWORK_BAD_HOST);
        EXPECT_EQ(r.transport, nullptr);
    }
    // A proper host afterwards: the proxy's first and only bytes are its request.
    ConnectRecorder sentinel;
    Connect(CCmInetAddr("target.example", 8443), sentinel);
    EXPECT_EQ(sentinel.result, CM_ERROR_NETWORK_PROXY_UNAVAILABLE);
    EXPECT_EQ(proxy.Accepted(), 1u);
    EXPECT_EQ(proxy.Received(), "CONNECT target.example:8443 HTTP/1.1\r\nHost: target.example:8443\r\n\r\n");
}

// What the proxy sends right after its answer is the tunnel's first data: the TLS
// engine reads it before anything else (here a server's fatal alert).
TEST_F(ProxyFaultsTest, BytesAfterTheProxyAnswerAreTheTunnelsFirstData)
{
    const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);  // handshake_failure
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n" + alert);
    vq::SetConnectProxy("127.0.0.1", proxy.Port());
    ConnectRecorder r;
    Connect(CCmInetAddr("localhost", 8443), r);
    EXPECT_EQ(r.result, CM_ERROR_NETWORK_TLS_HANDSHAKE);
    EXPECT_EQ(r.transport, nullptr);
}

TEST_F(ProxyFaultsTest, PeerOptionsReportTheTargetNotTheProxy)
{
    testsupport::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start (scripts/peers installs it)";
    vq::SetConnectProxy("127.0.0.1", proxy.Port());
    EchoServer server(EchoServer::Kind::Tls, s_certs->Cert("good"), s_certs->Key("good"));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ConnectRecorder r;
        Connect(CCmInetAddr(host, server.Port()), r);
        ASSERT_EQ(r.result, CM_OK);
        for (uint32_t option : {CM_OPT_TRANSPORT_PEER_ADDR, CM_OPT_TRANSPORT_PEER_ADDR2}) {
            CCmInetAddr peer;
            ASSERT_EQ(r.transport->GetOption(option, &peer), CM_OK);
            EXPECT_EQ(peer.GetPort(), server.Port()) << option;
            EXPECT_EQ(std::string(peer.GetIpDisplayName()), host) << option;
        }
        r.transport->Disconnect(0);
    }
}

}  // namespace
