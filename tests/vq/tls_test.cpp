#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "vq/cert_store.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/tls_verify.h"
#include "vq/transport_options.h"
#include "support/peers.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::Frame;
using vqtest::TransportRecorder;

class TlsTest : public vqtest::CertificateSuite {
protected:
    void SetUp() override { vq::CCmCertificateStore::Instance().Clear(); }

    // Connects to a TLS echo peer that presents the named certificate.
    void Connect(const std::string& aCert, const char* aHost, uint32_t aType, ConnectRecorder& aRecorder,
                 uint16_t* aPort = nullptr)
    {
        m_server = std::make_unique<EchoServer>(EchoServer::Kind::Tls, s_certs->Cert(aCert), s_certs->Key(aCert));
        if (aPort) *aPort = m_server->Port();
        ICmConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(aType, connector), CM_OK);
        ASSERT_EQ(connector->AsycConnect(&aRecorder, CCmInetAddr(aHost, m_server->Port())), CM_OK);
        EXPECT_EQ(aRecorder.calls, 0);
        ASSERT_TRUE(m_thread.PumpUntil([&] { return aRecorder.calls > 0; }));
        m_lastCertId = aRecorder.requestor ? aRecorder.requestor->getExtId() : 0;
        connector->ReleaseReference();
    }

    std::unique_ptr<EchoServer> m_server;
    uint32_t m_lastCertId = 0;
};

TEST_F(TlsTest, TrustedServerCarriesRawAndPackagedData)
{
    struct Case {
        const char* name;
        uint32_t type;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"raw, by name", 0x20008, "localhost"},
        {"packaged, by name", 0x74000008, "localhost"},
        {"raw, by IP literal", 0x20008, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRecorder r;
        Connect("good", c.host, c.type, r);
        ASSERT_EQ(r.result, CM_OK);
        uint32_t type = 0;
        r.transport->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &type);
        EXPECT_EQ(type & 0xFF, 0x8u);
        TransportRecorder sink;
        ASSERT_EQ(r.transport->OpenWithSink(&sink), CM_OK);
        for (const char* pdu : {"first", "second"}) {
            CCmMessageBlock block(static_cast<uint32_t>(strlen(pdu)), pdu, CCmMessageBlock::DONT_DELETE,
                                  static_cast<uint32_t>(strlen(pdu)));
            EXPECT_EQ(r.transport->SendData(block), CM_OK);
        }
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 11; }));
        if (c.type & 0x70000000) {
            EXPECT_EQ(sink.blocks, (std::vector<std::string>{"first", "second"}));
            EXPECT_EQ(m_server->Received(), Frame("first") + Frame("second"));
        } else {
            EXPECT_EQ(sink.bytes, "firstsecond");
        }
        r.transport->Disconnect(0);
    }
}

// openssl s_server as a peer nobody here wrote: it answers each line reversed.
TEST_F(TlsTest, InteroperatesWithOpensslServer)
{
    const uint16_t port = testsupport::FreeTcpPort();
    testsupport::PeerProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", s_certs->Cert("good"), "-key", s_certs->Key("good"), "-rev", "-quiet"},
                                    false);
    ASSERT_TRUE(server.Running());
    std::unique_ptr<ConnectRecorder> r;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = std::make_unique<ConnectRecorder>();
        ICmConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20008, connector), CM_OK);
        ASSERT_EQ(connector->AsycConnect(r.get(), CCmInetAddr("localhost", port)), CM_OK);
        m_thread.PumpUntil([&] { return r->calls > 0; });
        connector->ReleaseReference();
        if (r->result != CM_ERROR_NETWORK_CONNECT_ERROR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server is starting
    }
    EXPECT_EQ(r->result, CM_OK);
    if (r->transport) {
        TransportRecorder sink;
        r->transport->OpenWithSink(&sink);
        CCmMessageBlock block(6, "hello\n", CCmMessageBlock::DONT_DELETE, 6);
        EXPECT_EQ(r->transport->SendData(block), CM_OK);
        EXPECT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 6; }));
        EXPECT_EQ(sink.bytes, "olleh\n");
        r->transport->Disconnect(0);
    }
}

