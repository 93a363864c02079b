// One table of staged faults: each row runs the road with the fault staged in the
// conference on real loopback sockets, the test driving the manual clock (it jumps to the
// next timer while the road waits for one), and checks the report the host hears first,
// what follows it (the give-up, the reconnect schedule's next MCC request, or a new join)
// and the clock times of the reconnect attempts against the schedule.

#include <gtest/gtest.h>
#include <torvel/session_api.h>
#include <torvel/session_codes.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dorn/clock.h"
#include "road/expect.h"
#include "road/faults.h"
#include "road/host_sink.h"
#include "road/road.h"
#include "road/timeline.h"
#include "road_runner.h"
#include "sim/engine.h"
#include "sim/record.h"

namespace {

// The reconnect schedule: its n-th attempt (a new MCC request) comes this many ms after
// the schedule started, at a whole second of the range.
constexpr std::pair<int64_t, int64_t> kAttemptMs[] = {
    {2000, 2000}, {20000, 39000}, {45000, 79000}, {90000, 99000}, {110000, 119000}};
// How far the manual clock may have moved while threads worked between a report and the
// timer it armed, or past a deadline before its timer ran.
constexpr int64_t kSlackMs = 100;

struct Attempts {
    std::vector<int64_t> sinceStart;  // each attempt's time in its schedule
    std::vector<std::string> problems;
};

// The times of a session's reconnect attempts. A schedule starts with a failure report
// (65002) while none runs, and ends with an accepted MCC answer (55001) or any other
// join report; a report during a schedule starts it again when the next attempt comes
// 2 s after that report (a silent leave or a server leave does).
Attempts ReconnectAttempts(const std::vector<demo::SinkEvent>& aEvents)
{
    Attempts out;
    bool running = false;
    int64_t start = 0, lastReport = 0;
    size_t n = 0;
    for (const demo::SinkEvent& e : aEvents) {
        const bool report =
            (e.name == "OnSessionJoin" || e.name == "OnSessionLeave") && e.code == MM_SESSION_RESULT_FAILED;
        if (report) {
            if (!running) {
                running = true;
                start = e.ms;
                n = 0;
            }
            lastReport = e.ms;
            continue;
        }
        if ((e.name == "OnSessionStatus" && e.code == MM_SESSION_STATUS_MCS_KNOWN) || e.name == "OnSessionJoin") {
            running = false;
            continue;
        }
        if (!running || e.name != "OnSessionStatus" || e.code != MM_SESSION_STATUS_MCC_REQUESTED) continue;
        auto fits = [&](size_t aAttempt, int64_t aSince) {
            return aAttempt < std::size(kAttemptMs) && aSince >= kAttemptMs[aAttempt].first - kSlackMs &&
                   aSince <= kAttemptMs[aAttempt].second + kSlackMs;
        };
        if (!fits(n, e.ms - start) && fits(0, e.ms - lastReport)) {
            start = lastReport;
            n = 0;
        }
        const int64_t since = e.ms - start;
        out.sinceStart.push_back(since);
        if (!fits(n, since))
            out.problems.push_back("reconnect attempt " + std::to_string(n + 1) + " at " + std::to_string(since) +
                                   " ms of its schedule (started at " + std::to_string(start) + " ms)");
        ++n;
    }
    return out;
}

struct Row {
    const char* fault;
    uint8_t type;
};

const Row kRows[] = {
    {"mcc-refused", 8},   {"mcc-close-early", 8}, {"mcc-silent", 8},   {"mcc-cert-expired", 8},
    {"join-reject", 8},   {"join-reject-5", 8},   {"mcc-refused", 16},
    {"mcc-full", 8},
    {"mcc-full-type1", 8},
    {"server-leave", 8},
    {"server-leave-3", 8},
    {"gateway-refuse", 4},
    // A type-16 data connection is a session transport of its own: its loss is the
    // session's; a refused bind is a protocol error.
    {"data-close", 16},   {"data-reset", 16},     {"bind-refuse", 16},
    {"command-drop", 16}, {"command-drop", 4},
    {"mcc-cert-wrong-name", 8}, {"mcc-cert-unknown-issuer", 8}, {"mcc-redirect", 8},
    {"sdp-no-ice", 32}, {"sdp-lf", 32}, {"stun-delay", 32},
    {"bind-key-lengths", 16}, {"bind-key-lengths", 32},
    {"trailer-without-keys", 32}, {"trailer-without-keys", 64},
    {"udp-unreachable", 8}, {"udp-unreachable", 32}, {"udp-unreachable", 64},
    // A host rebuilds a media flow; type 16 has no flow type to name.
    {"rebind-unanswered", 32}, {"rebind-unanswered", 64},
    {"rebind-key-lengths", 32}, {"rebind-key-lengths", 64},
    // A media path: checks never answered fail the connection; a bound UDP path that goes
    // quiet is given up; a spoiled echo is dropped and the road runs on without it.
    {"stun-stop", 32}, {"data-silent", 4}, {"data-silent", 32},
    {"bad-trailer", 32}, {"bad-trailer", 64},
    // Roads that wait out the 120 s response timer, once for an unanswered SDP offer.
    {"join-ignored", 8}, {"join-unknown-echo", 8}, {"sdp-ignored", 32},
};

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, ReachesItsOutcome)
{
    const Row row = GetParam();
    const demo::Fault* fault = demo::FindFault(row.fault);
    ASSERT_NE(fault, nullptr);
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.faults = {row.fault};
    options.types = {row.type};
    options.split = false;
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock, 5000)) << "watchdog";
    ASSERT_EQ(road.Sessions().size(), 1u);
    const std::vector<demo::SinkEvent> events = road.Sessions()[0].sink->Events();
    EXPECT_TRUE(demo::OutcomeReached(fault->outcome, events)) << fault->expected;
    // A failure the session comes back from comes back through the reconnect schedule.
    const Attempts attempts = ReconnectAttempts(events);
    for (const std::string& p : attempts.problems) ADD_FAILURE() << p;
    const demo::Outcome& o = fault->outcome;
    const bool comesBack = o.after == demo::Outcome::kReconnects || o.after == demo::Outcome::kRecovers;
    if (o.result == MM_SESSION_RESULT_FAILED && comesBack) {
        EXPECT_FALSE(attempts.sinceStart.empty()) << "no reconnect attempt";
    }
    EXPECT_EQ(road.Finish(), 0);
    for (const std::string& line : e2e::ProblemLines(road, false)) ADD_FAILURE() << line;
}

