// The exports on the library's own session managers, with sessions of the test's
// completion of the session class.

#include <gtest/gtest.h>
#include <torvel/session_api.h>

#include "api/session_exports.h"
#include "api/session_managers.h"
#include "api/session_thread_proxy.h"
#include "dorn/event.h"
#include "session/completed_session.h"
#include "session/recording_sink.h"
#include "session/session_manager.h"
#include "support/log_capture.h"
#include "vq/thread_manager.h"

namespace {

using _NEWCS_::CMmSessionThreadProxy;

void DrainTaskThread()
{
    ACmThread* thread = CCmThreadManager::Instance()->GetThread(CMmSessionThreadProxy::kTaskThreadType);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(thread->GetEventQueue()->SendEvent(new dorn::FunctionEvent([] {})), 0u);
}

class RealManagers : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCmThreadManager::Instance()->BindMainThread();
        torvel::api::SetSessionManagerMaker(nullptr);
        torvel::api::SetClientSessionFactory(
            [](uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* manager) {
                return new sessiontest::CompletedSession(type, sink, manager);
            });
    }
    void TearDown() override
    {
        torvel::api::SetClientSessionFactory(nullptr);
        EXPECT_EQ(g_pPlainManager.load(), nullptr);
        EXPECT_EQ(CMmSessionThreadProxy::s_pSessManager, nullptr);
        EXPECT_EQ(g_dwCreateCount.load(), 0u);
    }

    sessiontest::RecordingSink m_sink;
    testsupport::FreshLogCapture m_log;
};

TEST_F(RealManagers, APlainSessionMadeAndDestroyedAtOnce)
{
    IMmClientSession* session = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &m_sink, &session, 0), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetSplited(), 0);
    EXPECT_NE(dynamic_cast<_NEWCS_::CMmClientSession*>(session), nullptr);
    EXPECT_EQ(MMDestroyClientSession(8, &session), 0);
    EXPECT_EQ(session, nullptr);
}

TEST_F(RealManagers, ASplitSessionRunsOnTheSessionThreadAndLeavesWhenDestroyed)
{
    IMmClientSession* proxy = nullptr;
    ASSERT_EQ(MMCreateClientSession(16, &m_sink, &proxy, 1), 0);
    DrainTaskThread();
    auto* session =
        dynamic_cast<sessiontest::CompletedSession*>(static_cast<CMmSessionThreadProxy*>(proxy)->m_pSess.load());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->m_pSink, static_cast<IMmClientSessionSink*>(static_cast<CMmSessionThreadProxy*>(proxy)));
    EXPECT_EQ(proxy->JoinChannel(1, 2, 3), 0);
    DrainTaskThread();
    // The session heard the request (for a user id that is not its own).
    EXPECT_EQ(m_log.Count("SessionType = 16, Conf id = 0, UserID = 1, ChannelID = 2", 1), 1u);
    EXPECT_EQ(m_log.Count("Failed: UserID == m_UserID", 3), 1u);
    EXPECT_TRUE(session->m_unbuiltCalls.empty());
    EXPECT_EQ(MMDestroyClientSession(16, &proxy), 0);
    EXPECT_EQ(proxy, nullptr);
}

TEST_F(RealManagers, WithoutAFactoryTheLibrarySessionIsMade)
{
    torvel::api::SetClientSessionFactory(nullptr);
    IMmClientSession* session = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &m_sink, &session, 0), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_NE(dynamic_cast<_NEWCS_::CMmClientSession*>(session), nullptr);
    EXPECT_EQ(dynamic_cast<sessiontest::CompletedSession*>(session), nullptr);
    EXPECT_EQ(MMDestroyClientSession(8, &session), 0);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
