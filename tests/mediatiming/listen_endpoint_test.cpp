/*
 * Drives a single listen endpoint through registration, timestamps, thresholds, options,
 * statistics and reset. The fixture gives it node 3, RegisterBoth adds one audio and one video
 * source, and Decide asks about one video frame; the endpoint's state is then inferred from
 * decisions, counts and log lines. The audio position A is the last audio timestamp plus the time
 * since it changed, and time passes only when a test advances the clock. A successful statistics
 * read empties the counts, so the order of reads matters.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "mediatiming/listen_endpoint.h"
#include "test_clock.h"

namespace {

using testsupport::LogCapture;

constexpr uint32_t kNode = 3;
constexpr uint32_t kAudio = 30;
constexpr uint32_t kVideo = 31;

class ListenEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { m_Endpoint.SetNodeID(kNode); }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void RegisterBoth()
    {
        ASSERT_EQ(m_Endpoint.Register(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
        ASSERT_EQ(m_Endpoint.Register(kNode, kVideo, AV_SYNC_MEDIA_TYPE_VIDEO), CM_OK);
    }

    uint32_t Decide(uint32_t v) { return m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, v); }

    dorn::ScopedManualClock m_Clock;
    AVSyncListenEndpoint m_Endpoint;
    LogCapture m_Log;
};

// Defaults show in behaviour: best effort, window -100..+99, abnormal from +10,000,
// pacing on with 20 ms.
TEST_F(ListenEndpointTest, NewEndpointDefaults)
{
    RegisterBoth();
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 50'000);
    // A late frame and one inside the window both give PLAY here, so the decision alone does not
    // tell them apart.
    EXPECT_EQ(Decide(50'000 - 101), AV_SYNC_DECISION_PLAY);       // late, best effort
    EXPECT_EQ(Decide(50'000 + 100), AV_SYNC_DECISION_REBUFFER);   // ahead
    EXPECT_EQ(Decide(50'000 + 99), AV_SYNC_DECISION_PLAY);        // window
    m_Clock->AdvanceMillis(20);                                   // audio moved on: A = 50,020
    // The offset is 9,999, one below the abnormal threshold, so this is still an ordinary frame
    // ahead of the audio.
    EXPECT_EQ(Decide(50'020 + 9'999), AV_SYNC_DECISION_REBUFFER);  // ahead, not abnormal
    // Abnormal is paced: ~10 s past the last play within 20 ms is a jump, played.
    EXPECT_EQ(Decide(50'020 + 10'000), AV_SYNC_DECISION_PLAY);
    // In best effort the late threshold does not change the decision, so it is read from the
    // printed settings.
    m_Endpoint.PrintInformation();
    EXPECT_NE(m_Log.Find("  m_AVSyncMode(0: strict, 1: besteffort, 2: no sync):1  m_dwVideoEarly_Threshold:100  "
                         "m_dwVideoLater_Threshold:100  m_dwVideoAbnormal_Threshold:10000"),
              "");
}

TEST_F(ListenEndpointTest, RepeatedAudioTimestampKeepsItsUpdateTick)
{
    RegisterBoth();
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 1'000);
    m_Clock->AdvanceMillis(200);
    // Had this repeat moved the tick, the audio would be only 100 ms old at the decision, A would
    // be 1,100 and the frame at 500 would count as delayed.
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 1'000);
    m_Clock->AdvanceMillis(100);
    // 300 ms since the timestamp last changed: stale, paced (e = 1,300 - now: played).
    EXPECT_EQ(Decide(500), AV_SYNC_DECISION_PLAY);
    AVSyncStatistics statistics{};
    ASSERT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &statistics), CM_OK);
    // The decision is PLAY on either path; the zero is what shows that the frame was paced and not
    // compared with the audio.
    EXPECT_EQ(statistics.dwPlayDelayedCount, 0u);

    // A different timestamp moves the tick: A = 1,100, a frame at 500 is late.
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 1'100);
    // 600 is 500 ms behind A. The read above emptied the counts, so the single delayed frame below
    // is this one.
    EXPECT_EQ(Decide(600), AV_SYNC_DECISION_PLAY);
    ASSERT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &statistics), CM_OK);
    EXPECT_EQ(statistics.dwPlayDelayedCount, 1u);
}

TEST_F(ListenEndpointTest, AudioRegistrationWaitsForAFreshTimestampEvenIfEqual)
{
    RegisterBoth();
    uint32_t strict = AV_SYNC_MODE_STRICT;
    // Strict mode makes a late frame visible as DROP, where best effort would play it.
    m_Endpoint.SetOption(AV_SYNC_OPTION_SYNC_MODE, &strict, sizeof(strict));
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 9'000);
    EXPECT_EQ(Decide(100), AV_SYNC_DECISION_DROP);
    // Registering the same source again discards the 9,000 already stored.
    ASSERT_EQ(m_Endpoint.Register(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
    EXPECT_EQ(Decide(100), AV_SYNC_DECISION_PLAY);  // no audio since the registration: paced
    // The same value as before must still count as new. If it were ignored as a repeat, the
    // endpoint would go on waiting for audio and play the next frame.
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 9'000);
    EXPECT_EQ(Decide(100), AV_SYNC_DECISION_DROP);
}

TEST_F(ListenEndpointTest, ThresholdsAreRefusedWhenNegativeOrUnregistered)
{
    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode, 10, 10, 100), CM_ERROR_FAILURE);  // nothing registered
    RegisterBoth();
    // Each refused call has just one bad argument, and its other values are far narrower than the
    // defaults, so a partly stored call would show in the decision below.
    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode, -1, 10, 100), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode, 10, -1, 100), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode, 10, 10, -1), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode + 1, 10, 10, 100), CM_ERROR_FAILURE);
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 5'000);
    // 50 ms ahead fits the default window but would be held with an early threshold of 10.
    EXPECT_EQ(Decide(5'050), AV_SYNC_DECISION_PLAY);  // defaults still hold

    EXPECT_EQ(m_Endpoint.SetAVSyncThreshold(kNode, 10, 20, 1000), CM_OK);
    EXPECT_NE(m_Log.Find("VideoEarly_Threshold : 10, VideoLater_Threshold:20, Video_abnormal_Threshold:1000"), "");
    // The early threshold itself already counts as ahead: an offset of 10 is held and 9 is played.
    EXPECT_EQ(Decide(5'010), AV_SYNC_DECISION_REBUFFER);
    EXPECT_EQ(Decide(5'009), AV_SYNC_DECISION_PLAY);
}

TEST_F(ListenEndpointTest, AudioBufferStatus)
{
    EXPECT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode, AV_SYNC_AUDIO_BUFFER_PLAY), CM_ERROR_FAILURE);
    ASSERT_EQ(m_Endpoint.Register(kNode, kVideo, AV_SYNC_MEDIA_TYPE_VIDEO), CM_OK);
    // Video alone is not enough: even the valid values 0 to 2 are refused until an audio source is
    // registered.
    for (uint32_t status : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode, status), CM_ERROR_FAILURE) << status;
    }
    ASSERT_EQ(m_Endpoint.Register(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
    for (uint32_t status : {0u, 1u, 2u}) EXPECT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode, status), CM_OK);
    EXPECT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode, 3), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("unknown status:3"), "");
    EXPECT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode + 1, 1), CM_ERROR_FAILURE);
}

TEST_F(ListenEndpointTest, Options)
{
    RegisterBoth();
    // Modes run from 0 to 2, so 3 is the first value out of range.
    uint32_t mode = 3;
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SYNC_MODE, &mode, sizeof(mode)), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SYNC_MODE, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_NE(m_Log.Find("pOption is NULL"), "");
    int32_t refine = 5;
    // The endpoint does not take these two options, even with a well-formed value.
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SOURCE_AUDIO_REFINE, &refine, sizeof(refine)), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_TRACE_LEVEL, &refine, sizeof(refine)), CM_ERROR_FAILURE);

    // Two 16-bit values passed as one block: the ahead threshold first, then the later one.
    uint16_t pair[2] = {40, 60};
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SMOOTH_THRESHOLD, pair, sizeof(pair)), CM_OK);
    EXPECT_NE(m_Log.Find("ulSmoothVideoAheadThreshold:40, ulSmoothVideoLaterThreshold: 60"), "");

    // Refines show in the timestamps read back.
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 1'000);
    m_Endpoint.SetTimestamp(kNode, kVideo, AV_SYNC_MEDIA_TYPE_VIDEO, 2'000);
    // Refines are signed and added on reading: 1,000 - 30 = 970 and 2,000 + 7 = 2,007. The clock
    // stands still, so no elapsed time mixes in.
    int32_t audioRefine = -30;
    int32_t videoRefine = 7;
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_LISTEN_AUDIO_REFINE, &audioRefine, 4), CM_OK);
    EXPECT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_LISTEN_VIDEO_REFINE, &videoRefine, 4), CM_OK);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, AV_SYNC_MEDIA_TYPE_AUDIO), 970u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, AV_SYNC_MEDIA_TYPE_VIDEO), 2'007u);
    // An unknown media type or a foreign node reads as 0, which a caller cannot tell from a real
    // timestamp of 0.
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode, 2), 0u);
    EXPECT_EQ(m_Endpoint.GetTimestamp(kNode + 1, AV_SYNC_MEDIA_TYPE_AUDIO), 0u);
}

// 7 played (2 late), 2 held ahead: 7, 2, 5, 2 with 28 %, 28 % and 71 %.
TEST_F(ListenEndpointTest, StatisticsAreHandedOutOnceWithIntegerPercentages)
{
    RegisterBoth();
    m_Endpoint.SetTimestamp(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO, 10'000);
    // The clock does not move, so A stays 10,000: five frames fall in the window, and the last two
    // are 1,000 and 999 ms late.
    for (uint32_t v : {10'000u, 10'010u, 10'020u, 10'030u, 10'040u, 9'000u, 9'001u}) {
        ASSERT_EQ(Decide(v), AV_SYNC_DECISION_PLAY) << v;
    }
    EXPECT_EQ(Decide(10'500), AV_SYNC_DECISION_REBUFFER);
    EXPECT_EQ(Decide(10'501), AV_SYNC_DECISION_REBUFFER);

    AVSyncStatistics s{};
    ASSERT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_OK);
    EXPECT_EQ(s.dwTotalPlayOutCount, 7u);
    EXPECT_EQ(s.dwBufferredCount, 2u);
    EXPECT_EQ(s.dwPlayinDurationCount, 5u);
    EXPECT_EQ(s.dwPlayDelayedCount, 2u);
    // All three percentages are taken over the 7 played frames and rounded down: 2 * 100 / 7 = 28
    // and 5 * 100 / 7 = 71. The two held frames are not part of the 7.
    EXPECT_EQ(s.dwPercentageDelayed, 28u);
    EXPECT_EQ(s.dwPercentageBufferred, 28u);
    EXPECT_EQ(s.dwPercentageDuration, 71u);
    // The first read emptied the counts, so the second is refused, yet it still clears the
    // caller's struct.
    EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_ERROR_FAILURE);
    EXPECT_EQ(s.dwTotalPlayOutCount, 0u);

    // 29 late of 100: 29, not the 28 that 29 / 100.0 * 100 truncates to.
    for (int i = 0; i < 71; ++i) ASSERT_EQ(Decide(10'000), AV_SYNC_DECISION_PLAY);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(Decide(9'000), AV_SYNC_DECISION_PLAY);
    ASSERT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_OK);
    EXPECT_EQ(s.dwPercentageDelayed, 29u);
    EXPECT_EQ(s.dwPercentageDuration, 71u);
}

TEST_F(ListenEndpointTest, StatisticsRefusedForOtherNodeIdleOrEmpty)
{
    AVSyncStatistics s{};
    // A marker value, to show that a refused read overwrites the struct as well.
    s.dwTotalPlayOutCount = 99;
    EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_ERROR_FAILURE);  // idle
    EXPECT_EQ(s.dwTotalPlayOutCount, 0u);
    RegisterBoth();
    EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_ERROR_FAILURE);  // nothing played
    Decide(100);
    {
        // The log line checked below depends on the trace level, which is raised for this block
        // only.
        mediatiming_test::ScopedTraceLevel level(500);
        EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode + 1, &s), CM_ERROR_FAILURE);
        EXPECT_NE(m_Log.Find("m_dwNodeID:3, nodeID:4, can be reused:1174421505,dwTotalPlayOutCount :1, "),
                  "");
        EXPECT_EQ(m_Log.Count("can be reused:", 3), 1u);
    }
    // The refused read for another node left the counts in place for the right one.
    EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_OK);
}

TEST_F(ListenEndpointTest, UnregisteringVideoClearsStatisticsAudioDoesNot)
{
    RegisterBoth();
    // Paced frames 100 ms apart in timestamps and ticks: all played.
    Decide(100);
    m_Clock->AdvanceMillis(100);
    Decide(200);
    // The source id has to match as well as the node and the media type.
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, kAudio + 5, AV_SYNC_MEDIA_TYPE_AUDIO), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
    EXPECT_TRUE(m_Endpoint.IsInUse());
    AVSyncStatistics s{};
    ASSERT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_OK);
    EXPECT_EQ(s.dwTotalPlayOutCount, 2u);

    m_Clock->AdvanceMillis(100);
    // Gives the video removal something to clear, since the read above emptied the counts.
    EXPECT_EQ(Decide(300), AV_SYNC_DECISION_PLAY);
    EXPECT_EQ(m_Endpoint.UnRegister(kNode, kVideo, AV_SYNC_MEDIA_TYPE_VIDEO), CM_OK);
    EXPECT_FALSE(m_Endpoint.IsInUse());
    // An idle endpoint refuses statistics anyway. Only after registering again does the refusal
    // show that the counts were cleared.
    ASSERT_EQ(m_Endpoint.Register(kNode, kVideo, AV_SYNC_MEDIA_TYPE_VIDEO), CM_OK);
    EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &s), CM_ERROR_FAILURE);
}

TEST_F(ListenEndpointTest, ResetEndpointMatchesNoNode)
{
    RegisterBoth();
    m_Endpoint.Reset();
    // Having no id differs from having id 0: after a reset 0 matches nothing, but it works as a
    // node id once it has been set.
    EXPECT_FALSE(m_Endpoint.HasNodeID(0));
    EXPECT_FALSE(m_Endpoint.HasSourceID(AV_SYNC_MEDIA_TYPE_AUDIO, 0));
    EXPECT_EQ(m_Endpoint.Register(0, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_ERROR_FAILURE);
    m_Endpoint.SetNodeID(0);
    EXPECT_TRUE(m_Endpoint.HasNodeID(0));
    EXPECT_EQ(m_Endpoint.Register(0, kAudio, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
    EXPECT_EQ(m_Endpoint.Register(0, kAudio, 2), CM_ERROR_FAILURE);
}

}  // namespace
