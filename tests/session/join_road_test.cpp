/*
 * Drives sessions through the join by hand and checks reports, status, timers and sent bytes after
 * each step. The status goes from 1 (join begun) to 2 (MCC connected), 3 (answer accepted) and 4
 * (join request sent), and is 8 after a failure or a leave. A report of 65002 goes with a
 * reconnect schedule, 65006 with giving up. Tests with several cases reuse one fixture, so each
 * case clears both session lists, and the recorded bytes where it checks them, before it makes its
 * session. Under the fixture's zero draw the reconnect attempts fall at 2, 20, 45, 90 and 110 s.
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

// The whole road of one session, each step's reports in order.
TEST_F(RoadTest, GoldenOrderOfAType8JoinUpToTheJoinAnswer)
{
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    EXPECT_EQ(Calls(), (Strings{"OnSessionStatus(0, 54000)", "OnMCCInfo()"}));
    EXPECT_EQ(s.m_dwSessionStatus, 1u);
    // The STUN-count timer starts with an ordinary join; a breakout join leaves it off.
    EXPECT_TRUE(s.m_timerStunCount.IsScheduled());

    Seconds(1);
    MccConnected(s);
    EXPECT_EQ(Calls(), (Strings{"OnSessionStatus(0, 55000)"}));
    EXPECT_EQ(s.m_dwSessionStatus, 2u);
    // One timer guards both waits: it starts here for the MCC answer, stops when the answer is
    // accepted, and starts again once the join request is sent.
    EXPECT_TRUE(s.m_timerResponse.IsScheduled());
    ASSERT_NE(m_backend.Channel(0), nullptr);
    EXPECT_EQ(m_backend.Channel(0)->sent, (Strings{"Waker"}));

    Seconds(1);
    Answer(s, 200);
    EXPECT_EQ(Calls(), (Strings{"OnMCSInfo()", "OnSessionStatus(0, 55001)"}));
    EXPECT_EQ(s.m_dwSessionStatus, 3u);
    EXPECT_FALSE(s.m_timerResponse.IsScheduled());
    // Host and port come from the answer body, and the same pair must reach the transport's
    // Connect below.
    EXPECT_EQ(m_road.askedMcs, (Strings{"mcs.example:8443"}));
    ASSERT_EQ(m_road.command.connects.size(), 1u);
    EXPECT_EQ(m_road.command.connects[0].host, "mcs.example");
    EXPECT_EQ(m_road.command.connects[0].port, 8443);
    EXPECT_EQ(s.m_wSequence, 77);

    Seconds(1);
    CmdConnected(s);
    EXPECT_EQ(Calls(), (Strings{"GetUserInfo()", "OnSessionStatus(0, 55003)", "OnConnStatus()"}));
    EXPECT_EQ(s.m_dwSessionStatus, 4u);
    EXPECT_EQ(m_road.command.SentTypes(), (std::vector<int>{206}));
    EXPECT_TRUE(s.m_timerResponse.IsScheduled());

    Seconds(1);
    JoinAnswer(s, 0, 0x10000009, 0x20000003);
    // The ids are reported in decimal: 268435465 is 0x10000009 and 536870915 is 0x20000003.
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(0, 0, 268435465, 536870915, 0)"}));
    EXPECT_EQ(s.m_dwSessionId, 0x10000009u);
    EXPECT_EQ(s.m_UserID, 0x20000003u);
    EXPECT_EQ(s.bJoinConfirmed, 1);
    EXPECT_EQ(s.m_dwServerVer, 0x3080200u);
    EXPECT_FALSE(s.m_bReconnect);
}

// The reports are read once at the end, so the list also proves that nothing extra came between
// the steps. They match those of a type 8 join; the difference lies in the request sent.
TEST_F(RoadTest, GoldenOrderOfAType16JoinSendsPdu49)
{
    auto& s = Make(16);
    m_sink.userInfoResult = 0;
    m_sink.userInfo = "ab";
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Answer(s, 200);
    CmdConnected(s);
    JoinAnswer(s, 0, 0x10000001, 0x20000002);
    EXPECT_EQ(Calls(), (Strings{"OnSessionStatus(0, 54000)", "OnMCCInfo()", "OnSessionStatus(0, 55000)", "OnMCSInfo()",
                                "OnSessionStatus(0, 55001)", "GetUserInfo()", "OnSessionStatus(0, 55003)",
                                "OnConnStatus()", "OnSessionJoin(0, 0, 268435457, 536870914, 0)"}));
    ASSERT_EQ(m_road.command.sent.size(), 1u);
    // type, encrypt type, session type, sequence, ticket, manager sequence, flag, user info
    EXPECT_EQ(m_road.command.sent[0], "310010004d00065449434b455400000005000000010002" "6162");
}

// For userInfo, null and an empty string are different inputs: null sends flag 0 and nothing after
// it, while an empty string sends flag 1 and a length of 0000.
struct JoinPduCase {
    const char* name;
    uint8_t sessionType;
    int userInfoResult;
    const char* userInfo;
    const char* expected;  // empty: nothing sent
};

// The join request's bytes, with user information given, empty or refused.
TEST_F(RoadTest, JoinRequestBytes)
{
    // In the 206 form the session type 08 and sequence 004d come after the two breakout flags and
    // the encrypt type. From the ticket on, the layout is that of the 49 form. The refused cases
    // cover one session type of each form.
    const JoinPduCase cases[] = {
        {"49 with user info", 16, 0, "ab", "310010004d00065449434b455400000005000000010002" "6162"},
        {"49 with empty user info", 16, 0, "", "310010004d00065449434b45540000000500000001" "0000"},
        {"49 without a buffer", 16, 0, nullptr, "310010004d00065449434b45540000000500000000"},
        {"49 refused", 16, int(CM_ERROR_FAILURE), nullptr, ""},
        {"206 with user info", 8, 0, "ab",
         "ce" "03040200" "001f0001" "00000000" "00000000" "00000000" "0000" "0000" "00" "00" "00" "08" "004d"
         "00065449434b4554" "00000005" "00000001" "00026162"},
        {"206 refused", 4, int(CM_ERROR_FAILURE), nullptr, ""},
    };
    for (const JoinPduCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_sessions.clear();
        m_road.sessions.clear();
        m_road.command.sent.clear();
        auto& s = Make(c.sessionType);
        m_sink.userInfoResult = c.userInfoResult;
        m_sink.userInfo = c.userInfo;
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        // Drops the reports up to the accepted answer, so the refused cases below compare only
        // what the connect caused.
        Calls();
        CmdConnected(s);
        // An empty expected string selects the failure branch, where no byte may leave and a
        // schedule must be running.
        if (*c.expected) {
            ASSERT_EQ(m_road.command.sent.size(), 1u);
            EXPECT_EQ(m_road.command.sent[0], c.expected);
            EXPECT_EQ(s.m_dwSessionStatus, 4u);
        } else {
            // A request that cannot be built ends in the failure path, not in a wait.
            EXPECT_TRUE(m_road.command.sent.empty());
            // 1174421505 is 0x46004001. The reason stands beside 65002, and both ids are 0 because
            // no session was joined.
            EXPECT_EQ(Calls(), (Strings{"GetUserInfo()", "OnSessionJoin(65002, 1174421505, 0, 0, 0)"}));
            EXPECT_EQ(s.m_dwSessionStatus, 8u);
            EXPECT_TRUE(s.m_bReconnect);
        }
    }
}

// User information the request cannot carry (0xFFFF bytes or more) fails the encoder and
// so the join, for both request forms.
TEST_F(RoadTest, OverlongUserInformationTakesTheFailurePath)
{
    // 0xFFFF is 65535, the smallest length that is refused. The request carries the length of the
    // user information in two bytes, as the 0002 before "ab" shows.
    static const std::string longInfo(0xFFFF, 'u');
    // Type 16 takes the 49 form and type 8 the 206 form, so both encoders meet the overlong text.
    for (uint8_t type : {uint8_t(16), uint8_t(8)}) {
        SCOPED_TRACE(unsigned(type));
        m_sessions.clear();
        m_road.sessions.clear();
        m_road.command.sent.clear();
        auto& s = Make(type);
        m_sink.userInfoResult = 0;
        m_sink.userInfo = longInfo.c_str();
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        Calls();
        CmdConnected(s);
        EXPECT_TRUE(m_road.command.sent.empty());
        EXPECT_EQ(Calls(), (Strings{"GetUserInfo()", "OnSessionJoin(65002, 1174421505, 0, 0, 0)"}));
        EXPECT_TRUE(s.m_bReconnect);
    }
}

// Option 45 bit 28: the command transport connects, the request waits for the host.
TEST_F(RoadTest, DelayedJoinWaitsForTheHost)
{
    auto& s = Make(8);
    uint32_t toggle = 1u << 28;
    // The option is set before the join, so it is in force when the command transport connects.
    s.SetOpt(45, &toggle);
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Answer(s, 200);
    CmdConnected(s);
    EXPECT_TRUE(m_road.command.sent.empty());
    // The status stays at 3 although the transport has connected, since 4 is reached only by
    // sending the request.
    EXPECT_EQ(s.m_dwSessionStatus, 3u);

    // The fake's Connect never changes connected, so the test marks the transport as up before the
    // host asks for the request.
    m_road.command.connected = 1;
    EXPECT_EQ(s.SendJoinRequestToMcs(), 0);
    EXPECT_EQ(m_road.command.SentTypes(), (std::vector<int>{206}));
    EXPECT_EQ(s.SendJoinRequestToMcs(), 0);  // only logs
    EXPECT_EQ(m_road.command.sent.size(), 1u);
}

// A shared command transport already connected: 55002 and the request at once, or
// nothing when the request waits.
TEST_F(RoadTest, SharedConnectedCommandTransport)
{
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed);
        m_sessions.clear();
        m_road.sessions.clear();
        m_road.command.sent.clear();
        // With shared set, GetCmdTpt returns created as 0, and connected says that the transport
        // is already up. Both are needed for the session to skip Connect.
        m_road.shared = true;
        m_road.command.connected = 1;
        auto& s = Make(4);
        // The undelayed case sets the option to 0 explicitly, so the two rounds differ in bit 28
        // alone.
        uint32_t toggle = delayed ? 1u << 28 : 0;
        s.SetOpt(45, &toggle);
        m_sink.userInfoResult = 0;
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Calls();
        Answer(s, 200);
        if (delayed) {
            EXPECT_EQ(Calls(), (Strings{"OnMCSInfo()", "OnSessionStatus(0, 55001)", "OnSessionStatus(0, 55002)"}));
            EXPECT_TRUE(m_road.command.sent.empty());
        } else {
            // No CmdConnected is called in this test: the request goes out from within Answer
            // itself.
            EXPECT_EQ(Calls(), (Strings{"OnMCSInfo()", "OnSessionStatus(0, 55001)", "OnSessionStatus(0, 55002)",
                                        "GetUserInfo()", "OnSessionStatus(0, 55003)", "OnConnStatus()"}));
            EXPECT_EQ(s.m_dwSessionStatus, 4u);
        }
        EXPECT_TRUE(m_road.command.connects.empty());
    }
}

// One call of JoinSession: expected is its return value, and 0 means that the join was accepted.
struct JoinCheckCase {
    uint8_t encrypt;
    uint32_t ticketLength;
    int expected;
};

// Encrypt types 0, 2, 4 and 6 pass, while the odd values, 8 and 0x80 fail. A ticket may have up to
// 0xFFFE bytes; 0xFFFF is the first length refused, with a different error from a bad encrypt
// type.
TEST_F(RoadTest, JoinCallChecks)
{
    const JoinCheckCase cases[] = {
        {0, 6, 0}, {2, 6, 0}, {4, 6, 0}, {6, 6, 0}, {1, 6, int(CM_ERROR_FAILURE)}, {3, 6, int(CM_ERROR_FAILURE)},
        {5, 6, int(CM_ERROR_FAILURE)}, {7, 6, int(CM_ERROR_FAILURE)}, {8, 6, int(CM_ERROR_FAILURE)},
        {0x80, 6, int(CM_ERROR_FAILURE)}, {0, 0xFFFE, 0}, {0, 0xFFFF, int(CM_ERROR_INVALID_ARG)},
        {0, 0x10000, int(CM_ERROR_INVALID_ARG)},
    };
    for (const JoinCheckCase& c : cases) {
        SCOPED_TRACE(testing::Message() << unsigned(c.encrypt) << " " << c.ticketLength);
        m_sessions.clear();
        m_road.sessions.clear();
        auto& s = Make(8);
        EXPECT_EQ(Join(s, std::string(c.ticketLength, 't'), c.encrypt), c.expected);
        // A refused call leaves the session at 8, an accepted one at 1, so the check also shows
        // that a refusal starts no join.
        EXPECT_EQ(s.m_dwSessionStatus, c.expected ? 8u : 1u);
    }
    auto& s = Make(8);
    std::string ticket = "T";
    // Each call has one null pointer and is otherwise in order. The ticket length is 1 in both, so
    // it is the pointer that is refused and not an empty ticket.
    EXPECT_EQ(s.JoinSession(nullptr, 443, 0, reinterpret_cast<uint8_t*>(ticket.data()), 1, nullptr, 0, nullptr, 0, 0,
                            0, 0),
              int(CM_ERROR_NULL_POINTER));
    std::string address = "mcc";
    EXPECT_EQ(s.JoinSession(address.data(), 443, 0, nullptr, 1, nullptr, 0, nullptr, 0, 0, 0, 0),
              int(CM_ERROR_NULL_POINTER));
}

// Option 3: no MCC request, no inputs stored, status 1 and the STUN-count timer.
TEST_F(RoadTest, SkippedMccJoin)
{
    auto& s = Make(8);
    uint32_t skip = 1;
    // The option has to be in place before Join, because it decides whether the MCC is asked at
    // all.
    s.SetOpt(3, &skip);
    ASSERT_EQ(Join(s), 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(MccRequests(), 0);
    EXPECT_EQ(s.m_pszMCCAddr, nullptr);
    EXPECT_EQ(s.m_dwSessionStatus, 1u);
    EXPECT_TRUE(s.m_timerStunCount.IsScheduled());
}

// A sequence given by the caller wins, so 9 over 3 gives 9. A sequence of 0 means none was given,
// and the session's own 3 is taken.
struct BoCase {
    uint16_t boSequence;
    uint16_t sessionSequence;
    uint16_t expected;
};

// The breakout join: its fields, its sequence, no STUN-count timer.
TEST_F(RoadTest, BreakoutJoinTails)
{
    const BoCase cases[] = {{9, 3, 9}, {0, 3, 3}};
    for (const BoCase& c : cases) {
        m_sessions.clear();
        m_road.sessions.clear();
        auto& s = Make(8);
        // The session's sequence must be set before the join, which reads it when the caller
        // passes 0.
        s.m_wSequence = c.sessionSequence;
        std::string address = "mcc.example";
        std::string ticket = "TICKET";
        ASSERT_EQ(s.JoinBoSession(address.data(), 443, 0, reinterpret_cast<uint8_t*>(ticket.data()), 6, nullptr, 0,
                                  4, c.boSequence, nullptr, 0, 0, 0, 99),
                  0);
        EXPECT_EQ(s.m_wBoSequence, c.expected);
        EXPECT_EQ(s.m_dwBoHost, 4u);
        EXPECT_EQ(s.m_bBoJoin, 1u);
        EXPECT_EQ(s.m_dwSessionStatus, 1u);
        EXPECT_FALSE(s.m_timerStunCount.IsScheduled());
        EXPECT_STREQ(s.m_pszMCCAddr, "mcc.example");
        EXPECT_EQ(s.m_llConfId, 99u);
    }
    // A breakout sequence of 0 takes the answer's; the join request carries both flags.
    m_sessions.clear();
    m_road.sessions.clear();
    m_road.command.sent.clear();
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    std::string address = "mcc.example";
    std::string ticket = "TICKET";
    ASSERT_EQ(s.JoinBoSession(address.data(), 443, 0, reinterpret_cast<uint8_t*>(ticket.data()), 6, nullptr, 0, 4,
                              0, nullptr, 0, 0, 0, 99),
              0);
    MccConnected(s);
    Answer(s, 200);
    // The call passed 0, so the field follows the answer's sequenceid of 77.
    EXPECT_EQ(s.m_wBoSequence, 77);
    CmdConnected(s);
    ASSERT_EQ(m_road.command.sent.size(), 1u);
    // breakout-host flag and breakout flag follow the reserve info
    EXPECT_EQ(m_road.command.sent[0].substr(2 * 25, 4), "0101");
}

// The id text is read by its prefix: 0x7B is 7 * 16 + 11 and 0173 is 64 + 56 + 3, both 123. The
// version 0x3080200 left by Joined must give way to 0, as these answers set no version.
TEST_F(RoadTest, JoinAnswerForms)
{
    auto& s = Make(8);
    Joined(s);
    const char* texts[] = {"123", "0x7B", "0173"};
    for (const char* text : texts) {
        CMmSessionJoinPDUResponseV2 rsp;
        rsp.m_SessionId = CMmSID(0x10000002);
        rsp.m_strConfId = text;
        s.OnMCSSessionJoinV2(&rsp);
        EXPECT_EQ(s.m_llSessConfId, 123u) << text;
        EXPECT_EQ(s.m_dwServerVer, 0u);
    }
    // A null answer has to be tolerated in both forms; returning from the calls is all that is
    // asked.
    s.OnMCSSessionJoin(nullptr);
    s.OnMCSSessionJoinV2(nullptr);
}

// The pinned schedule: attempts at 2, 20, 45, 90 and 110 s, the give-up at 140 s.
TEST_F(RoadTest, ReconnectScheduleWithPinnedDraws)
{
    // One way of drawing and the seconds, counted from the loss of the connection, at which the
    // session must ask the MCC and at last give up.
    struct ScheduleCase {
        torvel::SessionRandomSource draw;
        std::vector<int> attempts;
        int giveUp;
    };
    // The largest draws add 19, 34, 9 and 9 to the last four attempts: 20 + 19 = 39, 45 + 34 = 79,
    // 90 + 9 = 99 and 110 + 9 = 119. The first attempt stays at 2, and the give-up follows the
    // fifth by 30 s, so 119 + 30 = 149.
    const ScheduleCase cases[] = {
        {&ZeroDraw, {2, 20, 45, 90, 110}, 140},
        {&MaxDraw, {2, 39, 79, 99, 119}, 149},
    };
    for (const ScheduleCase& c : cases) {
        m_sessions.clear();
        m_road.sessions.clear();
        // The source is replaced before the loss, because the times are drawn when the schedule
        // starts.
        torvel::SetSessionRandomSource(c.draw);
        auto& s = Make(8);
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Calls();
        CmdLost(s, 0x46064001);  // the MCC channel is lost before an answer
        EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 1174814721, 0, 0, 0)"}));
        ASSERT_TRUE(s.m_bReconnect);
        // Indexes 0 and 6 lie outside the five attempts and both give 30, the same wait that
        // separates the last attempt from the give-up.
        EXPECT_EQ(s.GetInterval(0), 30u);
        EXPECT_EQ(s.GetInterval(1), 2u);
        EXPECT_EQ(s.GetInterval(6), 30u);

        std::vector<int> attempts;
        int giveUp = 0;
        int requests = MccRequests();
        // The limit of 160 lies past the later give-up at 149, so a schedule that never ends fails
        // the comparison and does not hang the test.
        for (int t = 1; t <= 160 && !giveUp; ++t) {
            Seconds(1);
            // An attempt shows itself as a newly created channel. The count runs on over the
            // cases, so only a change from the last value matters.
            if (MccRequests() != requests) {
                attempts.push_back(t);
                requests = MccRequests();
            }
            // rfind from position 0 is a prefix test; the reason after 65006 is left open.
            for (const std::string& call : Calls())
                if (call.rfind("OnSessionJoin(65006", 0) == 0) giveUp = t;
        }
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(giveUp, c.giveUp);
        EXPECT_FALSE(s.m_bReconnect);
        EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
    }
}

// The default source draws the same values for two schedules in one second.
TEST_F(RoadTest, SchedulesOfOneSecondDrawAlike)
{
    torvel::SetSessionRandomSource(nullptr);
    auto& s = Make(8);
    s.StartReconnect();
    std::vector<uint32_t> first = s.m_vecReconnectTime;
    // The manual clock has not moved since the first schedule, so both are made in the same
    // second.
    s.StartReconnect();
    EXPECT_EQ(s.m_vecReconnectTime, first);
    // Entry 2 is 20 plus a draw of 0 to 19, and entry 5 is 110 plus a draw of 0 to 9. The real
    // source may return any of these, so only the bounds are checked.
    ASSERT_EQ(first.size(), 6u);
    EXPECT_GE(first[2], 20u);
    EXPECT_LE(first[2], 39u);
    EXPECT_GE(first[5], 110u);
    EXPECT_LE(first[5], 119u);
}

// A connect that fails after the fifth attempt does not wait out the remaining 30 s. The give-up
// is reported in the same call, with 0 as its reason and not the connect error.
TEST_F(RoadTest, FailedFifthAttemptGivesUpAtOnce)
{
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    s.StartReconnect();
    Seconds(110);  // the fifth attempt
    ASSERT_EQ(s.m_dwReconnectCount, 5u);
    Calls();
    s.OnConnect(0x46064001, s.m_pMccTransport, 0);
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65006, 0, 0, 0, 0)"}));
    EXPECT_FALSE(s.m_bReconnect);
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
}

// The schedule ends with the accepted answer, before the command transport has connected or the
// join is confirmed.
TEST_F(RoadTest, AnAcceptedAnswerStopsTheSchedule)
{
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    s.StartReconnect();
    // Two seconds bring the first attempt and no other.
    Seconds(2);
    ASSERT_EQ(s.m_dwReconnectCount, 1u);
    MccConnected(s);
    Answer(s, 200);
    EXPECT_FALSE(s.m_bReconnect);
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
}

TEST_F(RoadTest, SilentLeaveRestartsTheScheduleAtTwoSeconds)
{
    auto& s = Make(8);
    Joined(s);
    Calls();
    s.StartReconnect();
    // By 21 s the attempts at 2 and 20 have run, so the count to be reset is 2 and not 0.
    Seconds(21);
    ASSERT_EQ(s.m_dwReconnectCount, 2u);
    Calls();
    // Gives the leave a known id to report, 268435465 in decimal.
    s.m_dwSessionId = 0x10000009;
    s.SilentLeave(65013);
    EXPECT_EQ(Calls(), (Strings{"OnSessionLeave(65002, 65013, 268435465, 0)"}));
    EXPECT_EQ(s.m_dwReconnectCount, 0u);
    // The new schedule counts from the leave: nothing is asked after one second, and one request
    // after two. The old one would have waited until 45 s.
    int requests = MccRequests();
    Seconds(1);
    EXPECT_EQ(MccRequests(), requests);
    Seconds(1);
    EXPECT_EQ(MccRequests(), requests + 1);
}

// A join during a schedule ends it: no step of the old schedule follows.
TEST_F(RoadTest, AJoinStopsARunningSchedule)
{
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    s.StartReconnect();
    // The second join is made while the first attempt is still pending, before any time has
    // passed.
    ASSERT_EQ(Join(s), 0);
    EXPECT_FALSE(s.m_bReconnect);
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
    // Thirty seconds cover the marks at 2 and 20, so any step left over from the old schedule
    // would show as a new request.
    int requests = MccRequests();
    Seconds(30);
    EXPECT_EQ(MccRequests(), requests);
}

// A join of a joined session first leaves it (PDU 13 with its id), then starts anew.
TEST_F(RoadTest, AJoinOfAJoinedSessionLeavesFirst)
{
    auto& s = Make(8);
    Joined(s);
    // Drops the join request sent during setup, so the leave is the one entry expected below.
    m_road.command.sent.clear();
    int releases = m_road.releases;
    ASSERT_EQ(Join(s), 0);
    ASSERT_EQ(m_road.command.sent.size(), 1u);
    // 0d is 13, then comes the id 10000009 and then eight zero bytes.
    EXPECT_EQ(m_road.command.sent[0], "0d100000090000000000000000");
    EXPECT_EQ(m_road.releases, releases + 1);
    EXPECT_EQ(s.m_pCmdTransport, nullptr);
    EXPECT_EQ(s.m_dwSessionStatus, 1u);
}

// The same 120 s limit ends in two ways. Without an MCC answer the session gives up with 65006 and
// no schedule; without a join answer the command transport is treated as lost, and a schedule
// starts.
TEST_F(RoadTest, ResponseTimer)
{
    // No MCC answer: the session gives up at 120 s.
    {
        auto& s = Make(8);
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Calls();
        // Checking at 119 s and again one second later pins the limit to the exact second.
        Seconds(119);
        EXPECT_TRUE(Calls().empty());
        Seconds(1);
        EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65006, 0, 0, 0, 0)"}));
        EXPECT_FALSE(s.m_timerResponse.IsScheduled());
        EXPECT_FALSE(s.m_bReconnect);
    }
    // No join answer: both sessions of the shared command transport hear 65100.
    m_sessions.clear();
    m_road.sessions.clear();
    sessiontest::RecordingSink other;
    auto& a = Make(4);
    // The second session has its own sink, so the reports of the two can be told apart.
    auto& b = Make(8, &other);
    m_sink.userInfoResult = 0;
    other.userInfoResult = 0;
    ASSERT_EQ(Join(a), 0);
    ASSERT_EQ(Join(b), 0);
    MccConnected(a);
    MccConnected(b);
    Answer(a, 200);
    Answer(b, 200);
    CmdConnected(a);
    CmdConnected(b);
    Calls();
    Calls(other);
    // FakeRoad::OnDisconnect tells every session that holds the command transport. Both waits end
    // in the same second, yet each sink must hear of the loss just once.
    Seconds(120);
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 65100, 0, 0, 0)"}));
    EXPECT_EQ(Calls(other), (Strings{"OnSessionJoin(65002, 65100, 0, 0, 0)"}));
    EXPECT_TRUE(a.m_bReconnect);
    EXPECT_TRUE(b.m_bReconnect);
}

// A notification object that leaves the request unanswered, so the dialog still counts as open
// while the clock runs.
class NoticeOnly final : public ICmHttpProxyNotification {
public:
    void OnProxyAuthenticationRequired(const CCmString&, uint16_t) override {}
};

// While the host is asked for proxy credentials the timers report nothing and stop.
TEST_F(RoadTest, AuthDialogStopsTheTimers)
{
    NoticeOnly notice;
    RegisterProxyNotifaction(&notice);
    vq::ReportProxyAuthRequired("proxy.example", 8080);
    // If the dialog did not count as open, the checks below would not test what they are meant to.
    ASSERT_NE(IsAuthDialogPopup(), 0u);
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    // The response timer already runs since the MCC connected; this starts the reconnect timer
    // too, so both are put to the test.
    s.StartReconnect();
    Calls();
    // 200 s lie past the response limit of 120 s and the give-up at 140 s, so either would have
    // been reported.
    Seconds(200);
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(s.m_timerResponse.IsScheduled());
    EXPECT_FALSE(s.m_timerReconnect.IsScheduled());
    EXPECT_FALSE(s.m_bReconnect);
    // notice is a local object, so it is unregistered before it goes out of scope.
    RegisterProxyNotifaction(nullptr);
}

// One trigger after another stage: the status, the reports and the schedule after it.
struct TransitionCase {
    const char* name;
    int stage;  // 1 MCC connected, 2 answer accepted, 3 join sent, 4 joined
    std::function<void(RoadTest&, sessiontest::CompletedSession&)> trigger;
    uint32_t status;
    Strings calls;
    bool reconnect;
    std::vector<int> pdus;  // sent by the trigger
};

TEST_F(RoadTest, TransitionsTable)
{
    using S = sessiontest::CompletedSession;
    // Status and body are captured by value, because the trigger runs long after this call has
    // returned.
    auto answer = [](uint32_t status, std::string body = kAnswer) {
        return [status, body](RoadTest& t, S& s) { t.Answer(s, status, body); };
    };
    // Some neighbouring cases differ by design. Connect result 0x46064002 starts a schedule, while
    // 0x46064017 gives up at once. Leave code 3 is turned into 65002 with a schedule, while code 7
    // is passed on as it is, with its own reason 12. Port 65536 is one past the largest. A leave
    // by the host makes no report, only PDU 13.
    const TransitionCase cases[] = {
        {"answer 200", 1, answer(200), 3, {"OnMCSInfo()", "OnSessionStatus(0, 55001)"}, false, {}},
        {"answer 404", 1, answer(404), 8, {"OnSessionJoin(65002, 404, 0, 0, 0)"}, true, {}},
        {"answer 609", 1, answer(609), 8, {"OnSessionJoin(65002, 609, 0, 0, 0)"}, true, {}},
        {"answer 626 under type 0", 1, answer(626), 8, {"OnSessionJoin(65002, 626, 0, 0, 0)"}, true, {}},
        {"unusable body", 1, answer(200, "no address"), 8, {"OnSessionJoin(65002, 65007, 0, 0, 0)"}, true, {}},
        {"no sequence", 1, answer(200, "http://mcs.example:80"), 8, {"OnSessionJoin(65002, 65007, 0, 0, 0)"}, true,
         {}},
        {"bad host", 1, answer(200, "http://mcs ex/?sequenceid=1"), 8, {"OnSessionJoin(65002, 65007, 0, 0, 0)"}, true,
         {}},
        {"port too big", 1, answer(200, "http://mcs:65536/?sequenceid=1"), 8,
         {"OnSessionJoin(65002, 65007, 0, 0, 0)"}, true, {}},
        {"command connected", 2, [](RoadTest& t, S& s) { t.CmdConnected(s); }, 4,
         {"GetUserInfo()", "OnSessionStatus(0, 55003)", "OnConnStatus()"}, false, {206}},
        {"command connect failed", 2, [](RoadTest&, S& s) { s.OnConnect(0x46064002, static_cast<CMmSessionTransport*>(nullptr), 7); }, 8,
         {"OnSessionJoin(65002, 1174814722, 0, 0, 7)"}, true, {}},
        {"fatal connect result", 2, [](RoadTest&, S& s) { s.OnConnect(0x46064017, static_cast<CMmSessionTransport*>(nullptr), 0); }, 8,
         {"OnSessionJoin(65006, 1174814743, 0, 0, 0)"}, false, {}},
        {"join rejected", 3, [](RoadTest& t, S& s) { t.JoinAnswer(s, 700); }, 8, {"OnSessionJoin(65002, 700, 0, 0, 0)"},
         true, {}},
        {"joined", 3, [](RoadTest& t, S& s) { t.JoinAnswer(s, 0, 0x10000009, 7); }, 4,
         {"OnSessionJoin(0, 0, 268435465, 7, 0)"}, false, {}},
        {"command lost before the join", 3, [](RoadTest& t, S& s) { t.CmdLost(s, 0x46064003); }, 8,
         {"OnSessionJoin(65002, 1174814723, 0, 0, 0)"}, true, {}},
        {"server leave 3", 4, [](RoadTest& t, S& s) { t.ServerLeave(s, 3); }, 8,
         {"OnSessionLeave(65002, 3, 268435465, 0)"}, true, {}},
        {"server leave 7", 4, [](RoadTest& t, S& s) { t.ServerLeave(s, 7, 12); }, 8,
         {"OnSessionLeave(7, 12, 268435465, 0)"}, false, {}},
        {"host leave", 4, [](RoadTest&, S& s) { s.LeaveSession(0, 4); }, 8, {}, false, {13}},
        {"response time-out", 3, [](RoadTest& t, S&) { t.Seconds(120); }, 8, {"OnSessionJoin(65002, 65100, 0, 0, 0)"},
         true, {}},
    };
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_sessions.clear();
        m_road.sessions.clear();
        m_road.command.sent.clear();
        auto& s = Make(8);
        m_sink.userInfoResult = 0;
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        // The stages add up: stage 4 runs every step before it, and stage 1 stops after the MCC
        // connect.
        if (c.stage >= 2) Answer(s, 200);
        if (c.stage >= 3) CmdConnected(s);
        if (c.stage >= 4) JoinAnswer(s, 0, 0x10000009, 7);
        // Reports and bytes of the setup are dropped here, so calls and pdus hold what the trigger
        // alone caused.
        Calls();
        m_road.command.sent.clear();
        c.trigger(*this, s);
        EXPECT_EQ(s.m_dwSessionStatus, c.status);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(bool(s.m_bReconnect), c.reconnect);
        // The flag and the timer must agree, or a session would be marked as reconnecting with
        // nothing to drive it.
        EXPECT_EQ(s.m_timerReconnect.IsScheduled(), c.reconnect);
        EXPECT_EQ(m_road.command.SentTypes(), c.pdus);
    }
}

// A 600 asks MCC B at once and keeps it for the next session; 609 and a code-3 leave
// forget it.
TEST_F(RoadTest, RedirectAnswer)
{
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    int requests = MccRequests();
    Answer(s, 600, "http://mccb.example:8080/?sequenceid=3");
    // The new request is made inside the call to Answer, with no timer step, and the status falls
    // back from 2 to 1.
    EXPECT_EQ(MccRequests(), requests + 1);
    // The host alone is kept, without the port 8080.
    EXPECT_EQ(std::string(torvel::RedirectMccAddress::Get()), "mccb.example");
    EXPECT_EQ(s.m_dwSessionStatus, 1u);

    auto& next = Make(4);
    Calls();
    ASSERT_EQ(Join(next), 0);
    EXPECT_EQ(Calls(), (Strings{"OnSessionStatus(0, 54000)", "OnMCCInfo()"}));
    MccConnected(next);
    // The redirect was saved by the first session and is cleared through the second, so it is
    // shared state and not a member of either.
    Answer(next, 609);
    EXPECT_TRUE(torvel::RedirectMccAddress::IsEmpty());

    // The redirect is filled again by hand, since the 609 has just emptied it and the leave below
    // needs something to clear.
    torvel::RedirectMccAddress::Save("mccb.example");
    Joined(s);
    ServerLeave(s, 3);
    EXPECT_TRUE(torvel::RedirectMccAddress::IsEmpty());
}

// A 600 without a usable address empties the redirect and takes the failure path.
TEST_F(RoadTest, RedirectWithoutAnAddressFails)
{
    // The three bodies fail in different ways: no address at all, a space in the host, and a good
    // host without a sequence.
    for (const char* body : {"nothing", "http://bad host/?sequenceid=1", "http://mccb.example/"}) {
        SCOPED_TRACE(body);
        m_sessions.clear();
        m_road.sessions.clear();
        // An older redirect is saved first, so the check shows that a bad 600 removes it and does
        // not merely fail to store a new one.
        torvel::RedirectMccAddress::Save("old.example");
        auto& s = Make(8);
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Calls();
        Answer(s, 600, body);
        EXPECT_TRUE(torvel::RedirectMccAddress::IsEmpty());
        EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 65007, 0, 0, 0)"}));
        EXPECT_TRUE(s.m_bReconnect);
    }
}

// A redirect that cannot be asked ends in the failure path; a DMZ-form redirect is kept
// as its host.
TEST_F(RoadTest, RedirectThatCannotBeIssuedFails)
{
    auto& s = Make(8);
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Calls();
    // Creations are counted from the start of the test, so the one to refuse is the current count
    // plus one, the request that the 600 sets off.
    m_backend.refuseCreation = {m_backend.creations + 1};
    Answer(s, 600, "http://mccb.example/?sequenceid=3");
    Strings calls = Calls();
    ASSERT_FALSE(calls.empty());
    // Only the start of the last report is compared; the reason is left open.
    EXPECT_EQ(calls.back().rfind("OnSessionJoin(65002, ", 0), 0u) << calls.back();
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
    EXPECT_TRUE(s.m_bReconnect);
    m_backend.refuseCreation.clear();

    MccConnected(s);
    // The query carries DMZ=1, and still only the host part may be stored.
    Answer(s, 600, "http://mccd.example:8080/?sequenceid=3&DMZ=1");
    EXPECT_EQ(std::string(torvel::RedirectMccAddress::Get()), "mccd.example");
}

// Capacity full after two reconnects under server type 1: one report, no schedule.
TEST_F(RoadTest, CapacityFullEndsTheAttempts)
{
    for (uint32_t status : {625u, 626u, 627u, 628u}) {
        SCOPED_TRACE(status);
        m_sessions.clear();
        m_road.sessions.clear();
        auto& s = Make(8);
        s.m_lServerType = 1;
        ASSERT_EQ(Join(s), 0);
        s.StartReconnect();
        // With the zero draw the attempts fall at 2 and 20, so the count stands at exactly two
        // when the answer comes.
        Seconds(20);  // two attempts
        ASSERT_EQ(s.m_dwReconnectCount, 2u);
        MccConnected(s);
        Calls();
        Answer(s, status);
        // The four statuses map in order: 625 gives 65024 and 628 gives 65027. The code stands as
        // both result and reason.
        uint32_t code = 65024 + (status - 625);
        EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(" + std::to_string(code) + ", " + std::to_string(code) +
                                    ", 0, 0, 0)"}));
        EXPECT_FALSE(s.m_bReconnect);
        // Long enough for a whole schedule, which would have given up at 140 s, so silence shows
        // that none was left running.
        Seconds(200);
        EXPECT_TRUE(Calls().empty());
    }
    // One reconnect only: the failure path.
    m_sessions.clear();
    m_road.sessions.clear();
    auto& s = Make(8);
    s.m_lServerType = 1;
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Calls();
    Answer(s, 626);
    // With fewer than two attempts made, server type 1 changes nothing: 626 stays the reason under
    // 65002, as it does for type 0.
    EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 626, 0, 0, 0)"}));
}

// The count of rejections outlives each new join, although Join ends the schedule that the
// rejection before it began. The fifth turns the result from 65002 to 65006 but keeps 701 as the
// reason.
TEST_F(RoadTest, FiveRejectionsGiveUp)
{
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        CmdConnected(s);
        Calls();
        JoinAnswer(s, 701);
        if (i < 5)
            EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65002, 701, 0, 0, 0)"}));
        else
            EXPECT_EQ(Calls(), (Strings{"OnSessionJoin(65006, 701, 0, 0, 0)"}));
    }
    EXPECT_FALSE(s.m_bReconnect);
}

// 65018: the next MCC request leaves out the location.
TEST_F(RoadTest, Rejection65018OmitsTheLocation)
{
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s), 0);
    MccConnected(s);
    Answer(s, 200);
    CmdConnected(s);
    JoinAnswer(s, 65018);
    EXPECT_EQ(s.m_pMccTransport->m_bOmitLocation, 1u);
}

// Three failed connects through the SSL gateway: the schedule restarts without the
// location.
TEST_F(RoadTest, GatewayRefusingThreeTimesSwitches)
{
    auto& s = Make(8);
    s.m_llConfId = 1234567;
    // The answer names two endpoints. The session must connect to the gateway, gw.example:444, and
    // pass mcs.example:8443 along as the address behind it.
    const std::string body = "http://mcs.example:8443/?sequenceid=7&SSLGateway=gw.example:444&SPA=1";
    ASSERT_EQ(Join(s), 0);
    // Join is called once. Each further round repeats only the callbacks, so the count of failures
    // builds up within one session.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        MccConnected(s);
        Answer(s, 200, body);
        ASSERT_EQ(s.m_cGatewayMode, 1);
        ASSERT_FALSE(m_road.command.connects.empty());
        EXPECT_EQ(m_road.command.connects.back().host, "gw.example");
        EXPECT_EQ(m_road.command.connects.back().port, 444);
        EXPECT_EQ(m_road.command.connects.back().gatewayAddr, "mcs.example:8443");
        EXPECT_EQ(m_road.command.connects.back().locationId, "0");
        // SPA=1 in the answer must have entered the gateway's host in the proxy support.
        EXPECT_TRUE(vq::IsSPAHost("gw.example"));
        s.OnConnect(0x46064002, static_cast<CMmSessionTransport*>(nullptr), 0);
        // The count goes 1, 2 and then back to 0, since the third failure triggers the switch and
        // starts the counting afresh.
        EXPECT_EQ(s.ExtTimes, i < 3 ? uint32_t(i) : 0u);
    }
    EXPECT_EQ(s.m_pMccTransport->m_bOmitLocation, 1u);
    EXPECT_TRUE(s.m_bReconnect);
    EXPECT_EQ(s.m_dwLastReason, 0x46064002u);
}

// The mended hangs: every one ends in the failure path with a schedule.
TEST_F(RoadTest, HangsEndInTheFailurePath)
{
    // A way of breaking the road and the reason that must appear in the report; arrange changes
    // the fake road and not the session.
    struct HangCase {
        const char* name;
        std::function<void(RoadTest&)> arrange;
        uint32_t reason;
    };
    const HangCase cases[] = {
        {"no command transport", [](RoadTest& t) { t.m_road.refuseCommand = true; }, CM_ERROR_NULL_POINTER},
        {"command connect refused", [](RoadTest& t) { t.m_road.command.connectResult = CM_ERROR_FAILURE; },
         CM_ERROR_FAILURE},
        {"join request not sent", [](RoadTest& t) { t.m_road.command.sendResult = 0x46064009; }, 0x46064009},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_sessions.clear();
        m_road.sessions.clear();
        // The previous case left its fault in the shared fake, so all three settings are put back
        // before the next one is arranged.
        m_road.refuseCommand = false;
        m_road.command.connectResult = CM_OK;
        m_road.command.sendResult = CM_OK;
        auto& s = Make(8);
        m_sink.userInfoResult = 0;
        c.arrange(*this);
        ASSERT_EQ(Join(s), 0);
        MccConnected(s);
        Answer(s, 200);
        // The first two faults strike inside Answer and leave the status at 8. Only the third
        // reaches 3, and it needs the connect to get as far as sending.
        if (s.m_dwSessionStatus == 3) CmdConnected(s);
        Strings calls = Calls();
        ASSERT_FALSE(calls.empty());
        // Only the last report is compared, because the cases fail at different steps and have
        // different reports before it.
        EXPECT_EQ(calls.back(), "OnSessionJoin(65002, " + std::to_string(c.reason) + ", 0, 0, 0)");
        EXPECT_EQ(s.m_dwSessionStatus, 8u);
        EXPECT_TRUE(s.m_bReconnect);
    }
    m_road.command.sendResult = CM_OK;
}

// A transport loss: the report by status, a schedule unless one runs.
TEST_F(RoadTest, CommandConnectionDropped)
{
    auto& s = Make(8);
    Joined(s);
    // The status decides the kind of report. The table above expects OnSessionJoin for a loss at 4
    // before the join is answered; at 7 it is OnSessionLeave with the session's id.
    s.m_dwSessionStatus = 7;
    Calls();
    CmdLost(s, 0x46064003);
    EXPECT_EQ(Calls(), (Strings{"OnSessionLeave(65002, 1174814723, 268435465, 0)"}));
    // The id is cleared only after it has gone into the report above.
    EXPECT_EQ(s.m_dwSessionId, 0u);
    EXPECT_EQ(s.m_dwLastReason, 0x46064003u);
    EXPECT_TRUE(s.m_bReconnect);
    EXPECT_EQ(s.m_pCmdTransport, nullptr);
}

TEST_F(RoadTest, LeaveSessionTwiceSendsOneLeave)
{
    auto& s = Make(8);
    Joined(s);
    m_road.command.sent.clear();
    EXPECT_EQ(s.LeaveSession(0, 9), 0);
    // The second call finds the session already left: it succeeds too, but sends nothing.
    EXPECT_EQ(s.LeaveSession(0, 9), 0);
    ASSERT_EQ(m_road.command.sent.size(), 1u);
    // The last four bytes carry the 9 passed as the second argument.
    EXPECT_EQ(m_road.command.sent[0], "0d100000090000000000000009");
    EXPECT_EQ(s.m_dwSessionId, 0u);
    EXPECT_EQ(s.m_pszMCCAddr, nullptr);
    EXPECT_FALSE(s.m_timerStunCount.IsScheduled());
}

// The resets keep the session id and may run in any status, any number of times.
TEST_F(RoadTest, ResetsRunAnywhere)
{
    auto& s = Make(8);
    for (uint32_t status = 1; status <= 8; ++status) {
        s.m_dwSessionStatus = status;
        s.m_dwSessionId = 0x10000004;
        // Each status is reset twice in a row, so the second round meets a session that is already
        // reset.
        for (int i = 0; i < 2; ++i) {
            s.ReSetConnectState(0);
            s.LeaveTransports();
            EXPECT_EQ(s.Disconnect(), 0);
        }
        EXPECT_EQ(s.m_dwSessionStatus, 8u);
        // Unlike LeaveSession, which sets the id to 0, these calls have to leave it in place.
        EXPECT_EQ(s.m_dwSessionId, 0x10000004u);
    }
    // The resets must stay silent towards the host, whatever the status was.
    EXPECT_TRUE(Calls().empty());
}

// Certificates: the key to show, then the refusal; one decision pending at a time.
TEST_F(RoadTest, CertificateReports)
{
    auto& s = Make(8);
    Joined(s);
    Calls();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    uint32_t id = vq::CCmCertificateStore::Instance().Add(pem, "mcs.example", "ff");
    CCmString key = vq::CCmCertificateStore::Instance().GetCertificate(id);
    // The key handed to the session is the certificate text itself, looked up by the id that Add
    // returned.
    ASSERT_EQ(std::string(key), pem);
    // The key has to come before the refusal. The first call only stores it; the host hears of it
    // when the refusal arrives, just ahead of the failed join.
    s.OnTPSecurityCertification(0, key);
    s.OnSSLCertification(0x46064020, static_cast<CMmSessionTransport*>(&m_road.command), 3);
    EXPECT_EQ(Calls(), (Strings{"OnSecurityCertification(0)", "OnSessionJoin(65028, 1174814752, 0, 0, 3)"}));
    EXPECT_EQ(std::string(s.m_strCertKey), pem);
    EXPECT_EQ(s.dwCerPendingStatus, 1u);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
    // A refused certificate starts no schedule.
    EXPECT_FALSE(s.m_bReconnect);

    // The MCC's: bMCC 1; without a key only the refusal, again while pending.
    s.OnTPSecurityCertification(1, key);
    // The pointer is null, but its type picks the overload for the MCC transport.
    s.OnSSLCertification(0x46064020, static_cast<_NEWCS_::CMmMccTransport*>(nullptr), 0);
    s.OnSSLCertification(0x46064020, static_cast<_NEWCS_::CMmMccTransport*>(nullptr), 0);
    EXPECT_EQ(Calls(), (Strings{"OnSecurityCertification(1)", "OnSessionJoin(65028, 1174814752, 0, 0, 0)",
                                "OnSessionJoin(65028, 1174814752, 0, 0, 0)"}));

    // A key the host's buffer cannot hold is refused.
    s.OnTPSecurityCertification(0, CCmString(16384, 'k'));
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(std::string(s.m_strCertKey), pem);
    // The store is one shared instance, so it is emptied for the tests that follow.
    vq::CCmCertificateStore::Instance().Clear();
}

// No secret of the road in the log: the ticket and the answer body (MCC names are
// logged as host text only).
TEST_F(RoadTest, LogCarriesNoTicketOrAnswer)
{
    // The capture begins before the session is made, so lines logged during setup are searched as
    // well.
    testsupport::FreshLogCapture log;
    auto& s = Make(8);
    m_sink.userInfoResult = 0;
    ASSERT_EQ(Join(s, "SECRETTICKET"), 0);
    MccConnected(s);
    // Both kinds of answer are given, a redirect and an accepted one, since each takes its own
    // path through the session and could log the body there.
    Answer(s, 600, "http://redirect.example/?sequenceid=3&token=BODYSECRET");
    Answer(s, 200, "http://mcs.example/?sequenceid=3&token=BODYSECRET");
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("SECRETTICKET"), std::string::npos) << line;
        EXPECT_EQ(line.find("BODYSECRET"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace roadtest
