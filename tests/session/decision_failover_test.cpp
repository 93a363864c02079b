/*
 * Drives client sessions by calling their connection callbacks directly, then checks what reaches
 * the sink and how many MCC requests go out. A join advances in a fixed order: Join, MccConnected,
 * Answer, CmdConnected, JoinAnswer, and each test stops or fails it at a chosen step. Calls()
 * hands over the callbacks recorded since it was last called, so a bare Calls() discards earlier
 * ones and the next comparison sees only new ones. Seconds() moves the schedules on, and
 * MccRequests() is compared before and after to tell a new connect from none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/pdu/session_responses.h"
#include "join_road_support.h"
#include "support/log_capture.h"
#include "vq/cert_store.h"

namespace roadtest {
namespace {

using Strings = std::vector<std::string>;

// Appears in decimal in the expected callbacks: 0x46064020 is 1174814752, the second argument of
// OnSessionJoin(65028, ...).
constexpr uint32_t kCertFailure = 0x46064020;
constexpr uint32_t kConnectFailure = 0x46064001;

// The decision cycle: the session refuses a certificate, the host answers through option 42.
class DecisionTest : public RoadTest {
protected:
    // The store is a single instance shared by the whole process, so it is emptied before the
    // certificate is added and again in TearDown. An admission left by one test would otherwise
    // make Admitted() true in the next.
    void SetUp() override
    {
        RoadTest::SetUp();
        Store().Clear();
        m_id = Store().Add(kPem, "mcs.example", "ab:cd");
    }
    void TearDown() override
    {
        Store().Clear();
        RoadTest::TearDown();
    }
    static vq::CCmCertificateStore& Store() { return vq::CCmCertificateStore::Instance(); }
    // Admission is looked up by host and the second string together, the same pair that SetUp
    // registers.
    static bool Admitted() { return Store().IsAdmitted("mcs.example", "ab:cd"); }

    // The MCS's certificate is refused on the command connection.
    void Refused(CMmClientSession& s)
    {
        // The certificate is handed over first, then the failure on the command transport. The
        // pair leaves a decision pending, which is what option 42 later answers.
        s.OnTPSecurityCertification(0, Store().GetCertificate(m_id));
        s.OnSSLCertification(kCertFailure, static_cast<CMmSessionTransport*>(&m_road.command), 0);
    }
    // Joined up to the command connection, which fails on the certificate.
    void RefusedOnTheWay(sessiontest::CompletedSession& s)
    {
        // Set before Join, so the value is already in place if the session asks the sink for user
        // info while joining.
        m_sink.userInfoResult = 0;
        // A failed ASSERT in a helper returns from the helper only; the calling test carries on
        // with a session that never reached the refusal.
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        Calls();
        Refused(s);
        EXPECT_EQ(Calls(), (Strings{"OnSecurityCertification(0)", "OnSessionJoin(65028, 1174814752, 0, 0, 0)"}));
        EXPECT_EQ(s.dwCerPendingStatus, 1u);
    }
    // The option receives the address of a parameter that dies when Decide returns, so the byte
    // has to be read during the SetOpt call.
    int Decide(CMmClientSession& s, uint8_t flag) { return s.SetOpt(42, &flag); }

    static constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIBdecision\n-----END CERTIFICATE-----\n";
    uint32_t m_id = 0;
};

// Cancelling reports 65006 once, admits nothing and clears the pending state. The request count is
// still the same 200 seconds later, which shows that no schedule was left behind to connect again.
TEST_F(DecisionTest, CancelEndsTheJoin)
{
    auto& s = Make(8);
    RefusedOnTheWay(s);
    int requests = MccRequests();
    EXPECT_EQ(Decide(s, CERT_ACTION_CANCEL), 0);
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65006, 65006, 0, 0, 0)"}));
    EXPECT_FALSE(Admitted());
    EXPECT_EQ(s.dwCerPendingStatus, 0u);
    Seconds(200);
    EXPECT_EQ(MccRequests(), requests);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
}

// Accepting connects again within the SetOpt call itself: the count rises by one with no time
// passed. The second join is then played through to its end to show that the session is fully
// usable after a refusal.
TEST_F(DecisionTest, AcceptAdmitsTheCertificateAndJoinsAgain)
{
    auto& s = Make(8);
    RefusedOnTheWay(s);
    int requests = MccRequests();
    EXPECT_EQ(Decide(s, CERT_ACTION_ACCEPT), 0);
    EXPECT_TRUE(Admitted());
    // The same second string under another host stays refused, so accepting covers one host and
    // not every holder of the certificate.
    EXPECT_FALSE(Store().IsAdmitted("other.example", "ab:cd"));
    EXPECT_EQ(MccRequests(), requests + 1);
    MccConnected(s);
    Answer(s, 200);
    CmdConnected(s);
    JoinAnswer(s, 0);
    Strings calls = Calls();
    ASSERT_FALSE(calls.empty());
    // Only the last callback is compared, as others may come before it during the join.
    EXPECT_EQ(calls.back(), "OnSessionJoin(0, 0, 268435465, 536870915, 0)");
}

// Starts from an accepted certificate so that there is an admission to withdraw. Rejecting removes
// it and still makes one new connect; refusing that one gives the same two callbacks as the first
// time, so the host is asked again.
TEST_F(DecisionTest, RejectWithdrawsTheCertificateAndTheNextConnectIsRefusedAgain)
{
    auto& s = Make(8);
    RefusedOnTheWay(s);
    ASSERT_EQ(Decide(s, CERT_ACTION_ACCEPT), 0);
    MccConnected(s);
    Answer(s, 200);
    Calls();
    Refused(s);  // say the server changed its certificate
    Calls();
    int requests = MccRequests();
    EXPECT_EQ(Decide(s, CERT_ACTION_REJECT), 0);
    EXPECT_FALSE(Admitted());
    EXPECT_EQ(MccRequests(), requests + 1);
    MccConnected(s);
    Answer(s, 200);
    Calls();
    Refused(s);
    EXPECT_EQ(Calls(), (Strings{"OnSecurityCertification(0)", "OnSessionJoin(65028, 1174814752, 0, 0, 0)"}));
}

TEST_F(DecisionTest, NothingPendingOrAScheduleRunningMakesNoConnect)
{
    auto& s = Make(8);
    int requests = MccRequests();
    // The key is set by hand while dwCerPendingStatus is not, which separates the two: a known
    // certificate without a pending refusal is neither admitted nor followed by a connect, though
    // the option still returns 0.
    s.m_strCertKey = Store().GetCertificate(m_id);
    EXPECT_EQ(Decide(s, CERT_ACTION_ACCEPT), 0);
    EXPECT_FALSE(Admitted());
    EXPECT_EQ(MccRequests(), requests);

    RefusedOnTheWay(s);
    s.StartReconnect();
    // Counted again after StartReconnect, so that a request made by the schedule itself is not put
    // down to the decision.
    requests = MccRequests();
    EXPECT_EQ(Decide(s, CERT_ACTION_ACCEPT), 0);
    EXPECT_TRUE(Admitted());
    EXPECT_EQ(MccRequests(), requests);  // the schedule makes the next one
    EXPECT_EQ(s.dwCerPendingStatus, 0u);
}

// View-only: the pool's addresses one after another, passes, and the end.
class FailoverTest : public RoadTest {
protected:
    // Gives three addresses under two IDs, a with RTT 0 and b with RTT 9; the IDs in option 16
    // match the tags in the pool. EXPECT is used because gtest's ASSERT cannot return from a
    // function that has a result.
    sessiontest::CompletedSession& ViewOnly()
    {
        auto& s = Make(8);
        s.SetLocationQALPool("<a:mcc-a1><b:mcc-b1><b:mcc-b2>");
        EXPECT_EQ(s.SetOpt(16, const_cast<char*>("ID=a:RTT=0:ID=b:RTT=9")), 0);
        EXPECT_EQ(s.SetViewonly(true), 0);
        return s;
    }
    // Reads m_pMccTransport at the moment of the call, so the failure is reported for the attempt
    // now under way and not for an earlier one.
    void MccRefused(CMmClientSession& s) { s.OnConnect(kConnectFailure, s.m_pMccTransport, 0); }
    // Seconds until the next MCC request after `requests` of them (at most a minute).
    int SecondsToNextRequest(int requests)
    {
        int waited = 0;
        // The limit ends the wait when no request ever comes; the result is then 60, which none of
        // the expected waits equals.
        while (MccRequests() == requests && waited < 60) {
            Seconds(1);
            ++waited;
        }
        return waited;
    }
};

// Five passes over three addresses make 15 refusals. The first 14 are each followed by a wait, and
// the last brings OnSessionJoin(65006, ...) instead, so waits holds 14 values.
TEST_F(FailoverTest, RefusedAddressesMoveOnAndPassesWait)
{
    auto& s = ViewOnly();
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    // Holds the address of the join's own request; the five added in the loop complete two passes,
    // which shows that the second pass repeats the order of the first.
    Strings order{s.m_strMccUrl};
    std::vector<int> waits;
    bool gaveUp = false;
    // The bound keeps a session that never gives up from looping forever; gaveUp then stays false
    // and the check below fails.
    while (!gaveUp && waits.size() < 20) {
        // Taken before the refusal, so a request made at once would count as a wait of 0.
        int requests = MccRequests();
        MccRefused(s);
        for (const std::string& call : Calls())
            if (call.rfind("OnSessionJoin(65006", 0) == 0) gaveUp = true;
        if (gaveUp) break;
        waits.push_back(SecondsToNextRequest(requests));
        if (order.size() < 6) order.push_back(s.m_strMccUrl);
    }
    // Within a pass 2 s, after each of the first four passes 20 s (pinned draws); the
    // fifth failed pass gives up.
    EXPECT_EQ(waits, (std::vector<int>{2, 2, 20, 2, 2, 20, 2, 2, 20, 2, 2, 20, 2, 2}));
    EXPECT_EQ(order, (Strings{"mcc-a1", "mcc-b2", "mcc-b1", "mcc-a1", "mcc-b2", "mcc-b1"}));
    EXPECT_TRUE(gaveUp);
    // Neither timer may stay scheduled after giving up, and the 200 seconds below confirm it by
    // the request count.
    EXPECT_FALSE(s.m_timerMccUrl.IsScheduled());
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
    int requests = MccRequests();
    Seconds(200);
    EXPECT_EQ(MccRequests(), requests);
}

// The largest draw: a pass waits 39 s.
TEST_F(FailoverTest, APassWaitsAtMostThirtyNineSeconds)
{
    // Replaced before the session is made, so that the draws of the whole join come from it.
    torvel::SetSessionRandomSource(&MaxDraw);
    auto& s = ViewOnly();
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    for (int i = 0; i < 3; ++i) {
        int requests = MccRequests();
        MccRefused(s);
        // Refusals 0 and 1 fall within the pass and wait 2 s as with the pinned draws; refusal 2
        // ends the pass of three addresses and waits 39 s.
        EXPECT_EQ(SecondsToNextRequest(requests), i < 2 ? 2 : 39) << i;
    }
}

// The same SetViewonly(true) call has three outcomes, depending on how far the session has come.
// Each part starts with a new session, and the references from the part before are not used again.
TEST_F(FailoverTest, ModeChangeByStatus)
{
    // Idle: the mode only.
    auto& idle = ViewOnly();
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(idle.m_bReconnect);

    // Before the data transports: the failure with reason 1 and a schedule.
    m_sessions.clear();
    m_road.sessions.clear();
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Answer(s, 200);
    // The precondition of this part: answered by the MCC, but without a command connection.
    ASSERT_EQ(s.m_dwSessionStatus, 3u);
    Calls();
    EXPECT_EQ(s.SetViewonly(true), 0);
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 1, 0, 0, 0)"}));
    EXPECT_TRUE(s.m_bReconnect);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);

    // With data transports: a silent leave.
    m_sessions.clear();
    m_road.sessions.clear();
    auto& joined = Make(8);
    Joined(joined);
    // Set by hand, so the mode change meets this status whatever Joined leaves behind.
    joined.m_dwSessionStatus = 6;
    Calls();
    int sent = static_cast<int>(m_road.command.sent.size());
    EXPECT_EQ(joined.SetViewonly(true), 0);
    EXPECT_GT(static_cast<int>(m_road.command.sent.size()), sent);  // the leave request
    EXPECT_TRUE(joined.m_bReconnect);
}

}  // namespace
}  // namespace roadtest
