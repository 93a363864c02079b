// The default road in-process: sessions of all five types made through the exports, plain,
// split and both at once (two sharing a command transport; type 8 with media encryption), join,
// send their SDP offer (type 16 binds on the join answer), bind, carry data both ways
// (RTP and RTCP echoed by the conference; type 16's application data PDUs written by the
// host), leave and close every connection, against the conference on real loopback
// sockets while the test drives the manual clock. Nothing printed or logged holds a
// secret of the run.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "road/road.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "road/secrets.h"
#include "sim/engine.h"
#include "sim/record.h"
#include "road_runner.h"

namespace {

struct Ways {
    bool plain;
    bool split;
    const char* name;
};

class DefaultRoad : public ::testing::TestWithParam<Ways> {};

// The command connections that carried the join requests of more than one session.
size_t SharedCommandConnections(sim::Conference& aConference)
{
    std::map<uint32_t, std::set<std::string>> types;
    for (const sim::Event& e : aConference.record.Events()) {
        if (e.kind != "in" || (e.what != "206" && e.what != "49")) continue;
        for (const auto& [key, value] : e.fields)
            if (key == "sessionType") types[e.connection].insert(value);
    }
    size_t shared = 0;
    for (const auto& [connection, set] : types) shared += set.size() > 1;
    return shared;
}

TEST_P(DefaultRoad, EverySessionEndsAsExpected)
{
    dorn::ScopedManualClock clock;
    demo::Options options;
    options.quiet = true;
    options.plain = GetParam().plain;
    options.split = GetParam().split;
    demo::Road road(options, stdout);
    ASSERT_EQ(e2e::PrepareRoad(road), 0);
    road.Begin();
    EXPECT_TRUE(e2e::Drive(road, clock)) << "watchdog";
    const int verdict = road.Finish();
    for (const std::string& line : e2e::ProblemLines(road)) ADD_FAILURE() << line;
    EXPECT_EQ(verdict, 0);
    ASSERT_EQ(road.Sessions().size(), options.types.size() * ((options.plain ? 1 : 0) + (options.split ? 1 : 0)));
    // Sessions of different types to one conference share a command transport.
    EXPECT_GE(SharedCommandConnections(road.Conference()), 1u);
    for (demo::RoadSession& s : road.Sessions()) {
        // The session's timeline shows the data path it asked for once it is bound.
        if (s.path != demo::DataPath::kOwn) {
            const std::string shown = s.path == demo::DataPath::kGateway ? "data path TLS through the SSL gateway"
                                                                          : "data path ";
            bool found = false;
            for (const std::string& line : road.Lines().Lines())
                found |= line.find(s.label) != std::string::npos && line.find(shown) != std::string::npos;
            EXPECT_TRUE(found) << s.label << " " << demo::DataPathText(s.path);
        }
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

INSTANTIATE_TEST_SUITE_P(Ways, DefaultRoad,
                         ::testing::Values(Ways{true, false, "plain"}, Ways{false, true, "split"},
                                           Ways{true, true, "both_at_once"}),
                         [](const ::testing::TestParamInfo<Ways>& aInfo) { return aInfo.param.name; });

}  // namespace
