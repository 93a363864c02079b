#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/trace.h"
#include "http_support.h"
#include "support/peers.h"
#include "vq/channel_manager.h"
#include "vq/connect_proxy.h"
#include "vq/http_url.h"
#include "vq/net_result.h"
#include "vq/proxy_support.h"
#include "vq/tls_verify.h"

namespace {

using httptest::ChannelRecorder;

// The environment of one test; the proxy support forgets everything afterwards.
class ScopedProxyEnv {
public:
    ScopedProxyEnv(const std::string& aHttps, const std::string& aHttp, const std::string& aNoProxy)
    {
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        if (!aHttps.empty()) ::setenv("https_proxy", aHttps.c_str(), 1);
        if (!aHttp.empty()) ::setenv("HTTP_PROXY", aHttp.c_str(), 1);
        if (!aNoProxy.empty()) ::setenv("no_proxy", aNoProxy.c_str(), 1);
        vq::ResetProxySupport();
        InitProxy();
    }
    ~ScopedProxyEnv()
    {
        for (const char* name : {"https_proxy", "HTTP_PROXY", "no_proxy"}) ::unsetenv(name);
        vq::ResetProxySupport();
    }
};

struct Notifications : ICmHttpProxyNotification {
    void OnProxyAuthenticationRequired(const CCmString& aProxyHost, uint16_t aProxyPort) override
    {
        ++calls;
        host = aProxyHost;
        port = aProxyPort;
        popupDuringCall = IsAuthDialogPopup();
    }
    int calls = 0;
    std::string host;
    uint16_t port = 0;
    uint32_t popupDuringCall = 0;
};

TEST(ProxySettings, ParsedAsTheEnvironmentWritesThem)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    for (const Case& c :
         std::vector<Case>{{"proxy.example:3128", true, "proxy.example", 3128},
                           {"http://proxy.example:8080/", true, "proxy.example", 8080},
                           {"http://user:secret@proxy.example:8080", true, "proxy.example", 8080},
                           {"proxy.example", true, "proxy.example", 80},
                           {"http://[::1]:3128", true, "::1", 3128},
                           {"https://proxy.example:443", false, "", 0},
                           {"socks5://proxy.example:1080", false, "", 0},
                           {"proxy.example:99999", false, "", 0},
                           {"proxy example:1", false, "", 0},
                           {"", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(vq::ParseProxySetting(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ProxySettings, LoopbackAndNoProxyGoDirect)
{
    struct Case {
        const char* host;
        bool loopback;
    };
    for (const Case& c : std::vector<Case>{{"localhost", true},
                                           {"LOCALHOST.", true},
                                           {"a.localhost", true},
                                           {"127.0.0.1", true},
                                           {"127.255.0.9", true},
                                           {"::1", true},
                                           {"[::1]", true},
                                           {"::ffff:127.0.0.1", true},
                                           {"128.0.0.1", false},
                                           {"localhost.example", false},
                                           {"mylocalhost", false},
                                           {"::2", false}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(vq::IsLoopbackHost(c.host), c.loopback);
    }
    struct NoProxy {
        const char* list;
        const char* host;
        bool match;
    };
    for (const NoProxy& c : std::vector<NoProxy>{{"example.com", "example.com", true},
                                                 {"example.com", "a.b.example.com", true},
                                                 {".example.com", "a.example.com", true},
                                                 {"*.example.com", "a.example.com", true},
                                                 {"example.com", "badexample.com", false},
                                                 {"a.com, example.com:8080", "EXAMPLE.com", true},
                                                 {"*", "anything", true},
                                                 {"10.1.2.3", "10.1.2.3", true},
                                                 {"10.1.2.3", "10.1.2.30", false},
                                                 {"[fd00::2]", "fd00::2", true},
                                                 {"", "example.com", false},
                                                 {",,", "example.com", false}}) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(vq::MatchesNoProxy(c.list, c.host), c.match);
    }
}

TEST(ProxySettings, TheEnvironmentChoosesPerSchemeAndHost)
{
    {
        ScopedProxyEnv env("http://tls-proxy.example:3129", "plain-proxy.example:3128", "direct.example");
        struct Case {
            const char* scheme;
            const char* host;
            bool via;
            const char* proxy;
            uint16_t port;
        };
        for (const Case& c : std::vector<Case>{{"https", "mcc.example", true, "tls-proxy.example", 3129},
                                               {"http", "mcc.example", true, "plain-proxy.example", 3128},
                                               {"https", "127.0.0.1", false, "", 0},
                                               {"http", "localhost", false, "", 0},
                                               {"https", "a.direct.example", false, "", 0}}) {
            SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
            vq::CProxyRoute route = vq::HttpProxyFor(c.scheme, c.host);
            EXPECT_EQ(route.viaProxy, c.via);
            EXPECT_EQ(route.host, c.proxy);
            EXPECT_EQ(route.port, c.port);
        }
        // The https proxy is the one TLS connections through a proxy use as well.
        EXPECT_EQ(vq::GetConnectProxy().host, "tls-proxy.example");
    }
    EXPECT_FALSE(vq::GetConnectProxy().IsSet());
    EXPECT_FALSE(vq::HttpProxyFor("http", "mcc.example").viaProxy);

    // A proxy configured elsewhere stays.
    vq::SetConnectProxy("configured.example", 8000);
    {
        ScopedProxyEnv env("tls-proxy.example:3129", "", "");
        EXPECT_EQ(vq::HttpProxyFor("https", "mcc.example").host, "configured.example");
        EXPECT_FALSE(vq::HttpProxyFor("http", "mcc.example").viaProxy);
    }
    vq::SetConnectProxy("", 0);
}

TEST(ProxySettings, GatewayHostsAndBrowserTypeAreKept)
{
    vq::ResetProxySupport();
    EXPECT_EQ(SetSPAHostFlag("Gw.Example", 1), CM_OK);
    EXPECT_TRUE(vq::IsSPAHost("gw.example"));
    EXPECT_EQ(SetSPAHostFlag("gw.example", 0), CM_OK);
    EXPECT_FALSE(vq::IsSPAHost("gw.example"));
    EXPECT_EQ(SetSPAHostFlag("", 1), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(SetBrowserType(3), CM_OK);
    EXPECT_EQ(vq::GetBrowserType(), 3u);
    EXPECT_EQ(IsAuthDialogPopup(), 0u);
    vq::ResetProxySupport();
}

// Through tinyproxy to a server on this machine's non-loopback address (loopback never
// goes through a proxy).
class ProxyChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ip = new std::string(httptest::NonLoopbackIpv4());
        s_certs = new httptest::Certificates(*s_ip);
        s_http = new httptest::HttpPeer("0.0.0.0");
        s_https = new httptest::HttpPeer("0.0.0.0", s_certs->Cert("good"), s_certs->Key("good"));
        vq::SetTlsCaFile(s_certs->CaFile());
    }
    static void TearDownTestSuite()
    {
        vq::SetTlsCaFile("");
        delete s_http;
        delete s_https;
        delete s_certs;
        delete s_ip;
    }
    void SetUp() override
    {
        ASSERT_FALSE(s_ip->empty()) << "the proxy tests need a non-loopback IPv4 address on this machine";
        ASSERT_TRUE(s_certs->ok && s_http->ok() && s_https->ok());
    }
    void TearDown() override { RegisterProxyNotifaction(nullptr); }

    std::string Url(bool aSecure, const std::string& aPath) const
    {
        return std::string(aSecure ? "https://" : "http://") + *s_ip + ":" +
               std::to_string(aSecure ? s_https->Port() : s_http->Port()) + aPath;
    }

    // One GET; returns once the response, the loss or a failed connect has arrived.
    ChannelRecorder Get(const std::string& aUrl)
    {
        ChannelRecorder r;
        r.owner = m_thread.Get();
        CCmHttpUrl* url = nullptr;
        EXPECT_EQ(CCmChannelManager::Instance()->CreateUrl(url, aUrl), CM_OK);
        if (!url) return r;
        ICmChannelHttpClient* channel = nullptr;
        EXPECT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(channel, url, 4), CM_OK);
        url->ReleaseReference();
        r.inCall = true;
        EXPECT_EQ(channel->OpenChannel(&r), CM_OK);
        r.inCall = false;
        EXPECT_TRUE(m_thread.PumpUntil([&] { return r.connects > 0; }));
        if (r.connectResult == CM_OK) {
            CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
            EXPECT_EQ(channel->SendData(block), CM_OK);
            EXPECT_TRUE(m_thread.PumpUntil([&] { return r.receives + r.disconnects > 0; }));
        }
        EXPECT_FALSE(r.offThread);
        EXPECT_FALSE(r.insideCall);
        httptest::CloseChannel(channel);
        EXPECT_TRUE(m_thread.Settle());  // the deferred release has run
        return r;
    }

    static std::string* s_ip;
    static httptest::Certificates* s_certs;
    static httptest::HttpPeer* s_http;
    static httptest::HttpPeer* s_https;
    httptest::PumpedThread m_thread;
};

std::string* ProxyChannelTest::s_ip = nullptr;
httptest::Certificates* ProxyChannelTest::s_certs = nullptr;
httptest::HttpPeer* ProxyChannelTest::s_http = nullptr;
httptest::HttpPeer* ProxyChannelTest::s_https = nullptr;

TEST_F(ProxyChannelTest, RequestsGoThroughTheProxyOfTheEnvironment)
{
    testsupport::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
    const std::string where = "127.0.0.1:" + std::to_string(proxy.Port());
    ScopedProxyEnv env("http://" + where, where, "");
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        ChannelRecorder r = Get(Url(secure, "/echo?ticket=T"));
        ASSERT_EQ(r.connectResult, CM_OK);
        ASSERT_EQ(r.receives, 1);
        EXPECT_EQ(r.statusAtReceive, 200u);
        EXPECT_EQ(r.body.compare(0, 27, "GET /echo?ticket=T HTTP/1.1"), 0) << r.body;
        const uint16_t port = secure ? s_https->Port() : s_http->Port();
        EXPECT_NE(proxy.Log().find("CONNECT " + *s_ip + ":" + std::to_string(port)), std::string::npos)
            << proxy.Log();
    }
}

TEST_F(ProxyChannelTest, NoProxyAndLoopbackBypassTheProxy)
{
    // The proxy port has nobody behind it: a request that tried it would fail.
    const std::string where = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
    ScopedProxyEnv env(where, where, *s_ip);
    ChannelRecorder r = Get(Url(false, "/echo"));
    EXPECT_EQ(r.receives, 1);
    ChannelRecorder local = Get("http://127.0.0.1:" + std::to_string(s_http->Port()) + "/echo");
    EXPECT_EQ(local.receives, 1);
    ::unsetenv("no_proxy");
    InitProxy();
    ChannelRecorder refused = Get(Url(false, "/echo"));
    EXPECT_EQ(refused.connectResult, CM_ERROR_NETWORK_CONNECT_ERROR);
}

TEST_F(ProxyChannelTest, A407AsksTheHostOnceAndItsCredentialsAreUsed)
{
    const std::string password = "s3cr3t-Pw";
    testsupport::TinyProxy proxy("torvel", password);
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
    const std::string where = "127.0.0.1:" + std::to_string(proxy.Port());
    ScopedProxyEnv env(where, where, "");
    dorn::ScopedTraceCapture trace;

    // Nobody registered: nobody is asked, the request fails with the 407's code.
    ChannelRecorder unasked = Get(Url(false, "/echo"));
    EXPECT_EQ(unasked.connectResult, CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED);
    EXPECT_EQ(IsAuthDialogPopup(), 0u);

    Notifications host;
    RegisterProxyNotifaction(&host);
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        ChannelRecorder r = Get(Url(secure, "/echo"));
        EXPECT_EQ(r.connectResult, CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED);
        EXPECT_EQ(r.receives, 0);
    }
    EXPECT_EQ(host.calls, 1) << "asked again while the question is open";
    EXPECT_EQ(host.host, "127.0.0.1");
    EXPECT_EQ(host.port, proxy.Port());
    EXPECT_NE(host.popupDuringCall, 0u);
    EXPECT_NE(IsAuthDialogPopup(), 0u);

    // A wrong answer: the proxy refuses it and the host is asked again.
    SetProxyUsernameAndPassword("torvel", "wrong");
    EXPECT_EQ(IsAuthDialogPopup(), 0u);
    ChannelRecorder refused = Get(Url(false, "/echo"));
    EXPECT_EQ(refused.connectResult, CM_ERROR_NETWORK_PROXY_AUTH_FAILED);
    EXPECT_EQ(host.calls, 2);

    SetProxyUsernameAndPassword("torvel", password.c_str());
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        ChannelRecorder r = Get(Url(secure, "/echo"));
        ASSERT_EQ(r.connectResult, CM_OK);
        ASSERT_EQ(r.receives, 1);
        EXPECT_EQ(r.statusAtReceive, 200u);
        // The credentials are for the proxy: the server never sees them.
        EXPECT_EQ(r.body.find("Proxy-Authorization"), std::string::npos);
    }
    EXPECT_EQ(host.calls, 2);
    EXPECT_EQ(IsAuthDialogPopup(), 0u);

    const std::string basic = "dG9ydmVsOnMzY3IzdC1Qdw==";  // base64 of "torvel:s3cr3t-Pw"
    for (const std::string& line : trace.Texts()) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(basic), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
}

}  // namespace
