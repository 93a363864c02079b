/*
 * Runs the client library's HTTP channel and command connection against a simulated host in the
 * same process. The host works through a scripted network backend, while a pumped thread and a
 * manual clock let the test decide when queued work runs and when a delay ends. A test stages
 * behaviour on the conference or the host, connects, sends, then pumps or advances the clock and
 * compares what the client received with what the conference recorded. Staging has to come before
 * the event it affects, and nothing should be expected to arrive until the thread has been pumped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "foundation/pdu/join_requests.h"
#include "foundation/pdu/session_requests.h"
#include "foundation/pdu/session_responses.h"
#include "sim/memory_host.h"
#include "sim/pdus.h"
#include "sim_support.h"
#include "support/block_util.h"
#include "vq/cert_store.h"
#include "vq/net_result.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"

namespace {

// The client's own join request.
std::string ClientJoin(uint32_t aManagerSequence)
{
    // The manager sequence comes back in the join answer, so a test can match the answer to its
    // request. The 6 is the length of "TICKET", which the record shows as <6 bytes>.
    CMmCommPduStdJoinSessRequest join(0, 4, 1, "TICKET", 6, nullptr, 0, aManagerSequence);
    CCmMessageBlock block(join.GetBlockSize());
    EXPECT_EQ(join.Encode(block), CM_OK);
    return block.FlattenChained();
}

const char* kPreamble =
    "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
    "Accept: application/qimvo-ssl-gateway, */*\r\nQMV-Redirection-Address: tcp://127.0.0.4:443\r\n"
    "QMV-Redirection-Option: 1\r\n\r\n";

class MemoryHostTest : public ::testing::Test {
protected:
    MemoryHostTest()
        : m_thread(ACmThread::CreatePumpedThread("sim_test", 9301)),
          m_install(m_backend),
          m_host(std::make_unique<sim::MemoryHost>(m_conference, m_backend, m_thread.get()))
    {
        vq::ResetProxySupport();
    }
    ~MemoryHostTest() override
    {
        // The clients close first and the pump runs what that queues while the host still exists.
        // The second pump runs what the host's end leaves on the thread, before the members
        // themselves are destroyed.
        m_mcc.Close();
        m_command.Close();
        Pump();
        m_host.reset();
        Pump();
    }
    void Pump()
    {
        // Several turns, because work run in one heartbeat may post more for the next. The clock
        // does not move here, so delayed answers stay pending.
        for (int i = 0; i < 4; ++i) m_thread->HeartBeat();
    }
    void Advance(int64_t aMillis)
    {
        // Time moves in one jump and the pump follows, so whatever became due runs before the
        // caller's next check.
        m_clock->AdvanceMillis(aMillis);
        Pump();
    }
    std::vector<std::string> Lines() { return m_conference.record.Lines(); }

    // Declaration order matters: the host is built from the conference, the backend and the
    // thread, so they must stand before it and outlive it. The clock comes first and is destroyed
    // last.
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread;
    vq::CCmScriptedBackend m_backend;
    vq::ScopedNetBackend m_install;
    sim::Conference m_conference;
    std::unique_ptr<sim::MemoryHost> m_host;
    simtest::MccClient m_mcc;
    simtest::CommandClient m_command;
};

TEST_F(MemoryHostTest, MccAnswersTheLibrarysHttpChannelAfterItsDelay)
{
    // The answer is staged 300 ms late. Advancing by 299 and then by 1 pins the delivery to the
    // exact millisecond.
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 5), 300});
    ASSERT_EQ(m_mcc.Open("http://127.0.0.2/qmvns.smi?ticket=TK&mcsip=", 80), CM_OK);
    Pump();
    ASSERT_EQ(m_mcc.connectResult, CM_OK);
    Advance(299);
    EXPECT_EQ(m_mcc.receives, 0);
    Advance(1);
    ASSERT_EQ(m_mcc.receives, 1);
    EXPECT_EQ(m_mcc.status, 200u);
    EXPECT_EQ(m_mcc.body, "http://127.0.0.4:443/mcs?sequenceid=5");
    // The record gives the ticket by length only, "TK" as <2 bytes>, and shows mcsip as present
    // but empty. The body checked above has 37 characters, matching the answer line.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "connect mcc tls=0",
                           "request mcc method=GET path=/qmvns.smi keys=ticket,mcsip q.ticket=<2 bytes> q.mcsip=",
                           "answer mcc status=200 body=37 bytes",
                           "close mcc",
                       }));
}

