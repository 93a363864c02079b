/*
 * Checks over real TLS how the channel judges the end of a response. One Python peer serves a path
 * for each way of ending, and each case opens a new channel, sends the same request and pumps
 * until a response or a loss is reported.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "http_support.h"
#include "support/hex.h"
#include "support/peers.h"
#include "vq/channel_manager.h"
#include "vq/http_url.h"
#include "vq/net_result.h"
#include "vq/proxy_support.h"
#include "vq/tls_verify.h"

namespace {

using httptest::ChannelRecorder;

// How a TLS server ends a response decides whether a body delimited by the close is
// complete: only close_notify ends it; a bare TCP close may be anyone's cut.
TEST(HttpTlsClose, ABodyDelimitedByTheCloseNeedsCloseNotify)
{
    httptest::Certificates certs("");
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    // The peer's certificate is signed by a CA made just now, so the channel has to be given that
    // CA before the first connect.
    ASSERT_EQ(vq::SetTlsCaFile(certs.CaFile()), CM_OK);
    vq::ResetProxySupport();
    testsupport::PeerProcess peer({"/usr/bin/python3", testsupport::SourcePath("tests/http/tls_close_peer.py"),
                                   "--cert", certs.Cert("good"), "--key", certs.Key("good")},
                                  true);
    ASSERT_EQ(peer.FirstLine().compare(0, 5, "PORT "), 0) << "the python3 TLS peer did not start";
    const std::string port = peer.FirstLine().substr(5);

    struct Case {
        const char* path;
        CmResult loss;  // 0: the response arrives
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/notify", 0, "until the close"},
        {"/cut", CM_ERROR_NETWORK_TLS_TRUNCATED, ""},
        {"/length-cut", 0, "hello"},
    };
    httptest::PumpedThread thread;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ChannelRecorder recorder;
        recorder.owner = thread.Get();
        CCmHttpUrl* url = nullptr;
        // The host is written as localhost because that is a name the "good" certificate carries.
        ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, "https://localhost:" + port + c.path), CM_OK);
        ICmChannelHttpClient* channel = nullptr;
        ASSERT_EQ(CCmChannelManager::Instance()->CreateChannelHttpClient(channel, url, 4), CM_OK);
        url->ReleaseReference();
        ASSERT_EQ(channel->OpenChannel(&recorder), CM_OK);
        ASSERT_TRUE(thread.PumpUntil([&] { return recorder.connects > 0; }));
        ASSERT_EQ(recorder.connectResult, CM_OK);
        CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
        ASSERT_EQ(channel->SendData(block), CM_OK);
        // Waits for either outcome, so that the wrong one fails in the checks below at once and
        // not after PumpUntil's 10 seconds.
        ASSERT_TRUE(thread.PumpUntil([&] { return recorder.receives + recorder.disconnects > 0; }));
        if (c.loss) {
            EXPECT_EQ(recorder.receives, 0);
            EXPECT_EQ(recorder.disconnectReason, c.loss);
            // The reason must still be readable from the channel after the loss, so this comes
            // before the close.
            EXPECT_EQ(channel->GetDetailError(), c.loss);
        } else {
            EXPECT_EQ(recorder.disconnects, 0);
            EXPECT_EQ(recorder.body, c.body);
            EXPECT_EQ(recorder.statusAtReceive, 200u);
        }
        // The recorder is the channel's sink and lives for one pass of the loop, so the channel is
        // closed before it goes.
        httptest::CloseChannel(channel);
    }
    vq::SetTlsCaFile("");
}

}  // namespace
