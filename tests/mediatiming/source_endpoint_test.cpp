/*
 * Drives AVSyncSourceEndpoint through its public calls and checks return codes, log text and the
 * calls that reach the two sinks. The fixture gives the endpoint its node id, and both sinks
 * append what they receive to one list, so a test can compare the whole sequence after registering
 * media, clearing the list and acting. Timestamp tests set a base and read it back against a
 * manual clock, which makes the readings exact. What a registration sends depends on which medium
 * was there first.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "mediatiming/source_endpoint.h"
#include "sink_recorder.h"
#include "test_clock.h"

namespace {

using testsupport::LogCapture;
using mediatiming_test::RecordingSourceSink;
using mediatiming_test::SetTickMillis;
using Call = RecordingSourceSink::Call;

constexpr uint32_t kNode = 9;
constexpr uint32_t A = AV_SYNC_MEDIA_TYPE_AUDIO;
constexpr uint32_t V = AV_SYNC_MEDIA_TYPE_VIDEO;

// The endpoint's own notifications: from 2, length 0.
Call Peer(uint32_t to, uint32_t infoType, uint32_t present) { return Call{2, to, infoType, true, present, 0, 0}; }
// Sent to audio with a null pointer when no pair has been stored, so hasData is false and both
// words stay 0.
Call NoActiveID() { return Call{2, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, false, 0, 0, 0}; }

class SourceEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Endpoint.SetNodeID(kNode);
        // One recorder for both sinks keeps the order of calls across them.
        m_Audio.action = [this](const Call& c) { m_Order.push_back(c); };
        m_Video.action = [this](const Call& c) { m_Order.push_back(c); };
    }

    // Declared first, so the manual clock is in place before the endpoint is built and is
    // destroyed after it.
    dorn::ScopedManualClock m_Clock;
    AVSyncSourceEndpoint m_Endpoint;
    RecordingSourceSink m_Audio;
    RecordingSourceSink m_Video;
    std::vector<Call> m_Order;
    LogCapture m_Log;
};

TEST_F(SourceEndpointTest, SharedClockWithRefinePerMedium)
{
    ASSERT_EQ(m_Endpoint.SetTimestamp(kNode, 0, A, 1'000), CM_OK);
    m_Clock->AdvanceMillis(40);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 1'040u);
    int32_t refine = -20;
    ASSERT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SOURCE_VIDEO_REFINE, &refine, sizeof(refine)), CM_OK);
    // Video reads the same base as audio plus its own refine: 1'000 + 40 - 20 = 1'020.
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, V), 1'020u);

    // The medium that set the base last defines the clock of both.
    ASSERT_EQ(m_Endpoint.SetTimestamp(kNode, 0, V, 5'000), CM_OK);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 5'000u);

    // Type 2 is neither medium: the call fails and must leave the base alone, which the unchanged
    // 5'000 shows. A reading for a wrong type or node has no error code to return and gives 0.
    EXPECT_EQ(m_Endpoint.SetTimestamp(kNode, 0, 2, 9'999), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 5'000u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, 2), 0u);
    EXPECT_NE(m_Log.Find("unknow type:2"), "");
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode + 1, 0, A), 0u);
    EXPECT_NE(m_Log.Find("nodeID10 m_dwNodeID:9"), "");
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SOURCE_AUDIO_REFINE, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("pOption is null"), "");
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_LISTEN_AUDIO_REFINE, &refine, sizeof(refine)), CM_ERROR_FAILURE);
}

// x = now + base - base tick + refine; t = (x * 90 mod 2^32) / 90.
TEST_F(SourceEndpointTest, ClockFoldsWhereTheNinetyKilohertzProductWraps)
{
    struct Case {
        uint32_t x, t;
    };
    // 47'721'858 * 90 is 4'294'967'220, still below 2^32. One more gives 4'294'967'310, which
    // wraps to 14 and divides to 0, and the next leaves 104, which gives 1. 95'443'718 * 90 passes
    // 2^32 a second time and leaves 28, again 0.
    const Case cases[] = {{47'721'858, 47'721'858}, {47'721'859, 0}, {47'721'860, 1},
                          {95'443'717, 47'721'858}, {95'443'718, 0}, {95'443'721, 3}};
    // The tick is held at 0 for the whole loop, so no time passes between set and read and x is
    // just the base.
    SetTickMillis(m_Clock, 0);
    for (const Case& c : cases) {
        ASSERT_EQ(m_Endpoint.SetTimestamp(kNode, 0, A, c.x), CM_OK);
        EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), c.t) << c.x;
    }
    // Also when the tick count wraps between base and reading.
    SetTickMillis(m_Clock, (int64_t{1} << 32) - 10);
    m_Endpoint.SetTimestamp(kNode, 0, A, 47'721'850);
    m_Clock->AdvanceMillis(8);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 47'721'858u);
    m_Clock->AdvanceMillis(1);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 0u);
}

// The clock stands still, so the computed time stays 700. A video reading is compared only with
// the one returned last: equal to it, it becomes 701; after 701, the computed 700 differs and is
// returned as it is. Video readings may therefore step back by one.
TEST_F(SourceEndpointTest, VideoReadingsNeverRepeatTheOneBefore)
{
    m_Endpoint.SetTimestamp(kNode, 0, V, 700);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, V), 700u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, V), 701u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, V), 700u);
    // Audio readings may repeat.
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 700u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 0, A), 700u);
}

TEST_F(SourceEndpointTest, PeerNotificationsOnRegistration)
{
    struct Case {
        const char* name;
        uint32_t first, second;  // media registered in this order
        std::vector<Call> expected;
    };
    // The newcomer hears of its peer first, then the medium already there hears of the newcomer.
    // Audio as newcomer also gets the active id between the two, here null because none was
    // stored.
    const Case cases[] = {
        {"video after audio", A, V, {Peer(V, AV_SYNC_INFO_AUDIO_PEER, 1), Peer(A, AV_SYNC_INFO_VIDEO_PEER, 1)}},
        {"audio after video",
         V,
         A,
         {Peer(A, AV_SYNC_INFO_VIDEO_PEER, 1), NoActiveID(), Peer(V, AV_SYNC_INFO_AUDIO_PEER, 1)}},
    };
    for (const Case& c : cases) {
        // Reset drops both registrations of the case before; otherwise the first Register below
        // would find a peer and call sinks.
        m_Endpoint.Reset();
        m_Endpoint.SetNodeID(kNode);
        m_Order.clear();
        ASSERT_EQ(m_Endpoint.Register(kNode, 1, c.first, c.first == A ? &m_Audio : &m_Video), CM_OK);
        EXPECT_TRUE(m_Order.empty()) << c.name;  // alone: no sink is called
        ASSERT_EQ(m_Endpoint.Register(kNode, 2, c.second, c.second == A ? &m_Audio : &m_Video), CM_OK);
        EXPECT_EQ(m_Order, c.expected) << c.name;
    }
    EXPECT_EQ(m_Endpoint.Register(kNode, 3, 2, &m_Audio), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.Register(kNode + 1, 3, A, &m_Audio), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("nodeID:9, m_dwNodeID != nodeID m_dwNodeID:9 , nodeID:10, sessionType:0, pSink:"), "");
}

// Only the remaining medium is told, with a present value of 0; the one that leaves gets no call.
// Node id and media type must still match, as the last two calls show.
TEST_F(SourceEndpointTest, UnregisterTellsThePeerAndIgnoresTheSourceId)
{
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    m_Endpoint.Register(kNode, 2, V, &m_Video);
    m_Order.clear();
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, 77, A), CM_OK);  // wrong source id: still unregistered
    EXPECT_EQ(m_Order, std::vector<Call>{Peer(V, AV_SYNC_INFO_AUDIO_PEER, 0)});
    EXPECT_NE(m_Log.Find("nodeID:9, sourceID:77,sessionType:0"), "");
    m_Order.clear();
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, 2, V), CM_OK);
    EXPECT_TRUE(m_Order.empty());  // audio is gone: nobody to tell
    EXPECT_FALSE(m_Endpoint.IsInUse());
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, 2, 2), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.UnRegister(kNode + 1, 2, V), CM_ERROR_FAILURE);
}

TEST_F(SourceEndpointTest, SourceInfoBetweenMedia)
{
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    m_Endpoint.Register(kNode, 2, V, &m_Video);
    m_Order.clear();

    AVSyncNotifyActiveID pair{123, 456};
    // The pair goes to the audio sink under the caller's type and length (from V, 8 bytes) and is
    // also kept for a later audio registration.
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, V, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, &pair, sizeof(pair)), CM_OK);
    EXPECT_NE(m_Log.Find("video set m_pNotifyActiveID dwNodeID:123,dwSourceID: 456"), "");
    uint32_t word = 5;
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, A, V, 9, &word, 4), CM_OK);
    EXPECT_EQ(m_Order, (std::vector<Call>{{V, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, true, 123, 456, 8},
                                          {A, V, 9, true, 5, 0, 4}}));

    // Wrong directions.
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, V, V, 9, &word, 4), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("rong toSessionType:1 From is1"), "");
    m_Log.Clear();
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, A, A, 9, &word, 4), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Log.Count("SetSourceInfo"), 0u);
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, 2, V, 9, &word, 4), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("unknow type:2"), "");

    // The stored pair reaches the audio sink again when audio registers after video.
    m_Endpoint.UnRegister(kNode, 1, A);
    pair = {7, 8};
    // With audio gone the call fails, yet the pair {7, 8} is still stored. Length 0 is not taken
    // as too short.
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, V, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, &pair, 0), CM_ERROR_FAILURE);
    m_Order.clear();
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    ASSERT_EQ(m_Order.size(), 3u);
    // Replayed by the endpoint itself, so it comes from 2 with length 0, not from V.
    EXPECT_EQ(m_Order[1], (Call{2, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, true, 7, 8, 0}));
    // No video sink.
    m_Endpoint.UnRegister(kNode, 2, V);
    EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, A, V, 9, &word, 4), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("m_pVideoSourceSink:0"), "");
}

// The pair is two u32: a given length below 8 is refused before anything is read or stored.
TEST_F(SourceEndpointTest, ShortNotifyActiveIdIsRefused)
{
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    m_Endpoint.Register(kNode, 2, V, &m_Video);
    m_Order.clear();
    // One u32 only: reading the second word of a pair would run past it.
    uint32_t word = 42;
    for (size_t length : {1u, 4u, 7u}) {
        EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, V, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, &word, length),
                  CM_ERROR_FAILURE)
            << length;
        EXPECT_EQ(m_Endpoint.SetSourceInfo(kNode, 0, A, V, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, &word, length),
                  CM_ERROR_FAILURE)
            << length;
    }
    EXPECT_TRUE(m_Order.empty());
    // Registering audio again after video brings out whatever pair is stored, as the call between
    // the two peer notices.
    m_Endpoint.UnRegister(kNode, 1, A);
    m_Order.clear();
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    EXPECT_EQ(m_Order[1], NoActiveID());  // nothing was stored
}

// A sink that unregisters the node and hands the endpoint to someone else meanwhile
// must not receive calls meant for a registration that no longer exists.
TEST_F(SourceEndpointTest, SinkThatUnregistersDuringNotificationStopsTheRest)
{
    // Video is there first, so registering audio would normally cause three calls: two to audio,
    // then one to video.
    m_Endpoint.Register(kNode, 2, V, &m_Video);
    bool acted = false;
    m_Audio.action = [&](const Call& c) {
        m_Order.push_back(c);
        // The UnRegister of video below calls this same sink again while it is still running;
        // without the flag, that nested call would unregister and reset as well.
        if (std::exchange(acted, true)) return;
        m_Endpoint.UnRegister(kNode, 2, V);
        m_Endpoint.UnRegister(kNode, 1, A);
        m_Endpoint.Reset();
    };
    m_Endpoint.Register(kNode, 1, A, &m_Audio);
    // The first call, then the video-gone notice of the sink's own UnRegister; nothing for
    // the registration that the sink undid.
    EXPECT_EQ(m_Order, (std::vector<Call>{Peer(A, AV_SYNC_INFO_VIDEO_PEER, 1), Peer(A, AV_SYNC_INFO_VIDEO_PEER, 0)}));
}

TEST_F(SourceEndpointTest, PrintInformation)
{
    // A null sink is accepted: audio counts as registered with source id 4 while its sink pointer
    // prints as 0. The log text is matched letter for letter, odd spellings included.
    m_Endpoint.Register(kNode, 4, A, nullptr);
    m_Endpoint.PrintInformation();
    EXPECT_NE(m_Log.Find("m_dwNodeID:9  m_pAudioSourceSink:0  m_pVideoSourceSink:0  m_dwAudioSourceID:4  "
                         "m_dwAudioTimestamp:0  m_nAudioRefine:0  m_bIsAudioRegisted:1  m_dwVideoSourceID:0  "
                         "m_dwVideoTimestamp:0  m_nVideoRefine:0  m_bIsVideoRegisted:0  m_dwBaseTimetamp:0  "
                         "m_dwBaseTickcont:0"),
              "");
}

}  // namespace
