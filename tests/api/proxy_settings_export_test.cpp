/*
 * Drives the exported proxy settings calls and checks what they leave behind in the vq layer, in
 * the CONNECT request built from it and in the session log. The proxy state belongs to the process
 * and not to one test, so the fixture resets it before and after the body. Log and trace are both
 * captured because a password must appear in neither. A registered host hears a reported 407, and
 * storing credentials closes the question.
 */
#include <gtest/gtest.h>
#include <torvel/session_api.h>

#include <string>
#include <vector>

#include "dorn/trace.h"
#include "foundation/session_log.h"
#include "support/log_capture.h"
#include "vq/connect_proxy.h"
#include "vq/proxy_support.h"

namespace {

class ProxySettingsExport : public ::testing::Test {
protected:
    void SetUp() override { vq::ResetProxySupport(); }
    void TearDown() override { vq::ResetProxySupport(); }

    testsupport::FreshLogCapture m_log;
    dorn::ScopedTraceCapture m_trace;
};

TEST_F(ProxySettingsExport, BrowserTypeReachesTheTransportLibrary)
{
    // Zero after one shows that 0 is stored like the other values, and 0xFFFFFFFF that the number
    // is passed on unclamped.
    for (uint32_t type : {1u, 0u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(MmSetBrowserType(type), 0);
        EXPECT_EQ(vq::GetBrowserType(), type);
    }
    EXPECT_TRUE(m_log.Lines().empty());
}

struct CredentialCase {
    const char* name;
    const char* user;
    const char* password;
    uint32_t save;
    std::string storedUser;
    std::string storedPassword;
    std::string basic;  // Base64 of "user:password" in the CONNECT request ("" for none)
};

TEST_F(ProxySettingsExport, CredentialsReachTheProxyAndNoLogLine)
{
    // An empty user drops the password too, so the third row stores nothing of dropped-pw. The
    // save value 2 in the last row shows that the log prints the number as given, not as a flag.
    const CredentialCase cases[] = {
        {"user and password", "alice", "s3cret!", 1, "alice", "s3cret!", "YWslR5H0wtHtqhT2QK=="},
        {"blank and at sign kept", "bob", "p@ss word", 0, "bob", "p@ss word", "Ym9iOnBAc3Mgd29yZA=="},
        {"empty user clears", "", "dropped-pw", 1, "", "", ""},
        {"null texts clear", nullptr, nullptr, 2, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        m_trace.Clear();
        vq::SetConnectProxy("proxy.test", 3128);
        EXPECT_EQ(MmSetHttpProxyUsernameAndPassword(c.user, c.password, c.save), 0);

        vq::CConnectProxy proxy = vq::GetConnectProxy();
        EXPECT_EQ(proxy.user, c.storedUser);
        EXPECT_EQ(proxy.password, c.storedPassword);
        const std::string request = vq::BuildConnectRequest(proxy, "conf.example", 443);
        // For a row without credentials the searched text has nothing after "Basic ", so not
        // finding it would not prove the header absent; the check for the bare header name does.
        const size_t auth = request.find("Proxy-Authorization: Basic " + c.basic + "\r\n");
        EXPECT_EQ(auth != std::string::npos, !c.basic.empty()) << request;
        EXPECT_EQ(request.find("Proxy-Authorization") != std::string::npos, !c.basic.empty()) << request;

        EXPECT_EQ(m_log.texts(),
                  std::vector<std::string>{"[QAL-SESSION]MmSetHttpProxyUsernameAndPassword  aUserName=***"
                                           " aPassword=*** bSave = " +
                                           std::to_string(c.save)});
        for (const char* secret : {c.user, c.password}) {
            // Null cannot be searched for and an empty text proves nothing; dropped-pw is still
            // searched, although it was not stored.
            if (!secret || !*secret) continue;
            EXPECT_EQ(m_log.Count(secret), 0u) << secret;
            EXPECT_EQ(m_trace.Count(secret), 0u) << secret;
        }
    }
}

class RecordingNotification : public ICmHttpProxyNotification {
public:
    void OnProxyAuthenticationRequired(const CCmString& aProxyHost, uint16_t aProxyPort) override
    {
        asked.push_back(std::string(aProxyHost) + ":" + std::to_string(aProxyPort));
    }
    std::vector<std::string> asked;
};

TEST_F(ProxySettingsExport, NotificationIsRegisteredAndUnregistered)
{
    RecordingNotification host;
    EXPECT_EQ(MmRegisterHttpProxyNotifaction(&host), 0);
    EXPECT_EQ(m_log.Count(
                  "[QAL-SESSION]MmRegisterHttpProxyNotifaction  aNotification=" + torvel::ThisText(&host), 1),
              1u);
    vq::ReportProxyAuthRequired("proxy.test", 3128);
    EXPECT_EQ(host.asked, std::vector<std::string>{"proxy.test:3128"});
    EXPECT_NE(IsAuthDialogPopup(), 0u);

    // The host's answer ends the question; a later 407 asks again.
    EXPECT_EQ(MmSetHttpProxyUsernameAndPassword("carol", "pw-407", 0), 0);
    EXPECT_EQ(IsAuthDialogPopup(), 0u);

    EXPECT_EQ(MmRegisterHttpProxyNotifaction(nullptr), 0);
    EXPECT_EQ(m_log.Count("aNotification=" + torvel::ThisText(nullptr)), 1u);
    // This report comes after the null registration, so the list must stay at its one earlier
    // entry.
    vq::ReportProxyAuthRequired("proxy.test", 3128);
    EXPECT_EQ(host.asked.size(), 1u);
}

}  // namespace
