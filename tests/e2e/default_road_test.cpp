// The default road in-process: sessions made through the exports, plain and split, join,
// send their SDP offer (type 16 binds on the join answer), bind, carry data both ways
// (RTP and RTCP echoed by the conference; type 16's application data PDUs written by the
// host), leave and close every connection, against the conference on real loopback
// sockets while the test drives the manual clock. Nothing printed or logged holds a
// secret of the run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorn/clock.h"
#include "road/road.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "road/secrets.h"
#include "road_runner.h"

namespace {

class DefaultRoad : public ::testing::TestWithParam<bool> {};

TEST_P(DefaultRoad, EverySessionEndsAsExpected)
{
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.types = {4, 16, 64};
    options.plain = !GetParam();
    options.split = GetParam();
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock)) << "watchdog";
    const int verdict = road.Finish();
    for (const std::string& line : road.Lines().Lines())
        if (line.find("NOT") != std::string::npos || line.rfind("  - ", 0) == 0 || line.find("still open") != std::string::npos)
            ADD_FAILURE() << line;
    EXPECT_EQ(verdict, 0);
    ASSERT_EQ(road.Sessions().size(), options.types.size());
    for (demo::RoadSession& s : road.Sessions()) {
        EXPECT_EQ(s.stage, demo::RoadSession::kDestroyed) << s.label;
        EXPECT_GE(s.sent, options.packets) << s.label;
        EXPECT_EQ(s.sink->Received(), s.sent) << s.label;
    }
    // Each session's leave request reached the conference before its command transport
    // closed, and no session left twice.
    const std::vector<sim::Event> leaves =
        road.Conference().record.Events("in", std::to_string(sim::pdu::kLeave));
    EXPECT_EQ(leaves.size(), road.Sessions().size()) << "leave requests the conference read";
    std::vector<std::string> all = road.Lines().Lines();
    const std::vector<std::string> logged = road.LogLines();
    ASSERT_FALSE(logged.empty());
    all.insert(all.end(), logged.begin(), logged.end());
    EXPECT_EQ(demo::FindSecrets(all, road.Secrets()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, DefaultRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "split" : "plain"; });

}  // namespace
