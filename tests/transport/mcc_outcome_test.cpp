/*
 * Checks that the session hears at most one connect outcome for a request, whatever its channels
 * report and in whatever order. Each table row gives the reports to feed in and the calls, sent
 * data and channel state expected afterwards. A row sets the server type, gets a new transport
 * from Make, connects, and then passes its reports to OnConnect by hand. A normal request under
 * server type 1 races two channels; the other requests here use one, and the two paths treat
 * failed channels differently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcc_test_support.h"
#include "vq/net_result.h"

namespace {

using mcctest::FakeChannel;

constexpr CmResult kRefused = 0x46060011;
// The two failure codes differ so that an expected call shows which channel's failure was passed
// on.
constexpr CmResult kFail1 = CM_ERROR_NETWORK_CONNECT_ERROR;
constexpr CmResult kFail2 = CM_ERROR_NETWORK_CONNECT_TIMEOUT;

// Builds the text that the recording owner stores for a connect report: Heard(0, true, 0) gives
// "OnConnect(0, T, 0)", where T means that a transport was passed and null that none was.
std::string Heard(CmResult aResult, bool aTransport, uint32_t aDetail)
{
    return "OnConnect(" + std::to_string(aResult) + ", " + (aTransport ? "T" : "null") + ", " +
           std::to_string(aDetail) + ")";
}

class MccOutcomeTest : public mcctest::FakeChannelTest {
protected:
    // The library's report of a channel: the n-th channel made (1 or 2 of a race).
    void Report(int aChannel, CmResult aResult, int32_t aCertId = 0)
    {
        // The tables count channels from 1, the backend from 0.
        m_transport->OnConnect(aResult, Channel(static_cast<size_t>(aChannel - 1)), aCertId);
    }
};

// The two raced channels of a normal request under server type 1: whatever they report
// and in whatever order, the session hears one outcome.
TEST_F(MccOutcomeTest, RacedChannelsReportOnce)
{
    struct Event {
        int channel;
        CmResult result;
    };
    struct Case {
        const char* name;
        CmResult open1;
        CmResult open2;
        std::vector<Event> events;
        // What Connect itself returns. A refused open of channel 1 is hidden while channel 2 is
        // still running, but a refused open of channel 2 is returned even though channel 1 goes
        // on.
        CmResult connectResult;
        std::vector<std::string> heard;
        int main;  // the channel kept as the main one (0: none)
    };
    // In the row where channels report twice, channel 1's first failure counts and its second is
    // ignored; channel 2's kFail2 then completes the pair and is heard. The last two events, one
    // of them a success, come too late.
    const std::vector<Case> cases = {
        {"channel 1 connects; channel 2's late success is not heard",
         CM_OK, CM_OK, {{1, CM_OK}, {2, CM_OK}}, CM_OK, {Heard(0, true, 0)}, 1},
        {"channel 2 connects first; channel 1's late failure is not heard",
         CM_OK, CM_OK, {{2, CM_OK}, {1, kFail1}}, CM_OK, {Heard(0, true, 0)}, 2},
        {"both fail: the second failure, no detail",
         CM_OK, CM_OK, {{1, kFail1}, {2, kFail2}}, CM_OK, {Heard(kFail2, false, 0)}, 0},
        {"a failure, then the other's success: only the success",
         CM_OK, CM_OK, {{1, kFail1}, {2, CM_OK}}, CM_OK, {Heard(0, true, 0)}, 2},
        {"a channel that reports twice: the pair still completes once",
         CM_OK, CM_OK, {{1, kFail1}, {1, kFail2}, {2, kFail2}, {2, kFail1}, {1, CM_OK}}, CM_OK,
         {Heard(kFail2, false, 0)}, 0},
        {"channel 1's open refused: channel 2's failure completes the pair",
         kRefused, CM_OK, {{2, kFail2}}, CM_OK, {Heard(kFail2, false, 0)}, 0},
        {"channel 2's open refused: Connect says so, channel 1's failure completes the pair",
         CM_OK, kRefused, {{1, kFail1}}, kRefused, {Heard(kFail1, false, 0)}, 0},
        {"channel 1's open refused, channel 2 connects",
         kRefused, CM_OK, {{2, CM_OK}}, CM_OK, {Heard(0, true, 0)}, 2},
        {"both opens refused: Connect's result is all there is",
         kRefused, kRefused, {}, kRefused, {}, 0},
    };
    m_owner.serverType = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        m_owner.calls.clear();
        // Queued before Connect, because both channels are opened inside that call.
        m_backend.nextOpenResults = {c.open1, c.open2};  // channel 1 is made first
        EXPECT_EQ(Connect(), c.connectResult);
        ASSERT_EQ(m_backend.channels.size(), 2u);
        for (const Event& e : c.events) Report(e.channel, e.result);
        // The whole list is compared, so an extra report fails the row as surely as a missing one.
        EXPECT_EQ(m_owner.calls, c.heard);
        FakeChannel* main = c.main ? Channel(static_cast<size_t>(c.main - 1)) : nullptr;
        EXPECT_EQ(m_transport->GetHttpChannel(), main);
        if (main) {
            EXPECT_EQ(main->cap, 0x100000u);
            EXPECT_EQ(main->sent, std::vector<std::string>{"Waker"});
            EXPECT_EQ(main->disconnects, 0);
            EXPECT_EQ(main->References(), 2u);  // the backend's and the transport's
            // Gives the index of the loser: main 1 leads to index 1, which is channel 2, and main
            // 2 to index 0.
            FakeChannel* other = Channel(static_cast<size_t>(2 - c.main));
            EXPECT_EQ(other->disconnects, 1);
            EXPECT_EQ(other->References(), 1u);  // the backend's only
        } else if (!c.heard.empty()) {
            // Once the pair has failed neither channel is kept. The row where both opens are
            // refused hears nothing and is not checked here.
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(Channel(i)->disconnects, 1);
                EXPECT_EQ(Channel(i)->References(), 1u);
            }
        }
        m_transport.reset();
        m_backend.Forget();
    }
}

// One channel: a normal request under another server type, and a breakout request under
// server type 1, which opens only the main channel and is handled as one channel.
TEST_F(MccOutcomeTest, SingleChannelReportsOnce)
{
    struct Event {
        CmResult result;
        int32_t certId = 0;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        uint8_t viewOnly;
        CmResult option;  // what the channel answers to option 132
        std::vector<std::string> heard;
        std::vector<std::string> sent;
        int disconnects;  // of the main channel, which stays held
    };
    const std::string ssl = "OnSSLCertification(" + std::to_string(CM_ERROR_CERT_INVALID_CA) + ", null, 9)";
    // When option 132 is refused, a channel that did connect still counts as failed: the session
    // gets the option's result with detail 0, and the channel is disconnected. In the last row the
    // certificate report already settles the request, so the kFail1 after it is not heard.
    const std::vector<Case> cases = {
        {"success", {{CM_OK}}, 0, CM_OK, {Heard(0, true, 0)}, {"Waker"}, 0},
        {"view-only success: the form body goes first", {{CM_OK}}, 1, CM_OK, {Heard(0, true, 0)},
         {"ticket=TICKET&mcsip=&viewonly=1&joinmcc=mcc.example", "Waker"}, 0},
        {"failure with the channel's detail", {{kFail1}}, 0, CM_OK, {Heard(kFail1, false, 9)}, {}, 0},
        {"success, then late reports", {{CM_OK}, {kFail1}, {CM_OK}}, 0, CM_OK, {Heard(0, true, 0)}, {"Waker"}, 0},
        {"failure, then a late success", {{kFail1}, {CM_OK}}, 0, CM_OK, {Heard(kFail1, false, 9)}, {}, 0},
        {"option 132 refused", {{CM_OK}}, 0, kRefused, {Heard(kRefused, false, 0)}, {}, 1},
        {"certificate failure without an id: reported without a key",
         {{CM_ERROR_CERT_INVALID_CA, -1}}, 0, CM_OK, {ssl}, {}, 0},
        {"certificate failure the store does not know: no key to show",
         {{CM_ERROR_CERT_INVALID_CA, 999999}, {kFail1}}, 0, CM_OK, {ssl}, {}, 0},
    };
    for (int breakout = 0; breakout < 2; ++breakout) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (breakout ? ", breakout under server type 1" : ", server type 0"));
            // The loop variable doubles as the server type, so breakout requests run under type 1
            // and still make one channel.
            m_owner.serverType = breakout;
            Make();
            m_owner.calls.clear();
            ASSERT_EQ(breakout ? ConnectBreakout(c.viewOnly) : Connect(c.viewOnly), CM_OK);
            ASSERT_EQ(m_backend.channels.size(), 1u);
            FakeChannel* channel = Channel(0);
            ASSERT_EQ(m_transport->GetHttpChannel(), channel);
            channel->detailError = 9;
            // May be set after Connect, since the transport sets the option only when the channel
            // reports success.
            channel->optionResult = c.option;
            for (const Event& e : c.events) m_transport->OnConnect(e.result, channel, e.certId);
            EXPECT_EQ(m_owner.calls, c.heard);
            std::vector<std::string> sent = c.sent;
            // In a breakout the form body, the first thing sent, ends with the breakout keys. The
            // row is const, so the change is made to a copy.
            if (breakout && c.viewOnly) sent[0] += "&bo=1&sequenceid=3";
            EXPECT_EQ(channel->sent, sent);
            EXPECT_EQ(channel->disconnects, c.disconnects);
            // A single failed channel stays in the main slot, unlike the raced pair, which is
            // released.
            EXPECT_EQ(m_transport->GetHttpChannel(), channel);
            m_transport.reset();
            m_backend.Forget();
        }
    }
}

// A report that comes with no request (before any, or after Disconnect) reaches nobody.
TEST_F(MccOutcomeTest, ReportsOutsideARequestAreDropped)
{
    m_transport->OnConnect(CM_OK, nullptr, 0);
    m_transport->OnConnect(kFail1, nullptr, 0);
    ASSERT_EQ(Connect(), CM_OK);
    FakeChannel* channel = Channel(0);
    m_transport->Disconnect(0);
    EXPECT_EQ(m_transport->GetHttpChannel(), nullptr);
    EXPECT_EQ(channel->disconnects, 1);
    // The pointer is still good after Disconnect because the backend keeps its own reference to
    // the channel.
    m_transport->OnConnect(CM_OK, channel, 0);
    // Certificate failures reach the session through another call than plain results, so they need
    // their own late report.
    m_transport->OnConnect(CM_ERROR_CERT_DATE_INVALID, channel, -1);
    EXPECT_TRUE(m_owner.calls.empty());
}

}  // namespace
