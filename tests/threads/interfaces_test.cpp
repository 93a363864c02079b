/*
 * Checks what the transport interfaces do when an implementer overrides no more than it must, plus
 * some small helpers around them: the TCP type test, the transport parameter and the two tracers.
 * The Bare classes stub the pure functions, so other calls on them reach the interface's own
 * default. Tests that look at trace output hold a ScopedTraceCapture and read the lines back from
 * it. One test changes the external trace mask and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "dorn/func_tracer.h"
#include "dorn/trace.h"
#include "vq/connection_manager.h"
#include "vq/transport_interfaces.h"

namespace {

// The smallest connector and acceptor: only what the interfaces leave open.
class BareConnector : public ICmConnector {
public:
    // Constants are enough for the counts: the tests keep these objects on the stack, so a release
    // must not delete anything.
    uint32_t AddReference() override { return 1; }
    uint32_t ReleaseReference() override { return 0; }
    bool IsConnector() override { return true; }
    uint32_t GetDetailErrorCount() override { return 0; }
    int32_t GetDetailError(CCmConnDetailError*, uint32_t) override { return 0; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult AsycConnect(ICmAcceptorConnectorSink*, const CCmInetAddr&, CCmTimeValue*, CCmInetAddr*) override
    {
        return CM_OK;
    }
    CmResult CancelConnect(CmResult) override { return CM_OK; }
};

// GetDetailErrorCount, GetDetailError, CreateConnector and IsListening are left to ICmAcceptor,
// because AcceptorAndChannelDefaults tests those defaults.
class BareAcceptor : public ICmAcceptor {
public:
    uint32_t AddReference() override { return 1; }
    uint32_t ReleaseReference() override { return 0; }
    bool IsConnector() override { return false; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult StartListen(ICmAcceptorConnectorSink*, const CCmInetAddr&) override { return CM_OK; }
    CmResult StopListen(CmResult) override { return CM_OK; }
};

class BareChannel : public ICmChannel {
public:
    uint32_t AddReference() override { return 1; }
    uint32_t ReleaseReference() override { return 0; }
    CmResult OpenWithSink(ICmTransportSink*) override { return CM_OK; }
    ICmTransportSink* GetSink() override { return nullptr; }
    CmResult SendData(CCmMessageBlock&, CCmTransportParameter*) override { return CM_OK; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult GetOption(uint32_t, void*) override { return CM_OK; }
    CmResult Disconnect(CmResult) override { return CM_OK; }
    CmResult OpenChannel(ICmChannelSink*) override { return CM_OK; }
    CmResult GetUrl(CCmHttpUrl*&) override { return CM_OK; }
};

TEST(InterfacesTest, ExtIdDefaultsToTheLow32BitsOfTheObjectsAddress)
{
    BareConnector connector;
    ICmAcceptorConnectorId* id = &connector;
    // The expected value comes from the interface pointer, not from &connector, since a base
    // subobject may lie at another address. An address of 0x7f1234567890 would give 0x34567890.
    EXPECT_EQ(id->getExtId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)));
    id->setExtId(5);  // the default keeps nothing
    EXPECT_EQ(id->getExtId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)));
    connector.SetNotifySink(nullptr);  // the default does nothing
}

TEST(InterfacesTest, AcceptorAndChannelDefaults)
{
    BareAcceptor acceptor;
    dorn::ScopedTraceCapture capture;
    CCmConnDetailError errors[2];
    EXPECT_EQ(acceptor.GetDetailErrorCount(), 0u);
    // There is room for two errors, yet the default answers -1 instead of 0 and writes one trace
    // line.
    EXPECT_EQ(acceptor.GetDetailError(errors, 2), -1);
    EXPECT_EQ(capture.Count("ICmAcceptor::GetDetailError, Not Implement."), 1u);
    ICmConnector* connector = nullptr;
    // The refusal leaves the out parameter as it was, so a caller that starts from null can still
    // test the pointer.
    EXPECT_EQ(acceptor.CreateConnector(connector), 0x46004004u);
    EXPECT_EQ(connector, nullptr);
    EXPECT_FALSE(acceptor.IsListening());

    BareChannel channel;
    EXPECT_EQ(channel.GetDetailError(), 0u);
}

TEST(InterfacesTest, IsTcpLooksAtTheLowByteOnly)
{
    struct Case {
        uint32_t type;
        bool tcp;
    };
    // Low bytes 0x00 and 0x02 are not TCP, the others here are: 0x74020002 ends in 0x02 and gives
    // false. 0x82 has none of the bits 0x01, 0x04 and 0x08 and still gives true, so a mask of
    // those bits would not do.
    const Case cases[] = {
        {0x00, false},      {0x02, false},   {0x01, true},    {0x08, true},     {0x04, true},
        {0x20002, false},   {0x20001, true}, {0x60008, true}, {0x68000, false}, {0x74020002, false},
        {0x74000001, true}, {0x03, true},    {0x100, false},  {0x82, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CCmConnectionManager::IsTCP(c.type), c.tcp) << std::hex << "type 0x" << c.type;
    }
}

TEST(InterfacesTest, TransportParameterStartsAtZeroWithItsPriority)
{
    CCmTransportParameter byDefault;
    EXPECT_EQ(byDefault.m_dwHaveSent, 0u);
    EXPECT_EQ(byDefault.m_dwEnquireSize, 0u);
    EXPECT_EQ(byDefault.m_Priority, 2u);
    CCmTransportParameter high(CCmConnectionManager::CPRIORITY_HIGH);
    high.m_dwHaveSent = 3;
    high.m_dwEnquireSize = 4;
    CCmTransportParameter copy(high);
    EXPECT_EQ(copy.m_dwHaveSent, 3u);
    EXPECT_EQ(copy.m_dwEnquireSize, 4u);
    EXPECT_EQ(copy.m_Priority, CCmConnectionManager::CPRIORITY_HIGH);
    EXPECT_EQ(sizeof(CCmConnDetailError), 8u);
}

TEST(InterfacesTest, FunctionTracerTracesEnterAndLeaveWhenItsModuleIsOn)
{
    dorn::ScopedTraceCapture capture;
    {
        // The inner scope ends both tracers before the lines are read: one Enter and two Leaves
        // make three.
        CCmT120FuncTracer tracer("T120", "CFoo::Bar");
        CCmT120FuncTracer copy(tracer);
        (void)copy;
    }
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);  // a copy enters nothing and leaves once
    EXPECT_EQ(lines[0].text, "Enter CFoo::Bar");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].module, "T120");
    EXPECT_EQ(lines[1].text, "Leave CFoo::Bar");  // the copy goes first
    EXPECT_EQ(lines[2].text, "Leave CFoo::Bar");

    capture.Clear();
    int mask = get_external_trace_mask();
    // With this mask neither Enter nor Leave is captured. The mask outlives the test, hence the
    // saved value.
    set_external_trace_mask(-1);
    {
        CCmT120FuncTracer quiet("T120", "CFoo::Quiet");
    }
    set_external_trace_mask(mask);
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST(InterfacesTest, QmvTraceWritesUntilClosed)
{
    dorn::ScopedTraceCapture capture;
    CCmQmvTrace trace("qmv");
    trace.Trace(1, "one", 3);
    trace.Close();
    // After Close a call is still allowed but writes nothing, so "two" never reaches the capture.
    trace.Trace(1, "two", 3);
    EXPECT_TRUE(trace.IsClosed());
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"one"}));
}

}  // namespace
