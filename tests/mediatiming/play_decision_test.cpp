/*
 * Checks which decision a video frame gets and how that decision is counted. Each table row
 * describes one moment: the audio clock, the buffer status, the previous frame and the frame asked
 * about. Prepare builds that moment by setting the manual clock to each event's tick in turn and
 * ends at the frame's own tick; the test then asks once and compares the decision and the counts.
 * A second fixture covers the log lines, some of which show which branch was taken when the
 * decision alone cannot.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "support/log_capture.h"
#include "mediatiming/listen_endpoint.h"
#include "test_clock.h"

namespace {

using testsupport::LogCapture;
using mediatiming_test::ScopedTraceLevel;
using mediatiming_test::SetTickMillis;

constexpr uint32_t kNode = 7;
constexpr uint32_t kAudioSource = 11;
constexpr uint32_t kVideoSource = 12;
// Large enough that going back several seconds from it never passes tick 0.
constexpr int64_t kFrameTick = 5'000'000;  // ms
// The 32-bit millisecond tick starts again from 0 here. Rows put the frame just past it, so that
// earlier events fall before it.
constexpr int64_t kWrap = int64_t{1} << 32;
// Takes the highest 32-bit value out of use as an audio timestamp in the rows.
constexpr uint32_t kNone = UINT32_MAX;  // "not set" for the optional row fields

// Total counts the frames played, duration those played in the window or by pacing, delayed the
// late ones and buffered those held for being ahead of the audio.
struct Deltas {
    uint32_t total, buffered, duration, delayed;
    bool operator==(const Deltas&) const = default;
};

// Gives readable counts when a comparison of two Deltas fails.
std::ostream& operator<<(std::ostream& out, const Deltas& d)
{
    return out << "{total " << d.total << ", buffered " << d.buffered << ", duration " << d.duration
               << ", delayed " << d.delayed << "}";
}

// One frame asked about. Times are ms before the frame's tick. Unless a row says
// otherwise: best effort, pacing on (20 ms), audio status 1, audio timestamp 10,000 set
// 10 ms before the frame (A = 10,010), and a previous frame 5,000 played 1,000 ms before.
struct Row {
    // The rows use designated initialisers, which must follow the order of declaration, so moving
    // a field breaks the table.
    const char* name;
    uint32_t v;
    uint32_t decision;
    Deltas deltas;
    // With A = 10,010, a frame at 9,900 is 110 ms late: best effort plays and counts it, strict
    // drops it, and no sync leaves the audio out and only paces.
    uint32_t mode = AV_SYNC_MODE_BEST_EFFORT;
    // Frame 5,060, asked about 20 ms after 5,000 was played, is 60 - 20 = 40 ms early. That is
    // above 20, so it is held with pacing on and played with pacing off.
    uint32_t smoothing = 1;
    uint32_t audioTimestamp = 10'000;  // kNone: no audio timestamp since the registration
    // Sets both A and staleness. At 299 ms, A is 10,299 and a frame at 9,000 is late; at 300 ms
    // the audio is no longer used and the frame is paced.
    uint32_t audioAge = 10;
    uint32_t status = AV_SYNC_AUDIO_BUFFER_PLAY;
    // Read only when status is not 1. For status 0 the limit is 2,000 ms: at 2,001 a frame inside
    // the window is held and no longer played.
    uint32_t statusAge = 0;  // when status 0 or 2 was reported
    // Together with previousAge this sets the pacing error e. After 5,000 played 20 ms ago, 5,220
    // gives e = 200 and is held, while 5,300 gives 280, which is taken as a jump and played.
    uint32_t previousV = 5'000;
    uint32_t previousAge = 1'000;
    // With kWrap + 5 and an audio age of 10, the audio was set at tick 4,294,967,291 and the frame
    // comes at tick 5; the 32-bit difference is still 10.
    int64_t frameTick = kFrameTick;
};

// Makes the test framework show a row by its name and not as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Deltas kPlayed{1, 0, 1, 0};
// Holds made by pacing or by the buffer status leave no mark in the counts.
const Deltas kNothing{0, 0, 0, 0};
const Deltas kBuffered{0, 1, 0, 0};
const Deltas kPlayedLate{1, 0, 0, 1};
// Counted as late without being played: a drop in strict mode, or a hold while the audio clock is
// still near 0.
const Deltas kLate{0, 0, 0, 1};

// Seen from here, a frame at 0x10 is 32 ms ahead, because 0x10 - 0xFFFFFFF0 wraps to 32 in 32-bit
// arithmetic.
constexpr uint32_t kNearWrapA = 0xFFFFFFF0;  // audio clock 16 ms before the timestamp wrap

// Many rows come in pairs on both sides of a limit. With A = 10,010 the window runs from 9,910 to
// 10,109, so 9,909 is late and 10,110 is ahead; abnormal starts at 20,010, which leaves 20,009
// merely ahead. With A = 50 the lower edge 50 - 100 wraps to 4,294,967,246, which is why a frame
// at 60 counts as late although it is 10 ms ahead of the audio.
const Row kRows[] = {
    // The audio clock runs on from its last change: A = 10,010.
    {.name = "in window", .v = 10'050, .decision = 1, .deltas = kPlayed},
    {.name = "ahead is buffered", .v = 10'200, .decision = 2, .deltas = kBuffered},
    {.name = "late in best effort", .v = 9'900, .decision = 1, .deltas = kPlayedLate},
    {.name = "late in strict mode", .v = 9'900, .decision = 0, .deltas = kLate, .mode = AV_SYNC_MODE_STRICT},
    {.name = "window upper edge - 1", .v = 10'109, .decision = 1, .deltas = kPlayed},
    {.name = "window upper edge", .v = 10'110, .decision = 2, .deltas = kBuffered},
    {.name = "window lower edge", .v = 9'910, .decision = 1, .deltas = kPlayed},
    {.name = "window lower edge - 1", .v = 9'909, .decision = 1, .deltas = kPlayedLate},
    {.name = "abnormal, a jump", .v = 21'000, .decision = 1, .deltas = kPlayed},
    {.name = "abnormal, paced", .v = 21'000, .decision = 2, .deltas = kNothing, .previousV = 20'940,
     .previousAge = 20},
    {.name = "abnormal edge - 1 is only ahead", .v = 20'009, .decision = 2, .deltas = kBuffered,
     .previousV = 19'949, .previousAge = 20},

    // Pacing before the first audio timestamp: e = (v - previous) - time since its play.
    {.name = "paced, e 40", .v = 5'060, .decision = 2, .deltas = kNothing, .audioTimestamp = kNone,
     .previousAge = 20},
    {.name = "paced, e 15", .v = 5'060, .decision = 1, .deltas = kPlayed, .audioTimestamp = kNone,
     .previousAge = 45},
    {.name = "paced, e 20 is not above", .v = 5'040, .decision = 1, .deltas = kPlayed, .audioTimestamp = kNone,
     .previousAge = 20},
    {.name = "paced, e 200 holds", .v = 5'220, .decision = 2, .deltas = kNothing, .audioTimestamp = kNone,
     .previousAge = 20},
    {.name = "paced, e 280 is a jump", .v = 5'300, .decision = 1, .deltas = kPlayed, .audioTimestamp = kNone,
     .previousAge = 20},
    {.name = "pacing off", .v = 5'060, .decision = 1, .deltas = kPlayed, .smoothing = 0, .audioTimestamp = kNone,
     .previousAge = 20},
    {.name = "no sync paces a late frame", .v = 5'060, .decision = 2, .deltas = kNothing,
     .mode = AV_SYNC_MODE_NO_SYNC, .previousAge = 20},
    {.name = "no sync plays a late frame", .v = 9'000, .decision = 1, .deltas = kPlayed,
     .mode = AV_SYNC_MODE_NO_SYNC},

    // Stale audio (300 ms without a change): paced whatever the offset.
    {.name = "audio 299 ms old, late", .v = 9'000, .decision = 1, .deltas = kPlayedLate, .audioAge = 299},
    {.name = "audio 300 ms old, paced", .v = 9'000, .decision = 2, .deltas = kNothing, .audioAge = 300,
     .previousV = 8'940, .previousAge = 20},
    {.name = "audio 300 ms old, played", .v = 9'000, .decision = 1, .deltas = kPlayed, .audioAge = 300},

    // Rebuffering with data: held while the audio moved within 4,500 ms, then paced.
    {.name = "status 2, audio 4500 ms old", .v = 14'000, .decision = 2, .deltas = kNothing, .audioAge = 4'500,
     .status = Rebuffer_WithData},
    {.name = "status 2, audio 4501 ms old", .v = 14'000, .decision = 1, .deltas = kPlayed, .audioAge = 4'501,
     .status = Rebuffer_WithData},
    {.name = "status 2, in window still held", .v = 10'010, .decision = 2, .deltas = kNothing,
     .status = Rebuffer_WithData, .statusAge = 5'000},

    // Rebuffering without data, for 2,000 ms or less and for longer.
    {.name = "status 0 2000 ms, window", .v = 10'050, .decision = 1, .deltas = kPlayed, .status = Rebuf_NoDATA,
     .statusAge = 2'000},
    {.name = "status 0 2001 ms, window", .v = 10'050, .decision = 2, .deltas = kNothing, .status = Rebuf_NoDATA,
     .statusAge = 2'001},
    {.name = "status 0 2000 ms, ahead, jump", .v = 10'160, .decision = 1, .deltas = kPlayed,
     .status = Rebuf_NoDATA, .statusAge = 2'000},
    {.name = "status 0 2000 ms, ahead, paced", .v = 10'160, .decision = 2, .deltas = kBuffered,
     .status = Rebuf_NoDATA, .statusAge = 2'000, .previousV = 10'100, .previousAge = 20},
    {.name = "status 0 2001 ms, ahead", .v = 10'160, .decision = 2, .deltas = kBuffered, .status = Rebuf_NoDATA,
     .statusAge = 2'001},

    // An audio clock in its first milliseconds: the window's lower edge wrapped below 0.
    {.name = "A 50, v 40 held", .v = 40, .decision = 2, .deltas = kLate, .audioTimestamp = 50, .audioAge = 0,
     .previousV = 0},
    {.name = "A 50, v 60 played", .v = 60, .decision = 1, .deltas = kPlayedLate, .audioTimestamp = 50,
     .audioAge = 0, .previousV = 0},
    {.name = "A 50, v 149 played", .v = 149, .decision = 1, .deltas = kPlayedLate, .audioTimestamp = 50,
     .audioAge = 0, .previousV = 0},
    {.name = "A 50, v 150 is ahead", .v = 150, .decision = 2, .deltas = kBuffered, .audioTimestamp = 50,
     .audioAge = 0, .previousV = 0},

    // Video about to wrap while the audio already has: not trusted, paced.
    {.name = "video above 0xF0000000, audio wrapped", .v = 0xF0000001, .decision = 2, .deltas = kNothing,
     .audioTimestamp = 0x0FFFFFFE, .previousV = 0xF0000001 - 60, .previousAge = 20},

    // Across the tick wrap, differences of ticks stay right.
    {.name = "tick wrap, window", .v = 10'050, .decision = 1, .deltas = kPlayed, .frameTick = kWrap + 5},
    {.name = "tick wrap, ahead", .v = 10'200, .decision = 2, .deltas = kBuffered, .frameTick = kWrap + 5},
    {.name = "tick wrap, stale audio", .v = 9'000, .decision = 2, .deltas = kNothing, .audioAge = 300,
     .previousV = 8'940, .previousAge = 20, .frameTick = kWrap + 150},
    {.name = "tick wrap, status 0 2000 ms", .v = 10'050, .decision = 1, .deltas = kPlayed,
     .status = Rebuf_NoDATA, .statusAge = 2'000, .frameTick = kWrap + 1'000},
    {.name = "tick wrap, status 2 4501 ms", .v = 14'000, .decision = 1, .deltas = kPlayed, .audioAge = 4'501,
     .status = Rebuffer_WithData, .frameTick = kWrap + 10},

    // An audio clock within a threshold of the timestamp wrap: frames are placed by their
    // signed distance from A, as anywhere else. The previous frame makes a wrongly paced
    // frame visible as a hold.
    {.name = "timestamp wrap, in sync", .v = kNearWrapA, .decision = 1, .deltas = kPlayed,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA - 60, .previousAge = 20},
    {.name = "timestamp wrap, window past 0", .v = 0x10, .decision = 1, .deltas = kPlayed,
     .audioTimestamp = kNearWrapA - 10, .previousV = 0x10u - 60u, .previousAge = 20},
    {.name = "timestamp wrap, window edge", .v = kNearWrapA + 99, .decision = 1, .deltas = kPlayed,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA + 99 - 60, .previousAge = 20},
    {.name = "timestamp wrap, ahead past 0", .v = kNearWrapA + 100, .decision = 2, .deltas = kBuffered,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA + 100 - 60, .previousAge = 20},
    {.name = "timestamp wrap, late", .v = kNearWrapA - 150, .decision = 1, .deltas = kPlayedLate,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA - 150 - 60, .previousAge = 20},
    {.name = "timestamp wrap, late strict", .v = kNearWrapA - 150, .decision = 0, .deltas = kLate,
     .mode = AV_SYNC_MODE_STRICT, .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA - 500},
    {.name = "timestamp wrap, abnormal paced", .v = kNearWrapA + 20'000, .decision = 2, .deltas = kNothing,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA + 20'000 - 60, .previousAge = 20},
    {.name = "timestamp wrap, abnormal jump", .v = kNearWrapA + 20'000, .decision = 1, .deltas = kPlayed,
     .audioTimestamp = kNearWrapA - 10, .previousV = kNearWrapA - 500},
    {.name = "timestamp wrap, only abnormal sum wraps", .v = 0xFFFFF000, .decision = 1, .deltas = kPlayed,
     .audioTimestamp = 0xFFFFF000 - 10, .previousV = 0xFFFFF000 - 60, .previousAge = 20},
    // Further from the wrap the unsigned comparisons stand: a frame past 0 is late.
    {.name = "far from the wrap, v past 0 is late", .v = 0x100, .decision = 1, .deltas = kPlayedLate,
     .audioTimestamp = 0xFFF00000 - 10, .previousV = 0},
};

class PlayDecisionTest : public ::testing::TestWithParam<Row> {
protected:
    void Prepare(const Row& row)
    {
        // Registration comes 1 ms before the previous frame is played.
        SetTickMillis(m_Clock, row.frameTick - row.previousAge - 1);
        // Reset takes the node id away, so it has to be set again before a source can register.
        m_Endpoint.Reset();
        m_Endpoint.SetNodeID(kNode);
        ASSERT_EQ(m_Endpoint.Register(kNode, kAudioSource, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
        ASSERT_EQ(m_Endpoint.Register(kNode, kVideoSource, AV_SYNC_MEDIA_TYPE_VIDEO), CM_OK);

        // The previous frame: played unpaced before any audio timestamp.
        uint32_t off = 0;
        ASSERT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SMOOTHING, &off, sizeof(off)), CM_OK);
        SetTickMillis(m_Clock, row.frameTick - row.previousAge);
        // This play is the reference for pacing. It has to come before the row's mode, audio and
        // status are set, since those could hold or drop it.
        ASSERT_EQ(m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, row.previousV), AV_SYNC_DECISION_PLAY);

        uint32_t smoothing = row.smoothing;
        // The row's own settings apply only from here on.
        ASSERT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SMOOTHING, &smoothing, sizeof(smoothing)), CM_OK);
        uint32_t mode = row.mode;
        ASSERT_EQ(m_Endpoint.SetOption(AV_SYNC_OPTION_SYNC_MODE, &mode, sizeof(mode)), CM_OK);
        // When this is skipped, the endpoint is still waiting for its first audio timestamp since
        // Register.
        if (row.audioTimestamp != kNone) {
            // By the frame's tick the audio clock has run on by audioAge, which gives 10,000 + 10
            // = 10,010 for a default row.
            SetTickMillis(m_Clock, row.frameTick - row.audioAge);
            ASSERT_EQ(m_Endpoint.SetTimestamp(kNode, kAudioSource, AV_SYNC_MEDIA_TYPE_AUDIO, row.audioTimestamp),
                      CM_OK);
        }
        // Status 1 is not reported, so the rows rely on the status that a reset endpoint starts
        // with.
        if (row.status != AV_SYNC_AUDIO_BUFFER_PLAY) {
            // This can turn the clock back: with a status age of 5,000 the report lands before the
            // audio timestamp and the previous frame, although it is made after them.
            SetTickMillis(m_Clock, row.frameTick - row.statusAge);
            ASSERT_EQ(m_Endpoint.SetAVSyncAudioBufferStatus(kNode, row.status), CM_OK);
        }
        // The clock must stand at the frame's tick before the decision is asked for.
        SetTickMillis(m_Clock, row.frameTick);
    }

    // The counts since the previous frame (which counted as one play in the window).
    Deltas ReadDeltas()
    {
        AVSyncStatistics statistics{};
        // Works even when the row's frame was not played, because the previous frame keeps the
        // count above zero and a read without plays is refused.
        EXPECT_EQ(m_Endpoint.GetListenAVSyncStatistics(kNode, &statistics), CM_OK);
        // Takes the previous frame out of the two counts it entered. It was neither buffered nor
        // late, so the other two stay as they are.
        return Deltas{statistics.dwTotalPlayOutCount - 1, statistics.dwBufferredCount,
                      statistics.dwPlayinDurationCount - 1, statistics.dwPlayDelayedCount};
    }

    dorn::ScopedManualClock m_Clock;
    AVSyncListenEndpoint m_Endpoint;
};

TEST_P(PlayDecisionTest, DecisionAndStatistics)
{
    const Row& row = GetParam();
    Prepare(row);
    EXPECT_EQ(m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, row.v), row.decision);
    // The read empties the counts, so it can be made only once and has to follow the decision.
    EXPECT_EQ(ReadDeltas(), row.deltas);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlayDecisionTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "paced, e 40" becomes "paced__e_40". Row names must still differ
                             // after this replacement.
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Starts with both sources registered and no frame played, so each test controls the whole run of
// frames.
class PlayDecisionLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetTickMillis(m_Clock, kFrameTick);
        m_Endpoint.SetNodeID(kNode);
        m_Endpoint.Register(kNode, kAudioSource, AV_SYNC_MEDIA_TYPE_AUDIO);
        m_Endpoint.Register(kNode, kVideoSource, AV_SYNC_MEDIA_TYPE_VIDEO);
    }

    dorn::ScopedManualClock m_Clock;
    AVSyncListenEndpoint m_Endpoint;
    LogCapture m_Log;
};

TEST_F(PlayDecisionLogTest, ThreeHundredPlaysWriteTheReportAndRestartTheWindow)
{
    // Timestamps and ticks both move by 40 ms, so the pacing error is 0 and no frame is held.
    for (int i = 0; i < 300; ++i) {
        m_Clock->AdvanceMillis(40);
        ASSERT_EQ(m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 1000 + 40 * i), AV_SYNC_DECISION_PLAY);
    }
    // The 300th play does not write the report itself; the next decision does.
    EXPECT_EQ(m_Log.Count("Playout 300 frames need"), 0u);
    m_Clock->AdvanceMillis(40);
    m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 1000 + 40 * 300);
    // The window opened at the first play, 300 intervals of 40 ms before this decision.
    EXPECT_NE(m_Log.Find("nodeID:7 Playout 300 frames need12000ms, fps"), "");
    EXPECT_EQ(m_Log.Count("Playout 300 frames need", 1), 1u);
    // The jump from 13,000 to 20,000 is too large to be paced, so the first frame is played. The
    // frame that wrote the first report already counts in the new window, so 299 more fill it and
    // the last one here writes the second report.
    for (int i = 0; i < 300; ++i) {
        m_Clock->AdvanceMillis(40);
        m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 20000 + 40 * i);
    }
    EXPECT_EQ(m_Log.Count("Playout 300 frames need"), 2u);
}

TEST_F(PlayDecisionLogTest, ShortRebufferLineIsWrittenAtAnyTraceLevel)
{
    // At level 0 the traced branch lines stay silent, so a line found below does not depend on the
    // trace level.
    ScopedTraceLevel level(0);
    m_Endpoint.SetTimestamp(kNode, kAudioSource, AV_SYNC_MEDIA_TYPE_AUDIO, 10'000);
    m_Endpoint.SetAVSyncAudioBufferStatus(kNode, Rebuf_NoDATA);
    // Moves A to 10,010, so the frame at 10,050 is 40 ms ahead and the status is well under its
    // 2,000 ms limit.
    m_Clock->AdvanceMillis(10);
    EXPECT_EQ(m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 10'050), AV_SYNC_DECISION_PLAY);
    EXPECT_NE(m_Log.Find("nodeID:7  in duration but play it,audiostatus(0:Rebuf_NoDATA,1:Play, "
                         "2:Rebuffer_WithData ): 0 video timestamp:10050 audio timestamp: 10010 V-A:40ms, this "
                         "frame is ahead of rebuffertimestamp:10"),
              "");
    // Nothing else at level 0: the other branch lines need trace level 1000.
    m_Log.Clear();
    m_Endpoint.SetAVSyncAudioBufferStatus(kNode, AV_SYNC_AUDIO_BUFFER_PLAY);
    // 190 ms ahead of A, then 30 ms ahead: one frame to be held and one inside the window, and
    // neither may write a branch line.
    m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 10'200);
    m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 10'040);
    EXPECT_EQ(m_Log.Count("AVSyncListenEndpoint::DecidePlay"), 0u);
}

// Video at 0xF0000000 is not yet taken for a wrap; above it with wrapped audio it is.
TEST_F(PlayDecisionLogTest, VideoWrapBoundaryTakesTheStaleBranchOnlyAbove)
{
    // The branches can be told apart only by their log lines, which need this level.
    ScopedTraceLevel level(1000);
    m_Endpoint.SetTimestamp(kNode, kAudioSource, AV_SYNC_MEDIA_TYPE_AUDIO, 0x0FFFFFFE);
    // The difference to the audio is 0xE0000002 when taken as unsigned, so the frame lands in the
    // branch for video too far ahead.
    m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 0xF0000000);
    EXPECT_EQ(m_Log.Count("deosn't update after 300ms"), 0u);
    EXPECT_EQ(m_Log.Count("Too ahead video"), 1u);
    // One higher, and the frame goes to the stale audio branch even though the clock has not moved
    // since the audio was set.
    m_Endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, 0xF0000001);
    EXPECT_EQ(m_Log.Count("deosn't update after 300ms"), 1u);
    // Every decision past the early steps closes with the statistics line.
    EXPECT_EQ(m_Log.Count("get nodeID:7,dwTotalPlayOutCount :"), 2u);
    EXPECT_NE(m_Log.Find(", this = "), "");
}

TEST(PlayDecision, OtherMediaTypePlaysWithoutEffect)
{
    dorn::ScopedManualClock clock;
    AVSyncListenEndpoint endpoint;
    endpoint.SetNodeID(kNode);
    // With video registered the endpoint is in use, so the refused read below comes from empty
    // counts and not from an idle endpoint.
    endpoint.Register(kNode, kVideoSource, AV_SYNC_MEDIA_TYPE_VIDEO);
    // An audio type is answered with PLAY at once and leaves the play count at 0.
    EXPECT_EQ(endpoint.DecidePlay(AV_SYNC_MEDIA_TYPE_AUDIO, 123), AV_SYNC_DECISION_PLAY);
    AVSyncStatistics statistics{};
    EXPECT_EQ(endpoint.GetListenAVSyncStatistics(kNode, &statistics), CM_ERROR_FAILURE);
}

}  // namespace
