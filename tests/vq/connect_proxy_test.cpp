/*
 * Tests TLS connections through an HTTP CONNECT proxy on two levels. The fixture tests run a real
 * tinyproxy in front of a local TLS echo server and look at the result of a whole connect. The
 * text tests hand strings straight to the request builder and the answer parsers, without a
 * network. Proxy address and credentials are set through free functions rather than on a
 * connector, so they have to be in place before a connect and be cleared after each fixture test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "vq/connect_proxy.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/tls_verify.h"
#include "support/peers.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::TransportRecorder;

class ConnectProxyTest : public vqtest::CertificateSuite {
protected:
    // The proxy settings outlive the fixture object; left in place, they would send the next
    // test's connects to a proxy that has already stopped.
    void TearDown() override
    {
        vq::SetConnectProxy("", 0);
        vq::SetConnectProxyCredentials("", "");
    }
    // Runs one connect to localhost and returns its result. The transport of a success stays in
    // aRecorder for the caller to use.
    CmResult Connect(ConnectRecorder& aRecorder, uint16_t aPort)
    {
        ICmConnector* connector = nullptr;
        EXPECT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x74000004, connector), CM_OK);
        EXPECT_EQ(connector->AsycConnect(&aRecorder, CCmInetAddr("localhost", aPort)), CM_OK);
        // The connect is asynchronous, so the thread is pumped until the recorder is called or 10
        // s pass. The connector is released only after that.
        EXPECT_TRUE(m_thread.PumpUntil([&] { return aRecorder.calls > 0; }, 10000));
        connector->ReleaseReference();
        return aRecorder.result;
    }
};

TEST_F(ConnectProxyTest, TlsGoesThroughTheProxyAndIsVerifiedEndToEnd)
{
    testsupport::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start (scripts/peers installs it)";
    vq::SetConnectProxy("127.0.0.1", proxy.Port());
    EchoServer server(EchoServer::Kind::Tls, s_certs->Cert("good"), s_certs->Key("good"));
    ConnectRecorder r;
    ASSERT_EQ(Connect(r, server.Port()), CM_OK);
    TransportRecorder sink;
    ASSERT_EQ(r.transport->OpenWithSink(&sink), CM_OK);
    // The block points at a string literal, hence DONT_DELETE: nobody may free it.
    CCmMessageBlock block(4, "ping", CCmMessageBlock::DONT_DELETE, 4);
    EXPECT_EQ(r.transport->SendData(block), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 4; }));
    EXPECT_EQ(sink.blocks, (std::vector<std::string>{"ping"}));
    r.transport->Disconnect(0);

    // The peer behind the proxy is still verified.
    EchoServer wrong(EchoServer::Kind::Tls, s_certs->Cert("wronghost"), s_certs->Key("wronghost"));
    ConnectRecorder w;
    EXPECT_EQ(Connect(w, wrong.Port()), CM_ERROR_CERT_CN_INVALID);
}

TEST_F(ConnectProxyTest, CredentialsTheProxyAsksForDecideTheResult)
{
    testsupport::TinyProxy proxy("alice", "s3cret");
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start (scripts/peers installs it)";
    vq::SetConnectProxy("127.0.0.1", proxy.Port());
    EchoServer server(EchoServer::Kind::Tls, s_certs->Cert("good"), s_certs->Key("good"));
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        CmResult expected;
    };
    // Proxy, server and certificate are the same for all rows, so the credentials alone decide.
    // Sending none and sending wrong ones are told apart by different errors, and an earlier
    // rejection must not spoil the last row.
    const std::vector<Case> cases = {
        {"none", "", "", CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED},
        {"wrong", "alice", "guess", CM_ERROR_NETWORK_PROXY_AUTH_FAILED},
        {"right", "alice", "s3cret", CM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq::SetConnectProxyCredentials(c.user, c.password);
        ConnectRecorder r;
        EXPECT_EQ(Connect(r, server.Port()), c.expected);
    }
}

TEST(ConnectProxyText, RequestAndStatusLine)
{
    vq::CConnectProxy proxy{"p", 8080, "user", "pass"};
    EXPECT_EQ(vq::BuildConnectRequest(proxy, "host.example", 443),
              "CONNECT host.example:443 HTTP/1.1\r\nHost: host.example:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    // Clearing the user alone is enough to drop the Proxy-Authorization line, although the
    // password is still set. An IPv6 address gets brackets in both the request line and Host,
    // which keeps its colons apart from the port's.
    proxy.user.clear();
    EXPECT_EQ(vq::BuildConnectRequest(proxy, "::1", 443), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    EXPECT_EQ(vq::ParseConnectStatus("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
    EXPECT_EQ(vq::ParseConnectStatus("HTTP/1.0 407 Proxy Authentication Required\r\n"), 407);
    EXPECT_EQ(vq::ParseConnectStatus("HTTP/1.1 2x0 bad"), 0);
    EXPECT_EQ(vq::ParseConnectStatus("SSH-2.0-x"), 0);
}

// A status counts only as exactly three digits from a valid class, after a version made of digits;
// otherwise the parser returns 0. A missing line end is no obstacle: "HTTP/1.1 200" gives 200, but
// "HTTP/1.1 20" gives 0.
TEST(ConnectProxyText, StatusLineEdges)
{
    struct Case {
        const char* head;
        int status;
    } cases[] = {
        {"HTTP/1.1 200\r\n\r\n", 200},           // no reason phrase
        {"HTTP/1.1 503 Service Unavailable\r\n", 503},
        {"HTTP/1.1 020 Connection established\r\n", 0},  // no status class 0
        {"HTTP/1.1 600 x\r\n", 0},
        {"HTTP/1.1 2000 x\r\n", 0},  // four digits
        {"HTTP/1.x 200 x\r\n", 0},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.1 20", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(vq::ParseConnectStatus(c.head), c.status);
    }
}

// The limit applies to the head, not to all bytes received. The 27-byte head passes with a limit
// of 27 and is kTooLarge with 26, while 6 tunnel bytes after it change nothing. A buffer of 64
// bytes without a head end is kTooLarge at a limit of 64, since no complete head can fit any more.
TEST(ConnectProxyText, AnswerHeadWithinItsLimit)
{
    using Answer = vq::CConnectAnswer;
    const std::string head = "HTTP/1.1 200 OK\r\nVia: p\r\n\r\n";  // 29 bytes
    struct Case {
        const char* name;
        std::string bytes;
        size_t limit;
        Answer::Progress progress;
        int status;
        size_t headLength;
    } cases[] = {
        {"half a head", head.substr(0, 20), 64, Answer::kIncomplete, 0, 0},
        {"head", head, 64, Answer::kComplete, 200, head.size()},
        {"head and tunnel bytes", head + "\x16\x03\r\n\r\n", 64, Answer::kComplete, 200, head.size()},
        {"head exactly at the limit", head, head.size(), Answer::kComplete, 200, head.size()},
        {"head one byte over the limit", head, head.size() - 1, Answer::kTooLarge, 0, 0},
        {"no head within the limit", std::string(64, 'x'), 64, Answer::kTooLarge, 0, 0},
        {"not a status line", "SSH-2.0-x\r\n\r\n", 64, Answer::kComplete, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = vq::ParseConnectAnswer(c.bytes, c.limit);
        EXPECT_EQ(answer.progress, c.progress);
        EXPECT_EQ(answer.status, c.status);
        // headLength marks where tunnel bytes begin, so it must stop at the first blank line even
        // if the tunnel data contains another. A complete head that is no status line still has a
        // length, 13 here, with status 0.
        EXPECT_EQ(answer.headLength, c.headLength);
    }
}

}  // namespace
