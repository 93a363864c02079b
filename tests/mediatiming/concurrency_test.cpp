/*
 * Runs eight threads against one sync controller and one play controller, to exercise concurrent
 * calls together with calls made from inside notifications. Each thread has its own node and its
 * own sinks and repeats a full cycle of register, use and unregister, while the controllers, the
 * manual clock and the trace level are shared. Results of single calls depend on how the threads
 * interleave, so the checks wait until the join, when the nodes have been unregistered again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mediatiming/av_sync_controller.h"
#include "mediatiming/play_controller.h"
#include "test_clock.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// Calls the controller back from inside every notification, as a host's sink may.
class ReentrantSourceSink : public IAVSyncSourceSink {
public:
    ReentrantSourceSink(CMmAVSyncController& controller, uint32_t node) : m_Controller(controller), m_Node(node) {}
    CmResult OnAVSyncSourceInfo(uint32_t, uint32_t to, uint32_t infoType, void*, size_t) override
    {
        // Relaxed order is enough, because the count guards no other data.
        calls.fetch_add(1, std::memory_order_relaxed);
        // A controller that kept a non-recursive lock across its notifications would hang here.
        m_Controller.GetSourceTimestamp(m_Node, 0, to);
        if (infoType == AV_SYNC_INFO_VIDEO_PEER) {
            AVSyncNotifyActiveID pair{m_Node, 1};
            // The pointer names dwNodeID, but the size covers the whole pair.
            m_Controller.SetSourceData(m_Node, 0, AV_SYNC_MEDIA_TYPE_VIDEO, AV_SYNC_MEDIA_TYPE_AUDIO,
                                       AV_SYNC_SOURCE_DATA_INFO, &pair.dwNodeID, sizeof(pair));
        }
        return CM_OK;
    }
    std::atomic<int> calls{0};

private:
    CMmAVSyncController& m_Controller;
    uint32_t m_Node;
};

class UnregisteringPlaySink : public IMmPlaySink {
public:
    UnregisteringPlaySink(CMmPlayController& controller, uint32_t type) : m_Controller(controller), m_Type(type) {}
    CmResult OnPlayInfo(uint32_t infoType, uint32_t, void*) override
    {
        // Takes its own entry out while the controller may still be walking the registrations.
        if (infoType == MM_PLAY_INFO_SESSION_REGISTERED) m_Controller.UnRegister(m_Type);
        return CM_OK;
    }

private:
    CMmPlayController& m_Controller;
    uint32_t m_Type;
};

TEST(MediaTimingConcurrency, ManyThreadsWithReentrantSinks)
{
    dorn::ScopedManualClock clock;
    CMmAVSyncController controller;
    CMmPlayController player;
    std::vector<std::thread> threads;
    std::atomic<int> sinkCalls{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            const uint32_t node = 1000 + static_cast<uint32_t>(t);
            ReentrantSourceSink audio(controller, node);
            ReentrantSourceSink video(controller, node);
            UnregisteringPlaySink playSink(player, static_cast<uint32_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                controller.RegisterSource(node, 1, AV_SYNC_MEDIA_TYPE_AUDIO, &audio);
                controller.RegisterSource(node, 2, AV_SYNC_MEDIA_TYPE_VIDEO, &video);
                controller.RegisterListen(node, 3, AV_SYNC_MEDIA_TYPE_AUDIO);
                controller.RegisterListen(node, 4, AV_SYNC_MEDIA_TYPE_VIDEO);
                controller.SetListenTimestamp(AV_SYNC_MEDIA_TYPE_AUDIO, AV_SYNC_LOOKUP_BY_NODE_ID, node,
                                              static_cast<uint32_t>(round * 40));
                // Source id 4 is the same in all threads, so this lookup can reach another
                // thread's endpoint; the decision is therefore not checked.
                controller.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, AV_SYNC_LOOKUP_BY_SOURCE_ID, 4,
                                      static_cast<uint32_t>(round * 40 + 10));
                controller.SetLocalVideoTimestamp(static_cast<uint32_t>(round));
                controller.GetLocalVideoTimestamp();
                int32_t level = round % 2;
                controller.SetOption(0, AV_SYNC_OPTION_TRACE_LEVEL, &level, sizeof(level));
                if (round % 50 == 0) controller.GetListenMaxDelayPercentage();
                AVSyncStatistics statistics{};
                controller.GetListenAVSyncStatistics(node, &statistics);
                controller.UnregisterListen(node, 4, AV_SYNC_MEDIA_TYPE_VIDEO);
                controller.UnregisterListen(node, 3, AV_SYNC_MEDIA_TYPE_AUDIO);
                controller.UnRegisterSource(node, 2, AV_SYNC_MEDIA_TYPE_VIDEO);
                controller.UnRegisterSource(node, 1, AV_SYNC_MEDIA_TYPE_AUDIO);

                player.Register(&playSink, static_cast<uint32_t>(t), 0);
                player.Register(nullptr, 100 + static_cast<uint32_t>(t), 0);
                int content = 0;
                // Thread 7 wraps round to type 0. The neighbour's sink may be registered or
                // already gone, so either result is acceptable.
                player.SetInfo(1, 0, static_cast<uint32_t>((t + 1) % kThreads), &content);
                player.UnRegister(100 + static_cast<uint32_t>(t));
                clock->AdvanceMillis(1);
            }
            // Has to run before playSink leaves scope. The sink may have removed itself already;
            // unregistering an absent type also returns CM_OK.
            player.UnRegister(static_cast<uint32_t>(t));
            sinkCalls += audio.calls + video.calls;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The rounds leave the global trace level at 0 or 1, whichever was stored last, so it is put
    // back for later tests.
    g_avsynctracelevel.store(0);

    // A run without a single callback would show nothing about re-entrancy.
    EXPECT_GT(sinkCalls.load(), 0);
    // Endpoints are reused: never more than one per node at a time.
    EXPECT_LE(controller.SourceEndpointCount(), static_cast<uint32_t>(kThreads));
    EXPECT_LE(controller.ListenEndpointCount(), static_cast<uint32_t>(kThreads));
    // Everything is idle again: a new node takes an existing endpoint.
    const uint32_t count = controller.ListenEndpointCount();
    EXPECT_EQ(controller.RegisterListen(1, 1, AV_SYNC_MEDIA_TYPE_AUDIO), CM_OK);
    EXPECT_EQ(controller.ListenEndpointCount(), count);
}

}  // namespace
