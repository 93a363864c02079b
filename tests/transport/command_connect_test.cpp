/*
 * Drives CMmCommandTransport through connecting, sending, disconnecting and losing its transport,
 * with a scripted network and a clock the tests move by hand. Connect starts candidates on the
 * installed backend, Pump and Advance let them run, and the outcome arrives as a call on the
 * RecordingManager. Some tests skip the network and call OnConnectIndication or OnDisconnect
 * directly, to reach cases that are hard to script. Log lines are checked too, as part of the
 * expected behaviour.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/command_support.h"
#include "vq/cert_store.h"
#include "vq/conn_type.h"

namespace {

using transporttest::Call;
using transporttest::CMmCommandTransport;
using transporttest::FakeRequestor;
using transporttest::FakeTransport;
using transporttest::RecordingManager;
using transporttest::TransportFixture;

class CommandConnect : public TransportFixture {
protected:
    // Status reports are left out of the recorded calls, so Ops() can be compared with a list that
    // holds just the outcome.
    CommandConnect() { m_manager.recordStatus = false; }
    CmResult Connect(uint8_t aEncrypt, uint32_t aConnType, uint8_t aGateway = 0,
                     const GatewayParam* aParam = nullptr, uint32_t aDmz = 0, const CCmString& aEnc = "")
    {
        return m_cmd.Connect(CCmInetAddr("10.1.1.1", 8000), aEncrypt, aConnType, aDmz, aEnc, aGateway,
                             aParam);
    }
    // Declared before m_cmd, which keeps a pointer to it: members are destroyed in reverse order,
    // so the manager outlives the transport.
    RecordingManager m_manager;
    CMmCommandTransport m_cmd{CCmConnectionManager::Instance(), &m_manager, 0};
};

// The library strips the fallback bit from the candidate it makes (it adds the fallback
// kind itself).
constexpr uint32_t kSsl = CMmCommandTransport::kTypeCmdSsl & ~vq::kConnFallback;
constexpr uint32_t kTcp = CMmCommandTransport::kTypeCmdTcp;

// Which candidates a direct connect starts, and when. Plain TCP is dropped by bit 2 of the encrypt
// value or by connection type 3, and either is enough; encrypt 1 with type 2 keeps it.
TEST_F(CommandConnect, DirectCandidates)
{
    struct Case {
        const char* name;
        uint8_t encrypt;
        uint32_t connType;
        std::vector<std::pair<uint32_t, int64_t>> expected;
    };
    const std::vector<Case> cases = {
        {"TLS, plain TCP 5 s later", 0, 0, {{kSsl, 0}, {kTcp, 5000}}},
        {"other encrypt bits keep plain TCP", 1, 2, {{kSsl, 0}, {kTcp, 5000}}},
        {"connection type 3: TLS only", 0, 3, {{kSsl, 0}}},
        {"no-plain-TCP bit: TLS only", 2, 0, {{kSsl, 0}}},
        {"both", 3, 3, {{kSsl, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own backend, manager and transport, so attempts and calls do not add
        // up across cases. The order matters: the transport is destroyed first, then the backend
        // is uninstalled, then it goes away.
        vq::CCmScriptedBackend backend;
        // An attempt takes 60 s to fail, far longer than the run, so no failure can start the next
        // candidate early and the times seen are the planned ones.
        backend.SetDefaultConnect(CM_ERROR_NETWORK_CONNECT_ERROR, 60'000);
        vq::ScopedNetBackend install(backend);
        RecordingManager manager;
        manager.recordStatus = false;
        CMmCommandTransport cmd(CCmConnectionManager::Instance(), &manager, 0);
        // Several cases use the same connection type and so log the same line; without clearing,
        // the count of 1 below would fail from the second of them on.
        m_log.Clear();
        ASSERT_EQ(cmd.Connect(CCmInetAddr("10.1.1.1", 8000), c.encrypt, c.connType, 0, "", 0, nullptr),
                  CM_OK);
        EXPECT_EQ(m_log.Count("CMmCommandTransport::Connect conn_type: " + std::to_string(c.connType) +
                                  ", address: 10.1.1.1, port: 8000",
                              1),
                  1u);
        std::vector<std::pair<uint32_t, int64_t>> seen;
        for (const auto& [a, atMs] : WatchAttempts(backend, 6000, 250)) {
            seen.emplace_back(a.type, atMs);
            EXPECT_EQ(a.address.GetIpDisplayName(), "10.1.1.1");
            // The caller asked for port 8000, but direct candidates, plain TCP included, go to
            // 443. The log line above still shows the port as given.
            EXPECT_EQ(a.address.GetPort(), 443);
            EXPECT_EQ(a.attribute, 1u);
            EXPECT_TRUE(a.address.GetUserData().empty());
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(cmd.IsConnected(), 0u);
        // After 6 s both candidates may be under way, but nothing has been decided, so the manager
        // has heard nothing.
        EXPECT_TRUE(manager.calls.empty());
        // The 15 s run ends with the time-out.
        Advance(9000);
        ASSERT_EQ(manager.Ops(), std::vector<std::string>{"OnConnect"});
        EXPECT_EQ(manager.calls[0].value, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
        EXPECT_EQ(manager.calls[0].transport, &cmd);
    }
}

// With a gateway, the address passed to Connect is the gateway's and the real server travels in
// the request text. Encrypt 2 and type 3, which leave a direct connect one candidate, still give
// two here.
TEST_F(CommandConnect, ThroughAGateway)
{
    vq::SetConnectProxy("10.9.9.9", 3128);  // the second gateway candidate goes through it
    CMmCommandTransport cmd1(CCmConnectionManager::Instance(), &m_manager, 1);
    const GatewayParam param{"mcs.example:443", "LOC", 1};
    for (uint8_t kind : {1, 2}) {
        SCOPED_TRACE(int(kind));
        vq::CCmScriptedBackend backend;
        backend.SetDefaultConnect(CM_ERROR_NETWORK_CONNECT_ERROR, 60'000);
        vq::ScopedNetBackend install(backend);
        // Kind 1 uses the transport built with server type 0 and kind 2 the one built with 1, so
        // both server types are covered. Only the gateway kind decides the "X-" prefix.
        CMmCommandTransport& cmd = kind == 1 ? m_cmd : cmd1;
        ASSERT_EQ(cmd.Connect(CCmInetAddr("10.5.5.5", 8443), 2, 3, 0, "", kind, &param), CM_OK);
        Pump();
        auto attempts = backend.Attempts();
        // Both attempts exist after a single Pump with no time passed: the second gateway
        // candidate has no delay like the 5 s of plain TCP.
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_EQ(attempts[0].type, CMmCommandTransport::kTypeGatewayFirst & ~vq::kConnFallback);
        EXPECT_EQ(attempts[1].type, CMmCommandTransport::kTypeGatewaySecond);
        const std::string x = kind == 2 ? "X-" : "";
        for (const auto& a : attempts) {
            EXPECT_EQ(a.address.GetIpDisplayName(), "10.5.5.5");
            EXPECT_EQ(a.address.GetPort(), 8443) << "the gateway's own port";
            EXPECT_TRUE(a.address.IsLock());
            EXPECT_EQ(a.attribute, 1u);
            EXPECT_EQ(a.address.GetUserData(),
                      "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
                      "Accept: application/qimvo-ssl-gateway, */*\r\n" +
                          x + "QMV-Redirection-Address: tcp://mcs.example:443\r\n" + x +
                          "QMV-Location-ID: LOC\r\n" + x + "QMV-Redirection-Option: 1\r\n\r\n")
                << "no media-type line on the command channel, whatever the server type";
        }
        // Both transports outlive this loop body, so what is still connecting has to be cancelled
        // while the backend it runs on exists.
        cmd.Disconnect(0);
    }
    // Clears the proxy again, since the setting is not tied to an object of this test and would
    // reach the tests that follow.
    vq::SetConnectProxy("", 0);
}