// A conference whose MCC never listens: the session runs the whole schedule, five attempts
// at 2, 20-39, 45-79, 90-99 and 110-119 s after the first failure, each failing at once,
// and the failed fifth gives up (65006 with the first failure's result).
TEST(ReconnectSchedule, ARefusedMccSeesEveryAttemptOnTimeAndTheGiveUpAtTheFifth)
{
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.faults = {"mcc-refused"};
    options.types = {8};
    options.split = false;
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    MmVqHeartBeat();
    demo::Timeline timeline(nullptr);
    timeline.Start();
    demo::HostSink sink("t8/schedule", timeline);
    IMmClientSession* session = nullptr;
    ASSERT_EQ(MMCreateClientSession(8, &sink, &session, 0), 0);
    std::string address = "127.0.0.2";
    std::string ticket(32, 't');
    ASSERT_EQ(session->JoinSession(address.data(), 443, 0, reinterpret_cast<uint8_t*>(ticket.data()),
                                   uint32_t(ticket.size()), nullptr, 0, nullptr, 0, 0, 0, 1234567),
              0);
    EXPECT_TRUE(e2e::DriveClock(
        clock, 5000, std::chrono::seconds(30),
        [&] {
            MmVqHeartBeat();
            return sink.Find("OnSessionJoin", MM_SESSION_RESULT_GIVE_UP) < 0 && timeline.ElapsedMs() < 200000;
        },
        [&] { return road.Activity() + sink.Events().size(); }))
        << "watchdog";
    const std::vector<demo::SinkEvent> events = sink.Events();
    const Attempts attempts = ReconnectAttempts(events);
    for (const std::string& p : attempts.problems) ADD_FAILURE() << p;
    ASSERT_EQ(attempts.sinceStart.size(), 5u);
    const int giveUp = sink.Find("OnSessionJoin", MM_SESSION_RESULT_GIVE_UP);
    ASSERT_GE(giveUp, 0);
    const int first = sink.Find("OnSessionJoin", MM_SESSION_RESULT_FAILED);
    ASSERT_GE(first, 0);
    EXPECT_EQ(events[size_t(giveUp)].reason, events[size_t(first)].reason);
    EXPECT_LE(events[size_t(giveUp)].ms - events[size_t(first)].ms, attempts.sinceStart.back() + kSlackMs);
    EXPECT_GE(events[size_t(giveUp)].ms - events[size_t(first)].ms, attempts.sinceStart.back());
    EXPECT_EQ(MMDestroyClientSession(8, &session), 0);
}

