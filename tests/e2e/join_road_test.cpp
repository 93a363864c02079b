// The road up to the join, in-process: sessions of every type, plain and split, made
// through the exports, join the conference on real loopback sockets (MCC over HTTPS, the
// command transport over TLS) in the golden order, leave and close every connection;
// nothing printed or logged holds a secret of the run. The test
// drives the manual clock; a watchdog bounds the real time the sockets take.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "../session/completed_session.h"
#include "api/session_managers.h"
#include "dorn/clock.h"
#include "road/road.h"
#include "road_runner.h"
#include "road/secrets.h"
#include "sim/engine.h"
#include "sim/record.h"
#include "session/client_session.h"

namespace {

// While slots of the session class are still being built, the library's managers make
// the completed test form of it (the slots not built fail); after that, its own.
class SessionMaker {
public:
    SessionMaker()
    {
        if constexpr (std::is_abstract_v<_NEWCS_::CMmClientSession>) {
            torvel::api::SetClientSessionFactory(
                [](uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* manager)
                    -> _NEWCS_::CMmClientSession* { return new sessiontest::CompletedSession(type, sink, manager); });
        }
    }
    ~SessionMaker() { torvel::api::SetClientSessionFactory({}); }
};

size_t Count(const std::vector<sim::Event>& aEvents, const std::string& aKind, const std::string& aWhat)
{
    size_t n = 0;
    for (const sim::Event& e : aEvents) n += e.kind == aKind && e.what == aWhat;
    return n;
}

class JoinRoad : public ::testing::TestWithParam<bool> {};

TEST_P(JoinRoad, EveryTypeJoinsInTheGoldenOrderAndLeaves)
{
    SessionMaker maker;
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.until = demo::Options::Until::kJoined;
    options.types = demo::AllTypes();
    options.plain = !GetParam();
    options.split = GetParam();
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock)) << "watchdog";
    const int verdict = road.Finish();
    for (const std::string& line : e2e::ProblemLines(road)) ADD_FAILURE() << line;
    EXPECT_EQ(verdict, 0);
    ASSERT_EQ(road.Sessions().size(), 5u);
    for (demo::RoadSession& s : road.Sessions()) {
        EXPECT_EQ(s.stage, demo::RoadSession::kDestroyed) << s.label;
        EXPECT_TRUE(s.sink->Has("OnSessionJoin")) << s.label;
    }
    // The conference saw a join request of every session (type 16's is PDU 49).
    const size_t sessions = road.Sessions().size();
    const std::vector<sim::Event> events = road.Conference().record.Events();
    EXPECT_EQ(Count(events, "in", "206") + Count(events, "in", "49"), sessions);

    std::vector<std::string> all = road.Lines().Lines();
    const std::vector<std::string> logged = road.LogLines();
    ASSERT_FALSE(logged.empty());
    all.insert(all.end(), logged.begin(), logged.end());
    EXPECT_EQ(demo::FindSecrets(all, road.Secrets()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, JoinRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "split" : "plain"; });

}  // namespace
