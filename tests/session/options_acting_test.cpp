/*
 * Exercises the session options whose handling does more than store a value: copying into a
 * caller's buffer, deciding on a certificate, and changing the mode of existing transports. The
 * tests build a CompletedSession, write its public fields directly to reach the state they need,
 * call an option or setter, then check the result, the fields, the sink's calls and the log. The
 * certificate store and the server type are shared beyond one session, so the tests that change
 * them also reset them. A FreshLogCapture is created ahead of the calls whose lines it counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "completed_session.h"
#include "recording_sink.h"
#include "support/log_capture.h"
#include "transport/command_support.h"
#include "transport/data_transport_proxy.h"
#include "vq/cert_store.h"
#include "vq/library_services.h"

namespace {

using sessiontest::CompletedSession;
using sessiontest::RecordingSink;
using testsupport::FreshLogCapture;

constexpr int kFailure = static_cast<int>(CM_ERROR_FAILURE);
constexpr int kNullPointer = static_cast<int>(CM_ERROR_NULL_POINTER);

// The field must hold null or memory from new[], because it is released with delete[] before the
// new copy is made. The copy takes size() + 1 bytes, so it includes the terminator.
void SetMcsAddress(CompletedSession& s, const std::string& address)
{
    delete[] s.m_pszMCSAddr;
    s.m_pszMCSAddr = new char[address.size() + 1];
    std::memcpy(s.m_pszMCSAddr, address.c_str(), address.size() + 1);
}

TEST(SessionOptionsActing, McsAddressIsCopiedIntoABufferOfTheStatedSize)
{
    CompletedSession s(8, nullptr, nullptr);
    char buffer[MM_SESSION_OPT_MCS_ADDR_BUFFER_SIZE];
    void* out = buffer;
    EXPECT_EQ(s.GetOpt(6, &out), kFailure);  // no MCC answer yet
    EXPECT_EQ(out, nullptr);

    struct Case {
        std::string address;
        int result;
        std::string copied;
    };
    // With its terminator this address takes 256 bytes and is still accepted. One character more
    // is refused, and the buffer must then stay as it was.
    const std::string longest(255, 'a');
    const Case cases[] = {
        {"10.0.0.1:443", 0, "10.0.0.1:443"},
        {longest, 0, longest},
        {longest + "b", kFailure, "untouched"},
    };
    for (const auto& c : cases) {
        SetMcsAddress(s, c.address);
        std::memset(buffer, 0, sizeof buffer);
        // The marker tells a refusal from a cleared buffer: if GetOpt emptied the buffer before
        // failing, the comparison would see an empty text instead.
        std::strcpy(buffer, "untouched");
        // GetOpt may overwrite the pointer itself, as the failing call above did, so each case
        // points it at the buffer again.
        out = buffer;
        EXPECT_EQ(s.GetOpt(6, &out), c.result) << c.address.size();
        EXPECT_EQ(out, buffer);
        EXPECT_EQ(std::string(buffer), c.copied);
    }

    // The caller's buffer must be there.
    FreshLogCapture log;
    // The last case left an address that is too long. A short one makes the null buffer the only
    // reason for the failure.
    SetMcsAddress(s, "10.0.0.1");
    out = nullptr;
    EXPECT_EQ(s.GetOpt(6, &out), kFailure);
    EXPECT_EQ(log.Count("Failed: pMcsAddr", 3), 1u);
}

TEST(SessionOptionsActing, CertificateKeyIsCopiedWithItsLength)
{
    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // Filled with 'x', so an empty text below can only come from a terminator that GetOpt wrote.
    std::vector<char> buffer(MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE, 'x');
    void* out = buffer.data();
    EXPECT_EQ(s.GetOpt(42, &out), 0);  // no key: empty text, length 0
    EXPECT_EQ(std::string(buffer.data()), "");

    s.m_strCertKey = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // For this option the result is the number of characters copied, not a status, so 0 means that
    // no key text was delivered.
    EXPECT_EQ(s.GetOpt(42, &out), static_cast<int>(s.m_strCertKey.size()));
    EXPECT_EQ(std::string(buffer.data()), s.m_strCertKey);
    EXPECT_EQ(log.Count("CMmClientSession::GetOpt Opt: 42, dwLen=" + std::to_string(s.m_strCertKey.size()), 1),
              1u);
    // The length of the key is logged, but its text must not appear.
    EXPECT_EQ(log.Count("MIIB"), 0u);

    out = nullptr;
    EXPECT_EQ(s.GetOpt(42, &out), 0);
    EXPECT_EQ(log.Count("Failed: pCerKey", 3), 1u);

    // A key that would not fit with its terminator is never copied.
    s.m_strCertKey.assign(MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE, 'k');
    out = buffer.data();
    // As many characters as the buffer has bytes leave no room for the terminator. The result is 0
    // and the buffer holds an empty text, not the key copied earlier.
    EXPECT_EQ(s.GetOpt(42, &out), 0);
    EXPECT_EQ(std::string(buffer.data()), "");
    // One character fewer fits exactly: the size minus 1 characters, plus the terminator, fill the
    // buffer.
    s.m_strCertKey.pop_back();
    EXPECT_EQ(s.GetOpt(42, &out), static_cast<int>(MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE - 1));
    EXPECT_EQ(std::strlen(buffer.data()), MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE - 1);
}

// Gives each test a store holding one certificate that is not yet admitted, and a session that
// carries its text. The store is a single shared instance, so it is cleared before and after each
// test to keep admissions from leaking into the next one.
class CertificateDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        Store().Clear();
        m_id = Store().Add(kPem, kHost, kFingerprint);
        // What the session was given to show the user.
        m_session.m_strCertKey = Store().GetCertificate(m_id);
    }
    void TearDown() override { Store().Clear(); }

    static vq::CCmCertificateStore& Store() { return vq::CCmCertificateStore::Instance(); }
    static bool Admitted() { return Store().IsAdmitted(kHost, kFingerprint); }
    // Passes the address of its own parameter, which is gone after the return, so SetOpt has to
    // read the flag during the call.
    int Decide(uint8_t flag) { return m_session.SetOpt(42, &flag); }

    static constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIBsession\n-----END CERTIFICATE-----\n";
    static constexpr const char* kHost = "mcs.example";
    static constexpr const char* kFingerprint = "5E:55:10:4E";

    uint32_t m_id = 0;
    // Declared before the session so that it is built first and destroyed last: the session holds
    // a pointer to it.
    RecordingSink m_sink;
    CompletedSession m_session{8, &m_sink, nullptr};
};

// A decision nobody was asked for hands nothing to the certificate store.
TEST_F(CertificateDecision, WithoutAPendingDecisionNothingIsAdmitted)
{
    FreshLogCapture log;
    // Covers accept, reject and a value that is neither. The pending status stays 0, so each call
    // logs one line, which makes the 3 counted below.
    for (uint8_t flag : {CERT_ACTION_ACCEPT, uint8_t{7}, CERT_ACTION_REJECT}) {
        EXPECT_EQ(Decide(flag), 0);
        EXPECT_FALSE(Admitted());
    }
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt certification flag, dwCerPendingStatus=0, this = ", 3), 3u);
    EXPECT_EQ(log.Count("SetActionForCert"), 0u);
    EXPECT_TRUE(m_sink.m_calls.empty());
}

TEST_F(CertificateDecision, AcceptAdmitsTheCertificateForItsHostAndRejectWithdrawsIt)
{
    FreshLogCapture log;
    // Set by hand to stand for a question put to the user. SetOpt resets it to 0 when it takes the
    // answer.
    m_session.dwCerPendingStatus = 1;
    m_session.m_bReconnect = 1;  // a running schedule makes the next connect: none here
    EXPECT_EQ(Decide(CERT_ACTION_ACCEPT), 0);
    EXPECT_TRUE(Admitted());
    // The admission holds for the pair of host and fingerprint, so the same fingerprint under
    // another host is still refused.
    EXPECT_FALSE(Store().IsAdmitted("other.example", kFingerprint));
    EXPECT_EQ(m_session.dwCerPendingStatus, 0u);
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt certification flag, aFlag=2, bConnectMCC=0, bReconnect=1, "
                        "dwCerPendingStatus=1, this = ",
                        1),
              1u);
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt SetActionForCert", 1), 1u);
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt bReconnect=1, this = ", 3), 1u);
    EXPECT_EQ(log.Count("MIIBsession"), 0u);

    // The answer is used once: a later one without a pending decision changes nothing.
    EXPECT_EQ(Decide(CERT_ACTION_REJECT), 0);
    EXPECT_TRUE(Admitted());

    // The first answer used up the pending status, so a second decision needs it set again. This
    // time the reject takes back the earlier admission.
    m_session.dwCerPendingStatus = 1;
    EXPECT_EQ(Decide(CERT_ACTION_REJECT), 0);
    EXPECT_FALSE(Admitted());
    EXPECT_TRUE(m_sink.m_calls.empty());
}

TEST_F(CertificateDecision, CancelEndsTheJoinWithoutDeciding)
{
    FreshLogCapture log;
    m_session.dwCerPendingStatus = 1;
    EXPECT_EQ(Decide(CERT_ACTION_CANCEL), 0);
    EXPECT_FALSE(Admitted());
    EXPECT_EQ(m_session.dwCerPendingStatus, 0u);
    // The host learns of the cancel as a failed join: the same code as result and reason, with
    // zeros for session, user and detail.
    EXPECT_EQ(m_sink.m_calls, std::vector<std::string>{"OnSessionJoin(65006, 65006, 0, 0, 0)"});
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt user cancel, aFlag=1, this = ", 1), 1u);

    CompletedSession orphan(8, nullptr, nullptr);
    orphan.dwCerPendingStatus = 1;
    uint8_t cancel = CERT_ACTION_CANCEL;
    // With no sink there is nobody to tell, so the call returns the null pointer error, yet the
    // pending status is cleared all the same.
    EXPECT_EQ(orphan.SetOpt(42, &cancel), kNullPointer);
    EXPECT_EQ(orphan.dwCerPendingStatus, 0u);
    EXPECT_EQ(log.Count("Failed: m_pSink", 3), 1u);
}

// Option 5 reaches the data transports the session already has, for their next connection.
class ConnectionModeOnProxies : public transporttest::TransportFixture {};

TEST_F(ConnectionModeOnProxies, EveryProxyTakesTheModeAtOnce)
{
    using _NEWCS_::CMmDataTransportProxy;
    transporttest::RecordingManager manager;
    CMmDataTransportProxy audio(nullptr, &manager, 8, 2, 0);
    CMmDataTransportProxy video(nullptr, &manager, 8, 4, 0);
    CMmDataTransportProxy idle(nullptr, &manager, 8, 8, 0);  // no transport yet
    CCmInetAddr address("127.0.0.1", 9);
    for (CMmDataTransportProxy* proxy : {&audio, &video})
        proxy->Connect(address, address, address, 0, 0, 0, CCmString(), 0, nullptr);
    // The loop below dereferences both transports, so the test stops here if either is missing.
    ASSERT_TRUE(audio.MainDataTp() && video.MainDataTp());

    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // The null entry and the proxy without a transport check that the walk gets past both and
    // still reaches the video proxy.
    s.m_lstDataTpt = {&audio, nullptr, &video, &idle};
    struct Step {
        uint32_t mode;
        int result;
        uint32_t stored;
    };
    // Mode 4 is refused, so the session and both transports keep 1 from the step before, and the
    // list is not walked. The three accepted modes walk it once each, which gives the three log
    // lines counted below.
    for (const Step& step : {Step{1, 0, 1}, Step{4, kFailure, 1}, Step{2, 0, 2}, Step{0, 0, 0}}) {
        uint32_t mode = step.mode;
        EXPECT_EQ(s.SetOpt(5, &mode), step.result) << step.mode;
        EXPECT_EQ(s.m_dwConnType, step.stored);
        EXPECT_EQ(audio.MainDataTp()->GetConnMode(), step.stored) << step.mode;
        EXPECT_EQ(video.MainDataTp()->GetConnMode(), step.stored) << step.mode;
    }
    // The empty entry is passed over, once per walk.
    EXPECT_EQ(log.Count("CMmClientSession::SetDataTptConnMode Error, this = ", 3), 3u);
    // The proxies are locals of this test, so the list is emptied before the session is destroyed.
    s.m_lstDataTpt.clear();
}

TEST(SessionOptionsActing, ServerTypeOneIsToldToTheUtilityLibrary)
{
    FreshLogCapture log;
    SetServerType_VQ(0);
    CompletedSession s(8, nullptr, nullptr);
    // Type 2 is kept in the session but not passed on, so the library still reports 0. Only the
    // later call with 1 reaches it.
    s.SetServerType(2);
    EXPECT_EQ(s.m_lServerType, 2);
    EXPECT_EQ(GetServerType_VQ(), 0u);
    EXPECT_EQ(log.Count("CMmClientSession::SetServerType Server Type: 2 , 1 means Vintu client., this = ", 1), 1u);
    s.SetServerType(1);
    EXPECT_EQ(s.m_lServerType, 1);
    EXPECT_EQ(GetServerType_VQ(), 1u);
    SetServerType_VQ(0);
}

TEST(SessionOptionsActing, ViewOnlyModeWhileIdleChangesOnlyTheMode)
{
    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    EXPECT_EQ(s.SetViewonly(false), 0);  // already off
    EXPECT_EQ(log.Count("ViewOnlyFailover"), 0u);
    EXPECT_EQ(s.SetViewonly(true), 0);
    EXPECT_EQ(s.m_bViewonly, 1u);
    EXPECT_EQ(log.Count("CMmClientSession::SetViewonly ,bViewonly =1, this = ", 1), 1u);
    // The failover step runs and logs the status, but for this idle session it leaves the status
    // at 8 and schedules no reconnect.
    EXPECT_EQ(log.Count("CMmClientSession::ViewOnlyFailover , m_dwSessionStatus = 8, this = ", 1), 1u);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
}

// The pass-through queries give what their classes give.
TEST(SessionOptionsActing, QueriesPassThrough)
{
    CompletedSession s(8, nullptr, nullptr);
    s.m_dwServerVer = 0x3050001;
    EXPECT_EQ(s.GetServerVer(), 0x3050001u);

    // Bytes 16-31 of SHA-256(seed, BE32 c, BE32 a, BE32 b): python3's hashlib.
    uint8_t seed[] = {'s', 'e', 'e', 'd', '-', 'b', 'y', 't', 'e', 's'};
    uint8_t iv[16] = {};
    // Starts at 0 so that the 16 checked below must have been written by the call.
    uint32_t ivLength = 0;
    EXPECT_EQ(s.CreateIV(seed, sizeof seed, 1, 2, 3, iv, ivLength), 0);
    EXPECT_EQ(ivLength, 16u);
    const uint8_t expected[16] = {0xe0, 0x7a, 0xac, 0xad, 0x9d, 0x15, 0x2a, 0x95,
                                  0xc0, 0xab, 0x89, 0xc3, 0xc8, 0x45, 0x76, 0x2c};
    EXPECT_EQ(std::memcmp(iv, expected, 16), 0);

    uint8_t ticket[] = {'B', 'Q', 'I', 'D'};  // base64 of 05 02 03
    uint8_t version = 0;
    EXPECT_EQ(s.GetTicketVersion(ticket, sizeof ticket, version), 0);
    // The version is the first decoded byte: B is 1 and Q is 16, so the bits are 000001 010000,
    // and the first eight of them make 5.
    EXPECT_EQ(version, 5u);
    EXPECT_NE(s.GetTicketVersion(nullptr, 4, version), 0);
}

}  // namespace