// A staged server leave reaches every session of the road, in both ways at once, each
// under its own session id and at its staged clock time after that session's own join
// answer; each session then comes back.
TEST(StagedServerLeave, ReachesEverySessionUnderItsOwnIdAtItsClockTime)
{
    const demo::Fault* fault = demo::FindFault("server-leave-3");
    ASSERT_NE(fault, nullptr);
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.faults = {fault->name};
    options.types = {8, 16, 64};
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock, 5000)) << "watchdog";
    ASSERT_EQ(road.Sessions().size(), 6u);
    std::vector<sim::Event> joins = road.Conference().record.Events("out", "12");
    const std::vector<sim::Event> leaves = road.Conference().record.Events("out", "14");
    for (demo::RoadSession& s : road.Sessions()) {
        SCOPED_TRACE(s.label);
        EXPECT_TRUE(demo::OutcomeReached(fault->outcome, s.sink->Events())) << fault->expected;
        const std::string id = std::to_string(s.sink->SessionId());
        const auto join = std::find_if(joins.begin(), joins.end(), [&](const sim::Event& e) {
            return e.Field("session") == id && e.Field("result") == "0";
        });
        ASSERT_NE(join, joins.end()) << "no join answer for session " << id;
        std::vector<int64_t> leftAt;
        for (const sim::Event& e : leaves)
            if (e.Field("session") == id) leftAt.push_back(e.timeMs - join->timeMs);
        ASSERT_EQ(leftAt.size(), 1u) << "server leaves naming session " << id;
        EXPECT_GE(leftAt[0], 200);
        EXPECT_LE(leftAt[0], 200 + kSlackMs);
    }
    EXPECT_EQ(road.Finish(), 0);
    for (const std::string& line : e2e::ProblemLines(road, false)) ADD_FAILURE() << line;
}

// A rebuild on a stream whose bind gets no answer fails 15 s after that bind, once; the
// session keeps its old connection: no leave and no new MCC request follow.
TEST(UnansweredRebuild, FailsFifteenSecondsAfterItsBindOnAStreamAndTheSessionStays)
{
    const demo::Fault* fault = demo::FindFault("rebind-unanswered");
    ASSERT_NE(fault, nullptr);
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.faults = {fault->name};
    options.types = {32};
    options.split = false;
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock, 5000)) << "watchdog";
    ASSERT_EQ(road.Sessions().size(), 1u);
    const int64_t startMs = dorn::NowMillis() - road.Lines().ElapsedMs();
    std::vector<int64_t> unanswered;
    for (const sim::Event& e : road.Conference().record.Events("bind", "unanswered"))
        unanswered.push_back(e.timeMs - startMs);
    ASSERT_EQ(unanswered.size(), 1u) << "rebuild binds left unanswered";
    const std::vector<demo::SinkEvent> events = road.Sessions()[0].sink->Events();
    std::vector<int64_t> results;
    for (const demo::SinkEvent& e : events) {
        if (e.name == "OnRebuildResult") {
            EXPECT_EQ(e.code, 0x46004001u);
            results.push_back(e.ms);
        }
        EXPECT_NE(e.name, "OnSessionLeave");
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_GE(results[0] - unanswered[0], 15000);
    EXPECT_LE(results[0] - unanswered[0], 15000 + kSlackMs);
    EXPECT_TRUE(ReconnectAttempts(events).sinceStart.empty());
    EXPECT_EQ(road.Finish(), 0);
    for (const std::string& line : e2e::ProblemLines(road, false)) ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(kRows), [](const ::testing::TestParamInfo<Row>& aInfo) {
    std::string name = aInfo.param.fault;
    for (char& c : name)
        if (c == '-') c = '_';
    return name + "_t" + std::to_string(aInfo.param.type);
});

}  // namespace
