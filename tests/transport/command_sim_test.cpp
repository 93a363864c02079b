/*
 * Drives the command transport over real loopback sockets against a simulated conference: direct
 * and relayed connections, refused certificates, losses and pushed PDUs. Events move only while
 * the test pumps its thread; they then pass from the socket through the transport into the
 * recording manager, whose calls the tests wait for and compare. The conference record shows the
 * same exchange from the server's side. Setup starts the simulator first, because its port and CA
 * file feed the client's settings, and the join answer must arrive before tests rely on a joined
 * session. The last test uses no socket and hands built preambles directly to the simulator's
 * check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "foundation/pdu/join_requests.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "sim/socket_host.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "transport/command_support.h"
#include "transport/ssl_gateway_preamble.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/tls_verify.h"

namespace {

using transporttest::CMmCommandTransport;
using transporttest::RecordingManager;

// The two roles have separate loopback addresses because the port map sends 443 to one port for
// both.
constexpr const char* kMcs = "127.0.0.4";
constexpr const char* kGateway = "127.0.0.5";
// Sent in the join requests and placed in the hand-built join answers as the echoed sequence.
constexpr uint32_t kMgrSequence = 0x51;

// The command transport against the simulated conference on loopback sockets; port
// 443 is mapped to the simulator's port. Timers run on the manual clock; socket events
// are waited for under a watchdog.
class CommandSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy support, the CA file and the port map are reached through global calls, not
        // through the fixture, so settings from an earlier test could otherwise leak into this
        // one.
        vq::ResetProxySupport();
        ASSERT_EQ(m_host.Start(), CM_OK);
        m_dir = testsupport::MakeTempDir("cmdsim");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(m_host.WriteCaFile(m_dir + "/ca.pem"));
        ASSERT_EQ(vq::SetTlsCaFile(m_dir + "/ca.pem"), CM_OK);
        // Port() is read after Start() has succeeded. Connections to 443 then reach the simulator
        // without the test having to bind that port itself.
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    void TearDown() override
    {
        // The transport is closed and the thread pumped once while the simulator still runs, so
        // remaining work is handled before its peer goes away.
        m_cmd.Disconnect(0);
        m_thread->HeartBeat();
        m_host.Stop();
        vq::CCmPortMap::Instance().Remove(443);
        vq::SetTlsCaFile("");
        std::system(("rm -rf " + m_dir).c_str());
    }
    // Pumps the thread until the condition holds. The deadline uses the real steady clock, because
    // the manual clock stands still here and would never expire. The condition is tested before
    // the deadline, so one that already holds succeeds without pumping. False means time ran out.
    bool Wait(const std::function<bool()>& aDone, int aMillis = 10000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
        while (!aDone()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_thread->HeartBeat();
            std::this_thread::yield();
        }
        return true;
    }
    // Counts everything recorded since the last clear. An earlier call of the same name satisfies
    // it at once, so a test that expects a new one must clear the calls first.
    bool WaitFor(const std::string& aOp, size_t aCount = 1)
    {
        return Wait([&] {
            size_t n = 0;
            for (const auto& c : m_manager.calls) n += c.op == aOp;
            return n >= aCount;
        });
    }
    // Moves the manual clock and pumps twice, so work that the first pass queues gets a turn in
    // the second.
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        m_thread->HeartBeat();
        m_thread->HeartBeat();
    }
    // The default of 0 leaves plain TCP available as a fallback. The certificate test passes 2
    // instead, to have TLS alone.
    CmResult ConnectDirect(uint8_t aEncrypt = 0)
    {
        return m_cmd.Connect(CCmInetAddr(kMcs, 8000), aEncrypt, 0, 0, "", 0, nullptr);
    }
    // A join request by the client's own encoder; the simulator answers it.
    CmResult SendJoin()
    {
        CMmCommPduStdJoinSessRequest join(0, 4, 7, "TK", 2, nullptr, 0, kMgrSequence);
        CCmMessageBlock block(join.GetBlockSize());
        CmResult rv = join.Encode(block);
        return rv == CM_OK ? m_cmd.Send(block) : rv;
    }
    // Matches parts of lines: "connect mcs" counts TLS and plain connections alike, while "connect
    // mcs tls=1" counts the TLS ones.
    size_t CountLines(const std::string& aPart)
    {
        size_t n = 0;
        for (const std::string& line : m_conference.record.Lines())
            n += line.find(aPart) != std::string::npos;
        return n;
    }
    // Returns the first match, or null. The pointer leads into the manager's list, so use it
    // before the list is cleared or the thread is pumped again.
    const transporttest::Call* Find(const std::string& aOp)
    {
        for (const auto& c : m_manager.calls)
            if (c.op == aOp) return &c;
        return nullptr;
    }

    // The order of these members matters. The manual clock is in place before the thread and the
    // transport exist, the host refers to the conference above it, and the transport comes last so
    // that it is destroyed first.
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("cmdsim_test", 9511)};
    testsupport::FreshLogCapture m_log;
    sim::Conference m_conference;
    sim::SocketHost m_host{m_conference};
    std::string m_dir;
    RecordingManager m_manager;
    CMmCommandTransport m_cmd{CCmConnectionManager::Instance(), &m_manager, 0};
};

// TLS on the mapped 443 wins at once; the plain TCP candidate due 5 s later is cancelled
// and the 15 s time-out never ends the run. The timeline has all three steps.
TEST_F(CommandSim, TlsOnTheMapped443)
{
    ASSERT_EQ(ConnectDirect(), CM_OK);
    ASSERT_TRUE(WaitFor("OnConnect"));
    EXPECT_EQ(Find("OnConnect")->value, CM_OK);
    EXPECT_EQ(m_cmd.IsConnected(), 1u);
    ASSERT_EQ(SendJoin(), CM_OK);
    ASSERT_TRUE(WaitFor("OnMCSSessionJoin"));
    const auto* join = Find("OnMCSSessionJoin");
    EXPECT_EQ(join->value, 0u);
    EXPECT_EQ(join->transport, &m_cmd);
    // The answer behind its type byte: result 0, session, user, ..., the echoed sequence.
    EXPECT_EQ(join->rest.substr(0, 24), testsupport::ToHex(testsupport::Hex("00000000 20500007 40500002")));
    // Four steps of 5 s bring the clock to 20 s, beyond both the 5 s candidate and the 15 s
    // time-out, so either would have shown itself by now.
    for (int i = 0; i < 4; ++i) Advance(5000);
    EXPECT_EQ(CountLines("connect mcs tls=1"), 1u);
    EXPECT_EQ(CountLines("connect mcs"), 1u) << "no plain TCP connection followed";
    size_t connects = 0;
    for (const auto& c : m_manager.calls) connects += c.op == "OnConnect";
    EXPECT_EQ(connects, 1u);
    // Every step at the same manual-clock time.
    EXPECT_EQ(m_cmd.GetConnTimeJson(),
              "{\"connTime\":{\"0\":{\"TCPConn\":0,\"TLSConn\":0,\"Response\":0},\"1\":{\"TCPConn\":-1,"
              "\"TLSConn\":-1,\"Response\":-1},\"2\":{\"TCPConn\":-1,\"TLSConn\":-1,\"Response\":-1}},"
              "\"reconnect\":0}");
}

// A TLS connection the client cannot accept: plain TCP follows at once and carries the
// exchange.
TEST_F(CommandSim, PlainTcpWhenTlsFails)
{
    // An unknown issuer makes the client reject the server, so the TLS attempt fails without the
    // listener being closed.
    m_host.SetCertificate(sim::Role::kMcs, sim::CertVariant::kUnknownIssuer);
    ASSERT_EQ(ConnectDirect(), CM_OK);
    ASSERT_TRUE(WaitFor("OnConnect"));
    EXPECT_EQ(Find("OnConnect")->value, CM_OK);
    ASSERT_EQ(SendJoin(), CM_OK);
    ASSERT_TRUE(WaitFor("OnMCSSessionJoin"));
    EXPECT_EQ(CountLines("connect mcs tls=0"), 1u);
    EXPECT_EQ(m_cmd.GetConnInfo().reconnect, 1u) << "the TLS failure was a retry";
    // The second attempt has its own entry. Its TLSConn stays -1 because plain TCP has no such
    // step, while the connection and the response are both timed at 0. No clock advance was needed
    // to start it.
    EXPECT_NE(m_cmd.GetConnTimeJson().find("\"1\":{\"TCPConn\":0,\"TLSConn\":-1,\"Response\":0}"),
              std::string::npos)
        << m_cmd.GetConnTimeJson();
}

// Through the simulator's gateway, with each server type's header forms: the preamble
// is accepted and the relayed connection answers the join.
TEST_F(CommandSim, ThroughTheGatewayRelay)
{
    for (uint32_t serverType : {0u, 1u}) {
        SCOPED_TRACE(serverType);
        sim::GatewaySettings settings;
        settings.serverType = static_cast<int>(serverType);
        // The simulator is told which server type to expect before the client connects, as the
        // header forms differ between the two.
        m_conference.script.SetGateway(settings);
        // Both records are cleared for each round; the count of one preamble line below would
        // otherwise be 2 in the second.
        m_conference.record.Clear();
        m_manager.calls.clear();
        // A local transport is used because the server type is fixed at construction.
        CMmCommandTransport cmd(CCmConnectionManager::Instance(), &m_manager, serverType);
        // The socket goes to the gateway's address, while the parameter names the conference
        // server as the target to relay to.
        const GatewayParam param{std::string(kMcs) + ":443", "loc1", 1};
        ASSERT_EQ(cmd.Connect(CCmInetAddr(kGateway, 443), 0, 0, 0, "", 1, &param), CM_OK);
        ASSERT_TRUE(WaitFor("OnConnect"));
        ASSERT_EQ(Find("OnConnect")->value, CM_OK);
        CMmCommPduStdJoinSessRequest join(0, 4, 7, "TK", 2, nullptr, 0, kMgrSequence);
        CCmMessageBlock block(join.GetBlockSize());
        ASSERT_EQ(join.Encode(block), CM_OK);
        // The join travels through the relay, so its answer proves that both halves of the
        // connection work, not merely that the preamble was accepted.
        ASSERT_EQ(cmd.Send(block), CM_OK);
        ASSERT_TRUE(WaitFor("OnMCSSessionJoin"));
        EXPECT_EQ(Find("OnMCSSessionJoin")->transport, &cmd);
        EXPECT_EQ(CountLines("preamble gateway target=127.0.0.4:443 dmz=0 location=loc1"), 1u);
        EXPECT_EQ(CountLines("refused"), 0u);
        cmd.Disconnect(0);
    }
}

// Each certificate the client refuses reaches the manager with its code and the PEM text
// the server showed; without plain TCP nothing else is tried.
TEST_F(CommandSim, RefusedCertificatesReachTheManager)
{
    struct Case {
        sim::CertVariant variant;
        CmResult code;
    };
    for (const Case& c : {Case{sim::CertVariant::kExpired, CM_ERROR_CERT_DATE_INVALID},
                          Case{sim::CertVariant::kWrongName, CM_ERROR_CERT_CN_INVALID},
                          Case{sim::CertVariant::kUnknownIssuer, CM_ERROR_CERT_INVALID_CA}}) {
        SCOPED_TRACE(sim::VariantName(c.variant));
        m_host.SetCertificate(sim::Role::kMcs, c.variant);
        m_manager.calls.clear();
        CMmCommandTransport cmd(CCmConnectionManager::Instance(), &m_manager, 0);
        ASSERT_EQ(cmd.Connect(CCmInetAddr(kMcs, 443), 2, 0, 0, "", 0, nullptr), CM_OK);
        // Waits for the first call that is not a status change, not for the certificate report by
        // name. A wrong outcome such as OnConnect then ends the wait, and the null check below
        // fails at once instead of after ten seconds.
        ASSERT_TRUE(
            Wait([&] { return !m_manager.calls.empty() && m_manager.calls.back().op != "OnStatusChange"; }));
        const auto* report = Find("OnMCSConnectCertification");
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->value, c.code);
        EXPECT_EQ(report->transport, &cmd);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(report->text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
        EXPECT_NE(report->text, m_host.CaPem()) << "the server's own certificate, not the CA";
        // The refusal takes the place of a connection result; OnConnect is not called even with an
        // error code.
        EXPECT_EQ(Find("OnConnect"), nullptr);
        cmd.Disconnect(0);
    }
}

// A connection the simulator drops reaches the manager with its detail error; a role that
// does not listen fails every candidate, and the last record's error is the detail.
TEST_F(CommandSim, LossesAndRefusals)
{
    ASSERT_EQ(ConnectDirect(), CM_OK);
    ASSERT_TRUE(WaitFor("OnConnect"));
    ASSERT_EQ(SendJoin(), CM_OK);
    ASSERT_TRUE(WaitFor("OnMCSSessionJoin"));
    // The joined connection is cut from the server's side, so the client learns of it only while
    // WaitFor pumps the thread.
    m_host.DropCommandConnections();
    ASSERT_TRUE(WaitFor("OnDisconnect"));
    const auto* loss = Find("OnDisconnect");
    // The simulator aborts the TLS connection: a close without close_notify.
    EXPECT_TRUE(loss->value == CM_ERROR_NETWORK_TLS_TRUNCATED || loss->value == CM_ERROR_NETWORK_PEER_CLOSED)
        << loss->value;
    EXPECT_EQ(loss->transport, &m_cmd);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnDisconnect detail error = "), 1u);
    m_cmd.Disconnect(0);

    // The same transport is reused after its Disconnect. The calls are cleared because the first
    // OnConnect would otherwise satisfy the wait below.
    m_host.SetListening(sim::Role::kMcs, false);
    m_manager.calls.clear();
    // Connect still returns CM_OK with nobody listening. The failure arrives later as the value of
    // OnConnect, after three attempts according to the log line.
    ASSERT_EQ(ConnectDirect(), CM_OK);
    ASSERT_TRUE(WaitFor("OnConnect"));
    const auto* refused = Find("OnConnect");
    EXPECT_EQ(refused->value, CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(refused->detail, CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(m_log.Count("count = 3, detail error = 1174814722"), 1u);
}

// The simulator pushes every type of the command channel's table; each reaches its
// operation with the bytes behind the type byte.
TEST_F(CommandSim, PushedPdusReachTheirHandlers)
{
    ASSERT_EQ(ConnectDirect(), CM_OK);
    ASSERT_TRUE(WaitFor("OnConnect"));
    ASSERT_EQ(SendJoin(), CM_OK);
    ASSERT_TRUE(WaitFor("OnMCSSessionJoin"));
    // From here the list must hold one entry per pushed PDU, in the same order, so status changes
    // are switched off and earlier calls removed.
    m_manager.recordStatus = false;
    m_manager.calls.clear();

    // The four down-link reports share one layout and differ here in the type byte. The 9 is
    // payload: the value expected for type 198 is 203, so it comes from the type and not from the
    // report.
    auto down = [](uint8_t aType) {
        sim::DownLinkReport r;
        r.type = aType;
        r.values[0] = 9;
        return sim::Encode(r);
    };
    sim::JoinAnswer v2;
    // Selects the text form of the join answer, which reaches the same operation as the plain form
    // but with value 1 instead of 0.
    v2.textForm = true;
    v2.conferenceText = "1234";
    v2.echo = kMgrSequence;
    sim::CommandPdu c51;
    c51.type = sim::pdu::kCommand51;
    c51.data = "hi";
    // Its type is left at the default, unlike c51; both are expected at the same operation.
    sim::CommandPdu c76;
    c76.data = "yo";
    // The PDU is kept whole, type byte included, so the expected remainder can be derived from it.
    struct Push {
        std::string pdu;
        const char* op;
        uint32_t value;
        bool toThis;
    };
    // The channel leave answer is a lone type byte, 0x12 or 18, which also covers an empty
    // remainder.
    const std::vector<Push> pushes = {
        {sim::Encode(sim::JoinAnswer{false, 0, 1, 2, 1, 3, "", 8080, kMgrSequence, std::nullopt}),
         "OnMCSSessionJoin", 0, true},
        {sim::Encode(v2), "OnMCSSessionJoin", 1, true},
        {sim::Encode(sim::LeaveAnswer{0, 0x20500007, 0, std::nullopt}), "OnMCSSessionLeave", 0, true},
        {sim::Encode(sim::ChannelJoinAnswer{0, 1, 2, 3, 0}), "OnMCSChannelJoin", 0, true},
        {std::string("\x12", 1), "OnMCSChannelLeave", 0, true},
        {sim::Encode(sim::BindAnswer{0, 1, 2, 3}), "OnMCSBindDataChannel", 0, false},
        {sim::Encode(sim::ChannelChange{0x20500007, 0, 1, {}}), "OnMCSChannelChange", 0, true},
        {sim::Encode(sim::ChannelSubscribe{0x20500007, 1, 2, 3}), "OnMCSChannelSubscribe", 0, true},
        {sim::Encode(sim::RosterChange{1, 0x20500007, 0, {}}), "OnMCSRosterChange", 0, true},
        {sim::Encode(sim::SessionStatus{0x20500007, 0, 3}), "OnMCSSessionStatus", 0, true},
        {sim::Encode(c51), "OnMCSCommandReceive", 0, true},
        {sim::Encode(c76), "OnMCSCommandReceive", 0, true},
        {sim::Encode(sim::PerfReport{1, 2}), "OnMCSPerfRpt", 0, true},
        {sim::Encode(sim::RejectUser{0x20500007, 0x40500002, 65013, 0, 0, ""}), "OnMcsRejectUser", 0, true},
        {sim::Encode(sim::ReceiveStatus{}), "OnMCSBandWidthAdjust", 0, true},
        {sim::Encode(sim::EncryptInfo{0x20500007, 0, 2, 0, "R", 0, "I"}), "OnMcsEncryptInfo", 0, true},
        {down(198), "OnMcsDownLinkReport", 203, false},
        {down(199), "OnMcsDownLinkReport", 204, false},
        {down(212), "OnMcsDownLinkReport", 200, false},
        {down(255), "OnMcsDownLinkReport", 1, false},
        {sim::Encode(sim::QosControl{7, 4, "q"}), "find_its_data_tpt", 4, true},
        {sim::Encode(sim::CrcAnswer{4, 1, 0, "iv", "key"}), "OnMCSDataCRCAnswer", 0, true},
        {sim::Encode(sim::PubAddr{4, "1.2.3.4", 8080}), "OnClientPubAddrInfo", 0, true},
        {sim::Encode(sim::RtcpPdu{2, "rt"}), "OnRTCPData", 0, true},
        {sim::EncodeSdpAnswer(sim::SdpPdu{4, "v=0"}), "OnMCSMediaSDPAnswer", 0, true},
    };
    // 31 is dropped silently, an unknown type with a warning; neither reaches the manager.
    m_host.Push(std::string("\x1f\x01", 2));
    // Both ignored PDUs go out ahead of the table on the same connection, so they have been
    // handled by the time the table's calls arrive, and any call they caused would shift every
    // index.
    m_host.Push(std::string("\x63\x01", 2));
    for (const Push& p : pushes) m_host.Push(p.pdu);
    // Waiting for at least the expected number and then requiring the exact number also catches
    // surplus calls that came in during the same pass.
    ASSERT_TRUE(Wait([&] { return m_manager.calls.size() >= pushes.size(); }));
    ASSERT_EQ(m_manager.calls.size(), pushes.size());
    for (size_t i = 0; i < pushes.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = m_manager.calls[i];
        EXPECT_EQ(c.op, pushes[i].op);
        EXPECT_EQ(c.value, pushes[i].value);
        EXPECT_EQ(c.transport, pushes[i].toThis ? static_cast<const void*>(&m_cmd) : nullptr);
        // The lookup is handed the application type 4 and not the block, so there is no remainder
        // to compare.
        if (c.op != "find_its_data_tpt") {
            EXPECT_EQ(c.rest, testsupport::ToHex(pushes[i].pdu.data() + 1, pushes[i].pdu.size() - 1));
        }
    }
    EXPECT_EQ(m_log.Count("Unknow head type = 99", 2), 1u);
    EXPECT_EQ(m_log.Count("app_type: 4", 3), 1u);
}

// Every preamble the client writes passes the simulator's gateway check, for the role
// of the transport that writes it.
TEST(CommandSimPreamble, TheGatewayAcceptsEveryForm)
{
    // The loops cover 2 x 2 x 2 x 5 x 2 = 80 combinations, and the trace names the failing one.
    for (uint32_t serverType : {0u, 1u}) {
        for (uint32_t dmz : {0u, 1u}) {
            for (const char* location : {"", "LOC7"}) {
                for (uint32_t media : {0u, 1u, 2u, 3u, 4u}) {
                    for (bool data : {false, true}) {
                        SCOPED_TRACE(std::to_string(serverType) + "/" + std::to_string(dmz) + "/" + location +
                                     "/" + std::to_string(media) + (data ? "/data" : "/command"));
                        GatewayParam param{"127.0.0.4:443", location, 1};
                        // The input holds a pointer to the gateway parameter, which therefore has
                        // to live until the preamble is built.
                        _NEWCS_::SslGatewayPreambleInput in{serverType, media, data, dmz, "ENCADDR", &param};
                        CCmString text;
                        ASSERT_EQ(_NEWCS_::BuildSslGatewayPreamble(in, text), CM_OK);
                        sim::GatewaySettings settings;
                        settings.serverType = static_cast<int>(serverType);
                        // Gives the simulator the meaning of ENCADDR, so the forms with and
                        // without dmz are expected to yield the same target.
                        settings.dmzTargets["ENCADDR"] = "127.0.0.4:443";
                        // The role must match the data flag that built the text, since the
                        // simulator checks command and data preambles by role.
                        const sim::PreambleCheck check = sim::CheckPreamble(
                            text, settings, data ? sim::GatewayRole::kData : sim::GatewayRole::kCommand);
                        EXPECT_TRUE(check.ok) << check.reason;
                        EXPECT_EQ(check.target, "127.0.0.4:443");
                        EXPECT_EQ(check.dmz, dmz == 1);
                        EXPECT_EQ(check.location, location);
                        // A media type is expected only from a data transport with server type 1,
                        // where 1 and 3 become 1, 2 and 4 become 2, and 0 stays 0. Media 3 thus
                        // gives 1 there, but 0 on a command transport or with server type 0.
                        const int expectedMedia =
                            data && serverType == 1
                                ? (media == 1 || media == 3 ? 1 : (media == 2 || media == 4 ? 2 : 0))
                                : 0;
                        EXPECT_EQ(check.mediaType, expectedMedia);
                    }
                }
            }
        }
    }
}

}  // namespace
