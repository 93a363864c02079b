/*
 * Checks how the play controller routes messages between session types and their sinks.
 * Registering a type tells the sinks already present about it, SetInfo delivers to the sink of one
 * type, and UnRegister removes an entry. The recording sinks note each call and can then run an
 * action, which lets a test change the registrations in the middle of a notification. The last
 * test goes through the exported create function and its shared instance.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/log_capture.h"
#include "mediatiming/play_controller.h"

namespace {

using testsupport::LogCapture;

class RecordingPlaySink : public IMmPlaySink {
public:
    struct Call {
        uint32_t infoType, parameter;
        void* content;
        // Lets whole call lists be compared; content is compared by address, not by what it points
        // to.
        bool operator==(const Call&) const = default;
    };
    CmResult OnPlayInfo(uint32_t infoType, uint32_t parameter, void* content) override
    {
        calls.push_back(Call{infoType, parameter, content});
        // The call is recorded first, so a sink that removes itself in the action still shows that
        // it was reached.
        if (action) action();
        return CM_OK;
    }
    std::vector<Call> calls;
    std::function<void()> action;
};

using Calls = std::vector<RecordingPlaySink::Call>;

class PlayControllerTest : public ::testing::Test {
protected:
    LogCapture m_Log;
    CMmPlayController m_Controller;
    RecordingPlaySink a, b, c;
};

TEST_F(PlayControllerTest, RegisteredSinksHearOfNewTypes)
{
    EXPECT_EQ(m_Controller.Register(&a, 8, 3), CM_OK);
    EXPECT_NE(m_Log.Find("SessionType 8 Sink 0x"), "");
    EXPECT_NE(m_Log.Find(" Rev 3"), "");
    EXPECT_EQ(m_Controller.Register(&b, 16, 0), CM_OK);
    // The message carries info type 0, the new type as its parameter and no content. The newcomer
    // is not told about itself or about those before it.
    EXPECT_EQ(a.calls, (Calls{{0, 16, nullptr}}));
    EXPECT_TRUE(b.calls.empty());

    // Re-registering 8 replaces A with C; B hears of 8, A hears nothing more.
    EXPECT_EQ(m_Controller.Register(&c, 8, 0), CM_OK);
    EXPECT_EQ(m_Log.Count("session 8 has registered, pSink ", 2), 1u);
    EXPECT_EQ(b.calls, (Calls{{0, 8, nullptr}}));
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_TRUE(c.calls.empty());

    int content = 1;
    // Only the third argument picks the sink; the first two are handed on unchanged.
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 16, &content), CM_OK);
    EXPECT_EQ(b.calls.back(), (RecordingPlaySink::Call{1, 5, &content}));
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 8, &content), CM_OK);
    EXPECT_EQ(c.calls, (Calls{{1, 5, &content}}));

    m_Log.Clear();
    // An unknown type fails without a log line, unlike null content.
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 32, &content), CM_ERROR_FAILURE);
    EXPECT_TRUE(m_Log.Lines().empty());
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 16, nullptr), CM_ERROR_FAILURE);
    // Type 32 is not registered, yet the null content is what gets logged, so content is checked
    // before the type is looked up.
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 32, nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Log.Count("Failed: pContent"), 2u);
    EXPECT_EQ(m_Log.Count("Failed: pContent", 3), 2u);

    EXPECT_EQ(m_Controller.UnRegister(16), CM_OK);
    EXPECT_EQ(m_Controller.SetInfo(1, 5, 16, &content), CM_ERROR_FAILURE);
    // Removing a type that was never registered succeeds too.
    EXPECT_EQ(m_Controller.UnRegister(64), CM_OK);
}

TEST_F(PlayControllerTest, NullSinkIsStoredSkippedAndRefused)
{
    m_Controller.Register(&a, 4, 0);
    m_Controller.Register(nullptr, 8, 0);
    m_Controller.Register(&b, 16, 0);
    // The second call shows that the walk gets past the null entry and that A hears of both types.
    EXPECT_EQ(a.calls, (Calls{{0, 8, nullptr}, {0, 16, nullptr}}));
    int content = 0;
    EXPECT_EQ(m_Controller.SetInfo(2, 0, 8, &content), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Log.Count("pSink is NULL", 3), 1u);
}

TEST_F(PlayControllerTest, IsSupported)
{
    EXPECT_EQ(m_Controller.IsSupported(1), CM_OK);
    EXPECT_EQ(m_Controller.IsSupported(0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.IsSupported(2), CM_ERROR_FAILURE);
}

// Sinks that unregister themselves, others, or register more while being told of a new
// type: the notification walk goes on over what is left.
TEST_F(PlayControllerTest, ReentrantSinksDuringNotification)
{
    RecordingPlaySink d;
    m_Controller.Register(&a, 4, 0);
    m_Controller.Register(&b, 8, 0);
    m_Controller.Register(&c, 16, 0);
    // The registrations above already notified A and B. C came last and has heard nothing so far.
    a.calls.clear();
    b.calls.clear();
    a.action = [&] { m_Controller.UnRegister(4); };   // itself
    b.action = [&] { m_Controller.UnRegister(16); };  // the next one
    // Starts the walk: A removes its own entry, then B removes C's before it is reached. A walk
    // that held on to a removed entry would break here.
    m_Controller.Register(&d, 64, 0);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(c.calls.empty());  // registered last, and gone before the walk reached it
    int content = 0;
    EXPECT_EQ(m_Controller.SetInfo(0, 0, 4, &content), CM_ERROR_FAILURE);
    EXPECT_EQ(m_Controller.SetInfo(0, 0, 16, &content), CM_ERROR_FAILURE);

    // A sink that unregisters itself in SetInfo.
    b.action = [&] { m_Controller.UnRegister(8); };
    // Delivery still reports success although the entry is gone when the sink returns; the next
    // call finds nothing.
    EXPECT_EQ(m_Controller.SetInfo(0, 0, 8, &content), CM_OK);
    EXPECT_EQ(m_Controller.SetInfo(0, 0, 8, &content), CM_ERROR_FAILURE);
}

TEST(PlayControllerExport, SingletonSurvivesReferenceRelease)
{
    EXPECT_EQ(MmCreatePlayController(nullptr), CM_ERROR_FAILURE);
    IMmPlayController* first = nullptr;
    IMmPlayController* second = nullptr;
    ASSERT_EQ(MmCreatePlayController(&first), CM_OK);
    ASSERT_EQ(MmCreatePlayController(&second), CM_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // A result of 1 means that neither create call had added a reference.
    EXPECT_EQ(first->AddReference(), 1u);
    EXPECT_EQ(first->ReleaseReference(), 0u);
    // The count is back at 0, and the shared instance must still answer.
    EXPECT_EQ(first->IsSupported(1), CM_OK);
    EXPECT_EQ(first->UnRegister(4), CM_OK);
}

}  // namespace
