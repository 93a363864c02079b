/*
 * Runs the detection connector, which races several candidates and reports one result, against a
 * scripted backend and a manual clock. A test scripts how each type answers, adds candidates with
 * their delays, starts the run and then moves the time forward in steps. Each step also pumps the
 * thread, because results arrive as posted work and not inside the call that causes them. The
 * checks cover which attempts the backend saw, how often the sink was called and with what, and
 * that nothing follows once a run is over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/detection_connector.h"
#include "vq/net_result.h"
#include "vq/scripted_backend.h"
#include "vq/transport_options.h"
#include "vq_support.h"

namespace {

using vqtest::ConnectRecorder;

// Keeps the status codes in the order they arrive and ignores the time that comes with them.
struct StatusRecorder : ICmConnectorStatusSink {
    void OnStatusChange(uint32_t aStatus, const CCmTimeValue&) override { statuses.push_back(aStatus); }
    std::vector<uint32_t> statuses;
};

// Holds one connector with its clock, thread and backend. An ASSERT inside the helpers leaves only
// the helper, so the test itself goes on after such a failure.
class DetectionConnectorTest : public ::testing::Test {
protected:
    DetectionConnectorTest() : m_install(m_backend)
    {
        EXPECT_EQ(CCmConnectionManager::Instance()->CreateDetectionConnectionClient(m_connector), CM_OK);
    }
    ~DetectionConnectorTest() override
    {
        // The pump after the release lets clean-up work still queued run while the backend and the
        // thread exist.
        if (m_connector) m_connector->ReleaseReference();
        m_thread.Pump();
    }
    void Add(uint32_t aType, int64_t aDelayMs, const char* aHost = "10.0.0.1", uint16_t aPort = 443)
    {
        CCmTimeValue delay = CCmTimeValue::FromUsec(aDelayMs * 1000);
        ASSERT_EQ(m_connector->AddConnection(aType, CCmInetAddr(aHost, aPort), &delay, 1), CM_OK);
    }
    // Starts the run and pumps once, which is enough for candidates without a delay to begin. The
    // sink must still be silent when the start call returns, even if the failure is already
    // certain.
    void Start(int64_t aTimeoutMs = 15'000)
    {
        CCmTimeValue timeout = CCmTimeValue::FromUsec(aTimeoutMs * 1000);
        ASSERT_EQ(m_connector->StartDetectionConnect(&m_sink, &timeout), CM_OK);
        EXPECT_EQ(m_sink.calls, 0) << "nothing is called back inside the start";
        m_thread.Pump();
    }
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        m_thread.Pump();
        // A second pump picks up work that was posted while the first one ran.
        m_thread.Pump();
    }
    // Types in the order the backend was asked to connect, which need not be the order in which
    // they were added.
    std::vector<uint32_t> AttemptTypes()
    {
        std::vector<uint32_t> types;
        for (const auto& a : m_backend.Attempts()) types.push_back(a.type);
        return types;
    }

    // The order of these members matters: the backend is built before m_install puts it in place,
    // and destruction runs in reverse, so it is uninstalled before it goes away.
    dorn::ScopedManualClock m_clock;
    vqtest::PumpedThread m_thread;
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install;
    ICmDetectionConnector* m_connector = nullptr;
    ConnectRecorder m_sink;
};

TEST_F(DetectionConnectorTest, CandidatesStartAfterTheirDelaysAndTheFirstSuccessWins)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 6000);    // TLS answers late
    m_backend.ScriptConnect(0x1, "", 0, CM_OK, 100);     // plain TCP quickly
    // Added first but started second, as the delay decides. TCP starts at 5000 ms and answers at
    // 5100, ahead of TLS, which started at 0 but answers at 6000.
    Add(0x74000001, 5000);
    Add(0x74000008, 0);
    Start();
    EXPECT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x74000008}));
    Advance(4999);
    EXPECT_EQ(AttemptTypes().size(), 1u) << "the TCP candidate waits for its delay";
    Advance(1);
    EXPECT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x74000008, 0x74000001}));
    Advance(99);
    EXPECT_EQ(m_sink.calls, 0);
    Advance(1);
    ASSERT_EQ(m_sink.calls, 1);
    EXPECT_EQ(m_sink.result, CM_OK);
    ASSERT_NE(m_sink.transport, nullptr);
    // The cast holds because the installed backend is the scripted one.
    EXPECT_EQ(static_cast<vq::CCmScriptedTransport*>(m_sink.transport)->GetType(), 0x74000001u);
    EXPECT_EQ(m_sink.requestor, m_connector);
    // Goes past both the late TLS answer and the 15 s time-out, neither of which may call the sink
    // again.
    Advance(20'000);
    EXPECT_EQ(m_sink.calls, 1) << "the cancelled TLS candidate reports nothing";
    EXPECT_EQ(m_backend.Transports().size(), 1u);
}

TEST_F(DetectionConnectorTest, AFailedCandidateStartsItsFallbackAndThenTheNextWaitingOne)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR, 50);
    m_backend.ScriptConnect(0x1, "", 0, CM_OK, 10);
    Add(0x74040008, 0);     // TLS, and TLS through the proxy when it fails
    Add(0x74000001, 5000);  // waits 5 s unless nothing else is connecting
    Start();
    // TLS fails at 50 ms, so TCP starts then and not at 5000, and its success arrives at 60 ms.
    Advance(50);
    // No proxy is configured: the fallback fails at once and the TCP candidate starts early.
    EXPECT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x74000008, 0x74000001}));
    Advance(10);
    ASSERT_EQ(m_sink.calls, 1);
    EXPECT_EQ(m_sink.result, CM_OK);
}

struct FailureCase {
    const char* name;
    std::vector<std::pair<uint32_t, CmResult>> candidates;  // type, its scripted result
    CmResult expected;
};

TEST_F(DetectionConnectorTest, WhenAllFailACertificateErrorWinsAndNoProxyNeverDoes)
{
    const std::vector<FailureCase> cases = {
        {"certificate error over a later refusal",
         {{0x74040008, CM_ERROR_CERT_INVALID_CA}, {0x74000001, CM_ERROR_NETWORK_CONNECT_ERROR}},
         CM_ERROR_CERT_INVALID_CA},
        {"certificate error over an earlier refusal",
         {{0x74000001, CM_ERROR_NETWORK_CONNECT_ERROR}, {0x74040008, CM_ERROR_CERT_DATE_INVALID}},
         CM_ERROR_CERT_DATE_INVALID},
        {"the missing proxy does not hide the TLS failure",
         {{0x74040008, CM_ERROR_NETWORK_CONNECT_ERROR}},
         CM_ERROR_NETWORK_CONNECT_ERROR},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row installs its own backend over the fixture's, so scripts and attempts do not
        // carry over. It is uninstalled at the end of the row, before the backend is destroyed.
        vq::CCmScriptedBackend backend;
        vq::ScopedNetBackend install(backend);
        ICmDetectionConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateDetectionConnectionClient(connector), CM_OK);
        int64_t delay = 0;
        for (const auto& [type, result] : c.candidates) {
            // Scripts are keyed by the low byte of the type. The last argument is the id that
            // getExtId must return after a certificate error.
            backend.ScriptConnect(type & 0xFF, "", 0, result, 10, 4242);
            CCmTimeValue d = CCmTimeValue::FromUsec(delay * 1000);
            connector->AddConnection(type, CCmInetAddr("10.0.0.2", 443), &d, 1);
            delay += 1000;
        }
        ConnectRecorder sink;
        ASSERT_EQ(connector->StartDetectionConnect(&sink), CM_OK);
        // Five seconds are enough for both candidates to fail and still below the 15 s time-out,
        // which would otherwise supply the result.
        for (int i = 0; i < 5; ++i) Advance(1000);
        ASSERT_EQ(sink.calls, 1);
        EXPECT_EQ(sink.result, c.expected);
        EXPECT_EQ(sink.transport, nullptr);
        if (CmIsCertificateResult(c.expected)) {
            EXPECT_EQ(connector->getExtId(), 4242u);
        }
        // A lower bound, because a fallback attempt can add an error of its own.
        EXPECT_GE(connector->GetDetailErrorCount(), c.candidates.size());
        connector->ReleaseReference();
    }
}

TEST_F(DetectionConnectorTest, TheRunTimesOutAfterFifteenSecondsOnce)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 20'000);
    Add(0x74000008, 0);
    ICmDetectionConnector* c = m_connector;
    // Calls the connector directly, since the Start helper would pass a time-out and the default
    // is what is tested here.
    ASSERT_EQ(c->StartDetectionConnect(&m_sink), CM_OK) << "no time-out given: 15 s";
    m_thread.Pump();
    Advance(14'999);
    EXPECT_EQ(m_sink.calls, 0);
    Advance(1);
    ASSERT_EQ(m_sink.calls, 1);
    EXPECT_EQ(m_sink.result, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
    // Now at 25 s, past the answer scripted for 20 s: the late success must neither call the sink
    // nor leave a transport.
    Advance(10'000);
    EXPECT_EQ(m_sink.calls, 1);
    EXPECT_TRUE(m_backend.Transports().empty());
}

TEST_F(DetectionConnectorTest, WithoutCandidatesTheFailureIsPostedAtOnce)
{
    // The clock does not move in this test; the pump inside Start alone delivers the failure.
    Start();
    ASSERT_EQ(m_sink.calls, 1);
    EXPECT_EQ(m_sink.result, CM_ERROR_NETWORK_NO_CANDIDATE);
}

TEST_F(DetectionConnectorTest, NothingFollowsACancelAndASinkMayReleaseTheConnector)
{
    m_backend.SetDefaultConnect(CM_OK, 100);
    Add(0x74000001, 0);
    Start();
    // The attempt is already under way with its answer due at 100 ms. The 20 s that follow cover
    // that answer and the run's time-out.
    m_connector->CancelConnect(0);
    Advance(20'000);
    EXPECT_EQ(m_sink.calls, 0);

    ICmDetectionConnector* second = nullptr;
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateDetectionConnectionClient(second), CM_OK);
    second->AddConnection(0x74000001, CCmInetAddr("10.0.0.3", 443));
    ConnectRecorder sink;
    // The connector loses its last reference while it is calling the sink, so it must not depend
    // on its own members after the callback unless it keeps itself alive.
    sink.hook = [&] { second->ReleaseReference(); };  // the last reference
    ASSERT_EQ(second->StartDetectionConnect(&sink), CM_OK);
    m_thread.Pump();
    Advance(100);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.result, CM_OK);
    // Gives anything left over from the released connector a chance to run and show itself.
    Advance(100);
}

TEST_F(DetectionConnectorTest, TheStatusSinkHearsTheTimeline)
{
    StatusRecorder status;
    m_connector->SetNotifySink(&status);
    m_backend.ScriptConnect(0x1, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR, 10);
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 10);
    Add(0x74000001, 0);
    // The delay of 100 ms is cut short: TCP fails at 10 ms, TLS starts then and is connected at 20
    // ms.
    Add(0x74000008, 100);
    Start();
    Advance(10);   // TCP fails: the run goes on
    Advance(10);   // TLS starts at once and connects
    ASSERT_EQ(m_sink.calls, 1);
    ASSERT_EQ(m_sink.result, CM_OK);
    auto* transport = static_cast<vq::CCmScriptedTransport*>(m_sink.transport);
    vqtest::TransportRecorder sink;
    transport->OpenWithSink(&sink);
    CCmMessageBlock join(4, "join", CCmMessageBlock::DONT_DELETE, 4);
    EXPECT_EQ(transport->SendData(join), CM_OK);
    m_thread.Pump();
    transport->InjectReceive("answer");
    // The whole list is compared, so a missing, extra or reordered report fails. The send and the
    // receive happen after the connect result, which shows that the status sink keeps listening
    // beyond it.
    EXPECT_EQ(status.statuses, (std::vector<uint32_t>{2, 5, 2, 6, 7, 9, 10}));
    EXPECT_EQ(sink.blocks, (std::vector<std::string>{"answer"}));
    EXPECT_EQ(transport->TakeSent(), (std::vector<std::string>{"join"}));

    // Besides testing that reports stop, this detaches a local object that dies before the fixture
    // releases the connector.
    m_connector->SetNotifySink(nullptr);
    transport->InjectReceive("more");
    EXPECT_EQ(status.statuses.size(), 7u);
}

TEST_F(DetectionConnectorTest, ThePortRangeReachesEveryCandidate)
{
    // Options are passed by address. They are set on the connector before the candidate is added
    // and must show up in the attempt the backend receives.
    uint32_t first = 52000, last = 52049;
    EXPECT_EQ(m_connector->SetOption(CM_OPT_CONNECTOR_PORT_FIRST, &first), CM_OK);
    EXPECT_EQ(m_connector->SetOption(CM_OPT_CONNECTOR_PORT_LAST, &last), CM_OK);
    Add(0x74020002, 0);
    Start();
    // Stops here if there was no attempt, as the lines below index the first one.
    ASSERT_EQ(m_backend.Attempts().size(), 1u);
    EXPECT_EQ(m_backend.Attempts()[0].portFirst, 52000u);
    EXPECT_EQ(m_backend.Attempts()[0].portLast, 52049u);
    EXPECT_EQ(m_backend.Attempts()[0].attribute, 1u);
}

}  // namespace