TEST_F(TlsTest, EachVerificationFailureGivesItsCertificateCode)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        CmResult expected;
    };
    const std::vector<Case> cases = {
        {"expired", "expired", "localhost", CM_ERROR_CERT_DATE_INVALID},
        {"wrong host name", "wronghost", "localhost", CM_ERROR_CERT_CN_INVALID},
        {"IP not in the certificate", "wronghost", "127.0.0.1", CM_ERROR_CERT_CN_INVALID},
        {"unknown issuer", "unknownca", "localhost", CM_ERROR_CERT_INVALID_CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRecorder r;
        Connect(c.cert, c.host, 0x74000008, r);
        EXPECT_EQ(r.result, c.expected);
        EXPECT_EQ(r.transport, nullptr);
        // The certificate is kept for the host to look at.
        CCmString pem = GetCertificate(m_lastCertId);
        EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    }
    EXPECT_TRUE(GetCertificate(0xFFFFFF00u).empty());
}

TEST_F(TlsTest, AHostDecisionAdmitsExactlyThatCertificateForThatHost)
{
    ConnectRecorder refused;
    Connect("unknownca", "localhost", 0x74000008, refused);
    ASSERT_EQ(refused.result, CM_ERROR_CERT_INVALID_CA);
    CCmString pem = GetCertificate(m_lastCertId);
    ASSERT_FALSE(pem.empty());

    // The user's cancel admits nothing.
    EXPECT_EQ(SetActionForCert(pem, vq::CERT_ACTION_CANCEL), CM_OK);
    ConnectRecorder still;
    Connect("unknownca", "localhost", 0x74000008, still);
    EXPECT_EQ(still.result, CM_ERROR_CERT_INVALID_CA);

    EXPECT_EQ(SetActionForCert(pem, vq::CERT_ACTION_ACCEPT), CM_OK);
    ConnectRecorder admitted;
    Connect("unknownca", "localhost", 0x74000008, admitted);
    EXPECT_EQ(admitted.result, CM_OK);

    // Not another host, and not another certificate of the same untrusted issuer.
    ConnectRecorder otherHost;
    Connect("unknownca", "127.0.0.1", 0x74000008, otherHost);
    EXPECT_EQ(otherHost.result, CM_ERROR_CERT_INVALID_CA);
    ConnectRecorder expired;
    Connect("expired", "localhost", 0x74000008, expired);
    EXPECT_EQ(expired.result, CM_ERROR_CERT_DATE_INVALID);

    // A rejection withdraws the admission; unknown texts are refused.
    EXPECT_EQ(SetActionForCert(pem, vq::CERT_ACTION_REJECT), CM_OK);
    ConnectRecorder withdrawn;
    Connect("unknownca", "localhost", 0x74000008, withdrawn);
    EXPECT_EQ(withdrawn.result, CM_ERROR_CERT_INVALID_CA);
    EXPECT_EQ(SetActionForCert("not a certificate", vq::CERT_ACTION_ACCEPT), CM_ERROR_NOT_FOUND);
}

TEST_F(TlsTest, AHandshakeThatNeverEndsTimesOutOnTheManualClock)
{
    dorn::ScopedManualClock clock;
    EchoServer silent(EchoServer::Kind::Tcp);  // speaks no TLS
    silent.SetEcho(false);
    ICmConnector* connector = nullptr;
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20008, connector), CM_OK);
    ConnectRecorder r;
    CCmTimeValue timeout(10);
    ASSERT_EQ(connector->AsycConnect(&r, CCmInetAddr("127.0.0.1", silent.Port()), &timeout), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return silent.Received().size() > 0; }));  // the ClientHello
    clock->AdvanceMillis(9999);
    m_thread.Pump();
    EXPECT_EQ(r.calls, 0);
    clock->AdvanceMillis(1);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return r.calls > 0; }));
    EXPECT_EQ(r.result, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
    connector->ReleaseReference();
}

TEST(TlsVerifyMap, X509ErrorsMapToTheCertificateCodes)
{
    struct Case {
        long x509;
        CmResult expected;
    };
    const std::vector<Case> cases = {
        {X509_V_OK, CM_OK},
        {X509_V_ERR_CERT_HAS_EXPIRED, CM_ERROR_CERT_DATE_INVALID},
        {X509_V_ERR_CERT_NOT_YET_VALID, CM_ERROR_CERT_DATE_INVALID},
        {X509_V_ERR_HOSTNAME_MISMATCH, CM_ERROR_CERT_CN_INVALID},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CM_ERROR_CERT_INVALID_CA},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CM_ERROR_CERT_INVALID_CA},
        {X509_V_ERR_UNABLE_TO_GET_CRL, CM_ERROR_CERT_REV_UNKNOWN},
        {X509_V_ERR_CERT_REVOKED, CM_ERROR_CERT_REVOKED},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, CM_ERROR_CERT_INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(vq::MapVerifyError(c.x509), c.expected) << c.x509;
}

}  // namespace
