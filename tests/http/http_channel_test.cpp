/*
 * Exercises the HTTP client channel end to end against plain and TLS servers on the loopback
 * address. Open makes a URL and a channel and pumps the owning thread until the connect outcome
 * arrives; Run then sends and waits for one response or one loss. The sink callbacks store what
 * they see in m_recorder, so a test with several exchanges replaces it and sets its owner again
 * before each. Servers and certificates are shared by the suite, while thread, recorder and
 * channel belong to one test.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "dorn/trace.h"
#include "http_support.h"
#include "support/hex.h"
#include "vq/cert_store.h"
#include "vq/channel_manager.h"
#include "vq/http_url.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/tls_verify.h"
#include "vq/transport_options.h"

namespace {

using httptest::ChannelRecorder;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    // The trailing defaults let a test name just a URL, as in Run({url}), and get a GET with a
    // single send.
    Request(std::string aUrl, std::string aMethod = "GET", Fields aHeaders = {},
            std::vector<std::string> aSends = {"Waker"}, uint32_t aCap = 0, uint16_t aPort = 0)
        : url(std::move(aUrl)),
          method(std::move(aMethod)),
          headers(std::move(aHeaders)),
          sends(std::move(aSends)),
          cap(aCap),
          port(aPort)
    {
    }
    std::string url;
    std::string method;
    Fields headers;
    // Every entry goes out in a SendData call of its own, in this order.
    std::vector<std::string> sends;
    uint32_t cap;   // option 132; 0: not set
    uint16_t port;  // SetPortA; 0: not set
};

class HttpChannelTest : public ::testing::Test {
protected:
    // The order matters: the servers need the certificate files, and the CA file must be set
    // before a channel verifies one of them.
    static void SetUpTestSuite()
    {
        s_certs = new httptest::Certificates("");
        ASSERT_TRUE(s_certs->ok) << "openssl could not make the test certificates";
        ASSERT_EQ(vq::SetTlsCaFile(s_certs->CaFile()), CM_OK);
        s_http = new httptest::HttpPeer();
        s_https = new httptest::HttpPeer("127.0.0.1", s_certs->Cert("good"), s_certs->Key("good"));
        // Connecting to this server as localhost fails with CM_ERROR_CERT_CN_INVALID until its
        // certificate is accepted.
        s_wrong = new httptest::HttpPeer("127.0.0.1", s_certs->Cert("wrong"), s_certs->Key("wrong"));
    }
    // The certificates go last, after the servers that were started with their files.
    static void TearDownTestSuite()
    {
        delete s_http;
        delete s_https;
        delete s_wrong;
        vq::SetTlsCaFile("");
        delete s_certs;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_http->ok() && s_https->ok() && s_wrong->ok()) << "python3 http.server did not start";
        vq::ResetProxySupport();
        // The recorder compares the thread of each callback with this owner; Run checks the
        // outcome through offThread.
        m_recorder.owner = m_thread.Get();
    }
    void TearDown() override
    {
        // Tests that release the channel themselves set m_channel to null, so that it is not
        // released a second time here.
        httptest::CloseChannel(m_channel);
        EXPECT_TRUE(m_thread.Settle());  // the deferred release has run
    }

    static std::string Http(const std::string& aPath)
    {
        return "http://127.0.0.1:" + std::to_string(s_http->Port()) + aPath;
    }
    // A port of 0 selects the suite's TLS server; the timeout test passes the port of its own
    // listener.
    static std::string Https(const std::string& aPath, uint16_t aPort = 0)
    {
        return "https://localhost:" + std::to_string(aPort ? aPort : s_https->Port()) + aPath;
    }

    // Opens a channel for the request; the connect outcome has arrived when it returns.
    void Open(const Request& aRequest)
    {
        CCmHttpUrl* url = nullptr;
        ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, aRequest.url), CM_OK);
        // The port is changed before the channel is made from the URL, and so before anything is
        // dialled.
        if (aRequest.port) url->SetPortA(aRequest.port);
        ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(m_channel, url, 4), CM_OK);
        // The test gives up its own reference at once, so the channel cannot rely on the caller to
        // keep the URL alive.
        url->ReleaseReference();
        ASSERT_EQ(m_channel->SetMethod(aRequest.method), CM_OK);
        for (const auto& [name, value] : aRequest.headers)
            ASSERT_EQ(m_channel->SetHeader(name, value), CM_OK);
        // The flag marks the time spent inside the call, so the recorder can tell a callback
        // raised from within OpenChannel from one delivered later by the thread.
        m_recorder.inCall = true;
        ASSERT_EQ(m_channel->OpenChannel(&m_recorder), CM_OK);
        m_recorder.inCall = false;
        EXPECT_EQ(m_recorder.Calls(), 0) << "OnConnect inside OpenChannel";
        ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.connects > 0; })) << "no OnConnect";
    }

    // The whole exchange: open, then (once connected) the cap and the sends; returns once
    // the response or the loss has arrived.
    void Run(const Request& aRequest)
    {
        Open(aRequest);
        // After a failed connect there is nothing to send. The caller finds the reason in
        // connectResult, so it must check that before expecting a response.
        if (m_recorder.connectResult != CM_OK) return;
        uint32_t cap = aRequest.cap;
        // The cap is set before the first send, because that send starts the request. With 0 the
        // option is left alone and the default cap applies.
        if (cap) {
            ASSERT_EQ(m_channel->SetOption(CM_OPT_TRANSPORT_132, &cap), CM_OK);
        }
        for (const std::string& bytes : aRequest.sends) {
            // The block only points at the string's bytes, which DONT_DELETE leaves to their
            // owner; aRequest outlives the call.
            CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                  CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(bytes.size()));
            m_recorder.inCall = true;
            // Every send must be accepted, even one after the request has started whose bytes go
            // nowhere.
            EXPECT_EQ(m_channel->SendData(block), CM_OK);
            m_recorder.inCall = false;
        }
        ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.receives + m_recorder.disconnects > 0; }))
            << "neither a response nor a loss";
        // The channel closed its connection with the response or the loss: whatever it
        // could still report is queued by now, and nothing else may follow.
        ASSERT_TRUE(m_thread.Settle());
        // Exactly one of the two may happen. A response followed by a disconnect for the same
        // connection would make the sum 2.
        EXPECT_EQ(m_recorder.receives + m_recorder.disconnects, 1);
        EXPECT_FALSE(m_recorder.offThread);
        EXPECT_FALSE(m_recorder.insideCall);
    }

    static httptest::Certificates* s_certs;
    static httptest::HttpPeer* s_http;
    static httptest::HttpPeer* s_https;
    static httptest::HttpPeer* s_wrong;
    // Members are destroyed in reverse order, so the recorder dies before the thread. TearDown
    // therefore has to close the channel and let the thread settle first, or a queued callback
    // could reach a dead sink.
    httptest::PumpedThread m_thread;
    ChannelRecorder m_recorder;
    ICmChannelHttpClient* m_channel = nullptr;
};

httptest::Certificates* HttpChannelTest::s_certs = nullptr;
httptest::HttpPeer* HttpChannelTest::s_http = nullptr;
httptest::HttpPeer* HttpChannelTest::s_https = nullptr;
httptest::HttpPeer* HttpChannelTest::s_wrong = nullptr;

TEST_F(HttpChannelTest, RequestsReachTheServerAsSent)
{
    struct Case {
        const char* name;
        bool secure;
        Request request;
        std::vector<std::string> expected;  // lines of the server's echo, in order
        std::string expectedBody;
        std::vector<std::string> absent;
    };
    const std::string host = "127.0.0.1:" + std::to_string(s_http->Port());
    const std::string tlsHost = "localhost:" + std::to_string(s_https->Port());
    // For a GET the text "Waker" must not appear in the echo, nor any Content-Length. For the
    // first POST the length is 21, 10 for "ticket=abc", 1 for the ampersand and 10 for
    // "viewonly=1", so a second send that was appended would show in both length and body.
    const std::vector<Case> cases = {
        {"GET: the send only triggers the request",
         false,
         {Http("/echo?ticket=AB+/=&mcsip="), "GET", {}, {"Waker"}},
         {"GET /echo?ticket=AB+/=&mcsip= HTTP/1.1", "Host: " + host, "Connection: close"},
         "",
         {"Content-Length", "Waker"}},
        {"POST: the first send is the body, the next is not appended",
         false,
         {Http("/echo"),
          "POST",
          {{"Content-Type", "x-www-form-urlencoded"}},
          {"ticket=abc&viewonly=1", "Waker"}},
         {"POST /echo HTTP/1.1", "Host: " + host, "Content-Type: x-www-form-urlencoded",
          "Content-Length: 21"},
         "ticket=abc&viewonly=1",
         {"Waker"}},
        {"a caller's Host replaces the default one",
         false,
         {Http("/echo"),
          "GET",
          {{"X-QMV-Redirection-Address", "http://mcc.example:443"}, {"Host", "mcc.example:443"}}},
         {"GET /echo HTTP/1.1", "X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443"},
         "",
         {"Host: " + host}},
        {"HTTPS GET",
         true,
         {Https("/echo?x=1"), "GET", {}},
         {"GET /echo?x=1 HTTP/1.1", "Host: " + tlsHost},
         "",
         {}},
        {"HTTPS POST",
         true,
         {Https("/echo"), "POST", {}, {"a=b"}},
         {"POST /echo HTTP/1.1", "Content-Length: 3"},
         "a=b",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left-over counts would make the waits in Open and Run return at once, before the new
        // exchange had done anything.
        m_recorder = ChannelRecorder{};
        m_recorder.owner = m_thread.Get();
        Run(c.request);
        ASSERT_EQ(m_recorder.connectResult, CM_OK);
        ASSERT_EQ(m_recorder.receives, 1);
        EXPECT_EQ(m_recorder.statusAtReceive, 200u);
        // The server answers with the request as it received it, head and body, so the response
        // body is what gets checked.
        const std::string& echo = m_recorder.body;
        size_t headEnd = echo.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << echo;
        size_t at = 0;
        for (const std::string& line : c.expected) {
            // Each search starts at the previous match, so a line that comes too early counts as
            // missing. The line end is part of the search: "Content-Length: 3" does not match a
            // length of 31.
            size_t found = echo.find(line + "\r\n", at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << echo;
            if (found != std::string::npos) {
                at = found;
            }
        }
        // The 4 skips the blank line's CR LF CR LF. All that follows is compared, so extra bytes
        // after the body fail too.
        EXPECT_EQ(echo.substr(headEnd + 4), c.expectedBody);
        for (const std::string& text : c.absent) EXPECT_EQ(echo.find(text), std::string::npos) << text;
        // Open overwrites m_channel in the next round, so this case's channel has to be closed
        // here.
        httptest::CloseChannel(m_channel);
    }
}

TEST_F(HttpChannelTest, ResponsesOfEveryFramingArriveWhole)
{
    struct Case {
        const char* name;
        std::string path;
        uint32_t cap;
        uint32_t status;
        std::string body;  // expected; empty: only its size is checked
        size_t size;
        CmResult loss;  // 0: a response is expected
    };
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and 1001 do not, and the default lets
    // 1048576 through but not 1048577. A chunked body announces no total length, so its excess
    // over 2500 shows only as the chunks are added up.
    const std::vector<Case> cases = {
        {"length-delimited", "/big?n=5000", 0, 200, "", 5000, 0},
        {"chunked", "/chunked", 0, 200, "hello chunked world", 19, 0},
        {"delimited by the close", "/close", 0, 200, "until the close", 15, 0},
        {"a redirect is delivered, not followed", "/redirect", 0, 302, "moved", 5, 0},
        {"a body at the cap", "/big?n=1000", 1000, 200, "", 1000, 0},
        {"a length over the cap", "/big?n=1001", 1000, 0, "", 0, CM_ERROR_NETWORK_HTTP_TOO_LARGE},
        {"chunks over the cap", "/bigchunked?n=3000", 2500, 0, "", 0, CM_ERROR_NETWORK_HTTP_TOO_LARGE},
        {"over the default cap of 1 MiB", "/big?n=1048577", 0, 0, "", 0, CM_ERROR_NETWORK_HTTP_TOO_LARGE},
        {"the server closes early", "/early", 0, 0, "", 0, CM_ERROR_NETWORK_PEER_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_recorder = ChannelRecorder{};
        m_recorder.owner = m_thread.Get();
        Run({Http(c.path), "GET", {}, {"Waker"}, c.cap});
        ASSERT_EQ(m_recorder.connectResult, CM_OK);
        if (c.loss) {
            // A body that is too large or cut short is not handed over in part: the sink hears the
            // loss alone, and GetDetailError gives the same code.
            EXPECT_EQ(m_recorder.receives, 0);
            EXPECT_EQ(m_recorder.disconnects, 1);
            EXPECT_EQ(m_recorder.disconnectReason, c.loss);
            EXPECT_EQ(m_channel->GetDetailError(), c.loss);
        } else {
            // The connection ends after the response, but the sink is not told of that as a loss.
            EXPECT_EQ(m_recorder.disconnects, 0);
            ASSERT_EQ(m_recorder.receives, 1);
            uint32_t status = 0;
            EXPECT_EQ(m_channel->GetStatusCode(status), CM_OK);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(m_recorder.body.size(), c.size);
            if (!c.body.empty()) {
                EXPECT_EQ(m_recorder.body, c.body);
            }
        }
        m_channel->ReleaseReference();  // without a Disconnect: the last release ends it
        m_channel = nullptr;
    }
}

TEST_F(HttpChannelTest, SilentServerRaisesNothingAndDisconnectEndsIt)
{
    Request request{Http("/silent")};
    Open(request);
    ASSERT_EQ(m_recorder.connectResult, CM_OK);
    CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
    ASSERT_EQ(m_channel->SendData(block), CM_OK);
    // The request is written at once; all the write and the silent peer can report has run.
    ASSERT_TRUE(m_thread.Settle());
    // The one call is the OnConnect from Open; a silent server adds nothing to it.
    EXPECT_EQ(m_recorder.Calls(), 1);
    // The starting 7 shows that GetStatusCode sets the status to 0 even when it fails because no
    // response has come.
    uint32_t status = 7;
    EXPECT_NE(m_channel->GetStatusCode(status), CM_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(m_channel->Disconnect(CM_OK), CM_OK);
    EXPECT_EQ(m_channel->Disconnect(CM_OK), CM_OK);  // twice is harmless
    ASSERT_TRUE(m_thread.Settle());                  // a local close: what it reports is queued by now
    // Still just the OnConnect: a Disconnect made by the caller is not reported back through the
    // sink.
    EXPECT_EQ(m_recorder.Calls(), 1);
    EXPECT_EQ(m_channel->SendData(block), CM_ERROR_NETWORK_NOT_CONNECTED);
}

TEST_F(HttpChannelTest, SilentTlsServerTimesOutOnTheClock)
{
    // The manual clock is in place before the channel opens, so the connect timer is measured on
    // it and the test need not wait in real time.
    dorn::ScopedManualClock clock;
    boost::asio::io_context io;
    // Takes the connection but never answers: the ClientHello stays unanswered.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The accept is tried from inside the pump's condition. A blocking one could hang there before
    // the channel had connected.
    listener.non_blocking(true);
    boost::asio::ip::tcp::socket accepted(io);
    CCmHttpUrl* url = nullptr;
    ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, Https("/echo", listener.local_endpoint().port())),
              CM_OK);
    ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(m_channel, url, 4), CM_OK);
    url->ReleaseReference();
    // Open cannot be used here, since it waits for a connect outcome that comes only once the
    // clock is moved.
    ASSERT_EQ(m_channel->OpenChannel(&m_recorder), CM_OK);
    // The first bytes of the ClientHello at the listener show the TLS phase has begun.
    ASSERT_TRUE(m_thread.PumpUntil([&] {
        // The error code takes the "would block" result of a try that came too early; the
        // condition just runs again.
        boost::system::error_code ec;
        if (!accepted.is_open()) listener.accept(accepted, ec);
        return accepted.is_open() && accepted.available(ec) > 0;
    }));
    // At 29.0 seconds nothing may have fired and at 30.1 the timeout must have, which brackets the
    // limit between the two. Advancing before the TLS phase had begun would test another part of
    // the connect.
    clock->AdvanceMillis(29'000);
    ASSERT_TRUE(m_thread.Settle());  // a timer due now would have fired
    EXPECT_EQ(m_recorder.Calls(), 0);
    clock->AdvanceMillis(1'100);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.connects > 0; }));
    EXPECT_EQ(m_recorder.connectResult, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
    // No certificate was received, so there is no id to report.
    EXPECT_EQ(m_recorder.certId, 0);
}

TEST_F(HttpChannelTest, CertificateFailuresCarryTheirCodeAndAnId)
{
    // An earlier decision about this certificate would let the first connect succeed, so the store
    // starts out empty.
    vq::CCmCertificateStore::Instance().Clear();
    const std::string url = "https://localhost:" + std::to_string(s_wrong->Port()) + "/echo";
    Run({url});
    EXPECT_EQ(m_recorder.connectResult, CM_ERROR_CERT_CN_INVALID);
    // The id is the link between the failure and the certificate: GetCertificate turns it into PEM
    // text, which SetActionForCert takes with the decision.
    ASSERT_GT(m_recorder.certId, 0);
    CCmString pem = GetCertificate(static_cast<uint32_t>(m_recorder.certId));
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(m_channel->GetDetailError(), CM_ERROR_CERT_CN_INVALID);
    m_channel->ReleaseReference();
    m_channel = nullptr;

    // The host's decision admits exactly that certificate for that host.
    ASSERT_EQ(SetActionForCert(pem, vq::CERT_ACTION_ACCEPT), CM_OK);
    // The decision applies to a new channel; the failed one has been released, not reopened.
    m_recorder = ChannelRecorder{};
    m_recorder.owner = m_thread.Get();
    Run({url});
    EXPECT_EQ(m_recorder.connectResult, CM_OK);
    EXPECT_EQ(m_recorder.receives, 1);
    // The acceptance is removed again so that later tests do not inherit it.
    vq::CCmCertificateStore::Instance().Clear();
}

TEST_F(HttpChannelTest, PortGivenAfterTheTextAndThePortMapAreDialled)
{
    // The text's port is replaced by SetPortA, as the MCC request does.
    Run({"http://127.0.0.1:1/echo", "GET", {}, {"Waker"}, 0, s_http->Port()});
    // Port 1 in the text would not lead to the test server, so a response proves that the port
    // from SetPortA was dialled. The Host line must name that port too.
    ASSERT_EQ(m_recorder.receives, 1);
    EXPECT_NE(m_recorder.body.find("Host: 127.0.0.1:" + std::to_string(s_http->Port())), std::string::npos);
    m_channel->ReleaseReference();
    m_channel = nullptr;

    // https on 443 reaches the test server through the port map; Host keeps 443 away.
    vq::CCmPortMap::Instance().Set(443, s_https->Port());
    m_recorder = ChannelRecorder{};
    m_recorder.owner = m_thread.Get();
    Run({"https://localhost/echo"});
    // The entry is removed before the checks, because a failing ASSERT leaves the test and would
    // keep port 443 mapped for the tests after it.
    vq::CCmPortMap::Instance().Remove(443);
    ASSERT_EQ(m_recorder.receives, 1);
    // The line end directly after the name shows that no port was added, neither 443 nor the
    // mapped one.
    EXPECT_NE(m_recorder.body.find("Host: localhost\r\n"), std::string::npos) << m_recorder.body;
}

TEST_F(HttpChannelTest, UnsafeUrlsAndFieldsAreRefused)
{
    // Blanks, control characters and line breaks would corrupt the request line or start a header
    // of their own; the last three lack a supported scheme or are empty.
    for (const char* text : {"http://a b/", "http://host/pa th", "http://host/p\r\nX: 1", "http://host/\x01",
                             "http://host/\x7f", "ftp://host/", "host/path", ""}) {
        SCOPED_TRACE(testsupport::ToHex(text, std::strlen(text)));
        // The pointer starts as a non-null dummy, so the null check below proves that CreateUrl
        // clears it on failure. It must not be dereferenced.
        CCmHttpUrl* url = reinterpret_cast<CCmHttpUrl*>(1);
        EXPECT_EQ(CCmChannelManager::Instance()->CreateUrl(url, text), CM_ERROR_INVALID_ARG);
        EXPECT_EQ(url, nullptr);
    }
    CCmHttpUrl* url = nullptr;
    ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, "http://host/"), CM_OK);
    ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(m_channel, url, 4), CM_OK);
    url->ReleaseReference();
    struct Field {
        const char* name;
        const char* value;
    };
    // A line break in a value would begin another header, and a blank or colon in a name would
    // change where the name ends. The two framing fields are refused whatever their case, since
    // the channel works out the body's framing itself.
    for (const Field& f : std::vector<Field>{{"X-A", "a b"},
                                             {"X-A", "a\r\nInjected: 1"},
                                             {"X-A", "a\nb"},
                                             {"X-A", "tab\there"},
                                             {"X-A", "\x01"},
                                             {"X A", "v"},
                                             {"X:A", "v"},
                                             {"", "v"},
                                             {"Content-Length", "5"},
                                             {"transfer-encoding", "chunked"}}) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(m_channel->SetHeader(f.name, f.value), CM_ERROR_INVALID_ARG);
    }
    // A colon is refused in a name but allowed in a value.
    EXPECT_EQ(m_channel->SetHeader("X-QMV-Redirection-Address", "http://host:443"), CM_OK);
    // A method must be a single HTTP token, which rules out blanks, line breaks, parentheses and
    // the empty text.
    for (const char* method : {"GE T", "GET\r\n", "", "G(ET"})
        EXPECT_EQ(m_channel->SetMethod(method), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(m_channel->SetMethod("POST"), CM_OK);
}

TEST_F(HttpChannelTest, DisconnectWhileConnectingStopsEverything)
{
    CCmHttpUrl* url = nullptr;
    ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, Https("/echo")), CM_OK);
    ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(m_channel, url, 4), CM_OK);
    url->ReleaseReference();
    ASSERT_EQ(m_channel->OpenChannel(&m_recorder), CM_OK);
    // A second open is refused while the first is still in progress, and must not disturb it.
    EXPECT_EQ(m_channel->OpenChannel(&m_recorder), CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(m_channel->Disconnect(CM_OK), CM_OK);
    // A second channel to the same server, opened after it, is the sentinel: once it has
    // connected, the first one's connect would have ended too.
    ChannelRecorder sentinel;
    sentinel.owner = m_thread.Get();
    ICmChannelHttpClient* second = httptest::NewChannel(Https("/echo"));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->OpenChannel(&sentinel), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sentinel.connects > 0; }));
    EXPECT_EQ(sentinel.connectResult, CM_OK);
    httptest::CloseChannel(second);
    ASSERT_TRUE(m_thread.Settle());
    // Neither a success nor a failure may be reported once Disconnect has returned, even though
    // the connect was under way.
    EXPECT_EQ(m_recorder.Calls(), 0);
}

TEST_F(HttpChannelTest, SinkMayReleaseTheChannelInsideItsCallbacks)
{
    // The sink drops its only reference inside OnConnect and OnReceive.
    for (bool inReceive : {false, true}) {
        SCOPED_TRACE(inReceive ? "in OnReceive" : "in OnConnect");
        m_recorder = ChannelRecorder{};
        m_recorder.owner = m_thread.Get();
        ICmChannelHttpClient* channel = nullptr;
        // The lambda holds channel by reference, so it can be installed before the channel exists.
        // The null test makes a repeated call harmless, and clearing the pointer tells the test
        // below that the drop took place.
        auto drop = [&] {
            if (!channel) return;
            channel->Disconnect(CM_OK);
            channel->ReleaseReference();
            channel = nullptr;
        };
        if (inReceive) {
            m_recorder.onReceive = [&](ICmTransport*) { drop(); };
        } else {
            m_recorder.onConnect = [&](ICmChannel*) { drop(); };
        }
        channel = httptest::NewChannel(Http("/chunked"));
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(channel->OpenChannel(&m_recorder), CM_OK);
        ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.connects > 0; }));
        // The channel is still there only in the OnReceive round; in the other one OnConnect has
        // already dropped it and nothing may be sent.
        if (channel) {
            CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
            ASSERT_EQ(channel->SendData(block), CM_OK);
            ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.receives > 0; }));
        }
        ASSERT_TRUE(m_thread.Settle());  // the release inside the callback has run
        EXPECT_EQ(channel, nullptr);
        // The Disconnect inside the callback is the sink's own, so no loss is reported for it.
        EXPECT_EQ(m_recorder.disconnects, 0);
    }
}

TEST_F(HttpChannelTest, SendFromAnotherThreadIsCarriedToTheOwner)
{
    Open({Http("/echo"), "POST"});
    ASSERT_EQ(m_recorder.connectResult, CM_OK);
    // The block lives on the other thread's stack and is gone after the join, so the pending send
    // cannot depend on it. The response must still arrive on the owning thread.
    std::thread other([&] {
        CCmMessageBlock block(3, "k=v", CCmMessageBlock::DONT_DELETE, 3);
        EXPECT_EQ(m_channel->SendData(block), CM_OK);
    });
    other.join();
    ASSERT_TRUE(m_thread.PumpUntil([&] { return m_recorder.receives > 0; }));
    EXPECT_FALSE(m_recorder.offThread);
    // The body follows the blank line directly, which shows that the bytes crossed threads intact.
    EXPECT_NE(m_recorder.body.find("\r\n\r\nk=v"), std::string::npos);
}

TEST_F(HttpChannelTest, TracesCarryNeitherPathNorQuery)
{
    // The capture starts before the exchange, so it covers connecting, sending and receiving.
    dorn::ScopedTraceCapture trace;
    Run({Http("/echo?ticket=SECRETTICKET")});
    ASSERT_EQ(m_recorder.receives, 1);
    for (const std::string& line : trace.Texts())
        EXPECT_EQ(line.find("SECRETTICKET"), std::string::npos) << line;
    // Without this the loop above would also pass if nothing had been traced at all.
    EXPECT_GT(trace.Count("CCmHttpClientChannel"), 0u);
}

}  // namespace