TEST_F(MemoryHostTest, MccFaultsRefusedSilentAndBadCertificate)
{
    // Open still returns CM_OK for a refused connection; the error appears in connectResult after
    // the pump.
    m_host->RefuseConnect(sim::Role::kMcc, CM_ERROR_NETWORK_CONNECT_ERROR);
    ASSERT_EQ(m_mcc.Open("http://127.0.0.2/qmvns.smi?ticket=TK", 80), CM_OK);
    Pump();
    EXPECT_EQ(m_mcc.connectResult, CM_ERROR_NETWORK_CONNECT_ERROR);
    m_mcc.Close();

    // Silence means neither an answer nor a disconnect, even after 60 seconds of manual time, so
    // ending the wait is left to the client.
    m_conference.script.QueueMcc({sim::MccAnswer::kSilent, 0, "", 0});
    ASSERT_EQ(m_mcc.Open("http://127.0.0.2/qmvns.smi?ticket=TK", 80), CM_OK);
    Pump();
    Advance(60'000);
    EXPECT_EQ(m_mcc.receives, 0);
    EXPECT_EQ(m_mcc.disconnects, 0);
    m_mcc.Close();

    m_host->FailCertificate(sim::Role::kMcc, 12045, "-----BEGIN CERTIFICATE-----\nSIM\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(m_mcc.Open("https://127.0.0.2/qmvns.smi?ticket=TK", 443), CM_OK);
    Pump();
    EXPECT_EQ(m_mcc.connectResult, 12045u);
    // The positive id is the key under which the certificate text given to FailCertificate can be
    // fetched again.
    ASSERT_GT(m_mcc.certId, 0);
    EXPECT_NE(std::string(GetCertificate(static_cast<uint32_t>(m_mcc.certId))).find("SIM"), std::string::npos);
}

TEST_F(MemoryHostTest, CommandConnectionJoinsWithDelayPushAndDrop)
{
    // 206 is the type under which the record lists the client's join; its answer is held back for
    // 1000 ms.
    m_conference.script.SetRule(206, {sim::PduRule::kAnswer, 1000, {}, 1});
    ASSERT_EQ(m_command.Connect(0x74040008, "127.0.0.4", 443), CM_OK);
    Pump();
    ASSERT_EQ(m_command.connectResult, CM_OK);
    ASSERT_EQ(m_command.Send(ClientJoin(0x55)), CM_OK);
    Pump();
    EXPECT_TRUE(m_command.received.empty()) << "never inside the send, and not before the delay";
    Advance(1000);
    // The first byte is the PDU type, checked separately as 12, so the decoder gets the block from
    // the second byte on.
    ASSERT_EQ(m_command.received.size(), 1u);
    auto block = testsupport::BlockOf(reinterpret_cast<const uint8_t*>(m_command.received[0].data()) + 1,
                                      m_command.received[0].size() - 1);
    CMmSessionJoinPDUResponse answer;
    ASSERT_EQ(static_cast<uint8_t>(m_command.received[0][0]), 12);
    ASSERT_EQ(answer.Decode(*block, 1), CM_OK);
    EXPECT_EQ(answer.m_dwSequence, 0x55u);
    EXPECT_EQ(answer.m_dwResult, 0u);

    // A push needs no request from the client and arrives on the next pump, here as type 14.
    m_host->Push(sim::Encode(sim::LeaveAnswer{3, 0x20500007, 0, {}}));
    Pump();
    ASSERT_EQ(m_command.received.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(m_command.received[1][0]), 14);

    m_host->DropCommandConnections(CM_ERROR_NETWORK_PEER_CLOSED);
    Pump();
    EXPECT_EQ(m_command.disconnects, 1);
    // The record prints ids in decimal: 542113799 is 0x20500007, the session also used in the
    // push, and echo=85 is the 0x55 sent in the join.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "connect mcs tls=1",
                           "in 206 requiredVersion=50594304 clientVersion=2031617 features=0 breakout=0 encryptType=0 "
                           "sessionType=4 sequence=1 ticket=<6 bytes> managerSequence=85 userInfo=none",
                           "out 12 result=0 session=542113799 user=1078984706 conference=1234 udpPort=8080 echo=85",
                           "out 14 code=3 session=542113799",
                           "drop mcs",
                       }));
}

