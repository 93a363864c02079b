/*
 * Drives a CMmAVSyncController through its public calls and checks return codes, endpoint counts,
 * captured log text and the calls a recording sink receives. Most tests share a fixture that
 * builds a fresh controller beside a manual clock and a log capture. A test registers listen or
 * source endpoints first, then feeds timestamps and options, and finally reads back timestamps,
 * play decisions or statistics. Endpoints that lose their registrations stay in the counts and are
 * reused, so the order of register and unregister calls decides what later lookups find. The last
 * test works on the process-wide instance instead, whose state outlives it.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "mediatiming/av_sync_controller.h"
#include "sink_recorder.h"
#include "test_clock.h"

namespace {

using testsupport::LogCapture;
using mediatiming_test::RecordingSourceSink;
using mediatiming_test::ScopedTraceLevel;

// Tests pass a bare 2 where they need a media type or a lookup kind that matches none of these
// constants.
constexpr uint32_t A = AV_SYNC_MEDIA_TYPE_AUDIO;
constexpr uint32_t V = AV_SYNC_MEDIA_TYPE_VIDEO;
constexpr uint32_t kBySource = AV_SYNC_LOOKUP_BY_SOURCE_ID;
constexpr uint32_t kByNode = AV_SYNC_LOOKUP_BY_NODE_ID;

// GoogleTest builds a new fixture object for each test, so no endpoint, counter or option set on
// m_Controller carries over from one test to the next.
class AVSyncControllerTest : public ::testing::Test {
protected:
    // Registers audio (source node * 10) and video (node * 10 + 1) of a receiving node.
    void Listen(uint32_t node)
    {
        // Two registrations share one endpoint: node 4, for example, gets audio source 40 and
        // video source 41. A failed ASSERT here leaves the helper alone, and the calling test runs
        // on with the failure recorded.
        ASSERT_EQ(m_Controller.RegisterListen(node, node * 10, A), CM_OK);
        ASSERT_EQ(m_Controller.RegisterListen(node, node * 10 + 1, V), CM_OK);
    }
    void Unlisten(uint32_t node)
    {
        // Both media have to go before the endpoint is idle. It still counts afterwards and waits
        // for another registration to reset and reuse it.
        ASSERT_EQ(m_Controller.UnregisterListen(node, node * 10, A), CM_OK);
        ASSERT_EQ(m_Controller.UnregisterListen(node, node * 10 + 1, V), CM_OK);
    }
    // The mode of a node shows in a late frame: dropped only in strict mode.
    uint32_t DecideLate(uint32_t node)
    {
        // Audio at 50,000 puts a frame at 40,000 late by 10,000. DecidePlay also answers PLAY for
        // a node it can't find, so a PLAY from this helper doesn't prove by itself that the node
        // is registered.
        m_Controller.SetListenTimestamp(A, kByNode, node, 50'000);
        return m_Controller.DecidePlay(V, kByNode, node, 40'000);
    }

    // Members are constructed in this order and destroyed in reverse, so the clock and the log
    // capture exist for the controller's whole lifetime. Keep the controller last.
    dorn::ScopedManualClock m_Clock;
    LogCapture m_Log;
    CMmAVSyncController m_Controller;
};

// Follows endpoints through creation, second lookup, idling and reuse, first on the listen side
// and then on the source side.
TEST_F(AVSyncControllerTest, RegistryKeysCountersAndReuse)
{
    // The audio registration creates the endpoint and the video registration finds it, which is
    // why both log lines report a count of 1.
    Listen(100);
    EXPECT_EQ(m_Controller.ListenEndpointCount(), 1u);
    EXPECT_NE(m_Log.Find("create a  node for nodeid:100, m_dwAVsyncListenEndpointCount:1"), "");
    EXPECT_NE(m_Log.Find("find node(100) for nodeid:100, m_dwAVsyncListenEndpointCount:1"), "");
    Listen(200);
    EXPECT_EQ(m_Controller.ListenEndpointCount(), 2u);

    // Strict mode gives the endpoint a setting and a dropped frame that its next owner must not
    // inherit.
    uint32_t strict = AV_SYNC_MODE_STRICT;
    ASSERT_EQ(m_Controller.SetOption(100, AV_SYNC_OPTION_SYNC_MODE, &strict, sizeof(strict)), CM_OK);
    EXPECT_EQ(DecideLate(100), AV_SYNC_DECISION_DROP);
    Unlisten(100);
    // Node 300 reuses 100's endpoint, from defaults: best effort.
    Listen(300);
    // The count stays at 2 because node 300 moved into the idle endpoint. The log names node(0),
    // not node(100), since the endpoint was reset before it was picked.
    EXPECT_EQ(m_Controller.ListenEndpointCount(), 2u);
    EXPECT_NE(m_Log.Find("find a re-usable node(0) for nodeid:300, m_dwAVsyncListenEndpointCount:2"), "");
    EXPECT_EQ(DecideLate(300), AV_SYNC_DECISION_PLAY);
    AVSyncStatistics statistics{};
    EXPECT_EQ(m_Controller.GetListenAVSyncStatistics(300, &statistics), CM_OK);
    // The one frame counted is the late one that DecideLate(300) has just played.
    EXPECT_EQ(statistics.dwTotalPlayOutCount, 1u);  // 100's drop is gone with it
    EXPECT_EQ(m_Controller.GetListenAVSyncStatistics(100, &statistics), CM_ERROR_FAILURE);

    // Source side, same rules.
    RecordingSourceSink sink;
    ASSERT_EQ(m_Controller.RegisterSource(1, 10, A, &sink), CM_OK);
    ASSERT_EQ(m_Controller.RegisterSource(2, 20, A, &sink), CM_OK);
    EXPECT_EQ(m_Controller.SourceEndpointCount(), 2u);
    // Node 1 has a single audio source, so one call makes its endpoint idle. Node 3 then takes it
    // over with a video source, so reuse doesn't depend on the media type.
    ASSERT_EQ(m_Controller.UnRegisterSource(1, 10, A), CM_OK);
    ASSERT_EQ(m_Controller.RegisterSource(3, 30, V, &sink), CM_OK);
    EXPECT_EQ(m_Controller.SourceEndpointCount(), 2u);
    EXPECT_NE(m_Log.Find("find a re-usable node(0) for nodeid:3, m_dwAVsyncSoureEndpointCount:2"), "");

    // Clearing also removes endpoints still in use: node 2 was never unregistered, yet its own
    // unregister call fails afterwards.
    m_Controller.ClearAllMaps();
    EXPECT_EQ(m_Controller.ListenEndpointCount(), 0u);
    EXPECT_EQ(m_Controller.SourceEndpointCount(), 0u);
    EXPECT_EQ(m_Controller.UnRegisterSource(2, 20, A), CM_ERROR_FAILURE);
}

// Registering resets every idle endpoint, so an option set on an idle node is lost.
TEST_F(AVSyncControllerTest, RegistrationResetsEveryIdleEndpoint)
{
    Listen(1);
    Listen(2);
    ASSERT_EQ(m_Controller.UnregisterListen(1, 10, A), CM_OK);
    ASSERT_EQ(m_Controller.UnregisterListen(1, 11, V), CM_OK);
    uint32_t strict = AV_SYNC_MODE_STRICT;
    // Still the node's endpoint while nothing registered since.
    EXPECT_EQ(m_Controller.SetOption(1, AV_SYNC_OPTION_SYNC_MODE, &strict, sizeof(strict)), CM_OK);
    // Source 20 is already registered for node 2. The repeat returns CM_OK and resets idle
    // endpoints even though it needs no new one.
    ASSERT_EQ(m_Controller.RegisterListen(2, 20, A), CM_OK);  // node 2 again: node 1's endpoint reset
    EXPECT_EQ(m_Controller.SetOption(1, AV_SYNC_OPTION_SYNC_MODE, &strict, sizeof(strict)), CM_ERROR_FAILURE);
}

// A reset endpoint belongs to no node: registering node 0 neither claims nor calls every
// idle endpoint, and lookups by node 0 or source id 0 do not find them.
TEST_F(AVSyncControllerTest, NodeZeroDoesNotClaimIdleEndpoints)
{
    Listen(1);
    Listen(2);
    Unlisten(1);
    Unlisten(2);
    ASSERT_EQ(m_Controller.RegisterListen(5, 50, A), CM_OK);  // resets both, reuses key 1
    ASSERT_EQ(m_Controller.RegisterListen(5, 51, V), CM_OK);
    EXPECT_EQ(m_Controller.DecidePlay(V, kByNode, 0, 123), AV_SYNC_DECISION_PLAY);
    // 77 is a marker: the failed lookups below must leave the output untouched.
    uint32_t out = 77;
    EXPECT_EQ(m_Controller.GetListenTimestamp(A, kByNode, 0, A, &out), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.GetListenTimestamp(V, kBySource, 0, V, &out), CM_ERROR_FAILURE);
    EXPECT_EQ(out, 77u);

    // Earlier registrations logged "find node(" as well, so the capture is emptied before
    // counting.
    m_Log.Clear();
    // Source ids 1 and 2 are given by hand, because Listen(0) would register audio under source id
    // 0.
    ASSERT_EQ(m_Controller.RegisterListen(0, 1, A), CM_OK);
    EXPECT_EQ(m_Log.Count("find node("), 0u);
    EXPECT_EQ(m_Controller.ListenEndpointCount(), 2u);  // took the one idle endpoint left
    ASSERT_EQ(m_Controller.RegisterListen(0, 2, V), CM_OK);
    EXPECT_EQ(m_Log.Count("find node(0) for nodeid:0"), 1u);  // now exactly its own endpoint
    EXPECT_EQ(m_Controller.SetListenTimestamp(A, kByNode, 0, 1'000), CM_OK);
    // The video's source id selects the endpoint, while the fourth argument picks whose timestamp
    // is returned, here the audio's.
    EXPECT_EQ(m_Controller.GetListenTimestamp(V, kBySource, 2, A, &out), CM_OK);
    EXPECT_EQ(out, 1'000u);
}

// Source id and node id lead to the same endpoint; the test also pins down which bad arguments
// fail and which get a default answer.
TEST_F(AVSyncControllerTest, ListenLookupsAndFallbacks)
{
    Listen(4);
    EXPECT_EQ(m_Controller.SetListenTimestamp(A, kBySource, 40, 5'000), CM_OK);
    EXPECT_EQ(m_Controller.SetListenTimestamp(V, kByNode, 4, 4'990), CM_OK);
    EXPECT_EQ(m_Controller.SetListenTimestamp(2, kByNode, 4, 1), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetListenTimestamp(A, 2, 4, 1), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetListenTimestamp(A, kBySource, 99, 1), CM_ERROR_FAILURE);

    // The refine is set after the video timestamp and still counts when it is read: 4,990 + 3 =
    // 4,993. The audio value stays at 5,000.
    int32_t refine = 3;
    ASSERT_EQ(m_Controller.SetOption(4, AV_SYNC_OPTION_LISTEN_VIDEO_REFINE, &refine, sizeof(refine)), CM_OK);
    uint32_t out = 0;
    EXPECT_EQ(m_Controller.GetListenTimestamp(A, kBySource, 40, V, &out), CM_OK);
    EXPECT_EQ(out, 4'993u);
    EXPECT_EQ(m_Controller.GetListenTimestamp(V, kBySource, 41, A, &out), CM_OK);
    EXPECT_EQ(out, 5'000u);
    // An unknown requested type is not an error on this path: the call succeeds and writes 0,
    // whereas SetListenTimestamp rejects an unknown type.
    EXPECT_EQ(m_Controller.GetListenTimestamp(V, kByNode, 4, 2, &out), CM_OK);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(m_Controller.GetListenTimestamp(V, kByNode, 4, A, nullptr), CM_ERROR_FAILURE);

    // DecidePlay answers 1 without touching the endpoint for the wrong media type, lookup
    // kind or id; by video source id or node id it decides (5,200 is ahead: held).
    EXPECT_EQ(m_Controller.DecidePlay(A, kByNode, 4, 5'200), AV_SYNC_DECISION_PLAY);
    EXPECT_EQ(m_Controller.DecidePlay(V, 2, 4, 5'200), AV_SYNC_DECISION_PLAY);
    EXPECT_EQ(m_Controller.DecidePlay(V, kByNode, 5, 5'200), AV_SYNC_DECISION_PLAY);
    EXPECT_EQ(m_Controller.DecidePlay(V, kBySource, 40, 5'200), AV_SYNC_DECISION_PLAY);  // audio id
    EXPECT_EQ(m_Controller.DecidePlay(V, kBySource, 41, 5'200), AV_SYNC_DECISION_REBUFFER);
    EXPECT_EQ(m_Controller.DecidePlay(V, kByNode, 4, 5'200), AV_SYNC_DECISION_REBUFFER);
    AVSyncStatistics statistics{};
    EXPECT_EQ(m_Controller.GetListenAVSyncStatistics(4, &statistics), CM_ERROR_FAILURE);  // nothing played
    EXPECT_EQ(m_Controller.GetListenAVSyncStatistics(4, nullptr), CM_ERROR_FAILURE);

    EXPECT_EQ(m_Controller.SetAVSyncThreshold(4, 10, 10, 100), CM_OK);
    EXPECT_EQ(m_Controller.SetAVSyncThreshold(6, 10, 10, 100), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetAVSyncAudioBufferStatus(4, Rebuffer_WithData), CM_OK);
    // This frame time equals the audio timestamp, yet the frame is held once the audio buffer
    // reports Rebuffer_WithData.
    EXPECT_EQ(m_Controller.DecidePlay(V, kByNode, 4, 5'000), AV_SYNC_DECISION_REBUFFER);
    EXPECT_EQ(m_Controller.SetAVSyncAudioBufferStatus(6, 1), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.Reserved1(), CM_OK);
    EXPECT_EQ(m_Controller.Reserved2(), CM_OK);
}

// Shows where an option ends up: in a process-wide variable, in the node's source endpoint or in
// its listen endpoint.
TEST_F(AVSyncControllerTest, OptionRouting)
{
    int32_t value = 1;
    EXPECT_EQ(m_Controller.SetOption(1, 8, &value, 4), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetOption(1, -1, &value, 4), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetOption(1, AV_SYNC_OPTION_SYNC_MODE, &value, 4), CM_ERROR_FAILURE);  // no node

    {
        // The trace level belongs to no node, so setting it through the unregistered id 12345
        // succeeds. The inner block ends the scoped level before the routing checks begin.
        ScopedTraceLevel saved(0);
        int32_t level = 700;
        EXPECT_EQ(m_Controller.SetOption(12345, AV_SYNC_OPTION_TRACE_LEVEL, &level, 4), CM_OK);
        EXPECT_EQ(g_avsynctracelevel.load(), 700);
        EXPECT_NE(m_Log.Find("AV_SYNC_OPTION_TRACE_LEVEL,g_avsynctracelevel:700"), "");
        EXPECT_EQ(m_Controller.SetOption(0, AV_SYNC_OPTION_TRACE_LEVEL, nullptr, 4), CM_ERROR_FAILURE);
        EXPECT_NE(m_Log.Find("AV_SYNC_OPTION_TRACE_LEVEL,pOption is NULL "), "");
    }

    // Source refines go to the source endpoint, listen options to the listen endpoint.
    RecordingSourceSink sink;
    // Node 8 is registered on both sides, so the separate readbacks show which endpoint each
    // refine reached.
    ASSERT_EQ(m_Controller.RegisterSource(8, 80, A, &sink), CM_OK);
    Listen(8);
    int32_t refine = 25;
    EXPECT_EQ(m_Controller.SetOption(8, AV_SYNC_OPTION_SOURCE_AUDIO_REFINE, &refine, 4), CM_OK);
    EXPECT_EQ(m_Controller.SetOption(9, AV_SYNC_OPTION_SOURCE_AUDIO_REFINE, &refine, 4), CM_ERROR_FAILURE);
    uint32_t ts = 1'000;
    ASSERT_EQ(m_Controller.SetSourceData(8, 0, A, V, AV_SYNC_SOURCE_DATA_TIMESTAMP, &ts, 4), CM_OK);
    // 1,000 plus the refine of 25 gives 1,025. An unknown node reads as 0, with no error code to
    // tell it from a real 0.
    EXPECT_EQ(m_Controller.GetSourceTimestamp(8, 0, A), 1'025u);
    EXPECT_EQ(m_Controller.GetSourceTimestamp(9, 0, A), 0u);
    uint32_t smoothing = 0;
    EXPECT_EQ(m_Controller.SetOption(8, AV_SYNC_OPTION_SMOOTHING, &smoothing, 4), CM_OK);
    // This option takes two 16-bit values in one 4-byte block, hence the size of 4.
    uint16_t pair[2] = {40, 60};
    EXPECT_EQ(m_Controller.SetOption(8, AV_SYNC_OPTION_SMOOTH_THRESHOLD, pair, 4), CM_OK);
    EXPECT_EQ(m_Controller.SetOption(8, AV_SYNC_OPTION_LISTEN_AUDIO_REFINE, &refine, 4), CM_OK);
    uint32_t out = 0;
    m_Controller.SetListenTimestamp(A, kByNode, 8, 100);
    EXPECT_EQ(m_Controller.GetListenTimestamp(A, kByNode, 8, A, &out), CM_OK);
    // The listen refine is applied separately from the source one: 100 + 25 = 125.
    EXPECT_EQ(out, 125u);
}

TEST_F(AVSyncControllerTest, SourceDataAndQueries)
{
    RecordingSourceSink audio;
    RecordingSourceSink video;
    ASSERT_EQ(m_Controller.RegisterSource(3, 30, A, &audio), CM_OK);
    ASSERT_EQ(m_Controller.RegisterSource(3, 31, V, &video), CM_OK);
    // Registrations can notify sinks, so calls from the setup are discarded before the exact count
    // below.
    audio.calls.clear();

    uint32_t data[2] = {11, 22};
    EXPECT_EQ(m_Controller.SetSourceData(3, 0, V, A, AV_SYNC_SOURCE_DATA_INFO, data, sizeof(data)), CM_OK);
    ASSERT_EQ(audio.calls.size(), 1u);
    // Data sent with V first and A second lands on the audio sink. The 11 and 22 are the two array
    // elements, and 8 is the size of the array in bytes.
    EXPECT_EQ(audio.calls[0], (RecordingSourceSink::Call{V, A, AV_SYNC_INFO_NOTIFY_ACTIVE_ID, true, 11, 22, 8}));
    EXPECT_EQ(m_Controller.SetSourceData(3, 0, V, A, AV_SYNC_SOURCE_DATA_INFO, data, 4), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetSourceData(3, 0, V, A, 1, data, 8), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetSourceData(3, 0, V, A, AV_SYNC_SOURCE_DATA_TIMESTAMP, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetSourceData(4, 0, V, A, AV_SYNC_SOURCE_DATA_TIMESTAMP, data, 4), CM_ERROR_FAILURE);

    uint32_t ts = 6'000;
    ASSERT_EQ(m_Controller.SetSourceData(3, 0, V, A, AV_SYNC_SOURCE_DATA_TIMESTAMP, &ts, 4), CM_OK);
    uint32_t value = 0;
    // The query writes through a pointer to a pointer: the caller provides the target. A null
    // outer pointer fails, while a null inner one is accepted and returns CM_OK.
    uint32_t* slot = &value;
    EXPECT_EQ(m_Controller.QuerySourceTimestamp(3, 0, A, nullptr, 0, &slot), CM_OK);
    EXPECT_EQ(value, 6'000u);
    EXPECT_EQ(m_Controller.QuerySourceTimestamp(3, 0, A, nullptr, 1, &slot), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.QuerySourceTimestamp(4, 0, A, nullptr, 0, &slot), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.QuerySourceTimestamp(3, 0, A, nullptr, 0, nullptr), CM_ERROR_FAILURE);
    uint32_t* none = nullptr;
    EXPECT_EQ(m_Controller.QuerySourceTimestamp(3, 0, A, nullptr, 0, &none), CM_OK);
}

TEST_F(AVSyncControllerTest, LocalVideoClock)
{
    // Before any timestamp the clock is the tick count itself (base and base tick 0).
    EXPECT_EQ(m_Controller.GetLocalVideoTimestamp(), static_cast<uint32_t>(dorn::NowMillis()));
    EXPECT_EQ(m_Controller.SetLocalVideoTimestamp(900), CM_OK);
    // The manual clock moves when told to, so 900 plus 100 ms is exactly 1,000.
    m_Clock->AdvanceMillis(100);
    EXPECT_EQ(m_Controller.GetLocalVideoTimestamp(), 1'000u);
    // No time has passed since the previous read, yet the result goes up by one, so back-to-back
    // reads don't return the same timestamp.
    EXPECT_EQ(m_Controller.GetLocalVideoTimestamp(), 1'001u);
    // The built-in endpoint is in no registry.
    EXPECT_EQ(m_Controller.GetSourceTimestamp(0xFFFFFFFF, 0, V), 0u);
}

TEST_F(AVSyncControllerTest, MaxDelayPercentageReadsAndClearsEveryNode)
{
    // -1 means that no node has play statistics to report, which keeps it distinct from a real 0
    // percent.
    EXPECT_EQ(m_Controller.GetListenMaxDelayPercentage(), -1);
    Listen(1);
    Listen(2);
    // With audio fixed at 10,000, a frame at 10,000 is on time and one at 9,000 is late by 1,000.
    m_Controller.SetListenTimestamp(A, kByNode, 1, 10'000);
    m_Controller.SetListenTimestamp(A, kByNode, 2, 10'000);
    // Node 1: 1 of 4 late; node 2: 3 of 4 late.
    for (uint32_t v : {10'000u, 10'000u, 10'000u, 9'000u}) m_Controller.DecidePlay(V, kByNode, 1, v);
    for (uint32_t v : {10'000u, 9'000u, 9'000u, 9'000u}) m_Controller.DecidePlay(V, kByNode, 2, v);
    ScopedTraceLevel level(500);
    // The result is the largest per-node share, not an average: node 1 has 25 percent, node 2 has
    // 75.
    EXPECT_EQ(m_Controller.GetListenMaxDelayPercentage(), 75);
    EXPECT_NE(m_Log.Find("max delay percentage:75, nodeID 2"), "");
    EXPECT_NE(m_Log.Find("nodeID:1,dwTotalPlayOutCount :4, dwBufferredCount:0, dwPlayinDurationCount:3, "
                         "dwPlayDelayedCount:1, dwPercentageDelayed:25, dwPercentageDuration:75, "
                         "dwPercentageBufferred:0"),
              "");
    // The read above cleared the counts of both nodes, so the answer is back to the one for no
    // data.
    EXPECT_EQ(m_Controller.GetListenMaxDelayPercentage(), -1);
}

TEST_F(AVSyncControllerTest, DumpsAtTraceLevel500)
{
    RecordingSourceSink sink;
    m_Controller.RegisterSource(1, 10, A, &sink);
    Listen(1);
    EXPECT_EQ(m_Log.Count("after register"), 0u);
    ScopedTraceLevel level(500);
    m_Controller.RegisterSource(2, 20, A, &sink);
    EXPECT_NE(m_Log.Find("after register source"), "");
    m_Controller.UnregisterListen(1, 10, A);
    EXPECT_NE(m_Log.Find("after unregister listen"), "");
    // Emptied so that the counts below cover this one print and not the dumps from the calls
    // above.
    m_Log.Clear();
    m_Controller.PrintAllEndPointInfo();
    EXPECT_NE(m_Log.Find("Total source Endpoints:2"), "");
    EXPECT_EQ(m_Log.Count("m_dwNodeID:"), 3u);  // two source endpoints, one listen endpoint
}

// A sink may call back into the controller while a registration of its node notifies
// it: here it registers other nodes (new entries behind the walk), unregisters its own
// node and lets node 50 take over the endpoint.
TEST_F(AVSyncControllerTest, ReentrantSourceSink)
{
    RecordingSourceSink audio;
    RecordingSourceSink video;
    RecordingSourceSink other;
    bool acted = false;
    audio.action = [&](const RecordingSourceSink::Call&) {
        // The action runs on each call to the audio sink, including those caused by its own
        // unregister calls. The exchange lets the first one through and makes later ones return at
        // once, which stops recursion.
        if (std::exchange(acted, true)) return;
        for (uint32_t node = 100; node < 110; ++node) m_Controller.RegisterSource(node, node, A, &other);
        m_Controller.UnRegisterSource(1, 11, V);
        m_Controller.UnRegisterSource(1, 10, A);
        // Both sources of node 1 are gone by now, so its endpoint is idle and this registration
        // takes it over while the outer one is still notifying.
        m_Controller.RegisterSource(50, 50, A, &other);
    };
    // Video is registered first so that the audio registration finds a peer and has something to
    // notify.
    ASSERT_EQ(m_Controller.RegisterSource(1, 11, V, &video), CM_OK);
    ASSERT_EQ(m_Controller.RegisterSource(1, 10, A, &audio), CM_OK);
    // The entry with 1 announces the video peer and triggers the action; the entry with 0 comes
    // from inside the action, when video source 11 is unregistered.
    EXPECT_EQ(audio.calls, (std::vector<RecordingSourceSink::Call>{{2, A, AV_SYNC_INFO_VIDEO_PEER, true, 1, 0, 0},
                                                                   {2, A, AV_SYNC_INFO_VIDEO_PEER, true, 0, 0, 0}}));
    // The rest of node 1's notifications was not delivered to node 50's sink.
    EXPECT_TRUE(other.calls.empty());
    EXPECT_TRUE(video.calls.empty());
    // Ten endpoints for nodes 100 to 109, plus node 1's former endpoint, now held by node 50.
    EXPECT_EQ(m_Controller.SourceEndpointCount(), 11u);
    EXPECT_EQ(m_Controller.UnRegisterSource(1, 10, A), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.UnRegisterSource(50, 50, A), CM_OK);
}

// The process's controller: the export hands out one object, refuses a null
// out-pointer, and a host's reference release does not delete the static.
TEST(AVSyncControllerExport, SingletonSurvivesReferenceRelease)
{
    EXPECT_EQ(MmGetAVSyncController(nullptr), CM_ERROR_FAILURE);
    IMmAVSyncController* first = nullptr;
    IMmAVSyncController* second = nullptr;
    ASSERT_EQ(MmGetAVSyncController(&first), CM_OK);
    ASSERT_EQ(MmGetAVSyncController(&second), CM_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, CMmAVSyncController::Instance());
    // The count starts at 0, as the two exports above added nothing to it. Releasing back to 0
    // leaves the object usable, which the next call confirms.
    EXPECT_EQ(first->AddReference(), 1u);
    EXPECT_EQ(first->ReleaseReference(), 0u);
    EXPECT_EQ(first->SetLocalVideoTimestamp(5), CM_OK);
    EXPECT_EQ(first->ReleaseReference(), 0u);  // refused by the count, nothing happens
    EXPECT_EQ(first->Reserved1(), CM_OK);
}

}  // namespace
