/*
 * Checks which connection candidates the session-transport base offers for a given session type,
 * forced type and gateway mode, and what it keeps of the transport that comes out. Probe gives the
 * base a detection connector, and a scripted backend records each attempt on a manual clock. The
 * table test lets InConnDataTpt add the candidates and start the run, then compares the attempts
 * in order with its rows. Tests that add candidates one by one must do so before
 * StartDetectionConnect and then pump the thread, since attempts appear only on its turns. The
 * tests of the kept transport call OnConnectIndication directly and follow the reference counts.
 */
#include "transport/session_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/command_support.h"
#include "vq/conn_type.h"
#include "vq/connect_proxy.h"
#include "vq/connection_manager.h"
#include "vq/net_result.h"

namespace {

using _NEWCS_::CMmSessionTransport;
using transporttest::FakeTransport;
using transporttest::TransportFixture;

// A data transport's view of the base: it makes the real detection connector, so every
// candidate reaches the scripted network as an attempt.
class Probe : public CMmSessionTransport {
public:
    Probe(uint8_t aSessionType, uint32_t aServerType = 0, uint32_t aMediaType = 0)
    {
        m_cSessionType = aSessionType;
        m_dwServerType = aServerType;
        m_dwMediaDataType = aMediaType;
        // EXPECT and not ASSERT, because the fatal assertions of gtest cannot be used in a
        // constructor. A failure here leaves the probe without a usable connector.
        EXPECT_EQ(CCmConnectionManager::Instance()->CreateDetectionConnectionClient(m_pConnector), CM_OK);
    }
    void OnConnectIndication(CmResult aResult, ICmTransport* pTransport, ICmAcceptorConnectorId* aId) override
    {
        // Counts and notes the result before passing it on, so a test can tell a run that ended
        // without a transport from one still going, while the base does its own work unchanged.
        ++indications;
        lastResult = aResult;
        CMmSessionTransport::OnConnectIndication(aResult, pTransport, aId);
    }
    int indications = 0;
    CmResult lastResult = 0;
};

// Each kind has a host of its own, so an attempt shows which parameter it came from. Direct SSL
// attempts are expected on port 443 and not on the 8443 given here; those through a gateway do use
// 8443.
const CCmInetAddr kUdp("10.0.0.1", 8000);
const CCmInetAddr kSsl("10.0.0.2", 8443);
const CCmInetAddr kTcp("10.0.0.3", 8080);
// With port 0 the plain TCP candidate is still expected, to port 0, while the second TCP kind
// drops out.
const CCmInetAddr kTcpNoPort("10.0.0.3", 0);

// One expected attempt: type, when it started, where to, the thread number, and whether
// it carries the preamble.
struct Expected {
    uint32_t type;
    int64_t atMs;
    const char* host;
    uint16_t port;
    uint32_t attribute;
    bool preamble = false;
    // The defaulted comparison compares host as a pointer and not as text. The table test
    // therefore checks the hosts as strings on their own and sets this field to null on both sides
    // before it compares.
    bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Expected& e)
{
    return os << std::hex << "0x" << e.type << std::dec << "@" << e.atMs << "ms " << e.host << ":" << e.port
              << " attr " << e.attribute << (e.preamble ? " +preamble" : "");
}

struct Row {
    const char* name;
    uint8_t sessionType;
    uint8_t gatewayMode;
    uint32_t force;
    uint32_t noPlainTcp;
    uint32_t dmz;
    // In the order in which the attempts start; candidates that start at the same time are listed
    // in the order they are added.
    std::vector<Expected> expected;
    const CCmInetAddr* tcp = &kTcp;
};

class CandidateTable : public TransportFixture {
protected:
    // Watches 3 s of the manual clock in 100 ms steps and notes each attempt with the time
    // it started; its host goes to aHosts.
    std::vector<Expected> Watch(vq::CCmScriptedBackend& aBackend, std::vector<std::string>& aHosts)
    {
        std::vector<Expected> seen;
        // Three seconds are enough to see the candidates delayed by 2000 ms, and leave another
        // second in which an unexpected late one would show.
        for (const auto& [a, atMs] : WatchAttempts(aBackend, 3000, 100)) {
            EXPECT_EQ(a.portFirst, 0u);
            EXPECT_EQ(a.portLast, 0u);
            const bool preamble = !a.address.GetUserData().empty();
            if (preamble) {
                EXPECT_TRUE(a.address.IsLock());
            }
            // The host goes out through aHosts as an owned string, because the struct could only
            // hold a pointer to text it does not own.
            seen.push_back({a.type, atMs, nullptr, a.address.GetPort(), a.attribute, preamble});
            aHosts.push_back(a.address.GetIpDisplayName());
        }
        return seen;
    }
};

// Every row of both tables (direct and through a gateway), with the thread number of
// session type 8, port 0 and the no-plain-TCP flag.
TEST_F(CandidateTable, InConnDataTptRows)
{
    const uint32_t T16 = CMmSessionTransport::kTypeTcp16, S16 = CMmSessionTransport::kTypeSsl16,
                   U = CMmSessionTransport::kTypeUdpMedia, T = CMmSessionTransport::kTypeTcpMedia,
                   TP = CMmSessionTransport::kTypeTcpPortMedia, S = CMmSessionTransport::kTypeSslMedia,
                   G1 = CMmSessionTransport::kTypeGatewayFirst, G2 = CMmSessionTransport::kTypeGatewaySecond;
    const char* u = "10.0.0.1";
    const char* s = "10.0.0.2";
    const char* t = "10.0.0.3";
    // In the direct rows UDP starts at once and the TCP kinds after 2000 ms; SSL starts at once
    // when it is alone and after 2000 ms beside others. Through a gateway the G1 and G2 pair takes
    // the place of SSL and also joins a forced TCP. The DMZ flag removes the UDP and TCP
    // candidates, so a forced UDP is left with none.
    const std::vector<Row> rows = {
        // Direct.
        {"16, forced SSL", 16, 0, 3, 0, 0, {{S16, 0, s, 443, 1}}},
        {"16, no plain TCP", 16, 0, 0, 1, 0, {{S16, 0, s, 443, 1}}},
        {"16, otherwise", 16, 0, 1, 0, 0, {{T16, 2000, t, 8080, 1}, {S16, 2000, s, 443, 1}}},
        {"16, forced none", 16, 0, 0, 0, 0, {{T16, 2000, t, 8080, 1}, {S16, 2000, s, 443, 1}}},
        {"media, forced none",
         4,
         0,
         0,
         0,
         0,
         {{U, 0, u, 8000, 1}, {T, 2000, t, 8080, 1}, {TP, 2000, t, 8080, 1}, {S, 2000, s, 443, 1}}},
        {"media, forced none, no plain TCP",
         4,
         0,
         0,
         1,
         0,
         {{U, 0, u, 8000, 1}, {TP, 2000, t, 8080, 1}, {S, 2000, s, 443, 1}}},
        {"media, forced none, TCP port 0",
         4,
         0,
         0,
         0,
         0,
         {{U, 0, u, 8000, 1}, {T, 2000, t, 0, 1}, {S, 2000, s, 443, 1}},
         &kTcpNoPort},
        {"media, forced UDP", 4, 0, 1, 0, 0, {{U, 0, u, 8000, 1}}},
        {"media, forced TCP", 4, 0, 2, 0, 0, {{T, 2000, t, 8080, 1}, {TP, 2000, t, 8080, 1}}},
        {"media, forced TCP, no plain TCP", 4, 0, 2, 1, 0, {{TP, 2000, t, 8080, 1}}},
        {"media, forced SSL", 4, 0, 3, 0, 0, {{S, 0, s, 443, 1}}},
        {"media, other forced type", 4, 0, 7, 0, 0, {}},
        {"type 8 runs on thread 6",
         8,
         0,
         0,
         0,
         0,
         {{U, 0, u, 8000, 6}, {T, 2000, t, 8080, 6}, {TP, 2000, t, 8080, 6}, {S, 2000, s, 443, 6}}},
        {"gateway kind 3 is direct", 4, 3, 3, 0, 0, {{S, 0, s, 443, 1}}},
        // Through a gateway (kinds 1 and 2 alike).
        {"gw 16, forced SSL", 16, 1, 3, 0, 0, {{G1, 0, s, 8443, 1, true}, {G2, 0, s, 8443, 1, true}}},
        {"gw 16, no plain TCP", 16, 2, 0, 1, 0, {{G1, 0, s, 8443, 1, true}, {G2, 0, s, 8443, 1, true}}},
        {"gw 16, DMZ", 16, 1, 0, 0, 1, {{G1, 2000, s, 8443, 1, true}, {G2, 2000, s, 8443, 1, true}}},
        {"gw 16, otherwise",
         16,
         2,
         0,
         0,
         0,
         {{T16, 2000, t, 8080, 1}, {G1, 2000, s, 8443, 1, true}, {G2, 2000, s, 8443, 1, true}}},
        {"gw media, none, DMZ", 4, 1, 0, 0, 1, {{G1, 2000, s, 8443, 1, true}, {G2, 2000, s, 8443, 1, true}}},
        {"gw media, none",
         4,
         1,
         0,
         0,
         0,
         {{U, 0, u, 8000, 1},
          {T, 2000, t, 8080, 1},
          {TP, 2000, t, 8080, 1},
          {G1, 2000, s, 8443, 1, true},
          {G2, 2000, s, 8443, 1, true}}},
        {"gw media, UDP", 4, 2, 1, 0, 0, {{U, 0, u, 8000, 1}}},
        {"gw media, UDP, DMZ", 4, 2, 1, 0, 1, {}},
        {"gw media, TCP, DMZ", 4, 1, 2, 0, 1, {{G1, 2000, s, 8443, 1, true}, {G2, 2000, s, 8443, 1, true}}},
        {"gw media, TCP",
         4,
         1,
         2,
         1,
         0,
         {{TP, 2000, t, 8080, 1}, {G1, 2000, s, 8443, 1, true}, {G2, 2000, s, 8443, 1, true}}},
        {"gw media, SSL", 4, 2, 3, 0, 1, {{G1, 0, s, 8443, 1, true}, {G2, 0, s, 8443, 1, true}}},
        {"gw media, other", 4, 1, 9, 0, 0, {}},
        {"gw type 8 keeps thread 1",
         8,
         1,
         0,
         0,
         0,
         {{U, 0, u, 8000, 1},
          {T, 2000, t, 8080, 1},
          {TP, 2000, t, 8080, 1},
          {G1, 2000, s, 8443, 1, true},
          {G2, 2000, s, 8443, 1, true}}},
    };
    const GatewayParam param{"mcs.example:443", "", 1};
    // The second gateway candidate goes through the HTTP proxy: with one configured it
    // reaches the network too.
    vq::SetConnectProxy("10.9.9.9", 3128);
    // Each row gets its own backend and probe, so attempts of one row cannot be counted in the
    // next. The probe is declared last and is therefore destroyed while the backend is still
    // installed.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vq::CCmScriptedBackend backend;
        // An attempt fails only after 60 s, far beyond the 3 s watched. No result can cut a run
        // short and hide a later candidate, and a row with candidates must end without an
        // indication.
        backend.SetDefaultConnect(CM_ERROR_NETWORK_CONNECT_ERROR, 60'000);
        vq::ScopedNetBackend install(backend);
        Probe probe(r.sessionType);
        m_log.Clear();
        probe.InConnDataTpt(kUdp, kSsl, *r.tcp, r.noPlainTcp, r.sessionType == 16, r.force, r.gatewayMode,
                            &param, r.dmz, "ENC");
        std::vector<std::string> hosts;
        const std::vector<Expected> seen = Watch(backend, hosts);
        // Fatal, because the loop below indexes the expected list by the position of each attempt
        // seen.
        ASSERT_EQ(seen.size(), r.expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            Expected e = r.expected[i];
            EXPECT_EQ(hosts[i], e.host) << i;
            e.host = nullptr;
            e.type &= ~vq::kConnFallback;  // the library adds the fallback kind itself
            EXPECT_EQ(seen[i], e) << i;
        }
        EXPECT_EQ(probe.m_bConnected, 0u);
        // The comparison yields 1 for the one row with a forced UDP in DMZ mode and 0 for the
        // others, so the line must appear there once and nowhere else. Making one side a
        // std::string compares the text and not the pointers.
        EXPECT_EQ(m_log.Count("FORCE_CONNTYPE_UDP, but in DMZ mode", 3),
                  r.name == std::string("gw media, UDP, DMZ"));
        if (r.expected.empty()) {
            // The detection run still starts, and ends for want of a candidate.
            EXPECT_EQ(probe.indications, 1);
            EXPECT_EQ(probe.lastResult, CM_ERROR_NETWORK_NO_CANDIDATE);
        } else {
            EXPECT_EQ(probe.indications, 0);
        }
        // Ends the run while its attempts are still pending, before the probe and the backend go.
        probe.Disconnect(CM_OK);
    }
    // The proxy is set through a free function and outlasts this test, so it is cleared for the
    // tests that follow.
    vq::SetConnectProxy("", 0);
}

// The gateway candidates of a data transport carry its preamble, media-type line
// included; the preamble is logged (it holds no secret).
TEST_F(TransportFixture, GatewayCandidatesCarryTheDataTransportsPreamble)
{
    // The last argument, 2, is the value expected in the media-type line of the preamble and in
    // the log line.
    Probe probe(8, 1, 2);
    const GatewayParam param{"mcs.example:443", "LOC", 1};
    CCmTimeValue delay(0);
    probe.SpaConnDataTptBySSL(kSsl, &param, delay, 0, "");
    // Set after the candidates have been added but before the run starts, which is early enough
    // for the second one to go out.
    vq::SetConnectProxy("10.9.9.9", 3128);
    CCmTimeValue timeout(15);
    ASSERT_EQ(probe.m_pConnector->StartDetectionConnect(&probe, &timeout), CM_OK);
    Pump();
    // Cleared before the first assertion on the attempts, so that a fatal failure there cannot
    // leave the proxy on for later tests.
    vq::SetConnectProxy("", 0);
    const auto attempts = m_backend.Attempts();
    ASSERT_EQ(attempts.size(), 2u);
    // Compared as a whole, so a line missing, added or moved fails the test. The address, the
    // location id and the option come from param, and an empty line closes the text.
    const std::string expected =
        "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
        "Accept: application/qimvo-ssl-gateway, */*\r\nX-QMV-Redirection-Address: tcp://mcs.example:443\r\n"
        "X-QMV-Location-ID: LOC\r\nX-QMV-Redirection-Option: 1\r\nQMV-MediaType: 2\r\n\r\n";
    for (const auto& a : attempts) {
        EXPECT_EQ(a.address.GetUserData(), expected);
        EXPECT_EQ(a.address.GetPort(), 8443);
        // The thread number stays 1 although the session type is 8; only direct candidates of that
        // type run on thread 6.
        EXPECT_EQ(a.attribute, 1u);
    }
    EXPECT_EQ(
        m_log.Count("CMmSessionTransport::SpaConnDataTptBySSL media_data_type=2, http_header=" + expected, 1),
        1u);
}

// No description, or a value that would inject header lines: no candidate, and the
// refusal does not repeat the value.
TEST_F(TransportFixture, GatewayCandidatesNeedASafeDescription)
{
    Probe probe(4);
    CCmTimeValue delay(0);
    probe.SpaConnDataTptBySSL(kSsl, nullptr, delay, 0, "");
    EXPECT_EQ(m_log.Count("CMmSessionTransport::SpaConnDataTptBySSL spa_header: Null", 3), 1u);

    // A CR LF inside a value would end its header line and begin another. The three values checked
    // here are the address, the location id and the encrypted address.
    const GatewayParam evil{"mcs:443\r\nX-Injected: 1", "", 1};
    probe.SpaConnDataTptBySSL(kSsl, &evil, delay, 0, "");
    const GatewayParam evilLocation{"mcs:443", "L\r\nX-Injected: 1", 1};
    probe.SpaConnDataTptBySSL(kSsl, &evilLocation, delay, 0, "");
    const GatewayParam fine{"mcs:443", "", 1};
    // The 1 selects the encrypted address, so the description itself can be a good one. A bare LF
    // without a CR is enough for the refusal.
    probe.SpaConnDataTptBySSL(kSsl, &fine, delay, 1, "enc\nX-Injected: 1");
    CCmTimeValue timeout(15);
    // A run without any candidate still starts with CM_OK, so it takes the empty list of attempts
    // below to show that the four calls added nothing.
    ASSERT_EQ(probe.m_pConnector->StartDetectionConnect(&probe, &timeout), CM_OK);
    Pump();
    EXPECT_TRUE(m_backend.Attempts().empty());
    EXPECT_EQ(m_log.Count("control byte in the gateway address, refused", 3), 1u);
    EXPECT_EQ(m_log.Count("control byte in the location id, refused", 3), 1u);
    EXPECT_EQ(m_log.Count("control byte in the encrypted redirection address, refused", 3), 1u);
    EXPECT_EQ(m_log.Count("X-Injected"), 0u);
}

TEST_F(TransportFixture, ConnectOperationsWithoutAConnectorAddNothing)
{
    Probe probe(4);
    // Disconnect lets go of the connector that the constructor made, which gives the state this
    // test needs.
    probe.Disconnect(CM_OK);
    ASSERT_EQ(probe.m_pConnector, nullptr);
    CCmTimeValue delay(0);
    const GatewayParam param{"mcs:443", "", 1};
    probe.InConnDataTptByUdp(kUdp, delay);
    probe.InConnDataTptByTcp(kTcp, delay, 0);
    probe.InConnDataTptBySSL(kSsl, delay);
    probe.SpaConnDataTptBySSL(kSsl, &param, delay, 0, "");
    Pump();
    EXPECT_TRUE(m_backend.Attempts().empty());
    // The prefix appears twice in the expected text, once from each half of the log line, so the
    // search string repeats it for each method.
    for (const char* method :
         {"InConnDataTptByUdp", "InConnDataTptByTcp", "InConnDataTptBySSL", "SpaConnDataTptBySSL"})
        EXPECT_EQ(
            m_log.Count(
                std::string("CMmSessionTransport::") + method + " CMmSessionTransport::" + method + ":", 3),
            1u)
            << method;
    EXPECT_EQ(m_log.Count(" Failed: m_pConnector.Get()", 3), 4u);
}

// The base keeps the connected transport once, drops it on a failure, and keeps nothing
// a transport refuses to report to.
TEST_F(TransportFixture, TheBaseKeepsWhatItOpened)
{
    Probe probe(16);
    FakeTransport t;
    // This is the test's own reference. It keeps the count from reaching zero for an object on the
    // stack, and makes 1 mean that the base holds nothing and 2 that it holds the transport.
    t.AddReference();
    probe.OnConnectIndication(CM_OK, &t, nullptr);
    EXPECT_EQ(t.refs, 2);
    EXPECT_EQ(t.sink, static_cast<ICmTransportSink*>(&probe));
    probe.OnConnectIndication(CM_OK, &t, nullptr);
    EXPECT_EQ(t.refs, 2) << "the same transport again adds no reference";
    ICmTransport* kept = nullptr;
    EXPECT_EQ(probe.GetTransport(kept), CM_OK);
    EXPECT_EQ(kept, &t);
    EXPECT_EQ(t.refs, 2) << "handed out without a reference";

    probe.OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    EXPECT_EQ(t.refs, 1);
    EXPECT_EQ(t.disconnects, 0) << "a failure drops the transport without closing it";
    EXPECT_EQ(probe.GetTransport(kept), CM_ERROR_NULL_POINTER);
    // 1174814722 is 0x46064002 in decimal, the error passed in above.
    EXPECT_EQ(
        m_log.Count("CMmSessionTransport::OnConnectIndication , Connect Failed, cmResult = 1174814722", 2),
        1u);

    // The result given here is what the transport returns when it is opened with a sink, so the
    // base cannot register itself for its reports.
    FakeTransport refusing(CM_ERROR_NETWORK_NOT_CONNECTED);
    refusing.AddReference();
    // The good transport is kept again first, so the refused open has something to drop: its count
    // goes from 1 to 2 here and back to 1 after the next call.
    probe.OnConnectIndication(CM_OK, &t, nullptr);
    probe.OnConnectIndication(CM_OK, &refusing, nullptr);
    EXPECT_EQ(refusing.refs, 1);
    EXPECT_EQ(t.refs, 1) << "nothing is kept after a refused open, not even the old transport";
    EXPECT_EQ(probe.GetTransport(kept), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(m_log.Count("OpenWithSink Failed, cmResult = 1174814731", 2), 1u);
}

TEST_F(TransportFixture, SendDisconnectAndTheIdleBase)
{
    Probe probe(16);
    CCmMessageBlock block(4, "abcd", CCmMessageBlock::DONT_DELETE, 4);
    EXPECT_EQ(probe.Send(block), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(probe.IsConnected(), 0u);

    // The connect succeeds after 10 ms. The first pump therefore only starts the attempt, and the
    // clock has to move by 10 ms before the indication arrives.
    m_backend.ScriptConnect(0, "", 0, CM_OK, 10);
    CCmTimeValue delay(0);
    probe.InConnDataTptBySSL(kSsl, delay);
    CCmTimeValue timeout(15);
    ASSERT_EQ(probe.m_pConnector->StartDetectionConnect(&probe, &timeout), CM_OK);
    Pump();
    Advance(10);
    ASSERT_EQ(probe.indications, 1);
    ASSERT_EQ(probe.lastResult, CM_OK);
    vq::CCmScriptedTransport* t = m_backend.LastTransport();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->IsOpened());
    EXPECT_EQ(probe.Send(block), CM_OK);
    EXPECT_EQ(t->TakeSent(), std::vector<std::string>{"abcd"});

    // A loss reaches the base as a disconnect with reason 0.
    t->InjectDisconnect(CM_ERROR_NETWORK_PEER_CLOSED);
    // Sending fails as it did before the connect: the loss has dropped the transport, and the
    // connector with it.
    EXPECT_EQ(probe.Send(block), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(probe.m_pConnector, nullptr);

    EXPECT_EQ(probe.Disconnect(5), CM_OK);  // idle: nothing else happens
    // The transport pointer is expected as sixteen zeros, a null pointer of 64 bits, which shows
    // that the base held none.
    EXPECT_EQ(m_log.Count("CMmSessionTransport::Disconnect m_pTransport=0000000000000000", 1), 1u);
}

TEST(SessionTransport, CertificateErrors)
{
    for (CmResult code : {12037u, 12038u, 12045u, 12057u, 12169u, 12170u})
        EXPECT_TRUE(CMmSessionTransport::IsSSLCertError(code)) << code;
    // 12036, 12044 and 12171 lie right beside accepted codes, and 12044 lies between two of them.
    // A check by range, say 12037 to 12170, would wrongly accept it.
    for (CmResult code : {0u, 12036u, 12044u, 12171u, 0x46064002u})
        EXPECT_FALSE(CMmSessionTransport::IsSSLCertError(code)) << code;
}

}  // namespace
