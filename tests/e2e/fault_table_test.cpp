// One table of staged faults: each row runs the road with the fault staged in the
// conference on real loopback sockets, the test driving the manual clock (it jumps while
// the road waits for a timer), and checks the report the host hears first and what
// follows it: the give-up, the reconnect schedule's next MCC request, or a new join.

#include <gtest/gtest.h>

#include <string>

#include "dorn/clock.h"
#include "road/expect.h"
#include "road/faults.h"
#include "road/road.h"
#include "road_runner.h"

namespace {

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
    {"udp-unreachable", 32}, {"udp-unreachable", 64},
    {"rebind-unanswered", 16}, {"rebind-unanswered", 32},
    // A media path: checks never answered fail the connection; a bound UDP path that goes
    // quiet is given up; a spoiled echo is dropped and the road runs on without it.
    {"stun-stop", 32}, {"data-silent", 4}, {"data-silent", 32},
    {"bad-trailer", 32}, {"bad-trailer", 64},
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
    EXPECT_TRUE(demo::OutcomeReached(fault->outcome, road.Sessions()[0].sink->Events())) << fault->expected;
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
