#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dorn/message_block.h"
#include "vq/cert_store.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/tls_verify.h"
#include "support/peers.h"
#include "vq_fixtures.h"
#include "vq_support.h"

namespace {

using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::TransportRecorder;

class CertDecisionTest : public vqtest::CertificateSuite {
protected:
    void SetUp() override { vq::CCmCertificateStore::Instance().Clear(); }

    // A TLS connect (raw by default); the certificate id of a failure goes to aCertId.
    void Connect(const char* aHost, uint16_t aPort, ConnectRecorder& aRecorder, uint32_t* aCertId = nullptr,
                 uint32_t aType = 0x20008)
    {
        vqtest::ConnectAndWait(m_thread, aType, CCmInetAddr(aHost, aPort), aRecorder, aCertId);
    }
};

// The same untrusted certificate fails for two hosts; the user is shown the failure of
// the first one only. Admitting it admits it for that host and not for the other.
TEST_F(CertDecisionTest, ADecisionIsBoundToTheHostTheCertificateWasShownFor)
{
    EchoServer server(EchoServer::Kind::Tls, s_certs->Cert("unknownca"), s_certs->Key("unknownca"));
    ConnectRecorder shownFor, laterFor;
    uint32_t shownId = 0, laterId = 0;
    Connect("localhost", server.Port(), shownFor, &shownId, 0x74000008);
    ASSERT_EQ(shownFor.result, CM_ERROR_CERT_INVALID_CA);
    CCmString pem = GetCertificate(shownId);
    ASSERT_FALSE(pem.empty());
    Connect("127.0.0.1", server.Port(), laterFor, &laterId);
    ASSERT_EQ(laterFor.result, CM_ERROR_CERT_INVALID_CA);
    ASSERT_NE(laterId, shownId);

    ASSERT_EQ(SetActionForCert(pem, vq::CERT_ACTION_ACCEPT), CM_OK);
    ConnectRecorder admitted, other;
    Connect("localhost", server.Port(), admitted);
    EXPECT_EQ(admitted.result, CM_OK);
    Connect("127.0.0.1", server.Port(), other);
    EXPECT_EQ(other.result, CM_ERROR_CERT_INVALID_CA);

    // Shown for the second host too: the latest shown is the one the decision is for.
    ASSERT_EQ(GetCertificate(laterId), pem);
    ASSERT_EQ(SetActionForCert(pem, vq::CERT_ACTION_ACCEPT), CM_OK);
    ConnectRecorder both;
    Connect("127.0.0.1", server.Port(), both);
    EXPECT_EQ(both.result, CM_OK);
}

TEST(CertificateStore, ADecisionWithoutAShownFailureNeedsOneHost)
{
    vq::CCmCertificateStore& store = vq::CCmCertificateStore::Instance();
    store.Clear();
    store.Add("PEM-A", "a.example", "FA");
    EXPECT_EQ(store.SetActionForCert("PEM-A", vq::CERT_ACTION_ACCEPT), CM_OK);  // one host: that one
    EXPECT_TRUE(store.IsAdmitted("a.example", "FA"));
    store.Add("PEM-B", "a.example", "FB");
    store.Add("PEM-B", "b.example", "FB");
    EXPECT_EQ(store.SetActionForCert("PEM-B", vq::CERT_ACTION_ACCEPT), CM_ERROR_INVALID_ARG);
    EXPECT_FALSE(store.IsAdmitted("a.example", "FB"));
    EXPECT_FALSE(store.IsAdmitted("b.example", "FB"));
    EXPECT_EQ(store.SetActionForCert("PEM-C", vq::CERT_ACTION_ACCEPT), CM_ERROR_NOT_FOUND);
    store.Clear();
}

// openssl s_server on TLS 1.2 renegotiates when its input says "r"; it sends every
// other input line to the client. Its input is a FIFO the test writes, its output a log.
class RenegotiatingServer {
public:
    RenegotiatingServer(const std::string& aCert, const std::string& aKey)
    {
        m_dir = testsupport::MakeTempDir("torvel-reneg");
        const std::string fifo = m_dir + "/in";
        if (m_dir.empty() || ::mkfifo(fifo.c_str(), 0600) != 0) return;
        m_input = ::open(fifo.c_str(), O_RDWR);  // never blocks, and keeps the server's input open
        m_port = testsupport::FreeTcpPort();
        // No session cache or tickets: the renegotiation is a full handshake with the certificate.
        m_process = std::make_unique<testsupport::PeerProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec /usr/bin/openssl s_server -tls1_2 -no_ticket -no_cache -state -accept 127.0.0.1:" +
                                         std::to_string(m_port) + " -cert " + aCert + " -key " + aKey + " <" + fifo +
                                         " >" + m_dir + "/log 2>&1"},
            false);
    }
    ~RenegotiatingServer()
    {
        m_process.reset();
        if (m_input >= 0) ::close(m_input);
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    uint16_t Port() const { return m_port; }
    bool Started() const { return m_input >= 0 && m_process && m_process->Running(); }
    std::string Log() const
    {
        std::ifstream in(m_dir + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t Count(const std::string& aPart) const
    {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(aPart); at != std::string::npos; at = log.find(aPart, at + 1)) ++n;
        return n;
    }
    void Input(const std::string& aLine) { EXPECT_EQ(::write(m_input, aLine.data(), aLine.size()), ssize_t(aLine.size())); }

private:
    std::string m_dir;
    int m_input = -1;
    uint16_t m_port = 0;
    std::unique_ptr<testsupport::PeerProcess> m_process;
};

TEST_F(CertDecisionTest, AnAdmittedCertificateHoldsAcrossARenegotiation)
{
    RenegotiatingServer server(s_certs->Cert("unknownca"), s_certs->Key("unknownca"));
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Count("ACCEPT") > 0; }, 10000)) << server.Log();

    ConnectRecorder refused;
    uint32_t id = 0;
    Connect("localhost", server.Port(), refused, &id);
    ASSERT_EQ(refused.result, CM_ERROR_CERT_INVALID_CA);
    ASSERT_EQ(SetActionForCert(GetCertificate(id), vq::CERT_ACTION_ACCEPT), CM_OK);

    ConnectRecorder admitted;
    Connect("localhost", server.Port(), admitted);
    ASSERT_EQ(admitted.result, CM_OK);
    TransportRecorder sink;
    ASSERT_EQ(admitted.transport->OpenWithSink(&sink), CM_OK);
    // The handshakes so far (the refused one and this one) each read a Finished.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Count("read finished") >= 2; })) << server.Log();
    const size_t before = server.Count("read finished");

    server.Input("r\n");
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Count("read finished") > before || sink.disconnects > 0; }))
        << server.Log();
    EXPECT_EQ(sink.disconnects.load(), 0) << "lost at the renegotiation, reason " << sink.reason;
    server.Input("after\n");
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 6 || sink.disconnects > 0; })) << server.Log();
    EXPECT_EQ(sink.bytes, "after\n");
    EXPECT_EQ(sink.disconnects.load(), 0);
    admitted.transport->Disconnect(0);
}

}  // namespace
