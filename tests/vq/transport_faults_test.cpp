#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/transport_options.h"
#include "vq_support.h"

namespace {

using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::TransportRecorder;

CmResult Send(ICmTransport* aTransport, const std::string& aBytes)
{
    CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(aBytes.size()));
    return aTransport->SendData(block);
}

class TransportFaultsTest : public ::testing::Test {
protected:
    void Connect(uint32_t aType, uint16_t aPort, ConnectRecorder& aRecorder)
    {
        ICmConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(aType, connector), CM_OK);
        ASSERT_EQ(connector->AsycConnect(&aRecorder, CCmInetAddr("127.0.0.1", aPort)), CM_OK);
        ASSERT_TRUE(m_thread.PumpUntil([&] { return aRecorder.calls > 0; }));
        connector->ReleaseReference();
    }

    vqtest::PumpedThread m_thread;
};

// A sink that throws from a callback: the transport reports its end once and keeps no
// reference of the failed call.
TEST_F(TransportFaultsTest, ASinkThatThrowsEndsTheTransportWithADisconnect)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        CmResult reason;
    };
    const std::vector<Case> cases = {
        {"an exception", [] { throw std::runtime_error("sink fault"); }, CM_ERROR_FAILURE},
        {"out of memory", [] { throw std::bad_alloc(); }, CM_ERROR_OUT_OF_MEMORY},
        {"not an exception class", [] { throw 7; }, CM_ERROR_FAILURE},
    };
    for (const Case& c : cases) {
        for (uint32_t type : {0x20001u, 0x74000001u, 0x20002u}) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            EchoServer server(type == 0x20002u ? EchoServer::Kind::Udp : EchoServer::Kind::Tcp);
            ConnectRecorder r;
            Connect(type, server.Port(), r);
            ASSERT_EQ(r.result, CM_OK);
            ICmTransport* t = r.transport;
            TransportRecorder sink;
            sink.onReceive = [&](ICmTransport*) { c.raise(); };
            ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
            ASSERT_EQ(Send(t, "ping"), CM_OK);
            ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
            EXPECT_EQ(sink.disconnects.load(), 1);
            EXPECT_EQ(sink.reason, c.reason);
            EXPECT_EQ(t->GetDetailError(), c.reason);
            uint32_t alive = 1;
            EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive), CM_OK);
            EXPECT_EQ(alive, 0u);
            // Only the recorder's reference is left (and ours for the check).
            EXPECT_EQ(t->AddReference(), 2u);
            EXPECT_EQ(t->ReleaseReference(), 1u);
        }
    }
}

// A sink that throws from OnDisconnect does not take the thread's loop with it.
TEST_F(TransportFaultsTest, ASinkThatThrowsInOnDisconnectIsContained)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder r;
    Connect(0x20001, server.Port(), r);
    ASSERT_EQ(r.result, CM_OK);
    struct Thrower : TransportRecorder {
        void OnDisconnect(CmResult aReason, ICmTransport* aTrpt) override
        {
            TransportRecorder::OnDisconnect(aReason, aTrpt);
            throw std::runtime_error("late fault");
        }
    } sink;
    ASSERT_EQ(r.transport->OpenWithSink(&sink), CM_OK);
    server.CloseClients();
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects.load() > 0; }));
    EXPECT_EQ(sink.reason, CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(r.transport->AddReference(), 2u);
    EXPECT_EQ(r.transport->ReleaseReference(), 1u);
}

}  // namespace