TEST_F(MemoryHostTest, GatewayChecksThePreambleTheConnectorCarries)
{
    ASSERT_EQ(m_command.Connect(0x74040108, "127.0.0.5", 443, kPreamble), CM_OK);
    Pump();
    ASSERT_EQ(m_command.Send(ClientJoin(1)), CM_OK);
    Pump();
    ASSERT_EQ(m_command.received.size(), 1u);
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "preamble gateway target=127.0.0.4:443 dmz=0");
    m_command.Close();
    // Emptied so that the check at the end sees only what the second connection receives.
    m_command.received.clear();

    sim::GatewaySettings refusing;
    // One connection has already passed, yet the next is refused, so the count starts from these
    // new settings. Connect and Send still return CM_OK; the refusal shows as a disconnect and a
    // join without an answer.
    refusing.refuseCount = 1;
    m_conference.script.SetGateway(refusing);
    ASSERT_EQ(m_command.Connect(0x74040108, "127.0.0.5", 443, kPreamble), CM_OK);
    Pump();
    ASSERT_EQ(m_command.Send(ClientJoin(2)), CM_OK);
    Pump();
    EXPECT_EQ(m_command.disconnects, 1);
    EXPECT_TRUE(m_command.received.empty());
}

TEST_F(MemoryHostTest, HostGoneBeforeItsDelayedAnswerDeliversNothing)
{
    m_conference.script.SetRule(206, {sim::PduRule::kAnswer, 1000, {}, -1});
    ASSERT_EQ(m_command.Connect(0x74040008, "127.0.0.4", 443), CM_OK);
    Pump();
    ASSERT_EQ(m_command.Send(ClientJoin(1)), CM_OK);
    Pump();
    // The answer is still pending when the host goes. Advancing 2000 ms passes its due time, so a
    // leftover timer that still delivered would be caught.
    m_host.reset();
    Advance(2000);
    EXPECT_TRUE(m_command.received.empty());
    EXPECT_EQ(m_command.Send(ClientJoin(1)), CM_OK) << "without a host the backend only records";
}

}  // namespace

