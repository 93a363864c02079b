#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/detection_connector.h"
#include "vq/scripted_backend.h"
#include "vq_support.h"

namespace {

// A host that answers what the client sends needs each send as it happens, on the
// sending thread, and free to call back into the backend.
class ScriptedSentHookTest : public ::testing::Test {
protected:
    ScriptedSentHookTest() : m_install(m_backend) {}
    ~ScriptedSentHookTest() override
    {
        if (m_sink.transport) m_sink.transport->Disconnect(0);
        m_thread.Pump();
    }
    vq::CCmScriptedTransport* Connect()
    {
        ICmDetectionConnector* connector = nullptr;
        EXPECT_EQ(CCmConnectionManager::Instance()->CreateDetectionConnectionClient(connector), CM_OK);
        CCmTimeValue delay;
        EXPECT_EQ(connector->AddConnection(0x74000001, CCmInetAddr("10.0.0.1", 443), &delay, 1), CM_OK);
        CCmTimeValue timeout(15);
        EXPECT_EQ(connector->StartDetectionConnect(&m_sink, &timeout), CM_OK);
        m_thread.Pump();
        m_thread.Pump();
        connector->ReleaseReference();
        return static_cast<vq::CCmScriptedTransport*>(m_sink.transport);
    }
    static void Send(ICmTransport* aTransport, const std::string& aBytes)
    {
        CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.data(), CCmMessageBlock::DONT_DELETE,
                              static_cast<uint32_t>(aBytes.size()));
        EXPECT_EQ(aTransport->SendData(block), CM_OK);
    }

    dorn::ScopedManualClock m_clock;
    vqtest::PumpedThread m_thread;
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install;
    vqtest::ConnectRecorder m_sink;
};

TEST_F(ScriptedSentHookTest, EachSendReachesTheHookOnTheSendingThreadWithoutTheBackendLock)
{
    struct Seen {
        vq::CCmScriptedTransport* transport;
        std::string bytes;
        std::thread::id thread;
        size_t recorded;
    };
    std::vector<Seen> seen;
    m_backend.SetSentHook([&](vq::CCmScriptedTransport* aTransport, const std::string& aBytes) {
        // Both would deadlock if a lock were still held.
        size_t attempts = m_backend.Attempts().size();
        EXPECT_EQ(attempts, 1u);
        seen.push_back({aTransport, aBytes, std::this_thread::get_id(), aTransport->SentCount()});
    });
    vq::CCmScriptedTransport* transport = Connect();
    ASSERT_NE(transport, nullptr);

    Send(transport, "one");
    std::thread other([&] { Send(transport, std::string("t\0wo", 4)); });
    const std::thread::id otherId = other.get_id();
    other.join();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].transport, transport);
    EXPECT_EQ(seen[0].bytes, "one");
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].recorded, 1u) << "the hook runs after the send was recorded";
    EXPECT_EQ(seen[1].bytes, std::string("t\0wo", 4));
    EXPECT_EQ(seen[1].thread, otherId);
    EXPECT_EQ(transport->TakeSent(), (std::vector<std::string>{"one", std::string("t\0wo", 4)}));
}

TEST_F(ScriptedSentHookTest, RefusedSendsAndAClearedHookCallNothing)
{
    int calls = 0;
    m_backend.SetSentHook([&](vq::CCmScriptedTransport*, const std::string&) { ++calls; });
    vq::CCmScriptedTransport* transport = Connect();
    ASSERT_NE(transport, nullptr);
    transport->SetWouldBlock(true);
    CCmMessageBlock block(1, "x", CCmMessageBlock::DONT_DELETE, 1);
    EXPECT_NE(transport->SendData(block), CM_OK);
    EXPECT_EQ(calls, 0) << "a refused send was not recorded";
    transport->SetWouldBlock(false);
    Send(transport, "y");
    EXPECT_EQ(calls, 1);
    m_backend.SetSentHook(nullptr);
    Send(transport, "z");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(transport->TakeSent(), (std::vector<std::string>{"y", "z"}));
}

}  // namespace
