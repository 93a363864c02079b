/*
 * Drives an HTTP client channel over a scripted backend, so that connect results, received bytes
 * and losses come from the test and no socket is involved. A test scripts a connect result with
 * its delay, opens the channel and pumps HeartBeat until the recorder has heard the result; only
 * then does it send a request and inject the answer into the backend's last transport. The
 * recorder is the channel's sink, and its counters and last values are what the tests compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "http_support.h"
#include "vq/channel_manager.h"
#include "vq/http_url.h"
#include "vq/net_result.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"

namespace {

// The channel over the scripted network, as protocol tests above the library use it:
// connect results on the manual clock, the request read from the transport, the answer
// injected in pieces.
class ScriptedChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vq::ResetProxySupport();
        m_recorder.owner = m_thread.Get();
    }
    void TearDown() override
    {
        httptest::CloseChannel(m_channel);
        // Pumps once more after the close, while the recorder, the backend and the clock still
        // exist.
        m_thread.Get()->HeartBeat();
    }
    void Open(const char* aUrl)
    {
        CCmHttpUrl* url = nullptr;
        ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, aUrl), CM_OK);
        // Overrides the port in the URL text: the first test opens mcc.example:1, yet its scripted
        // connect and the Host header both name 8080.
        url->SetPortA(8080);
        ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(m_channel, url, 4), CM_OK);
        url->ReleaseReference();
        ASSERT_EQ(m_channel->OpenChannel(&m_recorder), CM_OK);
    }
    void Send(const std::string& aBytes)
    {
        CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.data(),
                              CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(aBytes.size()));
        ASSERT_EQ(m_channel->SendData(block), CM_OK);
    }

    dorn::ScopedManualClock m_clock;
    vq::CCmScriptedBackend m_backend;
    // Declared before m_thread, so it is destroyed after it: the thread's destructor pumps once
    // more, and the backend is still in place then.
    vq::ScopedNetBackend m_scope{m_backend};
    httptest::PumpedThread m_thread;
    httptest::ChannelRecorder m_recorder;
    ICmChannelHttpClient* m_channel = nullptr;
};

TEST_F(ScriptedChannelTest, RequestAndAnswerThroughScriptedTransport)
{
    m_backend.ScriptConnect(0, "mcc.example", 8080, CM_OK, 250);
    Open("http://mcc.example:1/qmvns.smi?ticket=abc");
    m_thread.Get()->HeartBeat();
    // 249 of the 250 scripted milliseconds have passed, so the connect must still be pending; one
    // more makes it due.
    m_clock->AdvanceMillis(249);
    m_thread.Get()->HeartBeat();
    EXPECT_EQ(m_recorder.connects, 0);
    m_clock->AdvanceMillis(1);
    m_thread.Get()->HeartBeat();
    ASSERT_EQ(m_recorder.connects, 1);
    ASSERT_EQ(m_recorder.connectResult, CM_OK);
    ASSERT_EQ(m_backend.Attempts().size(), 1u);
    EXPECT_EQ(m_backend.Attempts()[0].type, 0x1u);

    Send("Waker");
    vq::CCmScriptedTransport* transport = m_backend.LastTransport();
    ASSERT_NE(transport, nullptr);
    std::vector<std::string> sent = transport->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              "GET /qmvns.smi?ticket=abc HTTP/1.1\r\nHost: mcc.example:8080\r\nContent-Length: 5\r\nConnection: "
              "close\r\n\r\nWaker");

    // The first piece ends inside the name Content-Length, so it has to be kept and joined with
    // the second, whose 7 body bytes complete the answer.
    transport->InjectReceive("HTTP/1.1 200 OK\r\nContent-Le");
    EXPECT_EQ(m_recorder.receives, 0);
    transport->InjectReceive("ngth: 7\r\n\r\nmcs=1.2");
    EXPECT_EQ(m_recorder.receives, 1);
    EXPECT_EQ(m_recorder.body, "mcs=1.2");
    EXPECT_EQ(m_recorder.statusAtReceive, 200u);
    EXPECT_TRUE(transport->IsDisconnected());  // closed locally once the answer is whole
    EXPECT_EQ(m_recorder.disconnects, 0);
}

TEST_F(ScriptedChannelTest, LossesAndFailuresReachTheSink)
{
    struct Case {
        const char* name;
        CmResult connect;
        const char* answer;  // injected after the request; null: none
        CmResult loss;       // injected afterwards; 0: none
        CmResult expectConnect;
        CmResult expectLoss;  // 0: a response
    };
    const Case cases[] = {
        {"connect refused", CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, 0, CM_ERROR_NETWORK_CONNECT_ERROR, 0},
        {"lost before any answer", CM_OK, nullptr, CM_ERROR_NETWORK_PEER_CLOSED, CM_OK,
         CM_ERROR_NETWORK_PEER_CLOSED},
        {"lost inside the body", CM_OK, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
         CM_ERROR_NETWORK_PEER_CLOSED, CM_OK, CM_ERROR_NETWORK_PEER_CLOSED},
        {"body ends with the close", CM_OK, "HTTP/1.0 200 OK\r\n\r\nabc", CM_ERROR_NETWORK_PEER_CLOSED, CM_OK,
         0},
        {"not HTTP", CM_OK, "\x16\x03\x01garbage\r\n\r\n", 0, CM_OK, CM_ERROR_NETWORK_HTTP_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from zero counters; this also clears the owner, which is why it is set
        // again.
        m_recorder = httptest::ChannelRecorder{};
        m_recorder.owner = m_thread.Get();
        m_backend.ScriptConnect(0, "", 0, c.connect, 0);
        Open("http://mcc.example/x");
        m_thread.Get()->HeartBeat();
        ASSERT_EQ(m_recorder.connects, 1);
        EXPECT_EQ(m_recorder.connectResult, c.expectConnect);
        if (c.connect == CM_OK) {
            Send("Waker");
            vq::CCmScriptedTransport* transport = m_backend.LastTransport();
            if (c.answer) transport->InjectReceive(c.answer);
            // The channel closes its transport itself once an answer is whole, so a loss is
            // injected only while it is still connected.
            if (c.loss && !transport->IsDisconnected()) transport->InjectDisconnect(c.loss);
            // Each connected case has exactly one outcome. With 3 of 9 promised bytes the close is
            // a loss; with no length given, the same 3 bytes and the same close make a response.
            EXPECT_EQ(m_recorder.receives, c.expectLoss ? 0 : 1);
            EXPECT_EQ(m_recorder.disconnects, c.expectLoss ? 1 : 0);
            if (c.expectLoss) {
                EXPECT_EQ(m_recorder.disconnectReason, c.expectLoss);
            }
        }
        httptest::CloseChannel(m_channel);
        m_thread.Get()->HeartBeat();
    }
}

}  // namespace