// Connects that must fail at once: a gateway without its parameters, control bytes in a value that
// would go into the request text, and no connection manager.
TEST_F(CommandConnect, RefusedConnects)
{
    const GatewayParam param{"mcs.example:443", "", 1};
    const GatewayParam badAddr{"mcs:443\r\nX-Injected: 1", "", 1};
    const GatewayParam badLocation{"mcs:443", "\x01", 1};
    EXPECT_EQ(Connect(0, 0, 1, nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::Connect Param is needed for SPA or sslgateway.", 3), 1u);
    EXPECT_EQ(Connect(0, 0, 2, &badAddr), CM_ERROR_FAILURE);
    EXPECT_EQ(Connect(0, 0, 1, &badLocation), CM_ERROR_FAILURE);
    // The third control-byte case, in the encrypted text passed beside the parameters. The address
    // and location cases above make up the other two of the count of 3.
    EXPECT_EQ(Connect(0, 0, 1, &param, 1, "enc\r\nX-Injected: 1"), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::Connect control byte in the", 3), 3u);
    EXPECT_EQ(m_log.Count("X-Injected"), 0u) << "the refused value is not logged";
    // Runs past the 15 s time-out to show that a refused connect leaves nothing behind: no
    // attempt, and no late call to the manager. The return value is the only report.
    Advance(20'000);
    EXPECT_TRUE(m_backend.Attempts().empty());
    EXPECT_TRUE(m_manager.calls.empty());

    CMmCommandTransport orphan(nullptr, &m_manager, 0);
    EXPECT_EQ(orphan.Connect(CCmInetAddr("10.1.1.1", 443), 0, 0, 0, "", 0, nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::Connect create dectection client failed.", 3), 1u);
}

// Success: the manager hears OnConnect(0, 1, this, 0); PDUs go out on the kept
// transport; a disconnect drops it and cancels what is still connecting.
TEST_F(CommandConnect, ConnectSendAndDisconnect)
{
    // The TLS candidate succeeds after 40 ms, well before plain TCP would start at 5 s.
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 40);
    ASSERT_EQ(Connect(0, 0), CM_OK);
    Pump();
    Advance(40);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_manager.calls[0].value, CM_OK);
    EXPECT_EQ(m_manager.calls[0].transport, &m_cmd);
    EXPECT_EQ(m_manager.calls[0].detail, 0u);
    EXPECT_EQ(m_cmd.IsConnected(), 1u);
    ICmTransport* kept = nullptr;
    ASSERT_EQ(m_cmd.GetTransport(kept), CM_OK);
    vq::CCmScriptedTransport* t = m_backend.LastTransport();
    EXPECT_EQ(kept, t);
    CCmMessageBlock pdu(2, "\x0d\x01", CCmMessageBlock::DONT_DELETE, 2);
    EXPECT_EQ(m_cmd.Send(pdu), CM_OK);
    EXPECT_EQ(t->TakeSent(), std::vector<std::string>{"\x0d\x01"});
    // Moves past the 5 s at which the plain TCP candidate was due; a single attempt means the
    // success cancelled it.
    Advance(10'000);
    EXPECT_EQ(m_backend.Attempts().size(), 1u) << "the plain TCP candidate was cancelled";

    EXPECT_EQ(m_cmd.Disconnect(0x46064005), CM_OK);
    // The log prints the reason in decimal: 0x46064005 is 1174814725. The reason stays in the log,
    // while the transport below is closed with CM_OK.
    EXPECT_EQ(m_log.Count("CMmCommandTransport::Disconnect aReason = 1174814725", 1), 1u);
    EXPECT_TRUE(t->IsDisconnected());
    EXPECT_EQ(t->LocalDisconnectReason(), CM_OK);
    EXPECT_EQ(m_cmd.IsConnected(), 0u);
    // Once the transport is dropped there is nothing to send on, and Send answers with the null
    // pointer error instead of queueing.
    EXPECT_EQ(m_cmd.Send(pdu), CM_ERROR_NULL_POINTER);

    // Disconnecting while connecting: no verdict follows.
    m_manager.calls.clear();
    ASSERT_EQ(Connect(0, 0), CM_OK);
    Pump();
    m_cmd.Disconnect(0);
    // Longer than the 15 s time-out, so a connect that was not really cancelled would have
    // reported by now.
    Advance(20'000);
    EXPECT_TRUE(m_manager.calls.empty());
}

// Every candidate failed: the result, and the detail error of the last record (TLS,
// the proxy fallback that has no proxy, plain TCP).
TEST_F(CommandConnect, FailureCarriesTheLastDetailError)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_ERROR_NETWORK_CONNECT_ERROR, 10);
    m_backend.ScriptConnect(0x1, "", 0, CM_ERROR_NETWORK_PEER_CLOSED, 10);
    ASSERT_EQ(Connect(0, 0), CM_OK);
    Pump();
    // The first step ends the TLS attempt and the second ends plain TCP. Only 20 ms pass in all,
    // so the failure of TLS must start plain TCP without waiting for its 5 s.
    Advance(10);
    Advance(10);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnConnect"});
    // The library picks the result; the detail is the failure that came last.
    EXPECT_EQ(m_manager.calls[0].value, CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(m_manager.calls[0].detail, CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(m_cmd.IsConnected(), 0u);
    // Three records come from two scripted failures because the proxy fallback leaves one as well.
    // The number is CM_ERROR_NETWORK_PEER_CLOSED in decimal.
    EXPECT_EQ(m_log.Count("count = 3, detail error = 1174814728", 1), 1u);
}

TEST_F(CommandConnect, DetailErrorCounts)
{
    // Records hold 100, 101, ...: the last of 1 to 4 records counts, other counts give 0.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 0},   {1, 100}, {2, 101},
                                                              {3, 102}, {4, 103}, {5, 0}};
    for (const auto& [count, detail] : cases) {
        SCOPED_TRACE(count);
        m_manager.calls.clear();
        FakeRequestor requestor(count);
        // Called directly, as the number of records cannot be chosen freely through the backend.
        // With 3 records holding 100, 101 and 102 the detail is 102; with 5 it is 0, not 104.
        m_cmd.OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, &requestor);
        ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnConnect"});
        EXPECT_EQ(m_manager.calls[0].detail, detail);
        EXPECT_EQ(
            m_log.Count("count = " + std::to_string(count) + ", detail error = " + std::to_string(detail), 1),
            1u);
    }
    m_manager.calls.clear();
    m_cmd.OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    EXPECT_EQ(m_manager.calls.at(0).detail, 0u) << "no requestor, no detail";
}

// A certificate failure reaches the manager with the PEM text the library kept, not as
// a connect result.
TEST_F(CommandConnect, CertificateFailuresCarryThePem)
{
    for (CmResult code : {CM_ERROR_CERT_DATE_INVALID, CM_ERROR_CERT_CN_INVALID, CM_ERROR_CERT_INVALID_CA}) {
        SCOPED_TRACE(code);
        vq::CCmScriptedBackend backend;
        vq::ScopedNetBackend install(backend);
        RecordingManager manager;
        manager.recordStatus = false;
        CMmCommandTransport cmd(CCmConnectionManager::Instance(), &manager, 0);
        // The code is part of the text, so each round keeps a different certificate and a text
        // left from an earlier round would not match.
        const std::string pem =
            "-----BEGIN CERTIFICATE-----\nMII" + std::to_string(code) + "\n-----END CERTIFICATE-----\n";
        const uint32_t id =
            vq::CCmCertificateStore::Instance().Add(pem, "10.1.1.1", "fp" + std::to_string(code));
        // The store's id goes into the scripted failure. It is the only link between the failed
        // attempt and the PEM text the manager is expected to receive.
        backend.ScriptConnect(0x8, "", 0, code, 10, id);
        // Encrypt 2 rules out plain TCP, so no further candidate can connect after the certificate
        // failure or put its own record last.
        ASSERT_EQ(cmd.Connect(CCmInetAddr("10.1.1.1", 443), 2, 0, 0, "", 0, nullptr), CM_OK);
        Pump();
        Advance(10);
        ASSERT_EQ(manager.Ops(), std::vector<std::string>{"OnMCSConnectCertification"});
        EXPECT_EQ(manager.calls[0].value, code);
        EXPECT_EQ(manager.calls[0].text, pem);
        EXPECT_EQ(manager.calls[0].transport, &cmd);
        EXPECT_EQ(manager.calls[0].detail, 0x46064007u) << "the proxy fallback's record comes last";
        EXPECT_EQ(m_log.Count("MCS ssl certification, id=" + std::to_string(id), 1), 1u);
        EXPECT_EQ(cmd.IsConnected(), 0u);
    }

    // An id nothing is kept under gives an empty text.
    m_manager.calls.clear();
    FakeRequestor unknown(0, 0x7FFFFFF0);
    m_cmd.OnConnectIndication(CM_ERROR_CERT_REVOKED, nullptr, &unknown);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnMCSConnectCertification"});
    EXPECT_TRUE(m_manager.calls[0].text.empty());

    // Without a requestor or a manager nothing can be reported.
    m_manager.calls.clear();
    // The certificate id comes from the requestor, so without one the failure is only logged. The
    // orphan below has a requestor but no manager to tell.
    m_cmd.OnConnectIndication(CM_ERROR_CERT_INVALID, nullptr, nullptr);
    EXPECT_EQ(m_log.Count("CMmCommandTransport::OnConnectIndication:", 3), 1u);
    EXPECT_EQ(m_log.Count(" Failed: aRequestID", 3), 1u);
    CMmCommandTransport orphan(CCmConnectionManager::Instance(), nullptr, 0);
    orphan.OnConnectIndication(CM_ERROR_CERT_INVALID, nullptr, &unknown);
    EXPECT_EQ(m_log.Count(" Failed: m_pClientSessionManager", 3), 1u);
    EXPECT_TRUE(m_manager.calls.empty());
}

// A transport that refuses us as its sink is no connection: the manager hears the
// refusal as the result, and nothing is kept.
TEST_F(CommandConnect, RefusedOpenIsReportedAsAFailure)
{
    FakeTransport refusing(CM_ERROR_NETWORK_NOT_CONNECTED);
    // The test takes a reference of its own on the stack object. The count of 1 at the end then
    // shows that the command transport gave back whatever it took.
    refusing.AddReference();
    m_cmd.OnConnectIndication(CM_OK, &refusing, nullptr);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_manager.calls[0].value, CM_ERROR_NETWORK_NOT_CONNECTED);
    EXPECT_EQ(m_cmd.IsConnected(), 0u);
    ICmTransport* kept = nullptr;
    EXPECT_EQ(m_cmd.GetTransport(kept), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(refusing.refs, 1);

    // The same transport object accepts a good connection after the refusal, so the refusal left
    // no state in the way. Disconnect must close it once and release it.
    FakeTransport fine;
    fine.AddReference();
    m_cmd.OnConnectIndication(CM_OK, &fine, nullptr);
    EXPECT_EQ(m_manager.calls.back().value, CM_OK);
    EXPECT_EQ(m_cmd.IsConnected(), 1u);
    m_cmd.Disconnect(0);
    EXPECT_EQ(fine.refs, 1);
    EXPECT_EQ(fine.disconnects, 1);
}

// A loss goes to the manager with the transport's detail error; the transport stays
// until the session decides.
TEST_F(CommandConnect, LossReachesTheManager)
{
    m_backend.ScriptConnect(0x8, "", 0, CM_OK, 0);
    ASSERT_EQ(Connect(0, 0), CM_OK);
    Pump();
    Pump();
    ASSERT_EQ(m_cmd.IsConnected(), 1u);
    vq::CCmScriptedTransport* t = m_backend.LastTransport();
    m_manager.calls.clear();
    t->InjectDisconnect(CM_ERROR_NETWORK_PEER_CLOSED);
    ASSERT_EQ(m_manager.Ops(), std::vector<std::string>{"OnDisconnect"});
    EXPECT_EQ(m_manager.calls[0].value, CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(m_manager.calls[0].detail, CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(m_manager.calls[0].transport, &m_cmd);
    ICmTransport* kept = nullptr;
    // Still available after the loss, unlike after Disconnect, where GetTransport has nothing to
    // give.
    EXPECT_EQ(m_cmd.GetTransport(kept), CM_OK);
    EXPECT_EQ(m_log.Count("detail error = 1174814728", 1), 1u);

    // The detail is read from the transport passed in, so a null one gives 0, whatever the reason
    // was.
    m_cmd.OnDisconnect(0x46064004, nullptr);
    EXPECT_EQ(m_manager.calls.back().detail, 0u);
}

}  // namespace
