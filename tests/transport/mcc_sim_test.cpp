/*
 * Drives the MCC transport over loopback sockets and checks both ends: the calls its owner
 * receives, and the requests the simulated conference records. The fixture starts the host and
 * points port 443 at it, and the tests then give a transport a recording owner, connect, and pump
 * the client thread until the expected calls arrive. One test sends a table of requests over HTTPS
 * and again over plain HTTP, one presents bad certificates, and one injects a certificate failure
 * by hand. Nothing is checked until a wait has succeeded, because the outcomes arrive through the
 * pumped thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dorn/thread.h"
#include "mcc_test_support.h"
#include "support/log_capture.h"
#include "sim/engine.h"
#include "sim/socket_host.h"
#include "support/peers.h"
#include "support/pump.h"
#include "vq/cert_store.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/tls_verify.h"

namespace {

using mcctest::Bytes;
using mcctest::Length;

// The MCC transport against the simulated conference's MCC on loopback sockets: HTTPS on
// the mapped port 443, or plain HTTP on the port given; what the MCC received is read
// from the conference's record.
class MccSimTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a setup that stopped half way.
    void SetUp() override
    {
        vq::ResetProxySupport();
        ASSERT_EQ(m_host.Start(), CM_OK);
        m_dir = testsupport::MakeTempDir("mccsim");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(m_host.WriteCaFile(m_dir + "/ca.pem"));
        ASSERT_EQ(vq::SetTlsCaFile(m_dir + "/ca.pem"), CM_OK);
        // Must follow Start, which is what gives the host its port. From here a connect to port
        // 443 ends at the simulated MCC, so the tests can pass the usual HTTPS port.
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    void TearDown() override
    {
        // The port map, the CA file and the certificate store are not members of the fixture and
        // outlive it. Without these resets the next test would inherit a mapping to a port that is
        // no longer served, and certificates from this one.
        m_host.Stop();
        vq::CCmPortMap::Instance().Remove(443);
        vq::SetTlsCaFile("");
        vq::CCmCertificateStore::Instance().Clear();
        // The overload taking an error code does not report a failed removal by throwing, so a
        // leftover directory cannot fail a test that has passed.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // Pumps the client's thread until aDone holds, under a watchdog.
    bool Wait(const std::function<bool()>& aDone) { return testsupport::PumpUntil(*m_thread, aDone, 10000); }
    // The fields of the requests the MCC has read so far.
    std::vector<sim::Fields> Requests()
    {
        std::vector<sim::Fields> out;
        // The record also keeps events of other kinds. They are skipped here, so the size of the
        // result is the number of requests, in the order they were recorded.
        for (const sim::Event& e : m_conference.record.Events())
            if (e.kind == "request") out.push_back(e.fields);
        return out;
    }
    // Compares whole lines, arguments included: "OnReceiveMCCResponse(200)" does not match the
    // same report with status 404, so a wrong status ends as a timed-out wait that prints the
    // calls.
    static bool Has(const std::vector<std::string>& aCalls, const std::string& aCall)
    {
        for (const std::string& call : aCalls)
            if (call == aCall) return true;
        return false;
    }

    // Declared before m_host, which is built on it; members are destroyed in reverse, so the
    // conference outlives its host.
    sim::Conference m_conference;
    sim::SocketHost m_host{m_conference};
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("mcc_sim_test", 9304)};
    std::string m_dir;
};

TEST_F(MccSimTest, RequestsAsTheSimulatedMccReadsThem)
{
    struct Case {
        const char* name;
        // A row names just what differs from the defaults of RequestValues, such as session type
        // 16, conference id 0 and no location, MCS address or token.
        mcctest::RequestValues request{};
        sim::Fields expected{};  // in the record's order: method, path, keys, values, body
    };
    // Neighbouring ids pin where the version replaces the SPA location id: between 999999 and
    // 1000000 for server type 0, between 9999 and 10000 for server type 1. The version 50594304 is
    // the default 0x3040200 in decimal, and "<6 bytes>" is the length of "TICKET". A breakout
    // sequenceid of 12 is the sequence set in the loop below, while 77 and 0 come from option 15.
    // The location starting with a zero byte is built with an explicit length, since a plain
    // literal would end at that byte and count as no location.
    const std::vector<Case> cases = {
        {.name = "conference id 1000000, server type 0: the version",
         .request = {.confId = 1000000, .spa = "spa-7"},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,version"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.version", "50594304"}, {"body", "Waker"}}},
        {.name = "conference id 999999, server type 0: the SPA location id, location and MCS address",
         .request = {.sessionType = 4, .confId = 999999, .spa = "spa-7", .location = "LOC", .mcs = "127.0.0.4"},
         .expected = {{"method", "GET"}, {"path", "/qmvmv.smi"}, {"keys", "ticket,locationid,mcsip,spalocationid"},
                      {"q.ticket", "<6 bytes>"}, {"q.locationid", "LOC"}, {"q.mcsip", "127.0.0.4"},
                      {"q.spalocationid", "spa-7"}, {"body", "Waker"}}},
        {.name = "omitted location, hybrid, room flag, token, confidver",
         .request = {.sessionType = 8, .roomFlag = 1, .hybrid = 1, .confidver = 1, .omitLocation = 1, .location = "LOC", .mcs = "127.0.0.4", .token = "TOK"},
         .expected = {{"method", "GET"}, {"path", "/qmvma.smi"}, {"keys", "ticket,mcsip,hybrid,harvlon,cbtoken,confidver"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.hybrid", "1"}, {"q.harvlon", "1"},
                      {"q.cbtoken", "<3 bytes>"}, {"q.confidver", "1"}, {"body", "Waker"}}},
        {.name = "server type 1, conference id 9999: raced, the SPA location id",
         .request = {.serverType = 1, .confId = 9999, .spa = "spa-7"},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,spalocationid"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.spalocationid", "spa-7"}, {"body", "Waker"}}},
        {.name = "server type 1, conference id 10000: raced, the version",
         .request = {.serverType = 1, .confId = 10000, .spa = "spa-7"},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,version"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.version", "50594304"}, {"body", "Waker"}}},
        {.name = "server type 0, conference id 10000: still the SPA location id",
         .request = {.confId = 10000, .spa = "spa-7"},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,spalocationid"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.spalocationid", "spa-7"}, {"body", "Waker"}}},
        {.name = "server type 1, conference id 999999: raced, the version",
         .request = {.serverType = 1, .confId = 999999, .spa = "spa-7"},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,version"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.version", "50594304"}, {"body", "Waker"}}},
        {.name = "required version 0, a location id starting with 0",
         .request = {.confId = 1000000, .requiredVer = 0, .location = std::string("\0LOC", 4), .mcs = ""},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip"}, {"q.ticket", "<6 bytes>"},
                      {"q.mcsip", ""}, {"body", "Waker"}}},
        {.name = "view-only POST: the form body",
         .request = {.sessionType = 4, .viewOnly = 1},
         .expected = {{"method", "POST"}, {"path", "/qmvmv.smi"}, {"keys", ""}, {"body", "<49 bytes>"}}},
        {.name = "view-only under server type 1: the raced GET carries the ticket in its body",
         .request = {.serverType = 1, .sessionType = 4, .viewOnly = 1},
         .expected = {{"method", "GET"}, {"path", "/qmvmv.smi"}, {"keys", ""}, {"body", "<49 bytes>"}}},
        {.name = "breakout, host 0",
         .request = {.breakout = true},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,bo,sequenceid"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.bo", "1"}, {"q.sequenceid", "12"},
                      {"body", "Waker"}}},
        {.name = "breakout, host not 0",
         .request = {.breakout = true, .boHost = 5},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,bo"}, {"q.ticket", "<6 bytes>"},
                      {"q.mcsip", ""}, {"q.bo", "1"}, {"body", "Waker"}}},
        {.name = "breakout, host not 0, IsReconnect, new token",
         .request = {.reconnect = 1, .breakout = true, .boHost = 5, .isNew = 1},
         .expected = {{"method", "GET"}, {"path", "/qmvns.smi"}, {"keys", "ticket,mcsip,bo,sequenceid,isnew"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.bo", "1"}, {"q.sequenceid", "12"},
                      {"q.isnew", "1"}, {"body", "Waker"}}},
        {.name = "breakout type 32: option 15",
         .request = {.sessionType = 32, .optValue15 = 77, .breakout = true, .boHost = 5},
         .expected = {{"method", "GET"}, {"path", "/qmvms.smi"}, {"keys", "ticket,mcsip,bo,sequenceid"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.bo", "1"}, {"q.sequenceid", "77"},
                      {"body", "Waker"}}},
        {.name = "breakout hybrid type 8 under server type 1: one channel, option 15",
         .request = {.serverType = 1, .sessionType = 8, .hybrid = 1, .breakout = true},
         .expected = {{"method", "GET"}, {"path", "/qmvma.smi"}, {"keys", "ticket,mcsip,hybrid,bo,sequenceid"},
                      {"q.ticket", "<6 bytes>"}, {"q.mcsip", ""}, {"q.hybrid", "1"}, {"q.bo", "1"},
                      {"q.sequenceid", "0"}, {"body", "Waker"}}},
    };
    // Both passes share one expectation per row: the choice of HTTP or HTTPS must not change what
    // the MCC reads.
    for (uint32_t plain = 0; plain < 2; ++plain) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (plain ? ", HTTP" : ", HTTPS"));
            mcctest::RecordingOwner owner;
            // A copy, because the rows are const and used twice; the values common to all rows are
            // filled in below.
            mcctest::RequestValues request = c.request;
            request.address = "127.0.0.2";
            request.port = m_host.Port();  // used as given over plain HTTP only
            request.boSequence = 12;
            request.optMccHttp = plain;
            // Fills the owner before the transport exists, so whenever the transport asks for a
            // value it gets this row's.
            request.Apply(owner);
            // The conference lives through the whole test, so requests of earlier rows must go
            // before the count of one below can hold.
            m_conference.record.Clear();
            // Declared after the owner it points to, and therefore destroyed before it.
            _NEWCS_::CMmMccTransport transport(CCmChannelManager::Instance(), &owner);
            const CmResult rv = request.Connect(transport);
            ASSERT_EQ(rv, CM_OK);
            // The owner answers a successful OnConnect by sending "Waker", and the 200 comes after
            // that, so this one wait covers the whole exchange.
            ASSERT_TRUE(Wait([&] { return Has(owner.calls, "OnReceiveMCCResponse(200)"); }))
                << ::testing::PrintToString(owner.calls);
            // An exact list, so a second OnConnect from a raced channel would fail here.
            EXPECT_EQ(owner.calls, (std::vector<std::string>{"OnConnect(0, T, 0)", "OnReceiveMCCResponse(200)"}));
            const std::vector<sim::Fields> requests = Requests();
            // Fatal, since the next line indexes the first request. It also shows that the raced
            // rows put a single request on the wire.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0], c.expected);
        }
    }
}

// Certificates the client must refuse: the session is shown the certificate, then told
// the result; under server type 1 the raced channels still make one report.
TEST_F(MccSimTest, CertificateFailuresShowTheCertificateThenTheCode)
{
    struct Case {
        sim::CertVariant variant;
        int32_t serverType;
        CmResult code;
    };
    const Case cases[] = {
        {sim::CertVariant::kExpired, 0, CM_ERROR_CERT_DATE_INVALID},
        {sim::CertVariant::kUnknownIssuer, 0, CM_ERROR_CERT_INVALID_CA},
        {sim::CertVariant::kExpired, 1, CM_ERROR_CERT_DATE_INVALID},
        {sim::CertVariant::kUnknownIssuer, 1, CM_ERROR_CERT_INVALID_CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::VariantName(c.variant)) + ", server type " + std::to_string(c.serverType));
        m_host.SetCertificate(sim::Role::kMcc, c.variant);
        // Created anew in each pass, so the count of one below concerns this pass alone.
        testsupport::FreshLogCapture log;
        mcctest::RecordingOwner owner;
        owner.serverType = c.serverType;
        _NEWCS_::CMmMccTransport transport(CCmChannelManager::Instance(), &owner);
        // Connect takes the address as a writable character pointer, hence a string rather than a
        // literal.
        std::string address = "127.0.0.2";
        std::string ticket = "TICKET";
        ASSERT_EQ(transport.Connect(address.data(), 443, 16, Bytes(ticket), Length(ticket), nullptr, 0, nullptr,
                                    nullptr, 0, 0),
                  CM_OK);
        // Two reports are due, the certificate and then the result; waiting for the first alone
        // could compare the list too early.
        ASSERT_TRUE(Wait([&] { return owner.calls.size() >= 2; })) << ::testing::PrintToString(owner.calls);
        // Waiting for the loser of the race before comparing gives a wrongly delivered third
        // report time to show up in the list.
        if (c.serverType == 1) {
            // The other raced channel fails too; its report is not heard.
            EXPECT_TRUE(Wait([&] { return log.Count("report after the outcome, ignored") == 1; }));
        }
        // The owner records numbers in decimal. The code is expected twice, as the result and as
        // the detail, with no transport passed.
        const std::string code = std::to_string(c.code);
        EXPECT_EQ(owner.calls, (std::vector<std::string>{"OnTPSecurityCertification(1)",
                                                          "OnSSLCertification(" + code + ", null, " + code + ")"}));
        EXPECT_NE(owner.certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
        // The handshake fails before any HTTP is sent. The record is not cleared between passes,
        // so a request leaked by an earlier one would show here too.
        EXPECT_TRUE(Requests().empty());
    }
}

// The library gives the id -1 only when its connector named no request, which never
// happens on these sockets: the report is made here while the real connect is under way,
// and the real outcome that follows is not heard.
TEST_F(MccSimTest, CertificateFailureWithoutAnIdIsReportedWithoutAKey)
{
    testsupport::FreshLogCapture log;
    mcctest::RecordingOwner owner;
    _NEWCS_::CMmMccTransport transport(CCmChannelManager::Instance(), &owner);
    std::string address = "127.0.0.2";
    std::string ticket = "TICKET";
    ASSERT_EQ(transport.Connect(address.data(), 443, 16, Bytes(ticket), Length(ticket), nullptr, 0, nullptr, nullptr,
                                0, 0),
              CM_OK);
    // Called directly, before the thread is pumped, so this report comes ahead of the real
    // outcome.
    transport.OnConnect(CM_ERROR_CERT_INVALID_CA, transport.GetHttpChannel(), -1);
    const std::string code = std::to_string(CM_ERROR_CERT_INVALID_CA);
    // Unlike the failures above, the detail is 0 instead of the code, and no
    // OnTPSecurityCertification comes first.
    EXPECT_EQ(owner.calls, std::vector<std::string>{"OnSSLCertification(" + code + ", null, 0)"});
    // The real connect succeeds meanwhile; its report is dropped.
    EXPECT_TRUE(Wait([&] { return log.Count("report after the outcome, ignored") == 1; }));
    // Checked again after the late success was logged: no OnConnect was added, so the owner sent
    // no "Waker" either.
    EXPECT_EQ(owner.calls.size(), 1u);
}

}  // namespace
