#include <gtest/gtest.h>
#include <torvel/session_api.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/session_exports.h"
#include "dorn/clock.h"
#include "dorn/event.h"
#include "dorn/thread.h"
#include "foundation/session_log.h"
#include "support/log_capture.h"
#include "vq/thread_manager.h"

namespace {

constexpr const char* kWrongThread =
    "Failed: CCmThreadManager::IsEqualCurrentThread(s_pMainThread->GetThreadId())";
constexpr int64_t kInterval = torvel::api::kWrongThreadLogIntervalMillis;

void OnOtherThread(void (*fn)())
{
    std::thread t(fn);
    t.join();
}

// The test thread is the main thread; every test starts with no main thread looked up.
class HeartBeatExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCmThreadManager::Instance()->BindMainThread();
        MmVqCleanup();
        m_log.Clear();
    }
    void TearDown() override { MmVqCleanup(); }

    ACmThread* Main() { return CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_MAIN); }
    // An event on the main thread that counts its runs.
    void PostToMain()
    {
        ASSERT_EQ(dorn::PostFunction(Main()->GetEventQueue(), [this] { ++m_fired; }), 0u);
    }

    dorn::ScopedManualClock m_clock;
    testsupport::FreshLogCapture m_log;
    std::atomic<int> m_fired{0};
};

TEST_F(HeartBeatExport, OnTheMainThreadRunsWhatIsQueued)
{
    PostToMain();
    MmVqHeartBeat();
    EXPECT_EQ(m_fired, 1);
    EXPECT_EQ(s_pMainThread.load(), Main());
    EXPECT_EQ(m_log.Count("[QAL-SESSION]MmVqHeartBeat s_pMainThread=" + torvel::ThisText(Main()), 1), 1u);

    PostToMain();
    MmVqHeartBeat();
    EXPECT_EQ(m_fired, 2);
    // The lookup line is the first beat's only.
    EXPECT_EQ(m_log.Count("s_pMainThread="), 1u);
    EXPECT_EQ(m_log.Count(kWrongThread), 0u);
}

struct WrongThreadCase {
    const char* name;
    bool mainFirst;                 // a beat on the main thread looked the thread up first
    std::vector<int64_t> advances;  // clock moves (ms) before each off-thread call
    size_t lines;                   // failed-check lines written
};

// Every off-thread call is refused, not just the first; its line is rate-limited.
TEST_F(HeartBeatExport, OffTheMainThreadRunsNothingAndLogsAtMostOncePerInterval)
{
    const WrongThreadCase cases[] = {
        {"first lookup off the thread", false, {0}, 1},
        {"after a main-thread lookup", true, {0}, 1},
        {"many calls in one interval", true, {0, 1, 1000, kInterval - 1002}, 1},
        {"one interval later", false, {0, kInterval}, 2},
        {"just short of the interval", false, {0, kInterval - 1}, 1},
        {"over several intervals", true, {0, kInterval / 2, kInterval / 2, kInterval / 2, kInterval / 2}, 3},
        {"clock set back", false, {0, -5}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MmVqCleanup();
        m_log.Clear();
        m_fired = 0;
        if (c.mainFirst) MmVqHeartBeat();
        PostToMain();
        for (int64_t advance : c.advances) {
            m_clock->AdvanceMillis(advance);
            OnOtherThread(MmVqHeartBeat);
        }
        EXPECT_EQ(m_fired, 0);
        EXPECT_EQ(m_log.Count(kWrongThread, 3), c.lines);
        EXPECT_EQ(m_log.Find(kWrongThread).rfind("[QAL-SESSION]MmVqHeartBeat MmVqHeartBeat:", 0), 0u);
        EXPECT_EQ(s_pMainThread.load(), Main());
        // The main thread still beats.
        MmVqHeartBeat();
        EXPECT_EQ(m_fired, 1);
    }
}

TEST_F(HeartBeatExport, CleanupForgetsTheMainThreadAndTheNextBeatLooksAgain)
{
    MmVqHeartBeat();
    OnOtherThread(MmVqHeartBeat);
    ASSERT_EQ(m_log.Count(kWrongThread), 1u);

    MmVqCleanup();
    EXPECT_EQ(s_pMainThread.load(), nullptr);
    EXPECT_EQ(m_log.Count("[QAL-SESSION]MmVqCleanup ", 1), 1u);
    EXPECT_EQ(m_log.Find("[QAL-SESSION]MmVqCleanup"), "[QAL-SESSION]MmVqCleanup ");

    // Within the same interval, a fresh comparison is reported again.
    OnOtherThread(MmVqHeartBeat);
    EXPECT_EQ(m_log.Count(kWrongThread), 2u);

    MmVqCleanup();
    PostToMain();
    MmVqHeartBeat();
    EXPECT_EQ(m_fired, 1);
    // Looked up, and logged, once before the cleanups and once after.
    EXPECT_EQ(m_log.Count("s_pMainThread="), 2u);
}

// Cleanup stops the user task threads: posts to them fail cleanly afterwards, while the
// main thread keeps taking work.
TEST_F(HeartBeatExport, CleanupStopsTheUserTaskThreads)
{
    ACmThread* task = nullptr;
    ASSERT_EQ(CCmThreadManager::Instance()->CreateUserTaskThread("api_cleanup", task,
                                                                 CCmThreadManager::TF_JOINABLE, 1, 0x7A01),
              0u);
    ASSERT_NE(task, nullptr);
    std::atomic<int> ran{0};
    auto* event = new dorn::FunctionEvent([&] { ++ran; });
    ASSERT_EQ(task->GetEventQueue()->SendEvent(event), 0u);
    ASSERT_EQ(ran, 1);

    MmVqCleanup();
    EXPECT_TRUE(task->IsStopped());
    EXPECT_NE(dorn::PostFunction(task->GetEventQueue(), [&] { ++ran; }), 0u);
    EXPECT_EQ(ran, 1);

    PostToMain();
    MmVqHeartBeat();
    EXPECT_EQ(m_fired, 1);
}

}  // namespace