namespace {

// Every push the conference stages reaches the command connection whole and in order.
TEST_F(MemoryHostTest, EveryStagedPushArrivesInOrder)
{
    using namespace sim;
    const uint32_t s = 0x20500007;
    const uint32_t u = 0x40500002;
    DownLinkReport down;
    std::vector<std::string> pushes = {
        Encode(BindAnswer{0, u, s, 5}),
        Encode(ChannelChange{s, 0, 1, {{s, 0x30500001, u, "a", 1}}}),
        Encode(ChannelSubscribe{s, 0x30500001, 0, 9}),
        Encode(RosterChange{1, s, 0, {RosterRecord{1, 2, 3, u, "ab", 4, std::nullopt}}}),
        Encode(SessionStatus{s, 0, 3}),
        Encode(PerfReport{1, 2}),
        Encode(RejectUser{s, u, 65013, 0, 0, ""}),
        Encode(ReceiveStatus{}),
        Encode(EncryptInfo{s, 2, 3, 4, "R9", 6, "iv"}),
        Encode(PubAddr{4, "1.2.3.4", 8080}),
        Encode(LeaveAnswer{3, s, 0, {}}),
        Encode(LeaveAnswer{7, s, 0, 1}),
    };
    // One report object is reused for four types, and only type 212 is encoded with version 1.
    // With the 12 entries above this makes 16 pushes.
    for (uint8_t type : {uint8_t(198), uint8_t(199), uint8_t(212), uint8_t(255)}) {
        down.type = type;
        down.version = type == 212 ? 1 : 0;
        pushes.push_back(Encode(down));
    }
    ASSERT_EQ(m_command.Connect(0x74040008, "127.0.0.4", 443), CM_OK);
    Pump();
    ASSERT_EQ(m_command.Send(ClientJoin(1)), CM_OK);
    Pump();
    ASSERT_EQ(m_command.received.size(), 1u);
    // An empty encoding would make the later comparison meaningless, so it stops the test. There
    // is no pump between pushes, so they all queue up and their order is really put to the test.
    for (const std::string& pdu : pushes) {
        ASSERT_FALSE(pdu.empty());
        m_host->Push(pdu);
    }
    Pump();
    // The join answer holds index 0, so push i is found at i + 1 and 17 PDUs are expected in
    // total.
    ASSERT_EQ(m_command.received.size(), pushes.size() + 1);
    for (size_t i = 0; i < pushes.size(); ++i) EXPECT_EQ(m_command.received[i + 1], pushes[i]) << i;
}

// The SDP offer and the CRC request ignored: nothing comes back, the record shows it.
TEST_F(MemoryHostTest, IgnoredSdpOfferGetsNoAnswer)
{
    // The rule is set for 252, the type under which the record lists this offer. No join is sent
    // first, so an empty received list means no reply of any kind.
    m_conference.script.SetRule(252, {sim::PduRule::kIgnore, 0, {}, -1});
    ASSERT_EQ(m_command.Connect(0x74040008, "127.0.0.4", 443), CM_OK);
    Pump();
    CCmMessageBlock block(64);
    ASSERT_EQ(CMmPduSessionMediaNegotiateRqst("v=0\r\n", 4).Encode(block), CM_OK);
    ASSERT_EQ(m_command.Send(block.FlattenChained()), CM_OK);
    Advance(120'000);
    EXPECT_TRUE(m_command.received.empty());
    EXPECT_EQ(Lines().back(), "ignored 252");
}

}  // namespace

namespace {

// More handlers attach to every new command connection, as the data side will.
TEST(SimConference, AttachedHandlersServeEachNewConnection)
{
    dorn::ScopedManualClock clock;
    std::unique_ptr<ACmThread> thread(ACmThread::CreatePumpedThread("sim_attach", 9303));
    vq::CCmScriptedBackend backend;
    vq::ScopedNetBackend install(backend);
    sim::Conference conference;
    // Set before the connection is made, since the hook runs for new connections. The handler
    // ignores its input and returns a fixed answer, so receiving it proves that this handler was
    // called.
    conference.attachMcs = [](sim::McsCommandEngine& aEngine) {
        aEngine.SetHandler(21, [](std::string_view, int64_t) {
            return std::vector<sim::Output>{{0, sim::Encode(sim::BindAnswer{0, 1, 2, 3}), false}};
        });
    };
    sim::MemoryHost host(conference, backend, thread.get());
    simtest::CommandClient command;
    ASSERT_EQ(command.Connect(0x74000001, "127.0.0.4", 443), CM_OK);
    for (int i = 0; i < 4; ++i) thread->HeartBeat();
    // 0x15 is 21, the type the handler is registered for, followed by three four-byte numbers 1, 2
    // and 3. The length 13 must be given, because a plain C string would end at the first zero
    // byte.
    ASSERT_EQ(command.Send(std::string("\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03", 13)), CM_OK);
    for (int i = 0; i < 4; ++i) thread->HeartBeat();
    ASSERT_EQ(command.received.size(), 1u);
    EXPECT_EQ(command.received[0], sim::Encode(sim::BindAnswer{0, 1, 2, 3}));
    // Closed and pumped while the host, thread and backend are still alive, as this test has no
    // fixture to do it.
    command.Close();
    for (int i = 0; i < 4; ++i) thread->HeartBeat();
}

}  // namespace
